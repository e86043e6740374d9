/*
 * Finds a process whose command line starts with a given name by walking /proc's numeric entries
 * and reading each /proc/<id>/cmdline through getCmdLine into a fixed 256-byte buffer, then
 * prefix-comparing it.
 */
#include "lib_proc.h"

#include <dirent.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cgi_internal.h"
#include "format.h"

void getCmdLine(const char* path, char* buffer)
{
    // Clearing the first bytes makes a file that cannot be opened read as the empty string.
    std::memset(buffer, 0, 4);
    cgi_detail::FileHandle file(std::fopen(path, "r"));
    if (!file) {
        return;
    }
    if (std::fgets(buffer, recorder::kCmdLineSize, file.get()) == nullptr) {
        buffer[0] = '\0';
    }
}

int GetPid(const char* name)
{
    const std::size_t length = std::strlen(name);
    int found = 0;
    cgi_detail::DirHandle proc(opendir("/proc"));
    if (proc) {
        while (const dirent* entry = readdir(proc.get())) {
            // Non-numeric entries such as "." parse as 0 and are skipped.
            const int pid = std::atoi(entry->d_name);
            if (pid <= 0) {
                continue;
            }
            std::array<char, recorder::kCmdLineSize> path{};
            std::array<char, recorder::kCmdLineSize> cmdline{};
            recorder::FormatText(path.data(), path.size(), "/proc/%d/cmdline", pid);
            getCmdLine(path.data(), cmdline.data());
            // This tests only a prefix, over the name's own length.
            if (std::strncmp(name, cmdline.data(), length) == 0) {
                found = pid;
                break;
            }
        }
    }
    recorder::PrintText(stderr, "---------%s => PID(lib_util):%d\n", name, found);
    return found;
}
