// The simulator's request log (--log): one line per request in arrival
// order, written by LogLine and read back by ParseLogLine:
//
//   mtype=<n> command=<n> text="<escaped>" result=<n> failure=<n>
//   reserved=<12 hex digits> size=<n> body=<hex of every body byte>
//
// all on one line. The text runs to its first NUL within 64 bytes, escaped
// as EscapedText (message_text.h) writes it. This is the one writer and the
// one reader of that format in C++; the browser tests read it with
// request_log.py beside this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace recorder_sim {

struct LoggedRequest {
    long mtype = 0;
    std::int32_t command = 0;
    std::string text;      // the Text bytes, escapes undone (see Unescape)
    int result = 0;        // ResultFlag
    int failure = 0;       // FailureFlag
    std::string reserved;  // the reserved bytes, 12 hex digits
    std::size_t size = 0;  // body bytes as received
    std::string body;      // every body byte, in hex
};

// One log line (with its '\n') for a request of `size` body bytes; fields
// beyond a short body read as 0.
std::string LogLine(long mtype, const unsigned char* body, std::size_t size);

// One log line (without its '\n'); nullopt unless every field is there, in
// order and well formed.
std::optional<LoggedRequest> ParseLogLine(std::string_view line);

// Every line of a whole log. A line that does not parse is returned in
// `unreadable` (when given) and left out.
std::vector<LoggedRequest> ParseLog(std::string_view log, std::vector<std::string>* unreadable = nullptr);

}  // namespace recorder_sim
