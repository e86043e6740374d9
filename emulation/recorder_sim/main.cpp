// recorder_sim: stands in for the device's recorder service during tests and
// demos. It opens the request queue (key 1100) and the reply queue (key 1200),
// creating them with permissions 0666 when missing, logs every request, and
// answers each on the reply queue with the request's type, as its script says.
//
// Usage:
//   recorder_sim --log FILE --ready FILE [--mode scripted|device]
//                [--script FILE] [--rule LINE]... [--card DIR] [--seed N]
//                [--timing FILE]
//   recorder_sim --log FILE [--ready FILE] [--mode scripted|device]
//                [--script FILE] [--rule LINE]... [--card DIR] -- PROGRAM [ARGS...]
//
//   --log FILE     one line per request received, in arrival order, written
//                  before the request is answered (format in request_log.h)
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
//   -- PROGRAM     run PROGRAM in lockstep (see lockstep.h) and exit with its
//                  status (128 + N for signal N, 127 when it cannot be run):
//                  each time it, or a process it started, looks for a
//                  message, it is held until every request then on the queue
//                  is logged and answered. Its replies are thus waiting when
//                  it looks, however late the simulator gets the processor.
//                  late= and shuffle= are refused: they time replies against
//                  the program's pause, which lockstep takes out of play.
//
// Example: recorder_sim --log req.log --ready sim.ready --rule "2 state=stop"
//          --rule "1 failure" --rule "7 noreply" --rule "8 late=300"
//
// Serving, the queues are polled every 2 ms, so a reply leaves within a few ms
// of its request (plus any late= or shuffle= delay). SIGTERM or SIGINT stops
// it with exit status 0 (with a PROGRAM: kills that, and exits with its
// status); replies still waiting for their time are dropped. Exit status 2
// for a bad command line or script, 1 when a queue or file fails.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string>

#include "command_line.h"
#include "fixed_places.h"
#include "lib_queue.h"
#include "lockstep.h"
#include "responder.h"
#include "script.h"
#include "service.h"

namespace {

using recorder_sim::Clock;
using recorder_sim::Responder;

constexpr auto kPollPeriod = std::chrono::milliseconds(2);

constexpr char kUsage[] =
    "usage: recorder_sim --log FILE --ready FILE [--mode scripted|device]\n"
    "                    [--script FILE] [--rule LINE]... [--card DIR] [--seed N]\n"
    "                    [--timing FILE]\n"
    "\n"
    "       recorder_sim --log FILE [--ready FILE] [--mode scripted|device]\n"
    "                    [--script FILE] [--rule LINE]... [--card DIR] -- PROGRAM [ARGS...]\n"
    "\n"
    "Stands in for the recorder service on queues 1100 (requests) and 1200\n"
    "(replies). Logs each request to --log, writes --ready once the queues are\n"
    "open, stops on SIGTERM/SIGINT. With -- PROGRAM it runs PROGRAM in lockstep,\n"
    "holding each of its msgrcv calls until the requests sent so far are\n"
    "answered, and ends with it (no late= or shuffle= then).\n"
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
    const char* card = fixed_places::kCardDir;
    const char* timing = nullptr;
    bool seeded = false;
    unsigned long seed = 0;
    char** program = nullptr;  // null-terminated; null without "--"
};

// Written under a temporary name and renamed, so a waiting launcher never
// sees a half-written file.
bool WriteReadyFile(const char* path)
{
    const std::string temporary = std::string(path) + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = dprintf(fd, "%d\n", static_cast<int>(getpid())) > 0;
    close(fd);
    return written && rename(temporary.c_str(), path) == 0;
}

enum OptionId { kLog = 1, kReady, kTiming, kCard, kMode, kSeed, kScript, kRule, kHelp };

constexpr emulation_common::ToolOption kOptions[] = {
    {"log", true, kLog},       {"ready", true, kReady},   {"timing", true, kTiming},
    {"card", true, kCard},     {"mode", true, kMode},     {"seed", true, kSeed},
    {"script", true, kScript}, {"rule", true, kRule},     {"help", false, kHelp, 'h'},
};

// One option's value into `options` or `script`; 0 to go on, otherwise the
// exit status after a message.
int Take(int id, const char* value, Options& options, recorder_sim::Script& script)
{
    std::string error;
    long long seed = 0;
    switch (id) {
    case kLog:
        options.log = value;
        break;
    case kReady:
        options.ready = value;
        break;
    case kTiming:
        options.timing = value;
        break;
    case kCard:
        options.card = value;
        break;
    case kMode:
        if (std::strcmp(value, "scripted") != 0 && std::strcmp(value, "device") != 0) {
            std::fprintf(stderr, "recorder_sim: unknown mode \"%s\"\n", value);
            return 2;
        }
        options.mode = std::strcmp(value, "device") == 0 ? recorder_sim::Mode::kDevice : recorder_sim::Mode::kScripted;
        break;
    case kSeed:
        if (!emulation_common::ParseNumber(value, 0, LLONG_MAX, seed)) {
            std::fprintf(stderr, "recorder_sim: bad seed \"%s\"\n", value);
            return 2;
        }
        options.seeded = true;
        options.seed = static_cast<unsigned long>(seed);
        break;
    case kScript:
        if (!script.AddFile(value, error)) {
            std::fprintf(stderr, "recorder_sim: %s: %s\n", value, error.c_str());
            return 2;
        }
        break;
    case kRule:
        if (!script.AddLine(value, error)) {
            std::fprintf(stderr, "recorder_sim: rule \"%s\": %s\n", value, error.c_str());
            return 2;
        }
        break;
    }
    return 0;
}

// Parses the command line into `options` and `script`, in the order given
// (--script and --rule add to the script as they come); 0 to go on,
// otherwise the exit status (help printed: 0 through `done`).
int ParseArguments(int argc, char** argv, Options& options, recorder_sim::Script& script, bool& done)
{
    done = false;
    emulation_common::OptionReader reader("recorder_sim", argc, argv, kOptions);
    const char* value = nullptr;
    for (int id = reader.Next(value); id != emulation_common::OptionReader::kEnd; id = reader.Next(value)) {
        if (id == kHelp) {
            std::fputs(kUsage, stdout);
            done = true;
            return 0;
        }
        if (id == emulation_common::OptionReader::kBad) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        if (const int status = Take(id, value, options, script); status != 0) {
            return status;
        }
    }
    if (reader.rest() < argc && !reader.separated()) {
        std::fprintf(stderr, "recorder_sim: unknown option: %s\n%s", argv[reader.rest()], kUsage);
        return 2;
    }
    if (reader.separated()) {
        if (reader.rest() >= argc) {
            std::fprintf(stderr, "recorder_sim: -- needs a program\n%s", kUsage);
            return 2;
        }
        options.program = argv + reader.rest();
    }
    if (options.log == nullptr || (options.ready == nullptr && options.program == nullptr)) {
        std::fprintf(stderr, "recorder_sim: --log, and --ready or a program, are required\n%s", kUsage);
        return 2;
    }
    if (options.program != nullptr && (script.shuffle_ms() > 0 || script.delays())) {
        std::fprintf(stderr, "recorder_sim: late= and shuffle= cannot be kept in lockstep with a program\n");
        return 2;
    }
    return 0;
}

// The service on its own: answers whoever asks until a stop signal.
int Serve(Responder& responder, recorder_sim::Service& service)
{
    while (g_stop == 0) {
        if (!responder.TakeRequests(Clock::now())) {
            return 1;
        }
        const Clock::time_point now = Clock::now();
        if (!responder.SendDue(now)) {
            return 1;
        }
        service.Tick(now);
        const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(
            responder.NextDue(now + kPollPeriod) - Clock::now());
        if (pause.count() > 0) {
            const timespec delay{0, static_cast<long>(pause.count())};
            nanosleep(&delay, nullptr);  // a stop signal cuts it short
        }
    }
    return 0;
}

// The service in lockstep with `argv`, until it ends (its status) or a stop
// signal (it is killed: its status too).
int ServeInLockstep(char** argv, Responder& responder, recorder_sim::Service& service)
{
    recorder_sim::LockstepProgram program;
    if (!program.Start(argv)) {
        std::fprintf(stderr, "recorder_sim: cannot start %s: %s\n", argv[0], std::strerror(errno));
        return 1;
    }
    while (g_stop == 0) {
        const Clock::time_point wake = responder.NextDue(Clock::now() + kPollPeriod);
        const std::optional<recorder_sim::LockstepEvent> event = program.Next(wake - Clock::now());
        const Clock::time_point now = Clock::now();
        // Held looking, or ended: whatever it has sent is logged and answered.
        const bool taken = (!event || responder.TakeRequests(now)) && responder.SendDue(now);
        service.Tick(now);
        if (!taken) {
            break;
        }
        if (event && event->ended) {
            return event->status;
        }
        if (event) {
            program.Resume();
        }
    }
    const int status = program.Kill();
    return g_stop != 0 ? status : 1;
}

// A log file opened for appending, emptied first; -1 after a message.
int OpenLog(const char* path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "recorder_sim: %s: %s\n", path, std::strerror(errno));
    }
    return fd;
}

void CatchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// Serves on the open queues and logs until the end; its exit status.
int Run(const Options& options, recorder_sim::Script script, int requests, int replies, int log_fd, int timing_fd)
{
    const unsigned long seed = options.seeded ? options.seed : std::random_device{}();
    recorder_sim::Service service(options.mode, std::move(script), options.card, static_cast<std::uint32_t>(seed));
    Responder responder(requests, replies, log_fd, timing_fd, service, seed);
    int status = 0;
    if (options.ready != nullptr && !WriteReadyFile(options.ready)) {
        std::fprintf(stderr, "recorder_sim: %s: %s\n", options.ready, std::strerror(errno));
        status = 1;
    } else if (options.program != nullptr) {
        status = ServeInLockstep(options.program, responder, service);
    } else {
        status = Serve(responder, service);
    }
    responder.RecordUnanswered();
    service.Stop();
    return status;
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
    const int log_fd = OpenLog(options.log);
    if (log_fd < 0) {
        return 1;
    }
    const int requests = CreateMsgQueue(fixed_places::kRequestQueueKey, fixed_places::kQueueFlags);
    const int replies = CreateMsgQueue(fixed_places::kReplyQueueKey, fixed_places::kQueueFlags);
    if (requests < 0 || replies < 0) {
        std::fprintf(stderr, "recorder_sim: cannot open the queues: %s\n", std::strerror(errno));
        return 1;
    }
    CatchStopSignals();
    const int timing_fd = options.timing != nullptr ? OpenLog(options.timing) : -1;
    if (options.timing != nullptr && timing_fd < 0) {
        return 1;
    }
    const int status = Run(options, std::move(script), requests, replies, log_fd, timing_fd);
    if (timing_fd >= 0) {
        close(timing_fd);
    }
    close(log_fd);
    if (options.ready != nullptr) {
        unlink(options.ready);
    }
    return status;
}
