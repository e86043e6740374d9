/*
 * Gives each test its own state folder under RECORDER_TEST_STATE_DIR, named after the running
 * test, fills it with the key file and card files a run needs, runs commands in it through the
 * DEVBOX_PATH launcher and reads back the logs the launcher leaves there. The constructor must
 * come first: it wipes any older folder of the same name and creates the card and temporary
 * folders. Run waits for the command and captures its output through pipes. Start leaves the
 * command running and sends its output to stdout.log and stderr.log in the folder. Both build
 * their launcher command the same way, so the launcher always gets `--state` with this folder.
 */
#include "device_harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "harness_internal.h"
#include "process.h"
#include "read_file.h"

namespace device_harness {

namespace fs = std::filesystem;

using emulation_common::ReadFile;
using harness_detail::Drain;
using harness_detail::Spawn;
using harness_detail::WaitStatus;
using harness_detail::WriteFile;

namespace {

// The body size of every request the programs send, written out here rather
// than taken from the programs' own header.
constexpr std::size_t kRequestBodySize = 76;

// Splits on '\n' with the newline removed. A final newline adds no empty entry, so "a\nb\n" gives
// {"a", "b"}, and empty text gives an empty vector.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// "Suite.Name" of the running test, or "no-test" outside one. A '/' becomes '_' because
// parameterised names such as "P/Suite.Case/0" would otherwise make nested folders.
std::string TestName()
{
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "no-test";
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

}  // namespace

DeviceSandbox::DeviceSandbox(std::string_view label)
{
    // Counts the sandboxes made per test name within this process, so a test can hold several
    // without their folders meeting. The first gets the bare name and later ones get ".2", ".3"
    // and so on. A label replaces the number, but the label still counts toward it.
    static std::map<std::string, int> made;
    std::string name = TestName();
    const int count = ++made[name];
    if (!label.empty()) {
        std::string tidy(label);
        // Every byte that is neither a letter, a digit nor '-' becomes '-', so the label "slot
        // 1/a" gives the suffix ".slot-1-a".
        std::replace_if(tidy.begin(), tidy.end(), [](unsigned char c) { return !std::isalnum(c) && c != '-'; }, '-');
        name += "." + tidy;
    } else if (count > 1) {
        name += "." + std::to_string(count);
    }
    state_ = fs::path(RECORDER_TEST_STATE_DIR) / name;
    std::error_code error;
    // Clears what an earlier run of the same test left behind. Without this, old logs and card
    // files would be read as this run's.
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
    // O_CLOEXEC keeps the test's copies of these pipes out of the child. Only the copies placed on
    // its stdout and stderr reach it.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    const pid_t pid = Spawn(LauncherCommand(command, options), options, out_pipe[1], err_pipe[1]);
    // The parent closes its write ends at once. Drain sees end of file only when every writer has
    // closed, so a copy kept open here would make it wait until the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    result.timed_out = !Drain(out_pipe[0], err_pipe[0], result, deadline);
    close(out_pipe[0]);
    close(err_pipe[0]);
    // When the output did not end in time, the deadline passed is "now", so WaitStatus goes
    // straight to SIGTERM and then SIGKILL. Otherwise it waits for the exit until the same
    // deadline the output had. The following line also counts a launcher that closed its output
    // but outlived the deadline as timed out.
    const int status = WaitStatus(pid, result.timed_out ? std::chrono::steady_clock::now() : deadline);
    result.timed_out = result.timed_out || std::chrono::steady_clock::now() >= deadline;
    result.status = emulation_common::ExitStatus(status);
    EXPECT_FALSE(result.timed_out) << "the sandboxed run took longer than " << options.timeout.count() << " s";
    return result;
}

BackgroundRun DeviceSandbox::Start(const std::vector<std::string>& command, const RunOptions& options) const
{
    // Each Start truncates the two logs, so they hold only this run's output. The parent closes
    // its descriptors right after the spawn because the child holds its own copies. A failed open
    // or spawn yields a BackgroundRun with pid -1.
    const int out = open((state_ / "stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open((state_ / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = -1;
    if (out >= 0 && err >= 0) {
        pid = Spawn(LauncherCommand(command, options), options, out, err);
    } else {
        ADD_FAILURE() << "cannot create the output files in " << state_;
    }
    close(out);
    close(err);
    return BackgroundRun(pid, state_);
}

std::vector<std::string> DeviceSandbox::LauncherCommand(const std::vector<std::string>& command,
                                                        const RunOptions& options) const
{
    // With hostapd_running, services {"a"} and the command {"/opt/x/bin/prog", "-v"}, where that
    // path is a file, the result is: DEVBOX_PATH --state <state> --hostapd --service a --keep
    // /opt/x/bin -- /opt/x/bin/prog -v.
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
        if (!word.empty() && word.front() == '/' && fs::is_regular_file(word, error)) {
            argv.insert(argv.end(), {"--keep", fs::path(word).parent_path().string()});
        }
    }
    // "--" ends the launcher's options, so command words beginning with '-' reach the command
    // unchanged.
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

std::vector<std::string> DeviceSandbox::Calls() const
{
    return Lines(ReadStateFile(devbox::kCallLog));
}

std::vector<recorder_sim::LoggedRequest> DeviceSandbox::LoggedRequests() const
{
    std::vector<std::string> unreadable;
    // A log line that cannot be parsed is reported as a non-fatal failure, and the lines that did
    // parse are still returned.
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
        // Gives one line per request: the command number, then the text, and each other field only
        // when it differs from its usual value (0, all '0' characters, a body of
        // kRequestBodySize). For example, command 3 with text "abc" and failure 2 gives "3 abc
        // failure=2".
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
        if (r.reserved != std::string(r.reserved.size(), '0')) {
            request += " reserved=" + r.reserved;
        }
        if (r.size != kRequestBodySize) {
            request += " size=" + std::to_string(r.size);
        }
        requests.push_back(request);
    }
    return requests;
}

std::vector<std::string> DeviceSandbox::RunningAfter() const
{
    return Lines(ReadStateFile(devbox::kRunningAfterLog));
}

std::string DeviceSandbox::ReadStateFile(std::string_view name) const
{
    return ReadFile(state_ / name);
}

}  // namespace device_harness
