// Moves the bytes between the queues and the Service: takes each request off
// the request queue, logs it, asks the Service for its reply and puts that on
// the reply queue when its time has come (late=, shuffle=). It owns the
// replies still waiting; the queues, the log and the Service are the
// caller's and outlive it.
#pragma once

#include <chrono>
#include <random>
#include <vector>

#include "service.h"

namespace recorder_sim {

using Clock = std::chrono::steady_clock;

class Responder {
public:
    Responder(int request_queue, int reply_queue, int log_fd, Service& service, unsigned long seed);

    // Takes every request waiting, logs it (before anything is sent) and
    // schedules its reply. False when the request queue or the log fails.
    bool TakeRequests(Clock::time_point now);

    // Sends every reply whose time has come. A full reply queue keeps the
    // reply for the next call; a reply the queue refuses for good is
    // reported and dropped.
    void SendDue(Clock::time_point now);

    // The earliest time SendDue has something to do, no later than `limit`.
    Clock::time_point NextDue(Clock::time_point limit) const;

private:
    struct Pending {
        Clock::time_point due;
        Reply reply;
    };

    int request_queue_;
    int reply_queue_;
    int log_fd_;
    Service& service_;
    std::mt19937 random_;
    std::vector<Pending> pending_;
    std::vector<Reply> burst_;
    Clock::time_point burst_end_{};
};

}  // namespace recorder_sim
