// The simulator's reply script: which reply each request gets. A script is a
// list of lines, each a selector and one or more actions:
//
//   <selector> <action> [<action>...]      # comment
//
//   selector  N     every request whose Command is N
//             N@K   only the K-th request (from 1) with Command N
//             *     every request;  *@K  the K-th request of any command
//   action    normal        drop every setting made by earlier lines
//             failure[=V]   FailureFlag V (default 1)
//             result[=V]    ResultFlag V (default 1)
//             state=TEXT    reply Text (also spelled text=TEXT); at most 64
//                           bytes; \xNN and \\ escapes, so no spaces needed
//             nonul         fill the rest of Text with 'x': no NUL in 64 bytes
//             noreply       never answer
//             late=MS       answer MS milliseconds after the request
//             token         reply Text "<card>/seq-<N>", N the request's
//                           number in arrival order (from 1): a listing then
//                           prints "recording seq-<N>", naming the request
//                           whose reply it took
//             size=N        reply body of N bytes (0 to 8192): fewer than 76
//                           is a short reply, more an over-long one (bytes
//                           beyond 76 are zero)
//             shuffle=MS    only with "*": collect requests for MS ms from
//                           the first of a burst, answer them in random order
//
// Where a value V or MS stands, a range LOW-HIGH (both included) may stand
// instead: the value is drawn for each request from the service's seeded
// generator, so "2 late=5-150" answers every listing after its own delay.
//
// Lines that match a request apply in order, later settings winning. What a
// request gets when nothing is set is the mode's own answer (see service.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace recorder_sim {

inline constexpr std::size_t kMaxReplyBody = 8192;

// A value drawn for each request, uniformly from low to high (both
// included); low == high for a fixed value.
struct Range {
    int low = 0;
    int high = 0;
};

// Settings of a reply; unset ones leave the mode's own answer alone.
struct ReplySettings {
    std::optional<Range> failure;  // within 0-255
    std::optional<Range> result;   // within 0-255
    std::optional<std::string> text;  // raw bytes, at most 64
    std::optional<bool> token;
    std::optional<bool> no_nul;
    std::optional<bool> no_reply;
    std::optional<Range> late_ms;  // within 0-60000
    std::optional<std::size_t> body_size;

    // Takes every setting that `later` makes.
    void Merge(const ReplySettings& later);
};

class Script {
public:
    // Parses one line and keeps it. Blank lines and comments are accepted
    // and ignored. False with `error` set when the line is malformed; the
    // script is unchanged then.
    bool AddLine(std::string_view line, std::string& error);

    // Reads a whole script file; false with `error` ("line N: ...") at the
    // first bad line or when the file cannot be read.
    bool AddFile(const char* path, std::string& error);

    // The settings for a request with `command` that is the `nth_of_command`
    // request with that command and the `nth_overall` request (both from 1).
    ReplySettings SettingsFor(std::int32_t command, int nth_of_command, int nth_overall) const;

    // Burst window in milliseconds; 0 means every request is answered alone.
    int shuffle_ms() const { return shuffle_ms_; }

    // True when some line delays its replies (late= above 0).
    bool delays() const;

private:
    struct Line {
        bool any_command = false;
        std::int32_t command = 0;
        int occurrence = 0;  // 0: every occurrence
        bool reset = false;
        ReplySettings settings;
    };
    static bool ParseSelector(std::string_view token, Line& line, std::string& error);
    static bool ParseAction(std::string_view token, Line& line, int& shuffle);
    static bool ParseFlag(std::string_view name, Line& line);

    std::vector<Line> lines_;
    int shuffle_ms_ = 0;
};

}  // namespace recorder_sim
