/*
 * Builds the reply to each request. Service::Answer decodes a request and counts it overall and
 * per Command. It asks the Script for settings and takes the mode's default answer from
 * ModeAnswer: a DeviceRecorder in device mode, fixed replies otherwise. ApplySettings lays the
 * settings over that answer, and the body is then cut or zero-padded to the size asked for.
 * DeviceRecorder works a card directory: starting a recording creates a new file, Tick appends a
 * chunk every 200 ms, and a set-time request stores an offset that file names follow. Ranges are
 * drawn from one seeded generator.
 */
#include "service.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "message_text.h"

namespace recorder_sim {

using recorder::kCmdDelete;
using recorder::kCmdFormat;
using recorder::kCmdRecording;
using recorder::kCmdSetTime;
using recorder::kCmdState;
using recorder::kMsgBodySize;
using recorder::kRecorderTextSize;

namespace {

// The reply body starts at Command, matching the bytes after mtype that msgsnd moves.
constexpr std::size_t kBodyOffset = offsetof(RecorderMessage, Command);
constexpr std::size_t kChunkBytes = 16 * 1024;
constexpr auto kChunkPeriod = std::chrono::milliseconds(200);

bool AllDigits(const char* text, std::size_t count)
{
    return std::all_of(text, text + count, [](char c) { return c >= '0' && c <= '9'; });
}

// Callers check the digits with AllDigits first; for example, "0930" gives 930.
int Field(const char* text, std::size_t count)
{
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

DeviceRecorder::DeviceRecorder(std::string card_dir) : card_dir_(std::move(card_dir)) {}

DeviceRecorder::~DeviceRecorder() { StopRecording(); }

void DeviceRecorder::Handle(const RecorderMessage& request, RecorderMessage& reply)
{
    switch (request.Command) {
    case kCmdDelete:
        // cardkeep has removed the file already; a deleted recording ends.
        if (fd_ >= 0 && path_ == card_dir_ + "/" + std::string(request.Text, strnlen(request.Text, kRecorderTextSize))) {
            StopRecording();
        }
        break;
    case kCmdState: {
        // The state request fails when the card directory cannot be read and searched.
        if (access(card_dir_.c_str(), R_OK | X_OK) != 0) {
            reply.FailureFlag = 1;
            break;
        }
        const std::string state = fd_ >= 0 ? path_ : "stop";
        // At most kRecorderTextSize - 1 bytes are copied into the cleared reply, so Text keeps a
        // NUL and a long path is cut.
        std::memcpy(reply.Text, state.data(), std::min(state.size(), kRecorderTextSize - 1));
        break;
    }
    case kCmdSetTime:
        // The result is 1 for an accepted time and 0 otherwise; FailureFlag stays 0 either way.
        reply.ResultFlag = SetClock(request.Text) ? 1 : 0;
        break;
    case kCmdFormat:
        // Stopping first closes the open file before the card is emptied. The request then fails
        // if the directory is not writable.
        StopRecording();
        EmptyCard();
        if (access(card_dir_.c_str(), W_OK) != 0) {
            reply.FailureFlag = 1;
        }
        break;
    case kCmdRecording:
        // ResultFlag 1 starts a recording and 0 stops it; any other value fails.
        if (request.ResultFlag == 1) {
            reply.FailureFlag = StartRecording() ? 0 : 1;
        } else if (request.ResultFlag == 0) {
            StopRecording();
        } else {
            reply.FailureFlag = 1;
        }
        break;
    default:
        reply.FailureFlag = 1;
        break;
    }
}

bool DeviceRecorder::StartRecording()
{
    if (fd_ >= 0) {
        return true;  // already recording: nothing changes
    }
    // Adds the offset from set-time, so file names follow the set clock, in UTC.
    const std::time_t now = std::time(nullptr) + clock_offset_;
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::array<char, 32> stamp{};
    std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M%S", &parts);
    // Tries up to nine names: rec-STAMP.mp4, then rec-STAMP-2.mp4 through -9. O_EXCL makes a taken
    // name fail with EEXIST and go to the next; any other error ends the attempts.
    for (int attempt = 1; attempt <= 9; ++attempt) {
        std::string path = card_dir_ + "/rec-" + stamp.data();
        if (attempt > 1) {
            path += "-" + std::to_string(attempt);
        }
        path += ".mp4";
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ >= 0) {
            path_ = path;
            // The first chunk is due at once, on the next Tick.
            next_chunk_ = std::chrono::steady_clock::now();
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return false;
}

void DeviceRecorder::StopRecording()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
        path_.clear();
    }
}

void DeviceRecorder::Tick(std::chrono::steady_clock::time_point now)
{
    if (fd_ < 0 || now < next_chunk_) {
        return;
    }
    // One shared buffer of kChunkBytes bytes, built on first use.
    static const std::vector<unsigned char> chunk(kChunkBytes, 0x5a);
    if (write(fd_, chunk.data(), chunk.size()) < 0) {
        StopRecording();  // card gone or full: the recording ends
        return;
    }
    // Scheduled from this tick, so missed periods are not caught up.
    next_chunk_ = now + kChunkPeriod;
}

// "YYYYMMDD?HHMMSS": position 8 is a separator and is not examined.
bool DeviceRecorder::SetClock(const char* text)
{
    // Needs exactly 15 characters, with digits at positions 0-7 and 9-14.
    if (strnlen(text, kRecorderTextSize) != 15 || !AllDigits(text, 8) || !AllDigits(text + 9, 6)) {
        return false;
    }
    std::tm parts{};
    parts.tm_year = Field(text, 4) - 1900;
    parts.tm_mon = Field(text + 4, 2) - 1;
    parts.tm_mday = Field(text + 6, 2);
    parts.tm_hour = Field(text + 9, 2);
    parts.tm_min = Field(text + 11, 2);
    parts.tm_sec = Field(text + 13, 2);
    // Only plain ranges are checked here: day 1-31 in any month.
    if (parts.tm_mon < 0 || parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23
        || parts.tm_min > 59 || parts.tm_sec > 59) {
        return false;
    }
    // Stored as seconds between the set time and the host clock now.
    clock_offset_ = timegm(&parts) - std::time(nullptr);
    return true;
}

void DeviceRecorder::EmptyCard()
{
    std::error_code error;
    // An iteration error ends the loop. Removal errors are ignored, so one entry that will not go
    // does not stop the rest.
    for (std::filesystem::directory_iterator it(card_dir_, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

// `card_dir_` keeps the path for the token text; the device gets its own.
Service::Service(Mode mode, Script script, std::string card_dir, std::uint32_t seed)
    : mode_(mode), script_(std::move(script)), card_dir_(card_dir), device_(std::move(card_dir)), random_(seed)
{
}

int Service::Draw(const Range& range)
{
    if (range.low == range.high) {
        return range.low;  // a fixed value takes nothing from the generator
    }
    return std::uniform_int_distribution<int>(range.low, range.high)(random_);
}

Reply Service::Answer(long mtype, const unsigned char* body, std::size_t size)
{
    const RecorderMessage request = DecodeMessage(mtype, body, size);
    // `requests_` counts from 1 and serves as both the seq and nth_overall; noreply requests count
    // too.
    ++requests_;
    const int nth_of_command = CountCommand(request.Command);
    const ReplySettings settings = script_.SettingsFor(request.Command, nth_of_command, requests_);

    RecorderMessage reply = ModeAnswer(request);
    // Draws happen in a fixed order, failure then result, then late, so a seeded run repeats.
    ApplySettings(settings, reply);

    Reply out;
    out.seq = requests_;
    out.send = !settings.no_reply.value_or(false);
    out.late_ms = settings.late_ms ? Draw(*settings.late_ms) : 0;
    out.mtype = mtype;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&reply) + kBodyOffset;
    // The full record body is taken, then resized: size=10 keeps the first 10 bytes, and size=200
    // pads with zeros.
    out.body.assign(bytes, bytes + kMsgBodySize);
    out.body.resize(settings.body_size.value_or(kMsgBodySize), 0);
    return out;
}

int Service::CountCommand(std::int32_t command)
{
    auto counter = std::find_if(per_command_.begin(), per_command_.end(),
                                [command](const auto& entry) { return entry.first == command; });
    if (counter == per_command_.end()) {
        per_command_.emplace_back(command, 0);
        counter = per_command_.end() - 1;
    }
    // The first request with a Command gets 1, the next 2, and so on.
    return ++counter->second;
}

// The reply before the script has its say: the request's type and Command,
// and the mode's own answer.
RecorderMessage Service::ModeAnswer(const RecorderMessage& request)
{
    RecorderMessage reply{};
    reply.mtype = request.mtype;
    reply.Command = request.Command;
    // Outside device mode, state answers "stop" and set-time answers result 1; any other Command
    // gets only its type and Command.
    if (mode_ == Mode::kDevice) {
        device_.Handle(request, reply);
    } else if (request.Command == kCmdState) {
        std::memcpy(reply.Text, "stop", 4);
    } else if (request.Command == kCmdSetTime) {
        reply.ResultFlag = 1;
    }
    return reply;
}

void Service::ApplySettings(const ReplySettings& settings, RecorderMessage& reply)
{
    if (settings.failure) {
        reply.FailureFlag = static_cast<std::uint8_t>(Draw(*settings.failure));
    }
    if (settings.result) {
        reply.ResultFlag = static_cast<std::uint8_t>(Draw(*settings.result));
    }
    if (settings.text) {
        // Text is cleared first so a shorter text leaves no old bytes behind; a 64-byte text fills
        // it with no NUL.
        std::memset(reply.Text, 0, sizeof reply.Text);
        std::memcpy(reply.Text, settings.text->data(), settings.text->size());
    }
    // Applied after text, so token overrides it.
    if (settings.token.value_or(false)) {
        std::memset(reply.Text, 0, sizeof reply.Text);
        // snprintf cuts to fit and ends with a NUL: card dir "/card" and request 7 give
        // "/card/seq-7".
        std::snprintf(reply.Text, sizeof reply.Text, "%s/seq-%d", card_dir_.c_str(), requests_);
    }
    if (settings.no_nul.value_or(false)) {
        const std::size_t used = strnlen(reply.Text, kRecorderTextSize);
        // Runs last, filling from the first NUL to the end with 'x'; a Text already full stays as
        // it is.
        std::memset(reply.Text + used, 'x', kRecorderTextSize - used);
    }
}

}  // namespace recorder_sim
