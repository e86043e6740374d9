// What the harness's files share and do not publish: starting the sandbox
// launcher, reading its output and waiting for it (launch.cpp), and reading
// and writing a file whole (files.cpp; emulation_common reads one).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "device_harness.h"

namespace device_harness::harness_detail {

// Starts the launcher command `launcher` (after options.launcher_prefix) with
// stdin from /dev/null, the given standard output and error, and the
// environment of this process less QUERY_STRING, DEVBOX_* and EMULATION_*,
// plus the run's own variables. Returns its pid, or -1 after recording a test
// failure.
pid_t Spawn(const std::vector<std::string>& launcher, const RunOptions& options, int out_fd, int err_fd);

// Reads both pipes to their ends into result.out and result.err; false when
// the deadline came first.
bool Drain(int out_fd, int err_fd, RunResult& result, std::chrono::steady_clock::time_point deadline);

// The wait status of `pid`, waited for until the deadline; then the launcher
// is stopped (SIGTERM, after 5 s SIGKILL) and waited for.
int WaitStatus(pid_t pid, std::chrono::steady_clock::time_point deadline);

// Writes the file with exactly `bytes`; a test failure when it cannot.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace device_harness::harness_detail
