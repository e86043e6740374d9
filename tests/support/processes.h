// What a test can see of the host's processes through /proc: who is
// running, under which parent, how many descriptors a process holds. Every
// call reads /proc afresh; a process that ends meanwhile is left out.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct ProcessInfo {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';  // as /proc/<pid>/stat shows it: 'R', 'S', 'Z', ...
};

// Every process of this PID namespace.
std::vector<ProcessInfo> Processes();

// The first process whose command line (arguments each ending in a NUL, as
// /proc/<pid>/cmdline holds them) starts with `words`; 0 when there is none.
pid_t ProcessByCommandLine(std::string_view words);

// File descriptors `pid` holds open; -1 when they cannot be listed.
long OpenFds(pid_t pid);

// Descendants of `root` still there, and how many of them are zombies.
std::pair<int, int> Descendants(pid_t root);

}  // namespace test_support
