// Process lookup under /proc.
#pragma once

namespace recorder {
inline constexpr int kCmdLineSize = 256;
}  // namespace recorder

// Id of the first process, in /proc's listing order (ascending ids on Linux),
// whose command line starts with `name`. The kernel separates arguments with
// NUL, so only the first argument counts: "hostapd" matches a process started
// as "hostapd ..." but not as "/usr/sbin/hostapd". The empty name matches the
// first process. Returns 0 when none matches or /proc cannot be read.
// Always writes "---------<name> => PID(lib_util):<id>\n" to standard error;
// that text is fixed, "lib_util" included, whatever this library is called,
// since whoever reads the device's logs looks for it as it is.
int GetPid(const char* name);

// Reads the first line of the file at `path` (at most 255 bytes, the line end
// kept) into `buffer` (out, 256 bytes). The buffer holds the empty string when
// the file is empty or cannot be opened (a process that ended meanwhile).
void getCmdLine(const char* path, char* buffer);
