// File helpers shared by the launcher's parts. Each reports its own failure
// on standard error, prefixed "devbox: ", so callers only pass the result on.
#pragma once

#include <fcntl.h>

#include <string>
#include <string_view>

namespace devbox {

// Prints "devbox: WHAT: <text of errno>" on standard error.
void PrintErrno(const char* what);

// Writes `text` to `path` (created with mode 0644; `flags` O_TRUNC replaces
// the contents, O_APPEND adds to them). False when the file cannot be opened
// or not all of `text` was written.
bool WriteFile(const std::string& path, std::string_view text, int flags = O_TRUNC);

// Creates `path` and its missing parents; true when it exists afterwards.
bool MakeDirs(const std::string& path);

}  // namespace devbox
