// recorder_sim: stands in for the device's recorder service during tests and
// demos. It opens the request queue (key 1100) and the reply queue (key 1200),
// creating them with permissions 0666 when missing, logs every request, and
// answers each on the reply queue with the request's type, as its script says.
//
// Usage:
//   recorder_sim --log FILE --ready FILE [--mode scripted|device]
//                [--script FILE] [--rule LINE]... [--card DIR] [--seed N]
//                [--timing FILE]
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
//   --seed N       seed of the shuffled order and of the values that the
//                  script draws from ranges (default: random)
//   --timing FILE  one line per request with its arrival, when its reply
//                  left (or never) and the reply queue's depth then (format
//                  in timing_log.h)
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
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "device_paths.h"
#include "lib_queue.h"
#include "script.h"
#include "service.h"
#include "timing_log.h"

namespace {

using Clock = std::chrono::steady_clock;
using recorder_sim::Reply;

constexpr auto kPollPeriod = std::chrono::milliseconds(2);

constexpr char kUsage[] =
    "usage: recorder_sim --log FILE --ready FILE [--mode scripted|device]\n"
    "                    [--script FILE] [--rule LINE]... [--card DIR] [--seed N]\n"
    "                    [--timing FILE]\n"
    "\n"
    "Stands in for the recorder service on queues 1100 (requests) and 1200\n"
    "(replies). Logs each request to --log, writes --ready once the queues are\n"
    "open, stops on SIGTERM/SIGINT.\n"
    "\n"
    "Script lines (--script FILE, or --rule LINE):  SELECTOR ACTION...\n"
    "  SELECTOR  N (Command N) | N@K (K-th request with Command N) | * | *@K\n"
    "  ACTION    normal | failure[=V] | result[=V] | state=TEXT | text=TEXT\n"
    "            | token | nonul | noreply | late=MS | size=BYTES | shuffle=MS (\"*\" only)\n"
    "  TEXT takes \\xNN and \\\\ escapes. V and MS may be ranges LOW-HIGH, drawn per\n"
    "  request. Later settings win.\n"
    "Example: --rule \"2 state=/mnt/mmc/rec-a.mp4\" --rule \"5 result=0\" --rule \"* shuffle=20\"\n";

volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

struct Options {
    const char* log = nullptr;
    const char* ready = nullptr;
    recorder_sim::Mode mode = recorder_sim::Mode::kScripted;
    const char* card = device::kCardDir;
    const char* timing = nullptr;
    bool seeded = false;
    unsigned long seed = 0;
};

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
        } else if (arg == "--timing") {
            options.timing = value;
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
    if (options.log == nullptr || options.ready == nullptr) {
        std::fprintf(stderr, "recorder_sim: --log and --ready are required\n%s", kUsage);
        return 2;
    }
    return 0;
}

struct Pending {
    Clock::time_point due;
    Reply reply;
    recorder_sim::TimingRecord timing;
};

struct RawMessage {
    long mtype;
    unsigned char body[recorder_sim::kMaxReplyBody];
};

// Messages waiting on `queue`; -1 when it cannot be asked.
long Depth(int queue)
{
    msqid_ds info{};
    return msgctl(queue, IPC_STAT, &info) == 0 ? static_cast<long>(info.msg_qnum) : -1;
}

// False when the reply queue refuses for good; a full queue is retried.
bool TrySend(int queue, const Reply& reply, bool& sent)
{
    static RawMessage raw;
    raw.mtype = reply.mtype;
    std::memcpy(raw.body, reply.body.data(), reply.body.size());
    sent = msgsnd(queue, &raw, reply.body.size(), IPC_NOWAIT) == 0;
    return sent || errno == EAGAIN || errno == EINTR;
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

    if (!WriteReadyFile(options.ready)) {
        std::fprintf(stderr, "recorder_sim: %s: %s\n", options.ready, std::strerror(errno));
        return 1;
    }

    int timing_fd = -1;
    if (options.timing != nullptr) {
        timing_fd = open(options.timing, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (timing_fd < 0) {
            std::fprintf(stderr, "recorder_sim: %s: %s\n", options.timing, std::strerror(errno));
            return 1;
        }
    }
    // A failed write of the timing log ends the run: a log with holes would
    // mislead whoever reads it.
    const auto record = [&](const recorder_sim::TimingRecord& timing) {
        if (timing_fd >= 0 && !WriteAll(timing_fd, recorder_sim::TimingLine(timing))) {
            std::fprintf(stderr, "recorder_sim: %s: %s\n", options.timing, std::strerror(errno));
            return false;
        }
        return true;
    };

    const unsigned long seed = options.seeded ? options.seed : std::random_device{}();
    recorder_sim::Service service(options.mode, std::move(script), options.card, static_cast<std::uint32_t>(seed));
    std::mt19937 random(seed);
    std::vector<Pending> pending;
    std::vector<Pending> burst;
    Clock::time_point burst_end{};
    static RawMessage request;
    int status = 0;

    while (g_stop == 0 && status == 0) {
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
            const long long arrival_ns = recorder_sim::MonotonicNs();
            const auto length = static_cast<std::size_t>(size);
            if (!WriteAll(log_fd, recorder_sim::LogLine(request.mtype, request.body, length))) {
                std::fprintf(stderr, "recorder_sim: %s: %s\n", options.log, std::strerror(errno));
                status = 1;
            }
            Reply reply = service.Answer(request.mtype, request.body, length);
            recorder_sim::TimingRecord timing =
                recorder_sim::RequestRecord(reply.seq, request.mtype, request.body, length, arrival_ns);
            if (!reply.send) {
                if (!record(timing)) {
                    status = 1;
                }
                continue;
            }
            const Clock::time_point now = Clock::now();
            if (service.shuffle_ms() > 0) {
                if (burst.empty()) {
                    burst_end = now + std::chrono::milliseconds(service.shuffle_ms());
                }
                burst.push_back({now, std::move(reply), std::move(timing)});
            } else {
                const Clock::time_point due = now + std::chrono::milliseconds(reply.late_ms);
                pending.push_back({due, std::move(reply), std::move(timing)});
            }
        }

        Clock::time_point now = Clock::now();
        if (!burst.empty() && now >= burst_end) {
            std::shuffle(burst.begin(), burst.end(), random);
            for (Pending& entry : burst) {
                entry.due = now + std::chrono::milliseconds(entry.reply.late_ms);
                pending.push_back(std::move(entry));
            }
            burst.clear();
        }
        for (auto it = pending.begin(); it != pending.end();) {
            bool sent = false;
            if (it->due > now) {
                ++it;
            } else if (!TrySend(replies, it->reply, sent)) {
                std::fprintf(stderr, "recorder_sim: reply queue: %s\n", std::strerror(errno));
                record(it->timing);
                it = pending.erase(it);
            } else if (sent) {
                recorder_sim::SetReply(it->timing, it->reply.body, recorder_sim::MonotonicNs(), Depth(replies));
                if (!record(it->timing)) {
                    status = 1;
                }
                it = pending.erase(it);
            } else {
                ++it;  // queue full: try again next round
            }
        }
        service.Tick(now);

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

    for (const std::vector<Pending>* waiting : {&burst, &pending}) {
        for (const Pending& entry : *waiting) {
            record(entry.timing);  // dropped at the stop: never answered
        }
    }
    service.Stop();
    if (timing_fd >= 0) {
        close(timing_fd);
    }
    close(log_fd);
    unlink(options.ready);
    return status;
}
