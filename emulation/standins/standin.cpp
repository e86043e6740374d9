// Stand-ins for the device's shell commands, one program called by the name
// it was started as (symbolic links hostapd, killall, aplay, sleep, rm).
//
// Each call appends one line, its arguments joined with spaces (the program
// name without its path first), to calls.log in the sandbox's state dir:
// $EMULATION_STATE, else the sandbox's state dir when it exists, else nowhere. With
// EMULATION_QUIET set the call is not logged (the sandbox starts a daemon that
// way before the command under test runs).
//
//   hostapd CONF [-B]  prints one line on stdout; with -B leaves a daemon in
//                      the background (setsid, every inherited file
//                      descriptor closed, standard streams on /dev/null) and
//                      returns 0; without -B stays in the foreground. Either
//                      way the process lives until it is killed, with the
//                      command line it was started with.
//   killall [-SIG] NAME...  sends SIG (default SIGTERM) to every process
//                      whose first argument, path removed, is NAME, and waits
//                      until those are gone (the device's "sleep 1" after it
//                      does no waiting here). While the count in
//                      $STATE/survive is above 0, a call only lowers it by
//                      one and kills nothing. Status 1 and "NAME: no process
//                      found" on stderr when nothing matched, and when a
//                      process may not be signalled (another user's), "killall:
//                      can't kill pid N: ..." for it.
//   aplay FILE         prints "Playing WAVE 'FILE'" on stdout; status 1 when
//                      FILE does not exist.
//   sleep ...          returns at once.
//   rm ARGS...         runs the system's rm (the first other rm on PATH)
//                      with the same arguments, so it removes exactly as
//                      rm does and returns its status; 127 and a message
//                      when there is none.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command_line.h"
#include "process.h"
#include "sandbox_paths.h"

namespace {

std::string_view BaseName(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string StateDir()
{
    if (const char* state = std::getenv("EMULATION_STATE"); state != nullptr && *state != '\0') {
        return state;
    }
    struct stat info{};
    return stat(devbox::kInsideState, &info) == 0 ? devbox::kInsideState : "";
}

// One write per line, so lines of concurrent callers never interleave.
void LogCall(int argc, char** argv)
{
    const std::string state = StateDir();
    if (state.empty() || std::getenv("EMULATION_QUIET") != nullptr) {
        return;
    }
    std::string line(BaseName(argv[0]));
    for (int i = 1; i < argc; ++i) {
        line += ' ';
        line += argv[i];
    }
    line += '\n';
    const int fd = open((state + "/" + devbox::kCallLog).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const ssize_t written = write(fd, line.data(), line.size());
        static_cast<void>(written);
        close(fd);
    }
}

[[noreturn]] void LiveUntilKilled()
{
    for (;;) {
        pause();
    }
}

int Hostapd(int argc, char** argv)
{
    bool background = false;
    const char* conf = "";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-B") == 0) {
            background = true;
        } else if (argv[i][0] != '-') {
            conf = argv[i];
        }
    }
    std::printf("hostapd: started with %s\n", conf);
    std::fflush(stdout);
    if (!background) {
        LiveUntilKilled();
    }
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("hostapd: fork");
        return 1;
    }
    if (pid > 0) {
        return 0;
    }
    // The daemon must hold no pipe of its caller open: a CGI's caller reads
    // standard output until every writer has closed it.
    setsid();
    const int null = open("/dev/null", O_RDWR);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        dup2(null, fd);
    }
    close_range(3, ~0U, 0);
    LiveUntilKilled();
}

int SignalNumber(std::string_view name)
{
    struct Named {
        std::string_view name;
        int number;
    };
    static constexpr Named kSignals[] = {{"HUP", SIGHUP}, {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
                                         {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}};
    if (name.substr(0, 3) == "SIG") {
        name.remove_prefix(3);
    }
    for (const Named& s : kSignals) {
        if (s.name == name) {
            return s.number;
        }
    }
    long long number = -1;
    return emulation_common::ParseNumber(name, 1, NSIG - 1, number) ? static_cast<int>(number) : -1;
}

// Lowers the survive count by one when it is above 0; true if it was.
bool SpareThisTime(const std::string& state)
{
    if (state.empty()) {
        return false;
    }
    const int fd = open((state + "/" + devbox::kSurviveFile).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    flock(fd, LOCK_EX);
    char text[32] = {};
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    const long left = got > 0 ? std::atol(text) : 0;
    bool spared = false;
    if (left > 0) {
        const std::string next = std::to_string(left - 1) + "\n";
        spared = ftruncate(fd, 0) == 0 && pwrite(fd, next.data(), next.size(), 0) == static_cast<ssize_t>(next.size());
    }
    close(fd);
    return spared;
}

// First argument of a process, empty for a zombie, a kernel thread or a
// process that is gone.
std::string FirstArgument(pid_t pid)
{
    const std::string command_line = emulation_common::CommandLine(pid);
    return command_line.substr(0, command_line.find('\0'));
}

std::vector<pid_t> ProcessesNamed(const std::vector<std::string_view>& names)
{
    std::vector<pid_t> pids;
    for (const pid_t pid : emulation_common::ProcessIds()) {
        if (pid == getpid()) {
            continue;
        }
        const std::string first = FirstArgument(pid);
        for (const std::string_view name : names) {
            if (!first.empty() && BaseName(first) == name) {
                pids.push_back(pid);
                break;
            }
        }
    }
    return pids;
}

// A killed process keeps its command line until the kernel has torn it
// down; waiting for that lets the caller's lookup right after see it gone.
void WaitUntilGone(const std::vector<pid_t>& pids)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (const pid_t pid : pids) {
        while (!FirstArgument(pid).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// The processes among `pids` that took `sig`; the others named on standard
// error.
std::vector<pid_t> SendSignal(const std::vector<pid_t>& pids, int sig)
{
    std::vector<pid_t> signalled;
    for (const pid_t pid : pids) {
        if (kill(pid, sig) == 0) {
            signalled.push_back(pid);
        } else {
            // Another user's process (a daemon started as root, the caller
            // not): BusyBox's words.
            std::fprintf(stderr, "killall: can't kill pid %d: %s\n", static_cast<int>(pid), std::strerror(errno));
        }
    }
    return signalled;
}

int Killall(int argc, char** argv)
{
    int sig = SIGTERM;
    std::vector<std::string_view> names;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-s" && i + 1 < argc) {
            sig = SignalNumber(argv[++i]);
        } else if (arg.size() > 1 && arg[0] == '-') {
            sig = SignalNumber(arg.substr(1));
        } else {
            names.push_back(arg);
        }
    }
    if (sig < 0 || names.empty()) {
        std::fputs("killall: usage: killall [-SIGNAL] NAME...\n", stderr);
        return 1;
    }
    if (SpareThisTime(StateDir())) {
        return 0;
    }
    const std::vector<pid_t> victims = ProcessesNamed(names);
    const std::vector<pid_t> signalled = SendSignal(victims, sig);
    if (sig == SIGKILL || sig == SIGTERM) {
        WaitUntilGone(signalled);
    }
    if (victims.empty()) {
        for (const std::string_view name : names) {
            std::fprintf(stderr, "%.*s: no process found\n", static_cast<int>(name.size()), name.data());
        }
        return 1;
    }
    return signalled.size() == victims.size() ? 0 : 1;
}

int Aplay(int argc, char** argv)
{
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            continue;
        }
        if (access(argv[i], R_OK) != 0) {
            std::fprintf(stderr, "aplay: %s: %s\n", argv[i], std::strerror(errno));
            status = 1;
            continue;
        }
        std::printf("Playing WAVE '%s'\n", argv[i]);
    }
    return status;
}

// The stand-ins' links all resolve to this program; any other file named rm
// on PATH is the real one. Compared by file, not by path: the sandbox mounts
// the stand-ins at more than one place.
int Rm(char** argv)
{
    struct stat self{};
    if (stat("/proc/self/exe", &self) != 0) {
        self = {};
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        const std::string candidate = std::string(dir.empty() ? "." : dir) + "/rm";
        struct stat found{};
        if (access(candidate.c_str(), X_OK) != 0 || stat(candidate.c_str(), &found) != 0 ||
            (found.st_dev == self.st_dev && found.st_ino == self.st_ino)) {
            continue;
        }
        argv[0] = const_cast<char*>("rm");
        execv(candidate.c_str(), argv);
    }
    std::fputs("rm: no rm found on PATH besides the stand-in\n", stderr);
    return 127;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string_view name = BaseName(argc > 0 ? argv[0] : "");
    if (argc > 0) {
        LogCall(argc, argv);
    }
    if (name == "hostapd") {
        return Hostapd(argc, argv);
    }
    if (name == "killall") {
        return Killall(argc, argv);
    }
    if (name == "aplay") {
        return Aplay(argc, argv);
    }
    if (name == "sleep") {
        return 0;
    }
    if (name == "rm") {
        return Rm(argv);
    }
    std::fputs("emulation-standin: call me as hostapd, killall, aplay, sleep or rm\n", stderr);
    return 2;
}
