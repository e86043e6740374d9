/*
 * Starts a program under ptrace, follows every process and thread it creates, and turns their
 * stops into TraceEvents. Next polls waitpid for any child and passes each stop to OnStop, which
 * sorts out exits, ptrace events, first attach stops and signals; system-call stops go to
 * OnSyscallStop. Every stop is resumed with Continue except a completed msgsnd or msgrcv, whose
 * thread is recorded in held_ and left stopped until Resume. The tracees_ map holds per-thread
 * state between a call's entry and exit stops.
 */
#include "tracer.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace recorder_sim {

namespace {

// With PTRACE_O_TRACESYSGOOD a system-call stop reports SIGTRAP with bit 0x80 set, so it cannot be
// confused with a real SIGTRAP.
constexpr int kSyscallStop = SIGTRAP | 0x80;  // with PTRACE_O_TRACESYSGOOD
// The fork, vfork and clone options make every new process or thread traced from its first
// instruction.
constexpr long kOptions =
    PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC;

int ShellStatus(int wait_status)
{
    // For example, death by SIGKILL (9) gives 137.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

pid_t WaitFor(pid_t pid, int& status, int flags)
{
    pid_t got = 0;
    do {
        // __WALL also reaps threads made by clone, which waitpid otherwise skips.
        got = waitpid(pid, &status, flags | __WALL);
    } while (got < 0 && errno == EINTR);
    return got;
}

}  // namespace

TracedProgram::~TracedProgram()
{
    Kill();
}

bool TracedProgram::Start(char** argv, const sigset_t& mask)
{
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(127);
        }
        // Held here until the tracer has set its options, so that nothing
        // the program does escapes them.
        raise(SIGSTOP);
        execvp(argv[0], argv);
        std::fprintf(stderr, "recorder_sim: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    // The first stop must be the child's own SIGSTOP; on any failure the child is killed and
    // reaped so no zombie remains.
    if (WaitFor(pid, status, 0) != pid || !WIFSTOPPED(status)
        || ptrace(PTRACE_SETOPTIONS, pid, nullptr, kOptions) != 0) {
        kill(pid, SIGKILL);
        WaitFor(pid, status, 0);
        errno = EPERM;
        return false;
    }
    pid_ = pid;
    // Marked started because its attach SIGSTOP has already been consumed here, so a later SIGSTOP
    // is passed on to the program.
    tracees_[pid].started = true;
    Continue(pid, 0);
    return true;
}

std::optional<TraceEvent> TracedProgram::Next(std::chrono::nanoseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    for (;;) {
        int status = 0;
        // Zero means no stop is pending; a negative result (no children left) ends the wait.
        const pid_t tid = WaitFor(-1, status, WNOHANG);
        if (tid > 0) {
            if (std::optional<TraceEvent> event = OnStop(tid, status)) {
                return event;
            }
            continue;
        }
        const std::chrono::nanoseconds left = deadline - std::chrono::steady_clock::now();
        if (tid < 0 || left.count() <= 0) {
            return std::nullopt;
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        // For example, 1.5 s left gives {1, 500000000}.
        const timespec wait{seconds.count(), static_cast<long>((left - seconds).count())};
        // Needs SIGCHLD blocked so it stays pending; this consumes it and wakes the loop on any
        // child change.
        if (sigtimedwait(&child, nullptr, &wait) < 0) {
            return std::nullopt;  // the time is up, or a handler ran (a stop signal)
        }
    }
}

std::optional<TraceEvent> TracedProgram::OnStop(pid_t tid, int status)
{
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        tracees_.erase(tid);
        if (tid == held_) {
            held_ = -1;
        }
        // Ends of other processes and threads are dropped without an event.
        if (tid != pid_) {
            return std::nullopt;
        }
        status_ = ShellStatus(status);
        return TraceEvent{TraceEvent::Kind::kEnded, 0, *status_};
    }
    if (!WIFSTOPPED(status)) {
        return std::nullopt;
    }
    Tracee& tracee = tracees_[tid];
    const int signal = WSTOPSIG(status);
    if (signal == kSyscallStop) {
        tracee.started = true;
        return OnSyscallStop(tid, tracee);
    }
    // The upper bits of an event stop carry the PTRACE_EVENT code.
    if (const int event = status >> 16; event != 0) {
        // A new process or thread is traced already and stops by itself
        // with SIGSTOP, possibly before this report.
        if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
            unsigned long child = 0;
            if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child) == 0) {
                // try_emplace keeps an entry already made if the child's own SIGSTOP was reaped
                // first.
                tracees_.try_emplace(static_cast<pid_t>(child));
            }
        }
        Continue(tid, 0);
        return std::nullopt;
    }
    if (signal == SIGSTOP && !tracee.started) {
        tracee.started = true;  // the attach stop: not a signal for the program
        Continue(tid, 0);
        return std::nullopt;
    }
    // A signal for the program, passed on. Without its details it is a
    // group stop, which is deliberately not kept: the program runs on.
    siginfo_t info{};
    // PTRACE_GETSIGINFO fails for a group stop, so that stop is resumed without a signal.
    Continue(tid, ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info) == 0 ? signal : 0);
    return std::nullopt;
}

std::optional<TraceEvent> TracedProgram::OnSyscallStop(pid_t tid, Tracee& tracee)
{
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0) {
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            tracee.call = static_cast<long>(info.entry.nr);
            // Recorded on every entry but only read when the call was msgrcv.
            tracee.receive_type = static_cast<long>(info.entry.args[3]);  // msgrcv's msgtyp
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
            const long call = std::exchange(tracee.call, -1);
            // A failed msgsnd is not held; msgrcv is held whether or not it got a message.
            if (call == SYS_msgsnd && info.exit.is_error == 0) {
                // Returning here skips Continue, so the thread stays stopped.
                held_ = tid;
                return TraceEvent{TraceEvent::Kind::kSent, 0, 0};
            }
            if (call == SYS_msgrcv) {
                held_ = tid;
                return TraceEvent{TraceEvent::Kind::kLooked, tracee.receive_type, 0};
            }
        }
    }
    Continue(tid, 0);
    return std::nullopt;
}

void TracedProgram::Continue(pid_t tid, int signal)
{
    // Fails only for a process that has just been killed; its end is
    // reported by Next.
    ptrace(PTRACE_SYSCALL, tid, nullptr, static_cast<long>(signal));
}

void TracedProgram::Resume()
{
    if (held_ > 0) {
        // held_ is cleared first, so a second Resume does nothing.
        Continue(std::exchange(held_, -1), 0);
    }
}

int TracedProgram::Kill()
{
    if (pid_ <= 0) {
        return -1;
    }
    if (!status_) {
        kill(pid_, SIGKILL);
        int status = 0;
        // Loops past any remaining stops until a real exit or death; status_ caches the result for
        // later calls.
        while (WaitFor(pid_, status, 0) == pid_ && !WIFEXITED(status) && !WIFSIGNALED(status)) {
        }
        status_ = ShellStatus(status);
    }
    return *status_;
}

}  // namespace recorder_sim
