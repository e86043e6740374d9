// A recorder message as the simulator's logs and script spell it: its fields
// decoded from a body of any size, its Text escaped and escapes undone, bytes
// in hex. The request log (request_log.h), the timing log (timing_log.h) and
// the reply script (script.h) all spell texts this way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "recorder_message.h"

namespace recorder_sim {

// The fields of a message of `size` body bytes as the handlers would see
// them: the body over a cleared record, so fields it does not reach read 0.
RecorderMessage DecodeMessage(long mtype, const unsigned char* body, std::size_t size);

// Text as the logs write it: up to its first NUL within 64 bytes, with bytes
// outside 0x20-0x7e and '"' and '\\' written as \xNN (lower-case digits).
std::string EscapedText(const RecorderMessage& message);

// Undoes \xNN (digits of either case) and \\ in `text`; false for any other
// backslash, `out` then holding what came before it.
bool Unescape(std::string_view text, std::string& out);

// The value of one hex digit of either case; -1 for any other character.
int HexDigit(char c);

// Appends two lower-case hex digits per byte to `out`.
void AppendHex(std::string& out, const unsigned char* bytes, std::size_t size);

}  // namespace recorder_sim
