// Moves the bytes between the queues and the Service: takes each request off
// the request queue, logs it, asks the Service for its reply and puts that on
// the reply queue when its time has come (late=, shuffle=), and writes each
// request's timing line once its fate is known. It owns the replies still
// waiting; the queues, the logs and the Service are the caller's and outlive
// it.
#pragma once

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "script.h"
#include "service.h"
#include "timing_log.h"

namespace recorder_sim {

using Clock = std::chrono::steady_clock;

class Responder {
public:
    // A message as msgrcv and msgsnd take it, with room for the largest
    // body either moves.
    struct RawMessage {
        long mtype;
        unsigned char body[kMaxReplyBody];
    };

    // `timing_fd` -1: no timing log.
    Responder(int request_queue, int reply_queue, int log_fd, int timing_fd, Service& service, unsigned long seed);

    // Takes every request waiting, logs it (before anything is sent) and
    // schedules its reply. False when the request queue or a log fails: a
    // log with holes would mislead whoever reads it.
    bool TakeRequests(Clock::time_point now);

    // Sends every reply whose time has come. A full reply queue keeps the
    // reply for the next call; a reply the queue refuses for good is
    // reported and dropped. False when the timing log fails.
    bool SendDue(Clock::time_point now);

    // At the stop: the timing lines of the replies still waiting, as never
    // answered.
    void RecordUnanswered();

    // The earliest time SendDue has something to do, no later than `limit`.
    Clock::time_point NextDue(Clock::time_point limit) const;

private:
    struct Pending {
        Clock::time_point due;
        Reply reply;
        TimingRecord timing;
    };

    bool Record(const TimingRecord& timing);

    int request_queue_;
    int reply_queue_;
    int log_fd_;
    int timing_fd_;
    Service& service_;
    std::mt19937 random_;
    std::vector<Pending> pending_;
    std::vector<Pending> burst_;
    Clock::time_point burst_end_{};
    // Room for the message being taken or sent; one at a time.
    std::unique_ptr<RawMessage> message_ = std::make_unique<RawMessage>();
};

}  // namespace recorder_sim
