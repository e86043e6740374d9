// devbox: runs a command inside a private copy of the device's file tree.
//
//   devbox --state DIR [options] -- COMMAND [ARGS...]
//   devbox --fresh-state ROOT [options] -- COMMAND [ARGS...]
//
// The command runs in new mount, PID and IPC namespaces (and a user namespace
// mapping the caller to root when the caller is not root). Inside it sees:
//   /mnt/mmc                              DIR/mmc (bound: the card, shared with the caller)
//   /tmp                                  DIR/tmp (bound: holds Info.bin)
//   /opt/tarn-util/wifi/rtl_hostapd.conf  the access point configuration
//   /opt/devo/g.wav, /opt/devo/bbb.wav    the two sound files (empty WAVs)
//   /opt/.devbox/state                    DIR itself; DEVBOX_STATE names it
//   /opt/.devbox/bin                      the stand-ins, first on PATH
//   /proc                                 the namespace's own process list
// /mnt and /opt are fresh tmpfs mounts; nothing is created or changed in the
// host's /mnt, /opt or /tmp. Host paths that must stay reachable although
// they lie under one of those three (a build tree in /tmp) are bound back at
// their own path: the source and build trees always, more with --keep (their
// mount points inside DIR/tmp are removed again afterwards).
//
// State dir: mmc/ and tmp/ are made if missing, nothing there is emptied (the
// caller prepares the card and the key file first). calls.log gets one line
// per stand-in call; survive holds the --survive count; service-<n>.log the
// output of each service; running-after.log is rewritten at the end.
// --fresh-state ROOT makes a new DIR under ROOT and removes it afterwards.
//
// Options: --hostapd starts the stand-in daemon ("hostapd CONF -B", not
// logged) before the command; --survive N lets the next N kill commands
// spare it; --service, see below; --standins DIR replaces the stand-ins.
//
// The launcher's child is process 1 of the namespace. It starts the optional
// daemon and services, runs the command, and when the command ends writes the
// command lines of the processes still running to DIR/running-after.log, then
// ends everything else (SIGTERM, then SIGKILL after a grace period). The
// namespaces, their message queues and mounts die with it, and with the
// launcher if that is killed. SIGINT, SIGTERM, SIGHUP and SIGQUIT sent to the
// launcher are passed on to the command; during the setup they cancel it.
//
// Exit status: the command's, or 128 + signal number when a signal ended it
// (or cancelled the setup); 125 when the sandbox cannot be set up, 126/127
// when the command cannot be run.
//
// Services (--service 'CMD ARGS', repeatable, started in order before the
// command): CMD ARGS runs through /bin/sh -c "exec CMD ARGS" with stdin from
// /dev/null and stdout and stderr appended to DIR/service-<n>.log. It finds in
// DEVBOX_READY the path of a file that it creates once it is ready to serve;
// the launcher waits for that file (at most --service-timeout seconds,
// default 10). A service that exits with a non-zero status before it is
// ready, or never becomes ready, fails the launch (status 125). One that
// exits with status 0 (it went to the background) is still waited for.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kSetupFailed = 125;
constexpr int kCannotExecute = 126;
constexpr int kNotFound = 127;

constexpr char kInsideState[] = "/opt/.devbox/state";
constexpr char kInsideBin[] = "/opt/.devbox/bin";
constexpr char kInsideRun[] = "/opt/.devbox/run";
constexpr char kHostapdConf[] = "/opt/tarn-util/wifi/rtl_hostapd.conf";
constexpr const char* kMaskedRoots[] = {"/tmp", "/mnt", "/opt"};

// Grace period between SIGTERM and SIGKILL when the sandbox is torn down.
constexpr auto kStopGrace = std::chrono::seconds(2);

struct Options {
    std::string state;        // the state dir, made absolute
    std::string fresh_root;   // --fresh-state: make DIR under it, remove it afterwards
    std::string standins = DEVBOX_STANDINS_DIR;
    std::vector<std::string> keep;
    std::vector<std::string> services;
    int service_timeout = 10;
    bool hostapd = false;
    std::optional<long> survive;
    std::vector<char*> command;
};

// A host path under one of the masked roots, bound back at its own path.
struct Kept {
    std::string path;
    int fd = -1;
};

void Fail(const char* what)
{
    std::fprintf(stderr, "devbox: %s: %s\n", what, std::strerror(errno));
}

void Usage()
{
    std::fputs(
        "usage: devbox (--state DIR | --fresh-state ROOT) [--hostapd] [--survive N]\n"
        "              [--service 'CMD ARGS']... [--service-timeout SEC]\n"
        "              [--keep PATH]... [--standins DIR] -- COMMAND [ARGS...]\n",
        stderr);
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        const bool has_value = i + 1 < argc;
        if (arg == "--hostapd") {
            options.hostapd = true;
        } else if (!has_value) {
            std::fprintf(stderr, "devbox: unknown option or missing value: %s\n", argv[i]);
            return false;
        } else if (arg == "--state") {
            options.state = argv[++i];
        } else if (arg == "--fresh-state") {
            options.fresh_root = argv[++i];
        } else if (arg == "--survive") {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 0) {
                std::fprintf(stderr, "devbox: --survive needs a count >= 0\n");
                return false;
            }
            options.survive = n;
        } else if (arg == "--service") {
            options.services.emplace_back(argv[++i]);
        } else if (arg == "--service-timeout") {
            options.service_timeout = std::atoi(argv[++i]);
        } else if (arg == "--keep") {
            options.keep.emplace_back(argv[++i]);
        } else if (arg == "--standins") {
            options.standins = argv[++i];
        } else {
            std::fprintf(stderr, "devbox: unknown option: %s\n", argv[i]);
            return false;
        }
    }
    for (; i < argc; ++i) {
        options.command.push_back(argv[i]);
    }
    options.command.push_back(nullptr);
    if (options.command.size() < 2 || options.state.empty() == options.fresh_root.empty()) {
        Usage();
        return false;
    }
    return true;
}

bool WriteFile(const std::string& path, std::string_view text, int flags = O_TRUNC)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) {
        Fail(path.c_str());
        return false;
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

bool MakeDirs(const std::string& path)
{
    std::error_code error;
    fs::create_directories(path, error);
    if (error) {
        std::fprintf(stderr, "devbox: cannot create %s: %s\n", path.c_str(), error.message().c_str());
        return false;
    }
    return true;
}

// Creates DIR, DIR/mmc, DIR/tmp and the call log if missing; never empties
// what is there, so a caller can prepare the card and the key file first.
bool PrepareState(const Options& options)
{
    if (!MakeDirs(options.state + "/mmc") || !MakeDirs(options.state + "/tmp")) {
        return false;
    }
    if (!WriteFile(options.state + "/calls.log", "", O_APPEND)) {
        return false;
    }
    if (options.survive && !WriteFile(options.state + "/survive", std::to_string(*options.survive) + "\n")) {
        return false;
    }
    std::error_code error;
    fs::remove(options.state + "/running-after.log", error);
    return true;
}

std::optional<std::string> MaskedRootOf(const std::string& path)
{
    for (const char* root : kMaskedRoots) {
        const std::string_view r = root;
        if (path.size() > r.size() && path.compare(0, r.size(), r) == 0 && path[r.size()] == '/') {
            return std::string(r);
        }
    }
    return std::nullopt;
}

// Resolves every path to keep and drops those outside the masked roots and
// those inside another kept path.
std::vector<Kept> FindKept(const Options& options)
{
    std::vector<std::string> wanted;
    std::string compiled = DEVBOX_KEEP_DIRS;
    for (std::size_t start = 0; start <= compiled.size();) {
        const std::size_t colon = std::min(compiled.find(':', start), compiled.size());
        if (colon > start) {
            wanted.push_back(compiled.substr(start, colon - start));
        }
        start = colon + 1;
    }
    wanted.insert(wanted.end(), options.keep.begin(), options.keep.end());
    if (std::strchr(options.command[0], '/') != nullptr) {
        wanted.push_back(fs::path(options.command[0]).parent_path().string());
    }

    std::vector<std::string> resolved;
    for (const std::string& path : wanted) {
        std::error_code error;
        const fs::path real = fs::canonical(path.empty() ? "." : path, error);
        if (!error && MaskedRootOf(real.string())) {
            resolved.push_back(real.string());
        }
    }
    std::vector<Kept> kept;
    for (const std::string& path : resolved) {
        bool inside_other = false;
        for (const std::string& other : resolved) {
            inside_other = inside_other || (other != path && path.compare(0, other.size() + 1, other + "/") == 0);
        }
        bool duplicate = false;
        for (const Kept& k : kept) {
            duplicate = duplicate || k.path == path;
        }
        if (inside_other || duplicate) {
            continue;
        }
        kept.push_back({path, -1});
    }
    return kept;
}

bool Mount(const char* source, const char* target, const char* type, unsigned long flags, const char* data = nullptr)
{
    if (mount(source, target, type, flags, data) != 0) {
        std::fprintf(stderr, "devbox: mount %s on %s: %s\n", source ? source : "-", target, std::strerror(errno));
        return false;
    }
    return true;
}

bool BindFd(int fd, const std::string& target)
{
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    return Mount(source.c_str(), target.c_str(), nullptr, MS_BIND);
}

int OpenDir(const std::string& path)
{
    const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        Fail(path.c_str());
    }
    return fd;
}

// An empty PCM WAV file: the stand-in player only needs the file to exist.
std::string EmptyWav()
{
    std::string wav("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x40\x1f\0\0\x01\0\x08\0data\0\0\0\0", 44);
    return wav;
}

// Builds the private tree. Runs in process 1 of the new namespaces, after the
// mount namespace was made private, so nothing propagates to the host.
bool BuildTree(const Options& options, std::vector<Kept> kept)
{
    // Opened before anything is mounted over them, and in this mount
    // namespace: a bind mount's source must belong to it.
    for (Kept& k : kept) {
        k.fd = OpenDir(k.path);
        if (k.fd < 0) {
            return false;
        }
    }
    const int state_fd = OpenDir(options.state);
    const int mmc_fd = OpenDir(options.state + "/mmc");
    const int tmp_fd = OpenDir(options.state + "/tmp");
    const int bin_fd = OpenDir(options.standins);
    if (state_fd < 0 || mmc_fd < 0 || tmp_fd < 0 || bin_fd < 0) {
        return false;
    }
    constexpr unsigned long kTmpfs = MS_NOSUID | MS_NODEV;
    if (!Mount("devbox", "/opt", "tmpfs", kTmpfs, "mode=755") || !Mount("devbox", "/mnt", "tmpfs", kTmpfs, "mode=755") ||
        !BindFd(tmp_fd, "/tmp")) {
        return false;
    }
    if (!MakeDirs("/mnt/mmc") || !BindFd(mmc_fd, "/mnt/mmc")) {
        return false;
    }
    if (!MakeDirs(kInsideState) || !MakeDirs(kInsideBin) || !MakeDirs(kInsideRun) || !BindFd(state_fd, kInsideState) ||
        !BindFd(bin_fd, kInsideBin)) {
        return false;
    }
    if (!MakeDirs("/opt/tarn-util/wifi") || !MakeDirs("/opt/devo") ||
        !WriteFile(kHostapdConf, "# access point configuration of the sandboxed device\ninterface=wlan0\nssid=recorder\nchannel=6\n") ||
        !WriteFile("/opt/devo/g.wav", EmptyWav()) || !WriteFile("/opt/devo/bbb.wav", EmptyWav())) {
        return false;
    }
    for (const Kept& k : kept) {
        if (!MakeDirs(k.path) || !BindFd(k.fd, k.path)) {
            return false;
        }
    }
    for (const int fd : {state_fd, mmc_fd, tmp_fd, bin_fd}) {
        close(fd);
    }
    for (const Kept& k : kept) {
        close(k.fd);
    }
    return Mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
}

int StatusOf(int wait_status)
{
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return kSetupFailed;
}

sigset_t HandledSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&set, sig);
    }
    return set;
}

// In a freshly forked child: the signal mask and dispositions of a normal
// process again, so the command can be interrupted as usual.
void ResetSignals(const sigset_t& original)
{
    for (const int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        signal(sig, SIG_DFL);
    }
    sigprocmask(SIG_SETMASK, &original, nullptr);
}

// Waits for a signal for at most `timeout`; returns the signal or 0.
int WaitSignal(const sigset_t& set, std::chrono::milliseconds timeout)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    ts.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1000000);
    const int sig = sigtimedwait(&set, nullptr, &ts);
    return sig > 0 ? sig : 0;
}

// Process 1 of the namespace: reaps every orphan, remembers the statuses of
// the children it cares about.
class Init {
public:
    explicit Init(const sigset_t& original) : original_(original), handled_(HandledSignals()) {}

    // Forks; the child resets its signals and runs `body`, which must not
    // return. Returns the child's pid or -1.
    template <typename Body>
    pid_t Spawn(Body body)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            ResetSignals(original_);
            body();
            _exit(kNotFound);
        }
        if (pid < 0) {
            Fail("fork");
        }
        return pid;
    }

    // Reaps whatever has ended; records the status if it is `watched`.
    void Reap()
    {
        int status = 0;
        pid_t pid = 0;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            if (pid == watched_) {
                watched_status_ = status;
            }
        }
    }

    void Watch(pid_t pid)
    {
        watched_ = pid;
        watched_status_.reset();
    }
    const std::optional<int>& WatchedStatus() const { return watched_status_; }

    // From now on termination requests go to the watched child (the
    // command); before, they only end the setup.
    void ForwardSignals() { forwarding_ = true; }
    // The termination signal that arrived during the setup, or 0.
    int StopRequest() const { return stop_request_; }

    // Waits up to `timeout` for one signal and acts on it; reaps on SIGCHLD.
    void Step(std::chrono::milliseconds timeout)
    {
        const int sig = WaitSignal(handled_, timeout);
        if (sig != 0 && sig != SIGCHLD) {
            if (!forwarding_) {
                stop_request_ = sig;
            } else if (watched_ > 0 && !watched_status_) {
                kill(watched_, sig);
            }
        }
        Reap();
    }

    // Ends every other process of the namespace: SIGTERM, then SIGKILL.
    void StopAll()
    {
        kill(-1, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
        for (;;) {
            Reap();
            if (kill(-1, 0) != 0 && errno == ESRCH) {
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            WaitSignal(handled_, std::chrono::milliseconds(20));
        }
        kill(-1, SIGKILL);
        while (waitpid(-1, nullptr, 0) > 0) {
        }
    }

private:
    sigset_t original_;
    sigset_t handled_;
    pid_t watched_ = -1;
    std::optional<int> watched_status_;
    bool forwarding_ = false;
    int stop_request_ = 0;
};

std::string CommandLineOf(const std::string& pid)
{
    std::string text;
    if (std::FILE* file = std::fopen(("/proc/" + pid + "/cmdline").c_str(), "rb")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            text.append(buffer, got);
        }
        std::fclose(file);
    }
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
    std::vector<int> pids;
    if (DIR* proc = opendir("/proc")) {
        while (const dirent* entry = readdir(proc)) {
            const int pid = std::atoi(entry->d_name);
            if (pid > 1) {
                pids.push_back(pid);
            }
        }
        closedir(proc);
    }
    std::sort(pids.begin(), pids.end());
    std::string text;
    for (const int pid : pids) {
        const std::string line = CommandLineOf(std::to_string(pid));
        if (!line.empty()) {
            text += line + "\n";
        }
    }
    WriteFile(path, text);
}

void RedirectToNull(int fd, int flags)
{
    const int null = open("/dev/null", flags);
    if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
    }
}

// Starts the stand-in daemon as if the device had started it: argv[0]
// "hostapd", the configuration file, -B. Its call is not logged.
bool StartHostapd(Init& init)
{
    const pid_t pid = init.Spawn([] {
        setenv("DEVBOX_QUIET", "1", 1);
        RedirectToNull(STDOUT_FILENO, O_WRONLY);
        const std::string path = std::string(kInsideBin) + "/hostapd";
        execl(path.c_str(), "hostapd", kHostapdConf, "-B", static_cast<char*>(nullptr));
        Fail(path.c_str());
    });
    if (pid < 0) {
        return false;
    }
    // The foreground part exits once the daemon is in the background.
    init.Watch(pid);
    while (!init.WatchedStatus() && init.StopRequest() == 0) {
        init.Step(std::chrono::milliseconds(100));
    }
    return init.WatchedStatus() && StatusOf(*init.WatchedStatus()) == 0;
}

bool StartService(Init& init, const Options& options, std::size_t number)
{
    const std::string ready = std::string(kInsideRun) + "/service-" + std::to_string(number) + ".ready";
    const std::string log = options.state + "/service-" + std::to_string(number) + ".log";
    const std::string& command = options.services[number - 1];
    const pid_t pid = init.Spawn([&] {
        setenv("DEVBOX_READY", ready.c_str(), 1);
        RedirectToNull(STDIN_FILENO, O_RDONLY);
        const int out = open((std::string(kInsideState) + "/service-" + std::to_string(number) + ".log").c_str(),
                             O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            close(out);
        }
        const std::string script = "exec " + command;
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    });
    if (pid < 0) {
        return false;
    }
    init.Watch(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.service_timeout);
    while (access(ready.c_str(), F_OK) != 0) {
        const auto& status = init.WatchedStatus();
        if (status && StatusOf(*status) != 0) {
            std::fprintf(stderr, "devbox: service failed (status %d, see %s): %s\n", StatusOf(*status), log.c_str(),
                         command.c_str());
            return false;
        }
        if (init.StopRequest() != 0) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "devbox: service not ready after %d s (no %s, see %s): %s\n", options.service_timeout,
                         ready.c_str(), log.c_str(), command.c_str());
            return false;
        }
        init.Step(std::chrono::milliseconds(10));
    }
    return true;
}

// Body of process 1. Returns the launcher's exit status.
int RunInit(const Options& options, const std::vector<Kept>& kept, const sigset_t& original)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
        Fail("unshare mount and IPC namespaces");
        return kSetupFailed;
    }
    if (!Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE) || !BuildTree(options, kept)) {
        return kSetupFailed;
    }
    const char* path = std::getenv("PATH");
    const std::string search = std::string(kInsideBin) + ":" + (path ? path : "/usr/local/bin:/usr/bin:/bin");
    setenv("PATH", search.c_str(), 1);
    setenv("DEVBOX_STATE", kInsideState, 1);

    Init init(original);
    bool ready = !options.hostapd || StartHostapd(init);
    for (std::size_t n = 1; ready && n <= options.services.size(); ++n) {
        ready = StartService(init, options, n);
    }
    if (!ready || init.StopRequest() != 0) {
        init.StopAll();
        return init.StopRequest() != 0 ? 128 + init.StopRequest() : kSetupFailed;
    }

    const pid_t command = init.Spawn([&] {
        execvp(options.command[0], options.command.data());
        const int error = errno;
        std::fprintf(stderr, "devbox: cannot run %s: %s\n", options.command[0], std::strerror(error));
        _exit(error == ENOENT ? kNotFound : kCannotExecute);
    });
    if (command < 0) {
        init.StopAll();
        return kSetupFailed;
    }
    init.Watch(command);
    init.ForwardSignals();
    while (!init.WatchedStatus()) {
        init.Step(std::chrono::milliseconds(1000));
    }
    WriteRunning(std::string(kInsideState) + "/running-after.log");
    init.StopAll();
    return StatusOf(*init.WatchedStatus());
}

bool WriteProcFile(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// A user namespace in which the caller is root.
bool EnterUserNamespace()
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER) != 0) {
        Fail("unshare user namespace (are unprivileged user namespaces enabled?)");
        return false;
    }
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        Fail("write user namespace mappings");
        return false;
    }
    return true;
}

// fork() into a new PID namespace. Deliberately clone rather than
// unshare(CLONE_NEWPID): after unshare every later child of the launcher
// would land in the namespace, which is dead once process 1 has ended (the
// sanitizers' exit-time helper threads, for one, could not be made).
pid_t ForkIntoPidNamespace()
{
    return static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// Forks process 1 of the new namespaces. A caller that is not root, or root
// without the right to make namespaces (in a container), first enters a user
// namespace. Returns the child's pid (0 in the child) or -1.
pid_t ForkInit()
{
    bool in_user_namespace = false;
    if (geteuid() != 0) {
        if (!EnterUserNamespace()) {
            return -1;
        }
        in_user_namespace = true;
    }
    pid_t pid = ForkIntoPidNamespace();
    if (pid < 0 && errno == EPERM && !in_user_namespace) {
        if (!EnterUserNamespace()) {
            return -1;
        }
        pid = ForkIntoPidNamespace();
    }
    if (pid < 0) {
        Fail("fork into a new PID namespace");
    }
    return pid;
}

// Mount points made for kept paths inside DIR/tmp are host directories:
// remove them again (only while empty, deepest first).
void RemoveKeptMountPoints(const Options& options, const std::vector<Kept>& kept)
{
    for (const Kept& k : kept) {
        if (MaskedRootOf(k.path) != "/tmp") {
            continue;
        }
        fs::path inside = fs::path(options.state) / "tmp" / fs::path(k.path).lexically_relative("/tmp");
        const fs::path stop = fs::path(options.state) / "tmp";
        while (inside != stop && inside.has_parent_path() && rmdir(inside.c_str()) == 0) {
            inside = inside.parent_path();
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        return kSetupFailed;
    }
    if (!options.fresh_root.empty()) {
        if (!MakeDirs(options.fresh_root)) {
            return kSetupFailed;
        }
        std::string pattern = options.fresh_root + "/run.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            Fail("mkdtemp");
            return kSetupFailed;
        }
        options.state = pattern;
    }
    std::error_code error;
    options.state = fs::absolute(options.state, error).lexically_normal().string();
    if (error || !PrepareState(options)) {
        return kSetupFailed;
    }
    options.state = fs::canonical(options.state, error).string();
    options.standins = fs::canonical(options.standins, error).string();
    if (error) {
        std::fprintf(stderr, "devbox: stand-ins not found: %s\n", options.standins.c_str());
        return kSetupFailed;
    }
    const std::vector<Kept> kept = FindKept(options);

    const sigset_t handled = HandledSignals();
    sigset_t original;
    sigprocmask(SIG_BLOCK, &handled, &original);

    const pid_t init = ForkInit();
    if (init < 0) {
        return kSetupFailed;
    }
    if (init == 0) {
        // Never outlive the launcher: if it is killed, the namespace goes too.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::exit(RunInit(options, kept, original));
    }

    int status = 0;
    for (;;) {
        const int sig = WaitSignal(handled, std::chrono::milliseconds(1000));
        if (sig != 0 && sig != SIGCHLD) {
            kill(init, sig);
        }
        const pid_t done = waitpid(init, &status, WNOHANG);
        if (done == init) {
            break;
        }
    }
    RemoveKeptMountPoints(options, kept);
    if (!options.fresh_root.empty()) {
        fs::remove_all(options.state, error);
    }
    return StatusOf(status);
}
