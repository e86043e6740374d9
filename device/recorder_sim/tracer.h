// Runs a program in lockstep with the simulator: the program, and every
// process and thread it starts (a shell around it, an emulator's threads, a
// checker such as valgrind), is traced with ptrace and held at the end of
// each message-queue send and receive it makes, until the simulator has
// done its part and resumes it.
//
// Sends and receives are recognised by this build's own system call numbers
// (msgsnd, msgrcv); emulators and checkers make the host's calls on the
// program's behalf, so they are caught too. Signals reach the programs as
// they would untraced; job-control stops are not honoured (a stopped
// program is resumed). One TracedProgram per simulator: it waits for any
// child, and SIGCHLD must be blocked in the calling thread while it runs.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>

namespace recorder_sim {

// Why the traced program is held, or that it has ended.
struct TraceEvent {
    enum class Kind {
        kSent,    // a msgsnd succeeded
        kLooked,  // a msgrcv returned (with a message or not)
        kEnded,   // the program started by Start has ended
    };
    Kind kind = Kind::kEnded;
    long type = 0;    // kLooked: the message type msgrcv asked for
    int status = 0;   // kEnded: as a shell reports it (128 + N for signal N)
};

class TracedProgram {
public:
    TracedProgram() = default;
    TracedProgram(const TracedProgram&) = delete;
    TracedProgram& operator=(const TracedProgram&) = delete;
    // A program still running is killed.
    ~TracedProgram();

    // Starts argv[0] (looked up on PATH) traced, with `mask` as its signal
    // mask; it ends at once with status 127 when it cannot be run. False
    // (errno set) when it cannot be started or traced.
    bool Start(char** argv, const sigset_t& mask);

    // The next send, receive or end, waiting at most `timeout`; nothing when
    // the time passed first or a signal handler ran. Every other stop is
    // passed over. After kSent and kLooked the process stays held until
    // Resume.
    std::optional<TraceEvent> Next(std::chrono::nanoseconds timeout);

    // Lets the process held by the last event go on.
    void Resume();

    // Kills the program (not the processes it started, which are left to
    // run untraced once the simulator ends) and waits for its end; its
    // status as a shell reports it (-1 when it had not started).
    int Kill();

private:
    struct Tracee {
        bool started = false;  // its first stop (the attach) is behind it
        long call = -1;        // system call it is in, -1 between calls
        long receive_type = 0;
    };

    std::optional<TraceEvent> OnStop(pid_t tid, int status);
    std::optional<TraceEvent> OnSyscallStop(pid_t tid, Tracee& tracee);
    void Continue(pid_t tid, int signal);

    pid_t pid_ = -1;
    std::optional<int> status_;  // once it has ended
    pid_t held_ = -1;
    std::map<pid_t, Tracee> tracees_;
};

}  // namespace recorder_sim
