// Small jobs around processes that the device tools and the test harness
// share: what a wait status means to a shell, writing a /proc file, and
// walking /proc. Nothing here keeps state; every call reads /proc afresh, and
// a process that ends meanwhile is simply left out.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace emulation_common {

// The status a shell reports for a child that ended with `wait_status`: its
// exit status 0-255, or 128 + N when signal N ended it. -1 when the status
// is neither (a stopped or continued child), which waitpid without
// WUNTRACED or WCONTINUED never returns.
int ExitStatus(int wait_status);

// Writes `text` to the /proc (or any) file `path` in one write, as the
// kernel's control files want it. False when the file cannot be opened or
// takes less than all of it; errno then tells why.
bool WriteProcFile(const char* path, std::string_view text);

// The id of every process of this PID namespace that /proc lists, ascending.
std::vector<pid_t> ProcessIds();

// The command line of `pid` as /proc/<pid>/cmdline holds it: each argument
// followed by a NUL. Empty for a zombie, a kernel thread or a process that
// is gone.
std::string CommandLine(pid_t pid);

}  // namespace emulation_common
