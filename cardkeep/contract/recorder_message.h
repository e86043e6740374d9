// The record exchanged with the recorder service: a System V message whose
// type word is the requesting process's id, followed by a 76-byte body in
// host byte order. Requests go out on queue 1100, replies come back on queue
// 1200 carrying the request's type. The contract between cardkeep and the
// recorder service: CMake target recorder_message (header only) for cardkeep
// and for everything that plays or watches the service's part.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib_queue.h"

namespace recorder {

// Command codes; no other value is ever sent.
enum RecorderCommand : std::int32_t {
    kCmdDelete = 1,     // Text: bare file name. Reply: FailureFlag, ResultFlag
    kCmdState = 2,      // Reply: FailureFlag, Text = "null", "stop" or the card path
    kCmdSetTime = 5,    // Text: time string. Reply: ResultFlag 1 when the clock was set
    kCmdFormat = 7,     // Reply: FailureFlag
    kCmdRecording = 8,  // ResultFlag: 1 start, 0 stop. Reply: FailureFlag
};

inline constexpr std::size_t kRecorderTextSize = 64;  // 63 characters + NUL

}  // namespace recorder

struct RecorderMessage {
    long mtype;
    std::int32_t Command;                    // body offset 0
    char Text[recorder::kRecorderTextSize];  // body offset 4
    std::uint8_t ResultFlag;                 // body offset 68
    std::uint8_t FailureFlag;                // body offset 69
    std::uint8_t Reserved1[2];               // body offset 70, always 0
    std::uint8_t Reserved2[4];               // body offset 72, always 0
};

// The body follows the type word directly, whatever the size of `long` (4
// bytes on the device, 8 on a 64-bit host); trailing padding of the struct is
// never sent, since every transfer moves exactly kMsgBodySize body bytes.
static_assert(offsetof(RecorderMessage, Command) == sizeof(long));
static_assert(offsetof(RecorderMessage, Text) == sizeof(long) + 4);
static_assert(offsetof(RecorderMessage, ResultFlag) == sizeof(long) + 68);
static_assert(offsetof(RecorderMessage, FailureFlag) == sizeof(long) + 69);
static_assert(offsetof(RecorderMessage, Reserved1) == sizeof(long) + 70);
static_assert(offsetof(RecorderMessage, Reserved2) == sizeof(long) + 72);
static_assert(offsetof(RecorderMessage, Reserved2) + 4 - sizeof(long) == recorder::kMsgBodySize);
