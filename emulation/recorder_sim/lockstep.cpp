#include "lockstep.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "process.h"

namespace recorder_sim {

namespace {

// msgrcv goes to the listener; everything else is allowed.
constexpr std::array<sock_filter, 4> kHoldLooks = {{
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_msgrcv, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
}};

int Reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return emulation_common::ExitStatus(status);
}

// One byte of payload with room for one file descriptor passed along; it
// points into itself, so it stays where it is made.
struct FdMessage {
    FdMessage()
    {
        header.msg_iov = &payload;
        header.msg_iovlen = 1;
        header.msg_control = control.data();
        header.msg_controllen = control.size();
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;

    char byte = 0;
    iovec payload{&byte, 1};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr header{};
};

bool SendFd(int socket, int fd)
{
    FdMessage message;
    cmsghdr* passed = CMSG_FIRSTHDR(&message.header);
    passed->cmsg_level = SOL_SOCKET;
    passed->cmsg_type = SCM_RIGHTS;
    passed->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(passed), &fd, sizeof fd);
    return sendmsg(socket, &message.header, MSG_NOSIGNAL) == 1;
}

int ReceiveFd(int socket)
{
    FdMessage message;
    if (recvmsg(socket, &message.header, MSG_CMSG_CLOEXEC) != 1) {
        return -1;
    }
    const cmsghdr* passed = CMSG_FIRSTHDR(&message.header);
    if (passed == nullptr || passed->cmsg_type != SCM_RIGHTS || passed->cmsg_len != CMSG_LEN(sizeof(int))) {
        return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(passed), sizeof fd);
    return fd;
}

// In the child: installs the filter, hands its listener to the simulator and
// waits for the word to go (a byte back on the same socket).
[[noreturn]] void RunHeld(char** argv, int socket)
{
    sock_fprog program{static_cast<unsigned short>(kHoldLooks.size()), const_cast<sock_filter*>(kHoldLooks.data())};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        _exit(127);
    }
    const long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    char go = 0;
    if (listener < 0 || !SendFd(socket, static_cast<int>(listener)) || read(socket, &go, 1) != 1) {
        _exit(127);
    }
    close(static_cast<int>(listener));
    close(socket);
    execvp(argv[0], argv);
    std::fprintf(stderr, "recorder_sim: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
}

}  // namespace

LockstepProgram::~LockstepProgram()
{
    Kill();
    close(listener_);
    close(pidfd_);
}

bool LockstepProgram::Start(char** argv)
{
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(sockets[0]);
        RunHeld(argv, sockets[1]);
    }
    close(sockets[1]);
    if (pid < 0) {
        close(sockets[0]);
        return false;
    }
    pid_ = pid;
    listener_ = ReceiveFd(sockets[0]);
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const char go = 1;
    const bool started = listener_ >= 0 && pidfd_ >= 0 && write(sockets[0], &go, 1) == 1;
    close(sockets[0]);  // without the byte, the child ends before it runs anything
    if (!started) {
        status_ = Reap(pid);
        errno = EPERM;
        return false;
    }
    return true;
}

std::optional<LockstepEvent> LockstepProgram::Next(std::chrono::nanoseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::chrono::nanoseconds left = deadline - std::chrono::steady_clock::now();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec wait =
            left.count() > 0 ? timespec{static_cast<time_t>(seconds.count()), static_cast<long>((left - seconds).count())} : timespec{};
        // Once no process is left under the filter, its listener only
        // reports that; the program's end follows from its pidfd.
        std::array<pollfd, 2> fds = {{{listening_ ? listener_ : -1, POLLIN, 0}, {pidfd_, POLLIN, 0}}};
        if (ppoll(fds.data(), fds.size(), &wait, nullptr) <= 0) {
            return std::nullopt;  // the time is up, or a handler ran (a stop signal)
        }
        if ((fds[0].revents & POLLIN) != 0) {
            seccomp_notif notification{};
            if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &notification) == 0) {
                held_ = notification.id;
                return LockstepEvent{};
            }
            continue;  // the process went away while its look waited
        }
        if ((fds[1].revents & POLLIN) != 0) {
            status_ = Reap(pid_);
            return LockstepEvent{true, *status_};
        }
        listening_ = (fds[0].revents & (POLLHUP | POLLERR)) == 0;
    }
}

void LockstepProgram::Resume()
{
    if (!held_) {
        return;
    }
    seccomp_notif_resp response{};
    response.id = *held_;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    held_.reset();
    // Fails only for a process that has gone away meanwhile.
    ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

int LockstepProgram::Kill()
{
    if (pid_ <= 0) {
        return -1;
    }
    if (!status_) {
        kill(pid_, SIGKILL);
        status_ = Reap(pid_);
    }
    return *status_;
}

}  // namespace recorder_sim
