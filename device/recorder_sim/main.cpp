// recorder_sim: stands in for the device's recorder service during tests and
// demos. It opens the request queue (key 1100) and the reply queue (key 1200),
// creating them with permissions 0666 when missing, logs every request, and
// answers each on the reply queue with the request's type, as its script says.
//
// Usage:
//   recorder_sim --log FILE --ready FILE [--mode scripted|device]
//                [--script FILE] [--rule LINE]... [--card DIR] [--seed N]
//   recorder_sim --log FILE [--script FILE] [--rule LINE]...
//                [--ahead CMD[,CMD]...] -- PROGRAM [ARGS...]
//
//   --log FILE     one line per request received, in arrival order, written
//                  before the request is answered (format in service.h)
//   --ready FILE   written (holding the simulator's pid) once both queues are
//                  open; removed again on a clean stop
//   --mode         "scripted" (default): fixed answers; "device": plays the
//                  recorder on the card folder (see service.h)
//   --script FILE  reply script, one rule per line (format in script.h)
//   --rule LINE    one script line; --script and --rule apply in the order
//                  given, later settings winning
//   --card DIR     card folder of mode "device" (default /mnt/mmc)
//   --seed N       seed of the shuffled order (default: random)
//   -- PROGRAM     start PROGRAM (after the queues are open; --ready is
//                  optional then), serve it, and once it has ended and every
//                  request on the queue is logged, exit with its status
//                  (128 + N for signal N, 127 when it cannot be started)
//   --ahead LIST   with a PROGRAM, mode "scripted": before PROGRAM starts,
//                  queue its replies to its first requests with these
//                  Commands, in this order, as the script answers them
//                  (late= and shuffle= do not delay them). Such a request is
//                  logged when it comes and not answered again. So PROGRAM
//                  finds each of those replies after its pause however late
//                  the simulator itself gets to run.
//
// Example: recorder_sim --log req.log --ready sim.ready --rule "2 state=stop"
//          --rule "1 failure" --rule "7 noreply" --rule "8 late=300"
//
// The queues are polled every 2 ms, so a reply leaves within a few ms of its
// request (plus any late= or shuffle= delay). SIGTERM or SIGINT stops it with
// exit status 0; replies still waiting for their time are dropped. Exit status
// 2 for a bad command line or script, 1 when a queue or file fails.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "device_paths.h"
#include "lib_queue.h"
#include "script.h"
#include "service.h"

namespace {

using Clock = std::chrono::steady_clock;
using recorder_sim::Reply;

constexpr auto kPollPeriod = std::chrono::milliseconds(2);

constexpr char kUsage[] =
    "usage: recorder_sim --log FILE --ready FILE [--mode scripted|device]\n"
    "                    [--script FILE] [--rule LINE]... [--card DIR] [--seed N]\n"
    "\n"
    "       recorder_sim --log FILE [--script FILE] [--rule LINE]...\n"
    "                    [--ahead CMD[,CMD]...] -- PROGRAM [ARGS...]\n"
    "\n"
    "Stands in for the recorder service on queues 1100 (requests) and 1200\n"
    "(replies). Logs each request to --log, writes --ready once the queues are\n"
    "open, stops on SIGTERM/SIGINT. With -- PROGRAM it starts PROGRAM, with its\n"
    "replies to the --ahead Commands already queued, and ends with it.\n"
    "\n"
    "Script lines (--script FILE, or --rule LINE):  SELECTOR ACTION...\n"
    "  SELECTOR  N (Command N) | N@K (K-th request with Command N) | * | *@K\n"
    "  ACTION    normal | failure[=V] | result[=V] | state=TEXT | text=TEXT\n"
    "            | nonul | noreply | late=MS | size=BYTES | shuffle=MS (\"*\" only)\n"
    "  TEXT takes \\xNN and \\\\ escapes. Later settings win.\n"
    "Example: --rule \"2 state=/mnt/mmc/rec-a.mp4\" --rule \"5 result=0\" --rule \"* shuffle=20\"\n";

volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

struct Options {
    const char* log = nullptr;
    const char* ready = nullptr;
    recorder_sim::Mode mode = recorder_sim::Mode::kScripted;
    const char* card = device::kCardDir;
    bool seeded = false;
    unsigned long seed = 0;
    std::vector<std::int32_t> ahead;
    char** program = nullptr;  // null-terminated; null without "--"
};

// "5,7" -> {5, 7}; false for anything but a comma-separated list of numbers.
bool ParseCommands(const char* text, std::vector<std::int32_t>& commands)
{
    for (const char* at = text;; ++at) {
        char* end = nullptr;
        errno = 0;
        const long command = std::strtol(at, &end, 10);
        if (end == at || errno != 0 || command < INT32_MIN || command > INT32_MAX || (*end != ',' && *end != '\0')) {
            return false;
        }
        commands.push_back(static_cast<std::int32_t>(command));
        at = end;
        if (*at == '\0') {
            return true;
        }
    }
}

bool WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Written under a temporary name and renamed, so a waiting launcher never
// sees a half-written file.
bool WriteReadyFile(const char* path)
{
    const std::string temporary = std::string(path) + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = WriteAll(fd, std::to_string(getpid()) + "\n");
    close(fd);
    return written && rename(temporary.c_str(), path) == 0;
}

// Parses the command line into `options` and `script`; 0 to go on, otherwise
// the exit status (help printed: 0 through `done`).
int ParseArguments(int argc, char** argv, Options& options, recorder_sim::Script& script, bool& done)
{
    done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            done = true;
            return 0;
        }
        if (arg == "--") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "recorder_sim: -- needs a program\n%s", kUsage);
                return 2;
            }
            options.program = argv + i + 1;
            break;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "recorder_sim: %s needs a value\n%s", argv[i], kUsage);
            return 2;
        }
        const char* value = argv[++i];
        std::string error;
        if (arg == "--log") {
            options.log = value;
        } else if (arg == "--ready") {
            options.ready = value;
        } else if (arg == "--card") {
            options.card = value;
        } else if (arg == "--mode") {
            if (std::strcmp(value, "scripted") == 0) {
                options.mode = recorder_sim::Mode::kScripted;
            } else if (std::strcmp(value, "device") == 0) {
                options.mode = recorder_sim::Mode::kDevice;
            } else {
                std::fprintf(stderr, "recorder_sim: unknown mode \"%s\"\n", value);
                return 2;
            }
        } else if (arg == "--seed") {
            char* end = nullptr;
            options.seed = std::strtoul(value, &end, 10);
            options.seeded = end != value && *end == '\0';
            if (!options.seeded) {
                std::fprintf(stderr, "recorder_sim: bad seed \"%s\"\n", value);
                return 2;
            }
        } else if (arg == "--script") {
            if (!script.AddFile(value, error)) {
                std::fprintf(stderr, "recorder_sim: %s: %s\n", value, error.c_str());
                return 2;
            }
        } else if (arg == "--ahead") {
            if (!ParseCommands(value, options.ahead)) {
                std::fprintf(stderr, "recorder_sim: bad command list \"%s\"\n", value);
                return 2;
            }
        } else if (arg == "--rule") {
            if (!script.AddLine(value, error)) {
                std::fprintf(stderr, "recorder_sim: rule \"%s\": %s\n", value, error.c_str());
                return 2;
            }
        } else {
            std::fprintf(stderr, "recorder_sim: unknown option %s\n%s", argv[i - 1], kUsage);
            return 2;
        }
    }
    if (options.log == nullptr || (options.ready == nullptr && options.program == nullptr)) {
        std::fprintf(stderr, "recorder_sim: --log, and --ready or a program, are required\n%s", kUsage);
        return 2;
    }
    if (!options.ahead.empty() && (options.program == nullptr || options.mode != recorder_sim::Mode::kScripted)) {
        std::fprintf(stderr, "recorder_sim: --ahead needs a program and mode \"scripted\"\n");
        return 2;
    }
    return 0;
}

struct Pending {
    Clock::time_point due;
    Reply reply;
};

struct RawMessage {
    long mtype;
    unsigned char body[recorder_sim::kMaxReplyBody];
};

// False when the reply queue refuses for good; a full queue is retried.
bool TrySend(int queue, const Reply& reply, bool& sent)
{
    static RawMessage raw;
    raw.mtype = reply.mtype;
    std::memcpy(raw.body, reply.body.data(), reply.body.size());
    sent = msgsnd(queue, &raw, reply.body.size(), IPC_NOWAIT) == 0;
    return sent || errno == EAGAIN || errno == EINTR;
}

// The program, started held: it waits for a byte on a pipe before it execs,
// so that its pid is known (and its replies queued) before it runs.
struct Program {
    pid_t pid = -1;
    int gate = -1;  // write end; closing it without a byte cancels the start
};

Program StartHeld(char** argv)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[1]);
        char go = 0;
        ssize_t got = 0;
        do {
            got = read(pipe_fds[0], &go, 1);
        } while (got < 0 && errno == EINTR);
        if (got != 1) {
            _exit(127);
        }
        execvp(argv[0], argv);
        std::fprintf(stderr, "recorder_sim: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    close(pipe_fds[0]);
    if (pid < 0) {
        close(pipe_fds[1]);
        return {};
    }
    return {pid, pipe_fds[1]};
}

void Release(Program& program, bool go)
{
    if (go) {
        const char byte = 1;
        while (write(program.gate, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    close(program.gate);
    program.gate = -1;
}

// The program's status as a shell reports it, once it has ended (waiting for
// that with `wait`); nothing while it still runs.
std::optional<int> Reaped(pid_t pid, bool wait)
{
    int status = 0;
    pid_t got = 0;
    do {
        got = waitpid(pid, &status, wait ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got != pid) {
        return std::nullopt;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The program never runs: it ends as soon as its gate closes.
void Cancel(Program& program)
{
    Release(program, false);
    Reaped(program.pid, true);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    recorder_sim::Script script;
    bool done = false;
    if (const int status = ParseArguments(argc, argv, options, script, done); status != 0 || done) {
        return status;
    }

    const int log_fd = open(options.log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
        std::fprintf(stderr, "recorder_sim: %s: %s\n", options.log, std::strerror(errno));
        return 1;
    }
    const int requests = CreateMsgQueue(device::kRequestQueueKey, device::kQueueFlags);
    const int replies = CreateMsgQueue(device::kReplyQueueKey, device::kQueueFlags);
    if (requests < 0 || replies < 0) {
        std::fprintf(stderr, "recorder_sim: cannot open the queues: %s\n", std::strerror(errno));
        return 1;
    }

    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    recorder_sim::Service service(options.mode, std::move(script), options.card);
    Program program;
    if (options.program != nullptr) {
        program = StartHeld(options.program);
        if (program.pid < 0) {
            std::fprintf(stderr, "recorder_sim: cannot start %s: %s\n", options.program[0], std::strerror(errno));
            return 1;
        }
        for (const std::int32_t command : options.ahead) {
            const Reply reply = service.AnswerAhead(program.pid, command);
            bool sent = !reply.send;
            if (reply.send && (!TrySend(replies, reply, sent) || !sent)) {
                std::fprintf(stderr, "recorder_sim: reply queue: %s\n", std::strerror(errno));
                Cancel(program);
                return 1;
            }
        }
    }

    if (options.ready != nullptr && !WriteReadyFile(options.ready)) {
        std::fprintf(stderr, "recorder_sim: %s: %s\n", options.ready, std::strerror(errno));
        if (program.pid > 0) {
            Cancel(program);
        }
        return 1;
    }
    if (program.pid > 0) {
        Release(program, true);
    }
    std::mt19937 random(options.seeded ? options.seed : std::random_device{}());
    std::vector<Pending> pending;
    std::vector<Reply> burst;
    Clock::time_point burst_end{};
    static RawMessage request;
    int status = 0;
    std::optional<int> program_status;

    while (g_stop == 0 && status == 0) {
        // Looked at before the queue is read: whatever the program sent
        // before it ended is then logged in this round.
        if (program.pid > 0) {
            program_status = Reaped(program.pid, false);
        }
        for (;;) {
            // MSG_NOERROR only so that a giant request cannot wedge the loop;
            // the log shows its size as received.
            const ssize_t size = msgrcv(requests, &request, sizeof request.body, 0, IPC_NOWAIT | MSG_NOERROR);
            if (size < 0) {
                if (errno != ENOMSG && errno != EINTR) {
                    std::fprintf(stderr, "recorder_sim: request queue: %s\n", std::strerror(errno));
                    status = 1;
                }
                break;
            }
            const auto length = static_cast<std::size_t>(size);
            if (!WriteAll(log_fd, recorder_sim::LogLine(request.mtype, request.body, length))) {
                std::fprintf(stderr, "recorder_sim: %s: %s\n", options.log, std::strerror(errno));
                status = 1;
            }
            if (service.AnsweredAhead(request.mtype, request.body, length)) {
                continue;
            }
            Reply reply = service.Answer(request.mtype, request.body, length);
            if (!reply.send) {
                continue;
            }
            const Clock::time_point now = Clock::now();
            if (service.shuffle_ms() > 0) {
                if (burst.empty()) {
                    burst_end = now + std::chrono::milliseconds(service.shuffle_ms());
                }
                burst.push_back(std::move(reply));
            } else {
                const Clock::time_point due = now + std::chrono::milliseconds(reply.late_ms);
                pending.push_back({due, std::move(reply)});
            }
        }

        Clock::time_point now = Clock::now();
        if (!burst.empty() && now >= burst_end) {
            std::shuffle(burst.begin(), burst.end(), random);
            for (Reply& reply : burst) {
                const Clock::time_point due = now + std::chrono::milliseconds(reply.late_ms);
                pending.push_back({due, std::move(reply)});
            }
            burst.clear();
        }
        for (auto it = pending.begin(); it != pending.end();) {
            bool sent = false;
            if (it->due > now) {
                ++it;
            } else if (!TrySend(replies, it->reply, sent)) {
                std::fprintf(stderr, "recorder_sim: reply queue: %s\n", std::strerror(errno));
                it = pending.erase(it);
            } else if (sent) {
                it = pending.erase(it);
            } else {
                ++it;  // queue full: try again next round
            }
        }
        service.Tick(now);
        if (program_status) {
            break;
        }

        Clock::time_point wake = now + kPollPeriod;
        for (const Pending& entry : pending) {
            wake = std::min(wake, entry.due);
        }
        if (!burst.empty()) {
            wake = std::min(wake, burst_end);
        }
        const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - Clock::now());
        if (pause.count() > 0) {
            const timespec delay{0, static_cast<long>(pause.count())};
            nanosleep(&delay, nullptr);  // a stop signal cuts it short
        }
    }

    service.Stop();
    close(log_fd);
    if (options.ready != nullptr) {
        unlink(options.ready);
    }
    if (program.pid > 0 && !program_status) {
        kill(program.pid, SIGTERM);  // stopped, or failing, before the program ended
        program_status = Reaped(program.pid, true);
    }
    return status != 0 || !program_status ? status : *program_status;
}
