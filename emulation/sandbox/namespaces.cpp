#include "namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "files.h"
#include "process.h"

namespace devbox {

namespace {

// A user namespace in which the caller is root.
bool EnterUserNamespace()
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER) != 0) {
        PrintErrno("unshare user namespace (are unprivileged user namespaces enabled?)");
        return false;
    }
    using emulation_common::WriteProcFile;
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        PrintErrno("write user namespace mappings");
        return false;
    }
    return true;
}

// fork() into a new PID namespace. Deliberately clone rather than
// unshare(CLONE_NEWPID): after unshare every later child of the launcher
// would land in the namespace, which is dead once process 1 has ended (the
// sanitizers' exit-time helper threads, for one, could not be made).
pid_t ForkIntoPidNamespace()
{
    return static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

}  // namespace

pid_t ForkInit()
{
    bool in_user_namespace = false;
    if (geteuid() != 0) {
        if (!EnterUserNamespace()) {
            return -1;
        }
        in_user_namespace = true;
    }
    pid_t pid = ForkIntoPidNamespace();
    if (pid < 0 && errno == EPERM && !in_user_namespace) {
        if (!EnterUserNamespace()) {
            return -1;
        }
        pid = ForkIntoPidNamespace();
    }
    if (pid < 0) {
        PrintErrno("fork into a new PID namespace");
    }
    return pid;
}

}  // namespace devbox
