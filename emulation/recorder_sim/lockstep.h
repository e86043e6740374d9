// Runs a program in lockstep with the simulator: each time the program looks
// for a message (msgrcv), it is held on the way in until the simulator has
// done its part and lets it go on. So a reply the simulator queues while the
// program is held is there when the program looks, however late either of
// them gets the processor.
//
// The hold is a seccomp filter that hands msgrcv to the simulator (user
// notification), installed just before the program starts. Every process and
// thread the program starts inherits it (a shell around it, an emulator's
// threads, a checker such as valgrind), and emulators and checkers make the
// host's msgrcv on the program's behalf, so those are held too. The filter
// matches this build's own system call number and ignores the architecture:
// a call of another ABI with that number is held needlessly (and let go);
// a msgrcv of another ABI is not held. Nothing else is traced or changed:
// signals, ptrace and the programs' own sanitizers work as usual. The
// program runs with no_new_privs set, which the filter needs. A process it
// leaves running gets ENOSYS from msgrcv once the simulator has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace recorder_sim {

// That the program is held looking for a message, or that it has ended.
struct LockstepEvent {
    bool ended = false;
    int status = 0;  // ended: as a shell reports it (128 + N for signal N)
};

class LockstepProgram {
public:
    LockstepProgram() = default;
    LockstepProgram(const LockstepProgram&) = delete;
    LockstepProgram& operator=(const LockstepProgram&) = delete;
    // A program still running is killed.
    ~LockstepProgram();

    // Starts argv[0] (looked up on PATH) under the filter; it ends at once
    // with status 127 when it cannot be run. False (errno set) when it
    // cannot be started or the filter cannot be installed.
    bool Start(char** argv);

    // The next look or the program's end, waiting at most `timeout`; nothing
    // when the time passed first or a signal handler ran. After a look the
    // process stays held until Resume.
    std::optional<LockstepEvent> Next(std::chrono::nanoseconds timeout);

    // Lets the process held by the last look make its msgrcv.
    void Resume();

    // Kills the program (not the processes it started) and waits for its
    // end; its status as a shell reports it (-1 when it had not started).
    int Kill();

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;     // readable once the program has ended
    int listener_ = -1;  // the filter's notifications
    bool listening_ = true;
    std::optional<std::uint64_t> held_;
    std::optional<int> status_;  // once it has ended
};

}  // namespace recorder_sim
