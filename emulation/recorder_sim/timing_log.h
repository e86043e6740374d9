// The simulator's timing log (--timing FILE): one line per request, written
// once its fate is known: when its reply has left, when the script says it
// gets none, or when the simulator stops before the reply's time. Lines are
// therefore in the order of those events, not of arrival; `seq` gives that.
//
// Times are CLOCK_MONOTONIC nanoseconds, the clock of steady_clock: the
// sandbox has no time namespace of its own, so a client outside it can set
// the simulator's times beside its own.
//
//   seq=<n> mtype=<n> command=<n> text="<escaped>" switch=<n> arrival=<ns>
//   reply=<ns>|never result=<n> failure=<n> reply_text="<escaped>" depth=<n>
//
// text and switch are the request's Text and ResultFlag; result, failure and
// reply_text the reply's (0 and "" without a reply); depth the number of
// messages on the reply queue right after this reply joined it (-1 without a
// reply, or when the queue could not be asked). Texts as EscapedText
// (message_text.h) writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace recorder_sim {

struct TimingRecord {
    int seq = 0;
    long mtype = 0;
    std::int32_t command = 0;
    std::string text;
    int switch_flag = 0;
    long long arrival_ns = 0;
    std::optional<long long> reply_ns;  // nullopt: never answered
    int result = 0;
    int failure = 0;
    std::string reply_text;
    long depth = -1;
};

// The request's side of a record, from a request of `size` body bytes.
TimingRecord RequestRecord(int seq, long mtype, const unsigned char* body, std::size_t size, long long arrival_ns);

// Fills in the reply's side: its fields (from `body`), when it left and the
// depth of the reply queue after it.
void SetReply(TimingRecord& record, const std::vector<unsigned char>& body, long long reply_ns, long depth);

// CLOCK_MONOTONIC now, in nanoseconds.
long long MonotonicNs();

// The line (with its '\n') for `record`.
std::string TimingLine(const TimingRecord& record);

// A line as TimingLine writes it (without its '\n'); nullopt for any other.
std::optional<TimingRecord> ParseTimingLine(std::string_view line);

}  // namespace recorder_sim
