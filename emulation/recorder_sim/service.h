// The simulated recorder service: turns each request into a reply (or none),
// as the script and the mode say. No queues here; the Responder moves the
// bytes.
//
// Mode "scripted" answers from fixed defaults: command 2 gets Text "stop",
// command 5 gets ResultFlag 1, every other command both flags 0. Mode
// "device" plays the recorder on the card folder: command 8 with ResultFlag 1
// starts a recording <card>/rec-<YYYYMMDD-HHMMSS>.mp4 that grows every 200 ms
// and the state becomes its path, 8 with 0 stops it ("stop"), 7 empties the
// card, 5 remembers the clock (ResultFlag 1 for a valid time string, 0
// otherwise), 1 answers both flags 0, 2 gives the state (FailureFlag 1 when
// the card folder is missing). In both modes the script's settings override
// the answer, and every reply carries the request's type and Command.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "recorder_message.h"
#include "script.h"

namespace recorder_sim {

enum class Mode { kScripted, kDevice };

struct Reply {
    int seq = 0;  // the request's number in arrival order, from 1
    bool send = true;
    int late_ms = 0;
    long mtype = 0;
    std::vector<unsigned char> body;  // exactly the bytes to send
};

// The recorder on the card folder, for mode "device".
class DeviceRecorder {
public:
    explicit DeviceRecorder(std::string card_dir);
    ~DeviceRecorder();
    DeviceRecorder(const DeviceRecorder&) = delete;
    DeviceRecorder& operator=(const DeviceRecorder&) = delete;

    // Fills failure, result and text of `reply` for `request`.
    void Handle(const RecorderMessage& request, RecorderMessage& reply);

    // Grows the current recording when its next chunk is due.
    void Tick(std::chrono::steady_clock::time_point now);

    void StopRecording();

private:
    bool StartRecording();
    bool SetClock(const char* text);
    void EmptyCard();

    std::string card_dir_;
    int fd_ = -1;
    std::string path_;
    std::time_t clock_offset_ = 0;
    std::chrono::steady_clock::time_point next_chunk_{};
};

class Service {
public:
    // `seed` seeds the draws of the script's ranges, so the same requests in
    // the same order get the same replies.
    Service(Mode mode, Script script, std::string card_dir, std::uint32_t seed = 0);

    // The reply to a request of `size` body bytes (missing bytes read as 0).
    Reply Answer(long mtype, const unsigned char* body, std::size_t size);

    void Tick(std::chrono::steady_clock::time_point now) { device_.Tick(now); }
    void Stop() { device_.StopRecording(); }
    int shuffle_ms() const { return script_.shuffle_ms(); }

private:
    int Draw(const Range& range);
    // The count of requests with `command` so far, this one included.
    int CountCommand(std::int32_t command);
    RecorderMessage ModeAnswer(const RecorderMessage& request);
    // The script's settings over `reply`, drawing each range's value.
    void ApplySettings(const ReplySettings& settings, RecorderMessage& reply);

    Mode mode_;
    Script script_;
    std::string card_dir_;
    DeviceRecorder device_;
    std::mt19937 random_;
    int requests_ = 0;
    std::vector<std::pair<std::int32_t, int>> per_command_;  // command, count
};

}  // namespace recorder_sim
