// End-to-end test harness: runs the built programs, unchanged, in the device
// sandbox (emulation/sandbox/devbox) as the device's web server would, and
// reads back what they did.
//
// Each DeviceSandbox owns a fresh state dir under the build tree
// (tests/state/<Suite>.<Test>[.<label>]), emptied when the sandbox is made and
// kept afterwards for a look after a failure. Inside the sandbox its mmc/ is
// /mnt/mmc and its tmp/ is /tmp (the key file); calls.log holds one line per
// stand-in call ("killall -9 hostapd"); running-after.log the command lines
// of the processes still running when the program ended.
//
// Environment overrides, so the same tests can run other builds of the
// programs (e.g. ARM binaries through an emulator):
//   RECORDER_PROGRAM_DIR  directory holding the programs (default: each
//                         program in its own folder of this build tree);
//   RECORDER_EMULATOR     prefix for running them, split at white space, e.g.
//                         "qemu-arm -L /usr/arm-linux-gnueabihf".
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "key_record.h"
#include "request_log.h"
#include "sandbox_paths.h"

namespace device_harness {

// The key file's record (key_record.h), for the tests that write one.
using test_support::KeyRecord;

// Where the program `name` ("linkcycle", "cardkeep") is, and what to run it
// through (empty without an emulator). See the environment overrides above.
std::filesystem::path ProgramPath(std::string_view name);
std::vector<std::string> EmulatorPrefix();

// The command that runs `program` (a program of the build under test, e.g.
// ProgramPath("cardkeep")) with `args`, behind the chosen emulator if any.
// Every run of the programs goes through here.
std::vector<std::string> EmulatedCommand(const std::filesystem::path& program,
                                         const std::vector<std::string>& args = {});

// A shell script run in the sandbox with `command` as its arguments, so that
// "$@" in the script runs the command as it is, emulator included, e.g.
// ShellAround("\"$@\"; echo $?", EmulatedCommand(ProgramPath("cardkeep"))).
std::vector<std::string> ShellAround(std::string_view script, const std::vector<std::string>& command);

// Words of a command line as one shell command line, each word quoted.
std::string ShellCommand(const std::vector<std::string>& words);

// The recorder-service simulator as a sandbox service (RunOptions::services):
// it logs every request to the state dir's kRequestLog and answers by the
// given script rules (recorder_sim --rule lines, e.g. "7 noreply").
// `options` are further words of its command line, as they are (e.g.
// "--mode", "device", "--seed", "7").
inline constexpr char kRequestLog[] = "requests.log";
std::string RecorderService(const std::vector<std::string>& rules = {},
                            const std::vector<std::string>& options = {});

// The same simulator as a launcher: words to put before a program's command
// (and its emulator). It runs the program in lockstep, holding each msgrcv
// the program (or a process it starts) makes until the simulator has logged
// and answered every request sent so far, answers by the rules (which must
// not use late= or shuffle=), and ends with the program's status. Nothing
// then depends on the simulator running within the program's 100 ms pause.
std::vector<std::string> RecorderLauncher(const std::vector<std::string>& rules = {});

// The msgq queue tool of this build, for shell commands run in the sandbox.
std::string MsgqPath();

// Libraries of this build that, in LD_PRELOAD, make a host program see a
// kernel without message copies: msgrcv MSG_COPY failing with ENOSYS (no
// checkpoint/restore), or the flag ignored, so that the call takes the
// message off (a kernel older than 3.8).
std::string NoMessageCopyLibrary();
std::string MessageCopyIgnoredLibrary();

// A library of this build that, in LD_PRELOAD, copies what cardkeep's
// standard output (a regular file) holds when its sweep begins to the file
// named in RECORDER_RESPONSE_AT_PROBE.
std::string ResponseAtProbeLibrary();

struct RunOptions {
    // QUERY_STRING for the program; std::nullopt leaves it unset.
    std::optional<std::string> query;
    // Start a stand-in hostapd daemon before the program, as on a device
    // whose access point is up.
    bool hostapd_running = false;
    // The next `survive` kill commands leave every process alive.
    std::optional<int> survive;
    // Background services started (and waited for) before the program; see
    // the launcher's --service contract.
    std::vector<std::string> services;
    // How long the launcher waits for each service to become ready.
    std::optional<std::chrono::seconds> service_timeout;
    // Words put before the launcher (e.g. setpriv to run it as another user).
    std::vector<std::string> launcher_prefix;
    // Further environment variables for the program.
    std::vector<std::pair<std::string, std::string>> env;
    // A run that takes longer is stopped and reported as timed out.
    std::chrono::seconds timeout{60};
};

struct RunResult {
    std::string out;  // standard output, byte for byte
    std::string err;  // standard error
    // Exit status as the launcher reports it: the program's 0-255, 128 +
    // signal when a signal ended it, 125-127 when it could not be started.
    int status = -1;
    bool timed_out = false;
};

// A sandbox running in the background (a long-lived command such as a web
// server). Its standard output and error go to stdout.log and stderr.log in
// the state dir. Stopped with SIGTERM when destroyed while still running.
class BackgroundRun {
public:
    BackgroundRun(pid_t pid, std::filesystem::path state);
    BackgroundRun(BackgroundRun&& other) noexcept;
    BackgroundRun& operator=(BackgroundRun&&) = delete;
    ~BackgroundRun();

    // The launcher's pid (-1 when it could not be started or was waited for).
    pid_t pid() const { return pid_; }
    // True while the launcher, and so the command, is still running.
    bool Running() const;
    // Sends `sig` to the launcher, which passes it on to the command, then
    // waits as Wait does.
    RunResult Stop(int sig = SIGTERM, std::chrono::seconds timeout = std::chrono::seconds(10));
    // Waits for the end (past the timeout: SIGTERM, then SIGKILL) and
    // returns the status and both outputs.
    RunResult Wait(std::chrono::seconds timeout = std::chrono::seconds(60));

private:
    bool Ended() const;

    pid_t pid_ = -1;
    std::filesystem::path state_;
};

// Polls until the file exists; false when the timeout passed first.
bool WaitForFile(const std::filesystem::path& path, std::chrono::milliseconds timeout);

class DeviceSandbox {
public:
    // A fresh state dir for the running test; `label` tells apart several
    // sandboxes of one test (without one, the second gets ".2", ...).
    explicit DeviceSandbox(std::string_view label = {});

    const std::filesystem::path& StateDir() const { return state_; }
    std::filesystem::path CardDir() const { return state_ / devbox::kCardFolder; }
    std::filesystem::path TmpDir() const { return state_ / devbox::kTmpFolder; }
    std::filesystem::path KeyFile() const { return TmpDir() / "Info.bin"; }

    // Writes /tmp/Info.bin with exactly these bytes.
    void WriteKeyFile(std::string_view bytes) const;
    // Writes a whole record with the given keys (see KeyRecord).
    void WriteKeys(std::string_view slot1, std::string_view slot2 = {}, std::string_view slot3 = {}) const;
    bool KeyFileExists() const;

    // Creates /mnt/mmc/<name> with the given contents.
    void PutCardFile(std::string_view name, std::string_view contents = {}) const;
    bool CardFileExists(std::string_view name) const;

    // Runs the program `name` (EmulatedCommand of its ProgramPath) with the
    // given arguments in the sandbox.
    RunResult RunProgram(std::string_view name, const RunOptions& options = {},
                         const std::vector<std::string>& args = {}) const;
    // Runs any command in the sandbox, as it is.
    RunResult Run(const std::vector<std::string>& command, const RunOptions& options = {}) const;

    // Starts `command` in the sandbox and returns at once.
    BackgroundRun Start(const std::vector<std::string>& command, const RunOptions& options = {}) const;

    // Launcher command line for `command` with these options (without
    // options.launcher_prefix), for callers that start it themselves.
    std::vector<std::string> LauncherCommand(const std::vector<std::string>& command, const RunOptions& options) const;

    // calls.log, one entry per stand-in call in call order.
    std::vector<std::string> Calls() const;
    // Every request the recorder-service simulator logged (kRequestLog), in
    // arrival order; a line that cannot be read is a test failure.
    std::vector<recorder_sim::LoggedRequest> LoggedRequests() const;
    // The same, one entry per request: "<command>[ <text>]" plus " result=<n>"
    // when ResultFlag is set, the text's escapes undone. Whatever a request
    // from the programs never carries is added too, so that it shows in a
    // comparison: " failure=<n>", " reserved=<hex>" when not all zero,
    // " size=<n>" for a body other than 76 bytes.
    std::vector<std::string> Requests() const;
    // running-after.log: processes still running when the last run ended.
    std::vector<std::string> RunningAfter() const;
    // Contents of a file of the state dir ("" when missing).
    std::string ReadStateFile(std::string_view name) const;

private:
    std::filesystem::path state_;
};

}  // namespace device_harness
