// Moves the calling test process into namespaces of its own, so that what a
// test does with queues or mounts never reaches the machine: the queue keys
// 1100 and 1200 are private to it, and so is a file system it mounts. Root
// gets the namespaces directly; anyone else through a user namespace that
// maps them to root inside it. Each is entered once per process.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "process.h"

namespace test_support {

// unshare(flags), through a user namespace when the caller is not allowed.
inline bool EnterNamespaces(int flags)
{
    if (unshare(flags) == 0) {
        return true;
    }
    const std::string uid_map = "0 " + std::to_string(getuid()) + " 1";
    const std::string gid_map = "0 " + std::to_string(getgid()) + " 1";
    using emulation_common::WriteProcFile;
    return unshare(CLONE_NEWUSER | flags) == 0 && WriteProcFile("/proc/self/setgroups", "deny") &&
           WriteProcFile("/proc/self/uid_map", uid_map) && WriteProcFile("/proc/self/gid_map", gid_map);
}

inline bool EnterPrivateIpcNamespace()
{
    static const bool entered = EnterNamespaces(CLONE_NEWIPC);
    return entered;
}

// Mounts made afterwards stay in this process's own mount tree.
inline bool EnterPrivateMountNamespace()
{
    static const bool entered =
        EnterNamespaces(CLONE_NEWNS) && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return entered;
}

}  // namespace test_support
