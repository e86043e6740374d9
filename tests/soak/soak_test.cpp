// The soak run: the emulated device behind BusyBox httpd under a recorder
// service with a real recorder's timing, 20 clients, a key file that changes
// under them, access-point restarts in between, and processes whose ids come
// round again. Bounded by a count of requests and by time; the short variant
// runs with the tests, the long one by environment (see the README):
//
//   RECORDER_SOAK_REQUESTS  requests to send (default 1200)
//   RECORDER_SOAK_SECONDS   stop sending after this long (default 90)
//   RECORDER_SOAK_SEED      seed of the request mix and of the simulator
//
// The simulator (scripted mode) draws every reply's delay per request from the
// command's range below; a listing's reply carries a token naming the request
// it answers ("recording seq-<N>"), and the flags of deletion and recording
// replies are drawn too, so the digit a client gets tells which reply it took;
// a few requests are never answered. Its timing log says when each request
// arrived and when its reply left (or that none did). A writer replaces /tmp/Info.bin atomically every half second,
// alternating between two key sets; a service in the sandbox winds the next
// process id back every few seconds, so later requests run under the ids of
// earlier ones whose late replies may still be waiting.
//
// Matching responses to requests. The client cannot know the id of the
// cardkeep process behind its connection, so a response is tied to the
// simulator's record by what both sides can see:
//   - a deletion by its file name and a format by its time string (distinct in
//     every request; the format command is the one the same process sent after
//     that time); a listing that answered 0 by its token;
//   - the rest (listings that answered 4, start and stop) by command and time:
//     the request arrived while the client waited ([sent, answered]), and its
//     reply explains the digit. Each record serves one response; responses are
//     taken in the order they ended, each getting the earliest record that
//     fits, which finds a pairing whenever one exists for time windows alone.
// A 4 is explained when its request was never answered or its reply left
// more than 100 ms after the client sent (the earliest moment the program can
// have looked); anything earlier was waiting when the program looked.
// A response belongs to another client when its token names a request that
// arrived outside the client's window (or a listing shows no token: another
// command's reply), or when no record of its command in the window carries a
// reply that gives its digit: a stale reply taken by a process that reuses an
// id fails one way or the other.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "device_harness.h"
#include "timing_log.h"
#include "web_device.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using device_harness::DeviceSandbox;
using recorder_sim::TimingRecord;
using web_device::Companion;
using web_device::Escaped;
using web_device::WebDevice;
using web_device::WebDeviceOptions;

constexpr int kClients = 20;
constexpr int kRecordings = 2000;
constexpr long long kReplyWindowNs = 100'000'000;  // cardkeep's one pause
constexpr auto kKeyPeriod = std::chrono::milliseconds(500);
constexpr char kHeader[] = "HTTP/1.1 200 OK\r\nContent-type: text/html\n\n";
constexpr char kTimingLog[] = "timing.log";
// Queue 1200 may hold at most a reply per client in flight plus the late
// replies of requests that ended a moment ago; without the hygiene of the
// failure exit it grows without bound (and fills at about 215 messages).
constexpr long kMaxReplyDepth = 2 * kClients;

// Reply delays per command (ms), as a recorder service shows them. Command 2
// is both the state query and the listing; it takes the listing's range.
const std::vector<std::string> kTiming = {
    "2 late=5-150 token",                      // listing, on a card of 2,000 recordings
    "1 late=10-80 failure=0-1 result=0-1",     // delete: digit 8, 7 or 0
    "7 late=1000-3000",                        // format
    "5 late=5-30",                             // clock
    "8 late=10-50 failure=0-1",                // start/stop: digit 8 or 0
    "*@200 noreply", "*@400 noreply", "*@600 noreply",  // a few dropped
};

// A pid-reuse service: every 8 s the next process id goes back to 300, so
// new requests take the ids of earlier ones, whose late replies may be
// waiting for them. An id comes round about 8 s after its last use (less
// when the request rate rises: 4 s at twice the rate), longer than the
// slowest reply takes (3 s). Sooner, a late reply could arrive after the new
// process cleared its id and before it looked, which no client of this
// protocol can tell from its own. Without the right to set the next id the
// service just waits.
constexpr char kPidRecycler[] =
    "/bin/sh -c 'touch \"$DEVBOX_READY\"; while /bin/sleep 8; do "
    "echo 300 2>/dev/null >/proc/sys/kernel/ns_last_pid; done'";

enum class Kind { kListing, kDeletion, kFormat, kStart, kStop, kRestart };
constexpr const char* kKindNames[] = {"listing", "delete", "format", "start", "stop", "restart"};

struct Planned {
    Kind kind;
    std::string file;  // deletion: the recording; format: the time string
};

// What a client saw of one request.
struct Seen {
    Planned plan;
    long long sent_ns = 0;
    long long answered_ns = 0;
    std::string error;    // transport failure or a malformed response
    char digit = 0;       // cardkeep's last byte; 0 for linkcycle
    int token = -1;       // the listing's "seq-N"
};

long long Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

long EnvNumber(const char* name, long fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value > 0 ? value : fallback;
}

std::string RecordingName(int i)
{
    static constexpr const char* kFamilies[] = {"rec", "pmr", "evt"};
    char name[64];
    std::snprintf(name, sizeof name, "%s-20010101-%06d.mp4", kFamilies[i % 3], i);
    return name;
}

std::uintmax_t RecordingSize(int i)
{
    return static_cast<std::uintmax_t>(1 + i % 97);
}

// Mostly listings, some deletions of distinct recordings, start and stop, a
// few formats with a time, and access-point restarts in between.
std::vector<Planned> Plan(int count, std::mt19937& random)
{
    std::vector<int> order(kRecordings);
    for (int i = 0; i < kRecordings; ++i) {
        order[static_cast<std::size_t>(i)] = i;
    }
    std::shuffle(order.begin(), order.end(), random);
    std::discrete_distribution<int> pick({70, 8, 2, 8, 8, 4});
    std::vector<Planned> plan;
    std::size_t deleted = 0;
    int formats = 0;
    for (int n = 0; n < count; ++n) {
        auto kind = static_cast<Kind>(pick(random));
        if (kind == Kind::kDeletion && deleted == order.size() / 2) {
            kind = Kind::kListing;  // keep half the card for the listings
        }
        Planned planned{kind, ""};
        if (kind == Kind::kDeletion) {
            planned.file = RecordingName(order[deleted++]);
        } else if (kind == Kind::kFormat) {
            // Distinct valid times: 2027-01-01 plus a minute per format.
            char time[32];
            ++formats;
            std::snprintf(time, sizeof time, "2027%02d%02dT%02d%02d00", 1 + formats / 40320 % 12,
                          1 + formats / 1440 % 28, formats / 60 % 24, formats % 60);
            planned.file = time;
        }
        plan.push_back(planned);
    }
    return plan;
}

// The key file, replaced atomically: written under another name in the same
// folder, then renamed over it. Every switch is logged with the time before
// the rename and after the clients' current set changed.
class KeyWriter {
public:
    static constexpr std::array<std::array<const char*, 3>, 2> kSets = {{{"soakA1", "soakA2", "soakA3"},
                                                                         {"soakB1", "soakB2", "soakB3"}}};
    struct Switch {
        long long before_ns;
        long long after_ns;
    };

    explicit KeyWriter(const DeviceSandbox& box) : box_(box) { Write(0); }

    void Run(const std::atomic<bool>& stop)
    {
        while (!stop) {
            std::this_thread::sleep_for(kKeyPeriod);
            const long long before = Now();
            Write(1 - current_);
            switches_.push_back({before, Now()});
        }
    }

    const char* Key(unsigned n) const { return kSets[static_cast<std::size_t>(current_.load())][n % 3]; }
    // True when the key set changed while [from, to] lasted.
    bool SwitchedDuring(long long from, long long to) const
    {
        return std::any_of(switches_.begin(), switches_.end(),
                           [&](const Switch& s) { return s.before_ns <= to && s.after_ns >= from; });
    }
    std::size_t switches() const { return switches_.size(); }

private:
    void Write(int set)
    {
        const fs::path temporary = box_.TmpDir() / "Info.bin.new";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            const auto& keys = kSets[static_cast<std::size_t>(set)];
            out << device_harness::KeyRecord(keys[0], keys[1], keys[2]);
        }
        fs::rename(temporary, box_.KeyFile());
        current_ = set;
    }

    const DeviceSandbox& box_;
    std::atomic<int> current_{0};
    std::vector<Switch> switches_;  // read only after Run has returned
};

std::string Target(const Planned& plan, const char* key)
{
    const std::string base = std::string(plan.kind == Kind::kRestart ? "/cgi-bin/linkcycle" : "/cgi-bin/cardkeep") +
                             "?key=" + key;
    switch (plan.kind) {
    case Kind::kListing:
        return base + "&get_filelist=true";
    case Kind::kDeletion:
        return base + "&delete_file=true&file=" + plan.file;
    case Kind::kFormat:
        return base + "&format_sd=true&time=" + plan.file;
    case Kind::kStart:
        return base + "&play=true";
    case Kind::kStop:
        return base + "&stop=true";
    case Kind::kRestart:
        break;
    }
    return base;
}

// What every listing must show: only the card's recordings, with their
// sizes, families in order and names descending within each, and every
// recording that no request deletes. Returns the token, or a problem.
std::string CheckListing(const std::string& body, const std::unordered_set<std::string>& kept, int& token)
{
    const std::optional<web_device::Listing> listing = web_device::ParseListing(body);
    if (!listing) {
        return "unreadable listing";
    }
    if (listing->digit != '0') {
        return std::string("listing ends in ") + listing->digit;
    }
    // A state without a token is another command's reply: the matching
    // reports it.
    if (std::sscanf(listing->state.c_str(), "seq-%d", &token) != 1) {
        token = -1;
    }
    static const std::string kFamilies = "rec pmr evt";
    std::size_t kept_seen = 0;
    std::string previous;
    for (const auto& [name, size] : listing->files) {
        int number = -1;
        if (name.size() != 23 || std::sscanf(name.c_str() + 13, "%06d", &number) != 1 || RecordingName(number) != name) {
            return "not a recording of the card: " + name;
        }
        if (size != RecordingSize(number)) {
            return "wrong size for " + name;
        }
        if (!previous.empty() && !(kFamilies.find(name.substr(0, 3)) > kFamilies.find(previous.substr(0, 3)) ||
                                   (name.substr(0, 3) == previous.substr(0, 3) && name < previous))) {
            return name + " after " + previous;
        }
        previous = name;
        kept_seen += kept.count(name);
    }
    if (kept_seen != kept.size()) {
        return std::to_string(kept.size() - kept_seen) + " kept recordings missing";
    }
    return "";
}

// One request, timed, its response checked for shape.
Seen Send(int port, const Planned& plan, const KeyWriter& keys, unsigned n,
          const std::unordered_set<std::string>& kept)
{
    Seen seen;
    seen.plan = plan;
    seen.sent_ns = Now();
    const web_device::Fetched fetched = web_device::Fetch(port, Target(plan, keys.Key(n)));
    seen.answered_ns = Now();
    const std::string& response = fetched.response;
    if (!fetched.error.empty()) {
        seen.error = fetched.error;
    } else if (response.compare(0, sizeof kHeader - 1, kHeader) != 0) {
        seen.error = "bad header: " + Escaped(response.substr(0, 80));
    } else if (plan.kind == Kind::kRestart) {
        // The commands it runs write to the response (the stand-ins say what
        // they did); linkcycle itself adds nothing, no digit in particular.
        if (response.size() > sizeof kHeader - 1 && std::isdigit(static_cast<unsigned char>(response.back()))) {
            seen.error = "linkcycle ends in a digit: " + Escaped(response);
        }
    } else if (response.size() == sizeof kHeader - 1) {
        seen.error = "empty body";
    } else {
        seen.digit = response.back();
        const std::string body = response.substr(sizeof kHeader - 1);
        if (plan.kind == Kind::kListing && seen.digit == '0') {
            seen.error = CheckListing(body, kept, seen.token);
        } else if (body.size() != 1 || seen.digit < '0' || seen.digit > '8') {
            seen.error = "body: " + Escaped(body.substr(0, 200));
        }
    }
    return seen;
}

// The digit that a reply to `record` gives, by the handlers' rules.
char DigitOf(const TimingRecord& record)
{
    switch (record.command) {
    case 1:
        return record.failure == 1 ? '8' : record.result == 1 ? '7' : '0';
    case 2:
        return record.failure == 1 ? '5' : '0';
    case 5:
        return record.result == 1 ? '0' : '6';
    default:  // 7 and 8
        return record.failure == 1 ? '8' : '0';
    }
}

// Left after the program looked: never answered, or answered more than the
// window after the client sent.
bool Late(const TimingRecord& record, long long sent_ns)
{
    return !record.reply_ns || *record.reply_ns > sent_ns + kReplyWindowNs;
}

bool Within(const TimingRecord& record, const Seen& seen)
{
    return record.arrival_ns >= seen.sent_ns && record.arrival_ns <= seen.answered_ns;
}

struct Matching {
    std::vector<std::string> foreign;      // responses that are another request's
    std::vector<std::string> unexplained;  // 4s with no late or unanswered request
    std::vector<std::string> refused;      // 3s while the key set did not change
    std::set<int> claimed;
    int late_fours = 0;   // 4s whose request was answered after the window
    int never_fours = 0;  // 4s whose request was never answered
};

std::string Describe(const Seen& seen)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s %s sent %.3f s answered %.3f s digit %c token %d",
                  kKindNames[static_cast<int>(seen.plan.kind)], seen.plan.file.c_str(), static_cast<double>(seen.sent_ns) / 1e9,
                  static_cast<double>(seen.answered_ns) / 1e9, seen.digit ? seen.digit : '-', seen.token);
    return text;
}

class Matcher {
public:
    // `records` by seq, which is also their order of arrival.
    Matcher(const std::map<int, TimingRecord>& records, const KeyWriter& keys) : records_(records), keys_(keys)
    {
        for (const auto& [seq, record] : records_) {
            by_arrival_.push_back(&record);
            if (record.command == 1 || record.command == 5) {
                named_.emplace(std::make_pair(record.command, record.text), &record);
            }
        }
    }

    Matching Match(const std::vector<Seen>& responses)
    {
        std::vector<const Seen*> by_time;
        for (const Seen& seen : responses) {
            if (seen.plan.kind == Kind::kRestart || !seen.error.empty()) {
                continue;
            }
            if (seen.digit == '3') {
                if (!keys_.SwitchedDuring(seen.sent_ns, seen.answered_ns)) {
                    out_.refused.push_back("refused without a key change: " + Describe(seen));
                }
                continue;
            }
            if (seen.plan.kind == Kind::kDeletion) {
                MatchNamed(seen, 1, seen.plan.file);
            } else if (seen.plan.kind == Kind::kFormat) {
                MatchFormat(seen);
            } else if (seen.plan.kind == Kind::kListing && seen.digit == '0') {
                MatchToken(seen);
            } else {
                by_time.push_back(&seen);
            }
        }
        std::sort(by_time.begin(), by_time.end(),
                  [](const Seen* a, const Seen* b) { return a->answered_ns < b->answered_ns; });
        for (const Seen* seen : by_time) {
            MatchByTime(*seen);
        }
        return out_;
    }

private:
    void Claim(const TimingRecord& record, const Seen& seen)
    {
        out_.claimed.insert(record.seq);
        if (seen.digit == '4') {
            ++(record.reply_ns ? out_.late_fours : out_.never_fours);
        }
    }

    // The digit against the record that the response names.
    void Judge(const TimingRecord& record, const Seen& seen)
    {
        if (out_.claimed.count(record.seq) != 0 || !Within(record, seen)) {
            out_.foreign.push_back("request " + std::to_string(record.seq) + " is not this one's: " + Describe(seen));
        } else if (seen.digit == '4' ? !Late(record, seen.sent_ns) : !record.reply_ns || DigitOf(record) != seen.digit) {
            (seen.digit == '4' ? out_.unexplained : out_.foreign)
                .push_back("reply of request " + std::to_string(record.seq) + " does not give it: " + Describe(seen));
        } else {
            Claim(record, seen);
        }
    }

    void MatchNamed(const Seen& seen, int command, const std::string& text)
    {
        const auto it = named_.find({command, text});
        if (it == named_.end()) {
            out_.foreign.push_back("the service never saw it: " + Describe(seen));
            return;
        }
        Judge(*it->second, seen);
    }

    // The first record that arrived at `ns` or later.
    std::vector<const TimingRecord*>::const_iterator ByArrival(long long ns) const
    {
        return std::lower_bound(by_arrival_.begin(), by_arrival_.end(), ns,
                                [](const TimingRecord* r, long long at) { return r->arrival_ns < at; });
    }

    // The clock request by its time; when the same process went on to the
    // format, the clock was set and the format's reply decides, otherwise the
    // clock's did (6, or 4 when it came late).
    void MatchFormat(const Seen& seen)
    {
        const auto clock = named_.find({5, seen.plan.file});
        if (clock == named_.end()) {
            out_.foreign.push_back("the service never saw its time: " + Describe(seen));
            return;
        }
        for (auto it = ByArrival(clock->second->arrival_ns); it != by_arrival_.end(); ++it) {
            const TimingRecord& record = **it;
            if (!Within(record, seen)) {
                break;
            }
            if (record.command == 7 && record.mtype == clock->second->mtype) {
                if (!clock->second->reply_ns || DigitOf(*clock->second) != '0') {
                    out_.foreign.push_back("formatted after a clock it was not told of: " + Describe(seen));
                }
                out_.claimed.insert(clock->second->seq);
                Judge(record, seen);
                return;
            }
        }
        Judge(*clock->second, seen);
    }

    void MatchToken(const Seen& seen)
    {
        const auto it = records_.find(seen.token);
        if (it == records_.end() || it->second.command != 2) {
            out_.foreign.push_back("took a reply that is no listing's: " + Describe(seen));
            return;
        }
        Judge(it->second, seen);
    }

    void MatchByTime(const Seen& seen)
    {
        const int command = seen.plan.kind == Kind::kListing ? 2 : 8;
        const int switch_flag = seen.plan.kind == Kind::kStart ? 1 : 0;
        for (auto it = ByArrival(seen.sent_ns); it != by_arrival_.end() && Within(**it, seen); ++it) {
            const TimingRecord& record = **it;
            if (record.command != command || (command == 8 && record.switch_flag != switch_flag) ||
                out_.claimed.count(record.seq) != 0) {
                continue;
            }
            if (seen.digit == '4' ? Late(record, seen.sent_ns) : record.reply_ns && DigitOf(record) == seen.digit) {
                Claim(record, seen);
                return;
            }
        }
        (seen.digit == '4' ? out_.unexplained : out_.foreign).push_back("no request explains it: " + Describe(seen));
    }

    const std::map<int, TimingRecord>& records_;
    std::vector<const TimingRecord*> by_arrival_;
    std::map<std::pair<int, std::string>, const TimingRecord*> named_;  // deletions and clocks by text
    const KeyWriter& keys_;
    Matching out_;
};

// The web server's process as the host sees it, found by its command line.
struct ProcessInfo {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';
};

std::vector<ProcessInfo> Processes()
{
    std::vector<ProcessInfo> processes;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return processes;
    }
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text;
        if (pid <= 0 || !std::getline(stat, text) || text.rfind(')') == std::string::npos) {
            continue;
        }
        ProcessInfo info;
        info.pid = pid;
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        fields >> info.state >> info.parent;
        processes.push_back(info);
    }
    closedir(proc);
    return processes;
}

pid_t HttpdPid(int port)
{
    const std::string wanted = std::string("busybox\0httpd\0-p\0" "127.0.0.1:", 27) + std::to_string(port) + '\0';
    for (const ProcessInfo& info : Processes()) {
        std::ifstream cmdline("/proc/" + std::to_string(info.pid) + "/cmdline", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (text.compare(0, wanted.size(), wanted) == 0) {
            return info.pid;
        }
    }
    return 0;
}

long OpenFds(pid_t pid)
{
    std::error_code error;
    long count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    return error ? -1 : count;
}

// Descendants of `root` still there, and how many of them are zombies.
std::pair<int, int> Descendants(pid_t root)
{
    const std::vector<ProcessInfo> processes = Processes();
    std::set<pid_t> family{root};
    int count = 0;
    int zombies = 0;
    for (bool grew = true; grew;) {
        grew = false;
        for (const ProcessInfo& info : processes) {
            if (family.count(info.parent) != 0 && family.insert(info.pid).second) {
                grew = true;
                ++count;
                zombies += info.state == 'Z';
            }
        }
    }
    return {count, zombies};
}

std::size_t LineCount(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(HttpSoakTest, MixedClientsAgainstARecorderWithRealTiming)
{
    const long requests = EnvNumber("RECORDER_SOAK_REQUESTS", 1200);
    const auto time_limit = std::chrono::seconds(EnvNumber("RECORDER_SOAK_SECONDS", 90));
    const long seed = EnvNumber("RECORDER_SOAK_SEED", 20261212);
    std::mt19937 random(static_cast<std::uint32_t>(seed));

    DeviceSandbox box;
    for (int i = 0; i < kRecordings; ++i) {
        box.PutCardFile(RecordingName(i), std::string(RecordingSize(i), 'm'));
        box.PutCardFile(Companion(RecordingName(i)), "companion");
    }
    const std::vector<Planned> plan = Plan(static_cast<int>(requests), random);
    std::unordered_set<std::string> kept;
    for (int i = 0; i < kRecordings; ++i) {
        kept.insert(RecordingName(i));
    }
    for (const Planned& planned : plan) {
        if (planned.kind == Kind::kDeletion) {
            kept.erase(planned.file);
        }
    }
    KeyWriter keys(box);

    WebDeviceOptions options;
    options.simulator_mode = "scripted";
    options.simulator_rules = kTiming;
    options.simulator_options = {"--seed", std::to_string(seed), "--timing",
                                 std::string(devbox::kInsideState) + "/" + kTimingLog};
    options.services = {kPidRecycler};
    WebDevice web(box, options);
    ASSERT_TRUE(web.Start());
    const pid_t httpd = HttpdPid(web.port());
    ASSERT_NE(httpd, 0) << "no httpd on port " << web.port();
    const long fds_before = OpenFds(httpd);

    std::atomic<bool> stop_keys{false};
    std::thread key_thread([&] { keys.Run(stop_keys); });
    std::vector<std::optional<Seen>> seen(plan.size());
    std::atomic<std::size_t> next{0};
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + time_limit;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            for (std::size_t n = next++; n < plan.size() && Clock::now() < deadline; n = next++) {
                seen[n] = Send(web.port(), plan[n], keys, static_cast<unsigned>(n), kept);
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop_keys = true;
    key_thread.join();

    // The simulator drains: every request it logged gets its timing line once
    // its reply has left (the slowest, a format, within 3 s).
    const Clock::time_point drain_limit = Clock::now() + std::chrono::seconds(15);
    while (LineCount(box.ReadStateFile(kTimingLog)) < LineCount(box.ReadStateFile(device_harness::kRequestLog)) &&
           Clock::now() < drain_limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One more request with a key and no command: its failure exit is the
    // first after the last late reply arrived.
    const web_device::Fetched closing =
        web_device::Fetch(web.port(), std::string("/cgi-bin/cardkeep?key=") + keys.Key(0));
    EXPECT_EQ(closing.response, std::string(kHeader) + "3");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long fds_after = OpenFds(httpd);
    const auto [children, zombies] = Descendants(httpd);
    web.Stop();

    // Responses by kind and digit, and their shape.
    std::vector<Seen> responses;
    std::map<std::string, std::map<char, int>> digits;
    std::map<char, int> totals;
    int malformed = 0;
    for (const std::optional<Seen>& s : seen) {
        if (!s) {
            continue;  // not sent: the time limit came first
        }
        responses.push_back(*s);
        const std::string kind = kKindNames[static_cast<int>(s->plan.kind)];
        if (!s->error.empty()) {
            ++malformed;
            ADD_FAILURE() << Describe(*s) << ": " << s->error;
        } else if (s->plan.kind != Kind::kRestart) {
            ++digits[kind][s->digit];
            ++totals[s->digit];
        } else {
            ++digits[kind]['-'];
        }
    }

    std::map<int, TimingRecord> records;
    long max_depth = 0;
    std::map<long, long long> last_use;  // process id -> arrival of its last request
    int reused = 0;
    std::istringstream timing(box.ReadStateFile(kTimingLog));
    for (std::string line; std::getline(timing, line);) {
        const std::optional<TimingRecord> record = recorder_sim::ParseTimingLine(line);
        ASSERT_TRUE(record) << "unreadable timing line: " << line;
        max_depth = std::max(max_depth, record->depth);
        records[record->seq] = *record;
    }
    for (const auto& [seq, record] : records) {
        const auto previous = last_use.find(record.mtype);
        reused += previous != last_use.end() && record.arrival_ns - previous->second > 1'000'000'000;
        last_use[record.mtype] = record.arrival_ns;
    }
    // The closing request never reaches the service; every logged request
    // belongs to a response.
    const Matching matching = Matcher(records, keys).Match(responses);
    std::vector<int> unclaimed;
    for (const auto& [seq, record] : records) {
        if (matching.claimed.count(seq) == 0) {
            unclaimed.push_back(seq);
        }
    }

    // Files: a deletion that passed the key check removed the recording and
    // its companion; every other recording keeps both.
    int lost = 0;
    int deletions_left_behind = 0;
    std::set<std::string> deleted;
    for (const Seen& s : responses) {
        if (s.plan.kind == Kind::kDeletion && s.error.empty() && s.digit != '3') {
            deleted.insert(s.plan.file);
        }
    }
    for (int i = 0; i < kRecordings; ++i) {
        const std::string name = RecordingName(i);
        if (deleted.count(name) == 0) {
            lost += !(box.CardFileExists(name) && box.CardFileExists(Companion(name)));
        } else {
            deletions_left_behind += box.CardFileExists(name) || box.CardFileExists(Companion(name));
        }
    }

    std::printf("soak: %zu of %ld requests from %d clients in %.1f s (%.1f/s), seed %ld, %zu key changes, "
                "%d requests under a reused process id\n",
                responses.size(), requests, kClients, seconds, static_cast<double>(responses.size()) / seconds, seed,
                keys.switches(), reused);
    for (const auto& [kind, counts] : digits) {
        std::string line;
        for (const auto& [digit, count] : counts) {
            line += std::string(" ") + digit + "=" + std::to_string(count);
        }
        std::printf("soak:   %-8s%s\n", kind.c_str(), line.c_str());
    }
    std::printf("soak: 4s: %d, matched to a late reply %d, to none %d, unexplained %zu\n", totals['4'],
                matching.late_fours, matching.never_fours, matching.unexplained.size());
    std::printf("soak: responses that belong to another request: %zu; service requests no response accounts for: %zu\n",
                matching.foreign.size(), unclaimed.size());
    std::printf("soak: 3s: %d, %zu of them while the key set did not change\n", totals['3'], matching.refused.size());
    std::printf("soak: queue 1200 largest depth %ld; left at the end: 1100 %ld, 1200 %ld\n", max_depth,
                web.QueueCount(1100).value_or(-1), web.QueueCount(1200).value_or(-1));
    std::printf("soak: httpd open fds %ld before, %ld after; children left %d, zombies %d\n", fds_before, fds_after,
                children, zombies);
    std::printf("soak: recordings lost that no deletion named: %d; deleted ones still there: %d\n", lost,
                deletions_left_behind);
    const std::vector<std::string> calls = box.Calls();
    std::printf("soak: linkcycle: %d requests, hostapd started %zd times, %zd failure sounds\n",
                digits["restart"]['-'], std::count(calls.begin(), calls.end(), "hostapd /opt/tarn-util/wifi/rtl_hostapd.conf -B"),
                std::count(calls.begin(), calls.end(), "aplay /opt/devo/bbb.wav"));
    RecordProperty("requests", static_cast<int>(responses.size()));
    RecordProperty("max_reply_depth", static_cast<int>(max_depth));

    EXPECT_EQ(malformed, 0);
    // A reader that finds the key file short answers 1 and removes it.
    EXPECT_EQ(totals['1'], 0) << "a request found no whole key file";
    EXPECT_TRUE(box.KeyFileExists());
    EXPECT_TRUE(matching.unexplained.empty()) << matching.unexplained.front();
    EXPECT_TRUE(matching.foreign.empty()) << matching.foreign.front();
    EXPECT_TRUE(matching.refused.empty()) << matching.refused.front();
    EXPECT_TRUE(unclaimed.empty()) << "first: request " << unclaimed.front();
    EXPECT_LE(max_depth, kMaxReplyDepth);
    EXPECT_EQ(web.QueueCount(1100), 0);
    EXPECT_EQ(web.QueueCount(1200), 0);
    EXPECT_EQ(fds_after, fds_before);
    EXPECT_EQ(children, 0);
    EXPECT_EQ(zombies, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(deletions_left_behind, 0);
}

}  // namespace
