// Moves the calling test process (once) into an IPC namespace of its own, so
// the queue keys 1100 and 1200 are private to it and the machine's queues are
// never seen or changed. Root gets the namespace directly; anyone else through
// a user namespace that maps them to root inside it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

namespace test_support {

inline bool WriteProcFile(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

inline bool EnterPrivateIpcNamespace()
{
    static const bool entered = [] {
        if (unshare(CLONE_NEWIPC) == 0) {
            return true;
        }
        const std::string uid_map = "0 " + std::to_string(getuid()) + " 1";
        const std::string gid_map = "0 " + std::to_string(getgid()) + " 1";
        return unshare(CLONE_NEWUSER | CLONE_NEWIPC) == 0 && WriteProcFile("/proc/self/setgroups", "deny") &&
               WriteProcFile("/proc/self/uid_map", uid_map) && WriteProcFile("/proc/self/gid_map", gid_map);
    }();
    return entered;
}

}  // namespace test_support
