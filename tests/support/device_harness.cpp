/*
 * Runs commands inside the devbox launcher for end-to-end tests and reads back what they left in a
 * per-test state dir. DeviceSandbox's constructor names and empties that dir, and LauncherCommand
 * turns RunOptions into launcher flags. Spawn starts the launcher with a filtered environment; Run
 * drains both output pipes until they close, then reaps the child with WaitStatus. Start instead
 * points the output at stdout.log and stderr.log and hands the pid to a BackgroundRun, which does
 * the reaping. The log readers parse files the sandbox wrote: calls.log, running-after.log and the
 * simulator's request log.
 */
#include "device_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "process.h"

extern char** environ;

namespace device_harness {

namespace fs = std::filesystem;

namespace {

// The body size of every request the programs send, written out here rather
// than taken from the programs' own header.
constexpr std::size_t kRequestBodySize = 76;

// Variables of the calling environment that must not leak into a run: the
// request comes from RunOptions only, the sandbox sets its own.
bool Inherited(std::string_view entry)
{
    // The names are matched as prefixes, so QUERY_STRING and every DEVBOX_ variable are dropped
    // whatever their values.
    for (const std::string_view name : {"QUERY_STRING=", "DEVBOX_"}) {
        if (entry.substr(0, name.size()) == name) {
            return false;
        }
    }
    return true;
}

std::string ReadFile(const fs::path& path)
{
    // A missing or unreadable file leaves the stream failed, and the copy then yields an empty
    // string, as ReadStateFile promises.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each newline; a final line without one is kept, and an empty text gives no
    // lines.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

void WriteFile(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // ASSERT_TRUE in a void helper only returns from this function, so the caller keeps going
    // after the failure is recorded.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string TestName()
{
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "no-test";
    // Parameterised test names contain '/', which would otherwise make nested folders in the state
    // path.
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

// Reads both pipes to their ends; gives up at the deadline.
bool Drain(int out_fd, int err_fd, RunResult& result, std::chrono::steady_clock::time_point deadline)
{
    // Each fd stays polled until read reports end of file or an error; its slot is then set to -1,
    // which poll skips.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A spent deadline ends the drain with false, which Run records as a timeout even if the
        // child has already exited.
        if (left.count() <= 0) {
            return false;
        }
        const int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    return true;
}

int WaitStatus(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    int status = 0;
    // Polls with WNOHANG every millisecond until the deadline, so a deadline already past goes
    // straight to SIGTERM.
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        usleep(1000);
    }
    // The launcher passes SIGTERM on and tears the sandbox down; give it a
    // moment before the hard stop, which the sandbox's process 1 follows.
    kill(pid, SIGTERM);
    // 5000 rounds of 1 ms give about five seconds of grace after SIGTERM; after SIGKILL the last
    // waitpid blocks until the child is reaped.
    for (int i = 0; i < 5000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

// Starts the launcher command `argv` with stdin from /dev/null, the given
// standard output and error, and the environment of this process less
// QUERY_STRING and DEVBOX_*, plus the run's own variables. Returns its pid,
// or -1 after recording a test failure.
pid_t Spawn(const std::vector<std::string>& launcher, const RunOptions& options, int out_fd, int err_fd)
{
    // launcher_prefix words go first, so argv[0] is the prefix's program when one is given, and
    // posix_spawnp searches PATH for it.
    std::vector<std::string> argv_text = options.launcher_prefix;
    argv_text.insert(argv_text.end(), launcher.begin(), launcher.end());
    std::vector<char*> argv;
    for (const std::string& word : argv_text) {
        // These pointers point into argv_text's strings, which must stay alive until posix_spawnp
        // has run.
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (Inherited(*entry)) {
            env_text.emplace_back(*entry);
        }
    }
    // These come after the inherited entries. With std::nullopt the program sees no QUERY_STRING
    // at all, since Inherited dropped the caller's.
    if (options.query) {
        env_text.push_back("QUERY_STRING=" + *options.query);
    }
    for (const auto& [name, value] : options.env) {
        env_text.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (const std::string& entry : env_text) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copies dup2 makes on 1 and 2 lack close-on-exec, so the streams survive the exec even
    // though the source fds are CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawnp returns an error number rather than setting errno, hence strerror(spawned)
    // below.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
        return -1;
    }
    return pid;
}

}  // namespace

fs::path ProgramPath(std::string_view name)
{
    if (const char* dir = std::getenv("RECORDER_PROGRAM_DIR"); dir != nullptr && *dir != '\0') {
        return fs::absolute(fs::path(dir) / name);
    }
    return fs::path(RECORDER_BUILD_DIR) / name / name;
}

namespace {

// The simulator's command line, less how it starts.
std::vector<std::string> RecorderSimCommand(const std::vector<std::string>& rules,
                                            const std::vector<std::string>& options = {})
{
    std::vector<std::string> command = {RECORDER_SIM_PATH, "--log", std::string(devbox::kInsideState) + "/" + kRequestLog};
    for (const std::string& rule : rules) {
        command.insert(command.end(), {"--rule", rule});
    }
    command.insert(command.end(), options.begin(), options.end());
    return command;
}

}  // namespace

std::string ShellCommand(const std::vector<std::string>& words)
{
    std::string command;
    for (const std::string& word : words) {
        command += command.empty() ? "'" : " '";
        for (const char c : word) {
            command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        command += "'";
    }
    return command;
}

std::string RecorderService(const std::vector<std::string>& rules, const std::vector<std::string>& options)
{
    return ShellCommand(RecorderSimCommand(rules, options)) + " --ready \"$DEVBOX_READY\"";
}

std::vector<std::string> RecorderLauncher(const std::vector<std::string>& rules)
{
    std::vector<std::string> command = RecorderSimCommand(rules);
    command.push_back("--");
    return command;
}

std::string MsgqPath()
{
    return MSGQ_PATH;
}

std::string NoMessageCopyLibrary()
{
    return NO_MSG_COPY_PATH;
}

std::string MessageCopyIgnoredLibrary()
{
    return MSG_COPY_IGNORED_PATH;
}

std::vector<std::string> EmulatorPrefix()
{
    std::vector<std::string> prefix;
    if (const char* emulator = std::getenv("RECORDER_EMULATOR")) {
        std::istringstream words(emulator);
        for (std::string word; words >> word;) {
            prefix.push_back(word);
        }
    }
    return prefix;
}

std::vector<std::string> EmulatedCommand(const fs::path& program, const std::vector<std::string>& args)
{
    std::vector<std::string> command = EmulatorPrefix();
    command.push_back(program.string());
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

std::vector<std::string> ShellAround(std::string_view script, const std::vector<std::string>& command)
{
    std::vector<std::string> argv = {"/bin/sh", "-c", std::string(script), "sh"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

DeviceSandbox::DeviceSandbox(std::string_view label)
{
    // Counts sandboxes per test name across the whole process, labelled ones included. A second
    // unlabelled sandbox gets ".2", and so does an unlabelled one made after a labelled one.
    static std::map<std::string, int> made;
    std::string name = TestName();
    const int count = ++made[name];
    if (!label.empty()) {
        std::string tidy(label);
        // Every character except letters, digits and '-' becomes '-', so label "run 1/b" gives
        // "run-1-b" and stays one path component.
        std::replace_if(tidy.begin(), tidy.end(), [](unsigned char c) { return !std::isalnum(c) && c != '-'; }, '-');
        name += "." + tidy;
    } else if (count > 1) {
        name += "." + std::to_string(count);
    }
    state_ = fs::path(RECORDER_TEST_STATE_DIR) / name;
    std::error_code error;
    fs::remove_all(state_, error);
    fs::create_directories(CardDir(), error);
    fs::create_directories(TmpDir(), error);
    EXPECT_FALSE(error) << "cannot create " << state_ << ": " << error.message();
}

void DeviceSandbox::WriteKeyFile(std::string_view bytes) const
{
    WriteFile(KeyFile(), bytes);
}

void DeviceSandbox::WriteKeys(std::string_view slot1, std::string_view slot2, std::string_view slot3) const
{
    WriteKeyFile(KeyRecord(slot1, slot2, slot3));
}

bool DeviceSandbox::KeyFileExists() const
{
    return fs::exists(KeyFile());
}

void DeviceSandbox::PutCardFile(std::string_view name, std::string_view contents) const
{
    WriteFile(CardDir() / name, contents);
}

bool DeviceSandbox::CardFileExists(std::string_view name) const
{
    return fs::exists(CardDir() / name);
}

std::vector<std::string> DeviceSandbox::LauncherCommand(const std::vector<std::string>& command,
                                                        const RunOptions& options) const
{
    // The launcher's own options come first and -- ends them, so the command's words pass on as
    // they are even when they start with a dash.
    std::vector<std::string> argv = {DEVBOX_PATH, "--state", state_.string()};
    if (options.hostapd_running) {
        argv.push_back("--hostapd");
    }
    if (options.survive) {
        argv.insert(argv.end(), {"--survive", std::to_string(*options.survive)});
    }
    for (const std::string& service : options.services) {
        argv.insert(argv.end(), {"--service", service});
    }
    if (options.service_timeout) {
        argv.insert(argv.end(), {"--service-timeout", std::to_string(options.service_timeout->count())});
    }
    // Programs named by absolute path (another build's binaries, behind an
    // emulator) must stay reachable even if they lie under /tmp; the
    // launcher ignores folders that are not hidden anyway.
    for (const std::string& word : command) {
        std::error_code error;
        // Only absolute words naming an existing regular file count, and each adds its parent
        // folder, so "/opt/arm/cardkeep" keeps "/opt/arm".
        if (!word.empty() && word.front() == '/' && fs::is_regular_file(word, error)) {
            argv.insert(argv.end(), {"--keep", fs::path(word).parent_path().string()});
        }
    }
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

RunResult DeviceSandbox::RunProgram(std::string_view name, const RunOptions& options,
                                    const std::vector<std::string>& args) const
{
    return Run(EmulatedCommand(ProgramPath(name), args), options);
}

RunResult DeviceSandbox::Run(const std::vector<std::string>& command, const RunOptions& options) const
{
    RunResult result;
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // With O_CLOEXEC, none of the four pipe ends stays open in the child under its own number;
    // only Spawn's copies on 1 and 2 do.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    const pid_t pid = Spawn(LauncherCommand(command, options), options, out_pipe[1], err_pipe[1]);
    // The parent's write ends must be closed before draining, or the pipes never report end of
    // file and Drain runs to the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    // Output is read to end of file before waiting, so a child that fills a pipe buffer cannot
    // block while nobody reads.
    result.timed_out = !Drain(out_pipe[0], err_pipe[0], result, deadline);
    close(out_pipe[0]);
    close(err_pipe[0]);
    // After a timed-out drain, WaitStatus gets a deadline already past and goes straight to
    // SIGTERM and SIGKILL. Otherwise it keeps the rest of the run's time.
    const int status = WaitStatus(pid, result.timed_out ? std::chrono::steady_clock::now() : deadline);
    result.timed_out = result.timed_out || std::chrono::steady_clock::now() >= deadline;
    result.status = device_common::ExitStatus(status);
    EXPECT_FALSE(result.timed_out) << "the sandboxed run took longer than " << options.timeout.count() << " s";
    return result;
}

BackgroundRun DeviceSandbox::Start(const std::vector<std::string>& command, const RunOptions& options) const
{
    // Output goes to files rather than pipes, so a long run cannot block on a full pipe while the
    // test does other work; O_TRUNC starts each Start with empty logs.
    const int out = open((state_ / "stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open((state_ / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = -1;
    if (out >= 0 && err >= 0) {
        pid = Spawn(LauncherCommand(command, options), options, out, err);
    } else {
        ADD_FAILURE() << "cannot create the output files in " << state_;
    }
    // The launcher holds its own copies on 1 and 2, so the parent's fds can close at once.
    close(out);
    close(err);
    // A failed start yields pid -1, which makes this BackgroundRun's Wait, Stop and destructor do
    // nothing.
    return BackgroundRun(pid, state_);
}

BackgroundRun::BackgroundRun(pid_t pid, std::filesystem::path state) : pid_(pid), state_(std::move(state)) {}

// Leaves -1 in the source, so its destructor does not stop the child this object now owns.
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

bool BackgroundRun::Ended() const
{
    siginfo_t info{};
    // WNOWAIT only peeks, leaving the child for Wait to reap. Checking si_pid rules out the
    // WNOHANG case where nothing has ended and waitid returns 0 with the zeroed si_pid.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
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
    result.status = device_common::ExitStatus(WaitStatus(pid_, deadline));
    result.timed_out = std::chrono::steady_clock::now() >= deadline;
    // Set before reading the logs, so a later Stop, Wait or destruction does nothing.
    pid_ = -1;
    result.out = ReadFile(state_ / "stdout.log");
    result.err = ReadFile(state_ / "stderr.log");
    EXPECT_FALSE(result.timed_out) << "the sandboxed command did not end within " << timeout.count() << " s";
    return result;
}

bool WaitForFile(const std::filesystem::path& path, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::error_code error;
    // Polled every 2 ms; an error from exists, such as a permission failure, counts as not there
    // yet.
    while (!fs::exists(path, error)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        usleep(2000);
    }
    return true;
}

std::vector<std::string> DeviceSandbox::Calls() const
{
    return Lines(ReadStateFile(devbox::kCallLog));
}

std::vector<std::string> DeviceSandbox::RunningAfter() const
{
    return Lines(ReadStateFile(devbox::kRunningAfterLog));
}

std::vector<recorder_sim::LoggedRequest> DeviceSandbox::LoggedRequests() const
{
    std::vector<std::string> unreadable;
    // Lines the parser cannot read are collected rather than dropped. Each becomes a non-fatal
    // failure, while the readable requests are still returned.
    std::vector<recorder_sim::LoggedRequest> requests = recorder_sim::ParseLog(ReadStateFile(kRequestLog), &unreadable);
    for (const std::string& line : unreadable) {
        ADD_FAILURE() << "unreadable request log line: " << line;
    }
    return requests;
}

std::vector<std::string> DeviceSandbox::Requests() const
{
    std::vector<std::string> requests;
    for (const recorder_sim::LoggedRequest& r : LoggedRequests()) {
        std::string request = std::to_string(r.command);
        if (!r.text.empty()) {
            request += " " + r.text;
        }
        if (r.result != 0) {
            request += " result=" + std::to_string(r.result);
        }
        if (r.failure != 0) {
            request += " failure=" + std::to_string(r.failure);
        }
        // reserved shows only when some character is not '0', e.g. "0000" stays hidden and "0010"
        // appears.
        if (r.reserved != std::string(r.reserved.size(), '0')) {
            request += " reserved=" + r.reserved;
        }
        // 76 bytes is the normal body size, so command 7 with text "x", zero fields and a 76-byte
        // body reads just "7 x".
        if (r.size != kRequestBodySize) {
            request += " size=" + std::to_string(r.size);
        }
        requests.push_back(request);
    }
    return requests;
}

std::string DeviceSandbox::ReadStateFile(std::string_view name) const
{
    return ReadFile(state_ / name);
}

}  // namespace device_harness
