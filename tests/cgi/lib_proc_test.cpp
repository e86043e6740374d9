// GetPid against real processes. Runs inside the device sandbox (its own PID
// namespace), so the process list holds only the sandbox's process 1, this
// test and the processes it starts.

#include "lib_proc.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "captured_output.h"

namespace {

std::string CommandLine(pid_t pid)
{
    std::string text;
    if (std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "rb")) {
        for (int c = 0; (c = std::fgetc(file)) != EOF && c != '\0';) {
            text += static_cast<char>(c);
        }
        std::fclose(file);
    }
    return text;
}

// A process started under the first argument `name` that lives until the
// object goes; it is running under that name once the constructor returns.
class NamedProcess {
public:
    explicit NamedProcess(const std::string& name)
    {
        pid_ = fork();
        if (pid_ == 0) {
            execl("/bin/sleep", name.c_str(), "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (CommandLine(pid_) != name && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(CommandLine(pid_), name) << "helper process did not start";
    }
    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;
    ~NamedProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // Kills the process but leaves it unreaped: a zombie still listed under
    // /proc, with an empty command line.
    void KillLeavingZombie()
    {
        kill(pid_, SIGKILL);
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }

private:
    pid_t pid_ = -1;
};

struct Lookup {
    int pid = -1;
    std::string diagnostic;
};

// GetPid with its standard error captured.
Lookup CallGetPid(const char* name)
{
    Lookup lookup;
    lookup.diagnostic = test_support::CapturedOutput(STDERR_FILENO, [&] { lookup.pid = GetPid(name); });
    return lookup;
}

std::string Diagnostic(const std::string& name, int pid)
{
    return "---------" + name + " => PID(lib_util):" + std::to_string(pid) + "\n";
}

TEST(GetPid, FindsProcessesByTheStartOfTheirFirstArgument)
{
    struct Case {
        const char* what;
        std::vector<std::string> started;
        const char* name;
        int expected;  // index into `started`, or -1 for no match
    };
    const Case cases[] = {
        {"exact name", {"lookupd"}, "lookupd", 0},
        {"two of them: the first listed wins", {"lookupd", "lookupd"}, "lookupd", 0},
        {"name followed by more letters", {"lookupdaemon"}, "lookupd", 0},
        {"started through a path", {"/usr/sbin/lookupd"}, "lookupd", -1},
        {"first argument shorter than the name", {"lookup"}, "lookupd", -1},
        {"only the other of two matches", {"other", "lookupd"}, "lookupd", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<NamedProcess>> processes;
        for (const std::string& name : c.started) {
            processes.push_back(std::make_unique<NamedProcess>(name));
        }
        const int expected = c.expected < 0 ? 0 : processes[static_cast<std::size_t>(c.expected)]->pid();
        const Lookup lookup = CallGetPid(c.name);
        EXPECT_EQ(lookup.pid, expected);
        EXPECT_EQ(lookup.diagnostic, Diagnostic(c.name, expected));
    }
}

TEST(GetPid, EmptyNameGivesTheFirstProcess)
{
    const Lookup lookup = CallGetPid("");
    EXPECT_EQ(lookup.pid, 1);
    EXPECT_EQ(lookup.diagnostic, Diagnostic("", 1));
}

TEST(GetPid, UnknownNameGivesZeroAndStillReports)
{
    const Lookup lookup = CallGetPid("no-such-daemon");
    EXPECT_EQ(lookup.pid, 0);
    EXPECT_EQ(lookup.diagnostic, Diagnostic("no-such-daemon", 0));
}

TEST(GetPid, KilledButUnreapedProcessIsNotFound)
{
    NamedProcess daemon("lookupd");
    daemon.KillLeavingZombie();
    EXPECT_EQ(CallGetPid("lookupd").pid, 0);
}

}  // namespace
