/*
 * Process 1's body. It makes the mount and IPC namespaces, builds the tree, and sets PATH and
 * EMULATION_STATE. It then starts every child through one Reaper, which spawns processes, watches
 * one pid at a time, steps through child exits and signals, and notes stop requests. The daemon
 * and the services start one after another, each awaited before the next. Only then does the
 * command run, with signals forwarded to it. When the command ends, the command lines still
 * running are recorded and StopAll ends the rest.
 */
#include "init.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "fixed_places.h"
#include "files.h"
#include "process.h"
#include "reaper.h"
#include "sandbox_paths.h"

namespace devbox {

namespace {

// Its arguments joined with spaces.
std::string CommandLineOf(pid_t pid)
{
    std::string text = emulation_common::CommandLine(pid);
    // The text is treated as NUL-separated arguments. Trailing NULs are dropped first so the line
    // has no trailing space; for example "sh\0-c\0x\0" becomes "sh -c x".
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    for (char& c : text) {
        c = (c == '\0') ? ' ' : c;
    }
    return text;
}

// One line per process still running (zombies and process 1 left out): its
// command line, arguments joined with spaces, in ascending pid order.
void WriteRunning(const std::string& path)
{
    std::string text;
    for (const pid_t pid : emulation_common::ProcessIds()) {
        // Pid 1 gets an empty line, so it is skipped, as is any pid whose command line comes back
        // empty.
        const std::string line = pid > 1 ? CommandLineOf(pid) : "";
        if (!line.empty()) {
            text += line + "\n";
        }
    }
    // The default O_TRUNC rewrites the log from scratch.
    WriteFile(path, text);
}

void RedirectToNull(int fd, int flags)
{
    const int null = open("/dev/null", flags);
    // If the open happened to return `fd` itself, that descriptor is already /dev/null and stays
    // open.
    if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
    }
}

std::string InState(const std::string& name)
{
    return std::string(kInsideState) + "/" + name;
}

// Starts the stand-in daemon as if the device had started it: argv[0]
// "hostapd", the configuration file, -B. Its call is not logged.
bool StartHostapd(Reaper& reaper)
{
    const pid_t pid = reaper.Spawn([] {
        setenv("EMULATION_QUIET", "1", 1);
        RedirectToNull(STDOUT_FILENO, O_WRONLY);
        const std::string path = std::string(kInsideBin) + "/" + fixed_places::kHostapdName;
        execl(path.c_str(), fixed_places::kHostapdName, fixed_places::kHostapdConf, "-B", static_cast<char*>(nullptr));
        // This is reached only if execl failed.
        PrintErrno(path.c_str());
    });
    if (pid < 0) {
        return false;
    }
    // The foreground part exits once the daemon is in the background.
    reaper.Watch(pid);
    // Wait until the foreground part has exited or a signal asks to stop.
    while (!reaper.WatchedStatus() && reaper.StopRequest() == 0) {
        reaper.Step(std::chrono::milliseconds(100));
    }
    // Fails if the wait was cancelled with no exit status, or if the foreground part exited
    // non-zero.
    return reaper.WatchedStatus() && StatusOf(*reaper.WatchedStatus()) == 0;
}

bool StartService(Reaper& reaper, const Options& options, std::size_t number)
{
    const std::string ready = std::string(kInsideRun) + "/service-" + std::to_string(number) + ".ready";
    const std::string log_name = "service-" + std::to_string(number) + ".log";
    // The log's path as the caller sees it, used in messages. The service itself opens the log
    // through InState.
    const std::string log = options.state + "/" + log_name;
    const std::string& command = options.services[number - 1];
    const pid_t pid = reaper.Spawn([&] {
        setenv("DEVBOX_READY", ready.c_str(), 1);
        RedirectToNull(STDIN_FILENO, O_RDONLY);
        const int out = open(InState(log_name).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            close(out);
        }
        // "exec" replaces the shell with the service, so the watched pid is the service itself.
        const std::string script = "exec " + command;
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    });
    if (pid < 0) {
        return false;
    }
    reaper.Watch(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.service_timeout);
    // The ready file is checked before the exit status, so a service that became ready and then
    // exited is still accepted. An exit with status 0 before readiness only keeps the wait going
    // until the deadline.
    while (access(ready.c_str(), F_OK) != 0) {
        const auto& status = reaper.WatchedStatus();
        if (status && StatusOf(*status) != 0) {
            std::fprintf(stderr, "devbox: service failed (status %d, see %s): %s\n", StatusOf(*status), log.c_str(),
                         command.c_str());
            return false;
        }
        if (reaper.StopRequest() != 0) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "devbox: service not ready after %d s (no %s, see %s): %s\n", options.service_timeout,
                         ready.c_str(), log.c_str(), command.c_str());
            return false;
        }
        // Polls about every 10 ms while reaping and noting signals.
        reaper.Step(std::chrono::milliseconds(10));
    }
    return true;
}

// The command itself, run to its end with signals passed on; its wait
// status, or nullopt when it could not be started.
std::optional<int> RunCommand(Reaper& reaper, const Options& options)
{
    const pid_t command = reaper.Spawn([&] {
        execvp(options.command[0], options.command.data());
        const int error = errno;
        std::fprintf(stderr, "devbox: cannot run %s: %s\n", options.command[0], std::strerror(error));
        // ENOENT exits with kNotFound; any other failure exits with kCannotExecute.
        _exit(error == ENOENT ? kNotFound : kCannotExecute);
    });
    if (command < 0) {
        return std::nullopt;
    }
    reaper.Watch(command);
    // Forwarding starts only here. Before this point, signals count as stop requests that cancel
    // the setup.
    reaper.ForwardSignals();
    // There is no stop check here: forwarded signals reach the command, and the loop runs until
    // the command ends.
    while (!reaper.WatchedStatus()) {
        reaper.Step(std::chrono::milliseconds(1000));
    }
    return reaper.WatchedStatus();
}

}  // namespace

int RunInit(const Options& options, const std::vector<Kept>& kept, const sigset_t& original)
{
    // The namespaces are made inside process 1, so its mounts and message queues end with the PID
    // namespace.
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
        PrintErrno("unshare mount and IPC namespaces");
        return kSetupFailed;
    }
    if (!BuildTree(options, kept)) {
        return kSetupFailed;
    }
    const char* path = std::getenv("PATH");
    const std::string search = std::string(kInsideBin) + ":" + (path ? path : "/usr/local/bin:/usr/bin:/bin");
    setenv("PATH", search.c_str(), 1);
    setenv("EMULATION_STATE", kInsideState, 1);

    Reaper reaper(original);
    bool ready = !options.hostapd || StartHostapd(reaper);
    for (std::size_t n = 1; ready && n <= options.services.size(); ++n) {
        ready = StartService(reaper, options, n);
    }
    // A stop request wins over other failures: for example, SIGTERM (15) during setup gives 143.
    if (!ready || reaper.StopRequest() != 0) {
        reaper.StopAll();
        return reaper.StopRequest() != 0 ? 128 + reaper.StopRequest() : kSetupFailed;
    }
    const std::optional<int> status = RunCommand(reaper, options);
    if (status) {
        // The list is written only if the command actually ran.
        WriteRunning(InState(kRunningAfterLog));
    }
    reaper.StopAll();
    return status ? StatusOf(*status) : kSetupFailed;
}

}  // namespace devbox
