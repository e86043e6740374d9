// Wait statuses, /proc files and the process list, on real child processes.
#include "process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "read_file.h"

namespace {

using emulation_common::CommandLine;
using emulation_common::ExitStatus;
using emulation_common::ProcessIds;

// A child that runs `body` and, when that returns, pauses until killed.
pid_t Child(const std::function<void()>& body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        for (;;) {
            pause();
        }
    }
    return pid;
}

int WaitStatusOf(pid_t pid, int options = 0)
{
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, options), pid);
    return status;
}

TEST(ExitStatusTest, AsAShellReportsIt)
{
    const struct {
        const char* name;
        std::function<void()> body;
        int expected;
    } cases[] = {
        {"exit 0", [] { _exit(0); }, 0},
        {"exit 1", [] { _exit(1); }, 1},
        {"exit 255", [] { _exit(255); }, 255},
        {"killed by SIGKILL", [] { raise(SIGKILL); }, 128 + SIGKILL},
        {"ended by SIGTERM", [] { raise(SIGTERM); }, 128 + SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = Child(c.body);
        ASSERT_GT(child, 0);
        EXPECT_EQ(ExitStatus(WaitStatusOf(child)), c.expected);
    }
}

TEST(ExitStatusTest, StoppedChildHasNone)
{
    const pid_t child = Child([] { raise(SIGSTOP); });
    ASSERT_GT(child, 0);
    EXPECT_EQ(ExitStatus(WaitStatusOf(child, WUNTRACED)), -1);
    kill(child, SIGKILL);
    EXPECT_EQ(ExitStatus(WaitStatusOf(child)), 128 + SIGKILL);
}

TEST(WriteProcFileTest, WritesTheWholeTextOrSaysItCannot)
{
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("write_proc_file_test." + std::to_string(getpid()));
    std::ofstream(file) << "old contents, longer than the new";
    EXPECT_TRUE(emulation_common::WriteProcFile(file.c_str(), "0 1000 1\n"));
    // Written at the start, as into a control file, not truncated or appended.
    EXPECT_EQ(emulation_common::ReadFile(file), "0 1000 1\nnts, longer than the new");
    std::filesystem::remove(file);

    EXPECT_FALSE(emulation_common::WriteProcFile((file / "missing").c_str(), "deny"));
}

TEST(ProcessListTest, ShowsLivingProcessesAndTheirCommandLines)
{
    const std::string own = CommandLine(getpid());
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.back(), '\0');

    const pid_t child = Child([] {});
    ASSERT_GT(child, 0);
    const std::vector<pid_t> pids = ProcessIds();
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), child), pids.end());
    // Forked, not exec'd: the same words (qemu-user shows its guest's own
    // command line only to the guest itself, so only their form is compared).
    const std::string child_words = CommandLine(child);
    ASSERT_FALSE(child_words.empty());
    EXPECT_EQ(child_words.back(), '\0');

    // Ended but not yet waited for: still listed, with no command line.
    kill(child, SIGKILL);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(CommandLine(child), "");
    WaitStatusOf(child);
    const std::vector<pid_t> after = ProcessIds();
    EXPECT_EQ(std::find(after.begin(), after.end(), child), after.end());
    EXPECT_EQ(CommandLine(child), "");
}

}  // namespace
