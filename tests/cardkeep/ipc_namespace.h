// Moves the calling test process into a private IPC namespace, so the queue
// keys 1100 and 1200 are its own and the machine's queues stay untouched.
// Root gets the namespace directly; anyone else through a user namespace
// mapping them to root in it.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace test_support {

inline bool WriteProcFile(const char* path, const std::string& text)
{
    std::FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        return false;
    }
    const bool ok = std::fputs(text.c_str(), file) >= 0;
    return (std::fclose(file) == 0) && ok;
}

inline bool EnterPrivateIpcNamespace()
{
    if (unshare(CLONE_NEWIPC) == 0) {
        return true;
    }
    const unsigned uid = geteuid();
    const unsigned gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) {
        return false;
    }
    return WriteProcFile("/proc/self/setgroups", "deny") &&
           WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

}  // namespace test_support
