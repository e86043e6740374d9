/*
 * Tracks a sandbox launcher started in the background by its pid and the state dir that holds its
 * output files. Running and Stop probe the child with a non-reaping waitid, so its exit stays for
 * Wait to collect. Wait reaps it through WaitStatus, which escalates past the deadline, sets the
 * pid to -1 and then reads stdout.log and stderr.log. A moved-from object holds -1, so only the
 * last owner stops the child when destroyed.
 */
#include "device_harness.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

#include "harness_internal.h"
#include "process.h"
#include "read_file.h"

namespace device_harness {

namespace fs = std::filesystem;

using emulation_common::ReadFile;
using harness_detail::WaitStatus;

BackgroundRun::BackgroundRun(pid_t pid, std::filesystem::path state) : pid_(pid), state_(std::move(state)) {}

BackgroundRun::BackgroundRun(BackgroundRun&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), state_(std::move(other.state_))
{
}

BackgroundRun::~BackgroundRun()
{
    if (pid_ > 0) {
        Stop();
    }
}

bool BackgroundRun::Running() const
{
    return pid_ > 0 && !Ended();
}

RunResult BackgroundRun::Stop(int sig, std::chrono::seconds timeout)
{
    if (pid_ > 0 && !Ended()) {
        kill(pid_, sig);
    }
    return Wait(timeout);
}

RunResult BackgroundRun::Wait(std::chrono::seconds timeout)
{
    RunResult result;
    if (pid_ <= 0) {
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    result.status = emulation_common::ExitStatus(WaitStatus(pid_, deadline));
    result.timed_out = std::chrono::steady_clock::now() >= deadline;
    // The pid is cleared before the logs are read, so a later Wait, Stop or the destructor returns
    // an empty result instead of waiting on a reaped pid.
    pid_ = -1;
    result.out = ReadFile(state_ / "stdout.log");
    result.err = ReadFile(state_ / "stderr.log");
    EXPECT_FALSE(result.timed_out) << "the sandboxed command did not end within " << timeout.count() << " s";
    return result;
}

bool BackgroundRun::Ended() const
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

bool WaitForFile(const std::filesystem::path& path, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::error_code error;
    while (!fs::exists(path, error)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        usleep(2000);
    }
    return true;
}

}  // namespace device_harness
