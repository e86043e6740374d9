/*
 * Implements process.h with the wait-status macros, a single open and write, and a readdir walk of
 * /proc.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "read_file.h"

namespace emulation_common {

int ExitStatus(int wait_status)
{
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        // A child killed by SIGKILL (9) gives 137.
        return 128 + WTERMSIG(wait_status);
    }
    return -1;
}

bool WriteProcFile(const char* path, std::string_view text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A short write counts as failure; the descriptor is closed either way.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

std::vector<pid_t> ProcessIds()
{
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return pids;
    }
    while (const dirent* entry = readdir(proc)) {
        const std::string_view name = entry->d_name;
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Only names made wholly of digits count: "1234" is kept, "self" and "sys" are not.
        if (error == std::errc() && end == name.data() + name.size() && pid > 0) {
            pids.push_back(pid);
        }
    }
    closedir(proc);
    // readdir gives no order, hence the sort.
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::string CommandLine(pid_t pid)
{
    return ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
}

}  // namespace emulation_common
