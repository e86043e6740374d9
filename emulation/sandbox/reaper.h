// The reaper: process 1 of the sandbox's PID namespace adopts every orphan,
// so it must wait for all of them. It also watches one child at a time (the
// daemon's foreground part, a service, the command), passes termination
// signals on to the command, and at the end stops everything that is left.
//
// The signals it handles (SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT) stay
// blocked in the launcher and in process 1 and are taken with sigtimedwait;
// every child it forks gets the caller's original mask and dispositions back.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "files.h"

namespace devbox {

// The launcher's own exit statuses; every other one is the command's.
inline constexpr int kSetupFailed = 125;
inline constexpr int kCannotExecute = 126;
inline constexpr int kNotFound = 127;

// A wait status as an exit status: the exit code, 128 + N for signal N,
// kSetupFailed for anything else.
int StatusOf(int wait_status);

// The signals the launcher and process 1 take with WaitSignal.
sigset_t HandledSignals();

// Waits for one of `set` for at most `timeout`; returns the signal or 0.
int WaitSignal(const sigset_t& set, std::chrono::milliseconds timeout);

class Reaper {
public:
    // `original`: the signal mask to give back to every child.
    explicit Reaper(const sigset_t& original);

    // Forks; the child resets its signals and runs `body`, which must not
    // return (if it does, the child exits with kNotFound). Returns the
    // child's pid, or -1 after a message on standard error.
    template <typename Body>
    pid_t Spawn(Body body)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            ResetSignals();
            body();
            _exit(kNotFound);
        }
        if (pid < 0) {
            PrintErrno("fork");
        }
        return pid;
    }

    // Watches `pid` from now on; its status is kept when it is reaped.
    void Watch(pid_t pid);
    const std::optional<int>& WatchedStatus() const { return watched_status_; }

    // From now on termination requests go to the watched child (the
    // command); before, they only end the setup.
    void ForwardSignals() { forwarding_ = true; }
    // The termination signal that arrived during the setup, or 0.
    int StopRequest() const { return stop_request_; }

    // Waits up to `timeout` for one signal, acts on it, and reaps whatever
    // has ended.
    void Step(std::chrono::milliseconds timeout);

    // Ends every other process of the namespace: SIGTERM, then SIGKILL after
    // a grace period; returns once all are reaped.
    void StopAll();

private:
    void ResetSignals() const;
    void Reap();

    sigset_t original_;
    sigset_t handled_;
    pid_t watched_ = -1;
    std::optional<int> watched_status_;
    bool forwarding_ = false;
    int stop_request_ = 0;
};

}  // namespace devbox
