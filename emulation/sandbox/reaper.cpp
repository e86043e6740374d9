/*
 * Signals are taken synchronously with sigtimedwait; Reap then drains every ended child without
 * blocking and keeps only the watched child's status, so Watch must be called before that child is
 * reaped. ForwardSignals turns later termination signals from a stop request into a kill of the
 * watched child.
 */
#include "reaper.h"

#include <sys/wait.h>

#include <cerrno>
#include <ctime>

#include "process.h"

namespace devbox {

namespace {

constexpr int kHandled[] = {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Grace period between SIGTERM and SIGKILL when the sandbox is torn down.
constexpr auto kStopGrace = std::chrono::seconds(2);

}  // namespace

int StatusOf(int wait_status)
{
    const int status = emulation_common::ExitStatus(wait_status);
    return status >= 0 ? status : kSetupFailed;
}

sigset_t HandledSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kHandled) {
        sigaddset(&set, sig);
    }
    return set;
}

int WaitSignal(const sigset_t& set, std::chrono::milliseconds timeout)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    ts.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1000000);
    const int sig = sigtimedwait(&set, nullptr, &ts);
    // A timeout or an interruption makes sigtimedwait return -1, which is reported as 0.
    return sig > 0 ? sig : 0;
}

Reaper::Reaper(const sigset_t& original) : original_(original), handled_(HandledSignals()) {}

// In a freshly forked child: the signal mask and dispositions of a normal
// process again, so the command can be interrupted as usual.
void Reaper::ResetSignals() const
{
    for (const int sig : kHandled) {
        signal(sig, SIG_DFL);
    }
    // Dispositions go back to default before the mask opens, so a pending signal gets its default
    // action.
    sigprocmask(SIG_SETMASK, &original_, nullptr);
}

void Reaper::Reap()
{
    int status = 0;
    pid_t pid = 0;
    // The loop ends at 0 (children still running) or -1 (none left); adopted orphans are reaped
    // too.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == watched_) {
            watched_status_ = status;
        }
    }
}

void Reaper::Watch(pid_t pid)
{
    watched_ = pid;
    watched_status_.reset();
}

void Reaper::Step(std::chrono::milliseconds timeout)
{
    const int sig = WaitSignal(handled_, timeout);
    if (sig != 0 && sig != SIGCHLD) {
        if (!forwarding_) {
            stop_request_ = sig;
        } else if (watched_ > 0 && !watched_status_) {
            // Once the watched child is reaped its pid may be reused, so it is no longer
            // signalled.
            kill(watched_, sig);
        }
    }
    Reap();
}

void Reaper::StopAll()
{
    kill(-1, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    for (;;) {
        Reap();
        // ESRCH from signal 0 sent to -1 means no process is left to stop.
        if (kill(-1, 0) != 0 && errno == ESRCH) {
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        // This doubles as a 20 ms sleep that a SIGCHLD cuts short.
        WaitSignal(handled_, std::chrono::milliseconds(20));
    }
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
}

}  // namespace devbox
