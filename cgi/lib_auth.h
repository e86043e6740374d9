// Request authorisation against the access key file that another process on
// the device writes. The file is only read, except that a file too short to
// hold a whole record is removed.
//
// Access key file: an 804-byte record; three 256-byte key slots at offsets
// 36, 292 and 548, each a NUL-terminated string. Bytes past 804 are ignored.
#pragma once

#include <cstddef>

namespace recorder {
inline constexpr std::size_t kKeyRecordSize = 804;
inline constexpr std::size_t kKeySlotSize = 256;
inline constexpr std::size_t kKeySlotOffsets[] = {36, 292, 548};
}  // namespace recorder

// Reads the access key file, then QUERY_STRING, parses the query into the
// list after pHead (InitList must have run) and compares its first `key`
// with the three slots by exact string equality. Results:
//   0  the key equals a slot;
//   1  the file cannot be opened or is no regular file (a FIFO, a device, a
//      folder, a socket: left as it is, and never waited on), or it holds
//      fewer than 804 bytes (the file is then removed through the shell); the
//      query is not looked at;
//   2  QUERY_STRING is not set (an empty one counts as set);
//   3  no usable `key` (absent, or longer than 127 characters), or it equals
//      no slot.
// A slot with no NUL in its 256 bytes is never read past; it holds 256
// characters and so matches no key.
int check_key();
