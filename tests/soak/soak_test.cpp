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
// arrived and when its reply left (or that none did). A writer replaces
// /tmp/Info.bin atomically every half second, alternating between two key
// sets; a service in the sandbox winds the next process id back every few
// seconds, so later requests run under the ids of earlier ones whose late
// replies may still be waiting.
//
// The test runs in steps: plan the requests, run the clients against the
// device, tally what they saw and what the simulator logged, report the
// figures, and check them. Which response belongs to which request, and what
// explains its digit, is the Matcher's to decide (soak_matcher.h).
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
#include <tuple>
#include <unordered_set>
#include <vector>

#include "device_harness.h"
#include "processes.h"
#include "soak_matcher.h"
#include "timing_log.h"
#include "web_device.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using device_harness::DeviceSandbox;
using recorder_sim::TimingRecord;
using soak::Kind;
using soak::Planned;
using soak::Seen;
using web_device::Companion;
using web_device::Escaped;
using web_device::WebDevice;
using web_device::WebDeviceOptions;

constexpr int kClients = 20;
constexpr int kRecordings = 2000;
constexpr auto kKeyPeriod = std::chrono::milliseconds(500);
// What BusyBox httpd puts before the body of every answer.
const std::string kHeader = std::string("HTTP/1.1 200 OK\r\n") + web_device::kCgiHeader;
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
    // Read only after Run has returned.
    const std::vector<soak::KeySwitch>& switches() const { return switches_; }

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
    std::vector<soak::KeySwitch> switches_;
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
    } else if (response.compare(0, kHeader.size(), kHeader) != 0) {
        seen.error = "bad header: " + Escaped(response.substr(0, 80));
    } else if (plan.kind == Kind::kRestart) {
        // The commands it runs write to the response (the stand-ins say what
        // they did); linkcycle itself adds nothing, no digit in particular.
        if (response.size() > kHeader.size() && std::isdigit(static_cast<unsigned char>(response.back()))) {
            seen.error = "linkcycle ends in a digit: " + Escaped(response);
        }
    } else if (response.size() == kHeader.size()) {
        seen.error = "empty body";
    } else {
        seen.digit = response.back();
        const std::string body = response.substr(kHeader.size());
        if (plan.kind == Kind::kListing && seen.digit == '0') {
            seen.error = CheckListing(body, kept, seen.token);
        } else if (body.size() != 1 || seen.digit < '0' || seen.digit > '8') {
            seen.error = "body: " + Escaped(body.substr(0, 200));
        }
    }
    return seen;
}

// The web server's process as the host sees it, found by its command line.
pid_t HttpdPid(int port)
{
    return test_support::ProcessByCommandLine(std::string("busybox\0httpd\0-p\0" "127.0.0.1:", 27) +
                                              std::to_string(port) + '\0');
}

std::size_t LineCount(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class HttpSoakTest : public testing::Test {
protected:
    // Plan: the request mix, the card it works on and the recordings that no
    // request deletes.
    void PlanRequests()
    {
        std::mt19937 random(static_cast<std::uint32_t>(seed_));
        for (int i = 0; i < kRecordings; ++i) {
            box_.PutCardFile(RecordingName(i), std::string(RecordingSize(i), 'm'));
            box_.PutCardFile(Companion(RecordingName(i)), "companion");
        }
        plan_ = Plan(static_cast<int>(requests_), random);
        for (int i = 0; i < kRecordings; ++i) {
            kept_.insert(RecordingName(i));
        }
        for (const Planned& planned : plan_) {
            if (planned.kind == Kind::kDeletion) {
                kept_.erase(planned.file);
            }
        }
    }

    // Run: the device up, the clients and the key writer until the plan or
    // the time runs out, the simulator drained, one closing request, and the
    // web server's descriptors and children looked at before it stops.
    void RunClients()
    {
        WebDeviceOptions options;
        options.simulator_mode = "scripted";
        options.simulator_rules = kTiming;
        options.simulator_options = {"--seed", std::to_string(seed_), "--timing",
                                     std::string(devbox::kInsideState) + "/" + kTimingLog};
        options.services = {kPidRecycler};
        web_.emplace(box_, options);
        ASSERT_TRUE(web_->Start());
        const pid_t httpd = HttpdPid(web_->port());
        ASSERT_NE(httpd, 0) << "no httpd on port " << web_->port();
        fds_before_ = test_support::OpenFds(httpd);

        SendAll();
        DrainSimulator();
        // One more request with a key and no command: its failure exit is the
        // first after the last late reply arrived.
        const web_device::Fetched closing =
            web_device::Fetch(web_->port(), std::string("/cgi-bin/cardkeep?key=") + keys_.Key(0));
        EXPECT_EQ(closing.response, kHeader + "3");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        fds_after_ = test_support::OpenFds(httpd);
        std::tie(children_, zombies_) = test_support::Descendants(httpd);
        web_->Stop();
    }

    // Tally: responses by kind and digit, the simulator's records matched
    // to them, and what became of the card's files.
    void Tally()
    {
        TallyResponses();
        ASSERT_NO_FATAL_FAILURE(ReadTimingLog());
        // The closing request never reaches the service; every logged request
        // belongs to a response.
        matching_ = soak::Matcher(records_, keys_.switches()).Match(responses_);
        for (const auto& [seq, record] : records_) {
            if (matching_.claimed.count(seq) == 0) {
                unclaimed_.push_back(seq);
            }
        }
        TallyFiles();
    }

    void Report()
    {
        std::printf("soak: %zu of %ld requests from %d clients in %.1f s (%.1f/s), seed %ld, %zu key changes, "
                    "%d requests under a reused process id\n",
                    responses_.size(), requests_, kClients, seconds_,
                    static_cast<double>(responses_.size()) / seconds_, seed_, keys_.switches().size(), reused_);
        for (const auto& [kind, counts] : digits_) {
            std::string line;
            for (const auto& [digit, count] : counts) {
                line += std::string(" ") + digit + "=" + std::to_string(count);
            }
            std::printf("soak:   %-8s%s\n", kind.c_str(), line.c_str());
        }
        std::printf("soak: 4s: %d, matched to a late reply %d, to none %d, unexplained %zu\n", totals_['4'],
                    matching_.late_fours, matching_.never_fours, matching_.unexplained.size());
        std::printf("soak: responses that belong to another request: %zu; service requests no response accounts "
                    "for: %zu\n",
                    matching_.foreign.size(), unclaimed_.size());
        std::printf("soak: 3s: %d, %zu of them while the key set did not change\n", totals_['3'],
                    matching_.refused.size());
        std::printf("soak: queue 1200 largest depth %ld; left at the end: 1100 %ld, 1200 %ld\n", max_depth_,
                    web_->QueueCount(1100).value_or(-1), web_->QueueCount(1200).value_or(-1));
        std::printf("soak: httpd open fds %ld before, %ld after; children left %d, zombies %d\n", fds_before_,
                    fds_after_, children_, zombies_);
        std::printf("soak: recordings lost that no deletion named: %d; deleted ones still there: %d\n", lost_,
                    deletions_left_behind_);
        const std::vector<std::string> calls = box_.Calls();
        std::printf("soak: linkcycle: %d requests, hostapd started %zd times, %zd failure sounds\n",
                    digits_["restart"]['-'],
                    std::count(calls.begin(), calls.end(), "hostapd /opt/tarn-util/wifi/rtl_hostapd.conf -B"),
                    std::count(calls.begin(), calls.end(), "aplay /opt/devo/bbb.wav"));
        RecordProperty("requests", static_cast<int>(responses_.size()));
        RecordProperty("max_reply_depth", static_cast<int>(max_depth_));
    }

    void ExpectSound()
    {
        EXPECT_EQ(malformed_, 0);
        // A reader that finds the key file short answers 1 and removes it.
        EXPECT_EQ(totals_['1'], 0) << "a request found no whole key file";
        EXPECT_TRUE(box_.KeyFileExists());
        EXPECT_TRUE(matching_.unexplained.empty()) << matching_.unexplained.front();
        EXPECT_TRUE(matching_.foreign.empty()) << matching_.foreign.front();
        EXPECT_TRUE(matching_.refused.empty()) << matching_.refused.front();
        EXPECT_TRUE(unclaimed_.empty()) << "first: request " << unclaimed_.front();
        EXPECT_LE(max_depth_, kMaxReplyDepth);
        EXPECT_EQ(web_->QueueCount(1100), 0);
        EXPECT_EQ(web_->QueueCount(1200), 0);
        EXPECT_EQ(fds_after_, fds_before_);
        EXPECT_EQ(children_, 0);
        EXPECT_EQ(zombies_, 0);
        EXPECT_EQ(lost_, 0);
        EXPECT_EQ(deletions_left_behind_, 0);
    }

private:
    void SendAll()
    {
        std::atomic<bool> stop_keys{false};
        std::thread key_thread([&] { keys_.Run(stop_keys); });
        seen_.resize(plan_.size());
        std::atomic<std::size_t> next{0};
        const Clock::time_point start = Clock::now();
        const Clock::time_point deadline = start + time_limit_;
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&] {
                for (std::size_t n = next++; n < plan_.size() && Clock::now() < deadline; n = next++) {
                    seen_[n] = Send(web_->port(), plan_[n], keys_, static_cast<unsigned>(n), kept_);
                }
            });
        }
        for (std::thread& client : clients) {
            client.join();
        }
        seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
        stop_keys = true;
        key_thread.join();
    }

    // Every request the simulator logged gets its timing line once its reply
    // has left (the slowest, a format, within 3 s).
    void DrainSimulator()
    {
        const Clock::time_point drain_limit = Clock::now() + std::chrono::seconds(15);
        while (LineCount(box_.ReadStateFile(kTimingLog)) < LineCount(box_.ReadStateFile(device_harness::kRequestLog)) &&
               Clock::now() < drain_limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void TallyResponses()
    {
        for (const std::optional<Seen>& s : seen_) {
            if (!s) {
                continue;  // not sent: the time limit came first
            }
            responses_.push_back(*s);
            const std::string kind = soak::kKindNames[static_cast<int>(s->plan.kind)];
            if (!s->error.empty()) {
                ++malformed_;
                ADD_FAILURE() << soak::Describe(*s) << ": " << s->error;
            } else if (s->plan.kind != Kind::kRestart) {
                ++digits_[kind][s->digit];
                ++totals_[s->digit];
            } else {
                ++digits_[kind]['-'];
            }
        }
    }

    // The records by seq, the largest reply-queue depth, and how many
    // requests came under a process id that an earlier one had used.
    void ReadTimingLog()
    {
        std::istringstream timing(box_.ReadStateFile(kTimingLog));
        for (std::string line; std::getline(timing, line);) {
            const std::optional<TimingRecord> record = recorder_sim::ParseTimingLine(line);
            ASSERT_TRUE(record) << "unreadable timing line: " << line;
            max_depth_ = std::max(max_depth_, record->depth);
            records_[record->seq] = *record;
        }
        std::map<long, long long> last_use;  // process id -> arrival of its last request
        for (const auto& [seq, record] : records_) {
            const auto previous = last_use.find(record.mtype);
            reused_ += previous != last_use.end() && record.arrival_ns - previous->second > 1'000'000'000;
            last_use[record.mtype] = record.arrival_ns;
        }
    }

    // A deletion that passed the key check removed the recording and its
    // companion; every other recording keeps both.
    void TallyFiles()
    {
        std::set<std::string> deleted;
        for (const Seen& s : responses_) {
            if (s.plan.kind == Kind::kDeletion && s.error.empty() && s.digit != '3') {
                deleted.insert(s.plan.file);
            }
        }
        for (int i = 0; i < kRecordings; ++i) {
            const std::string name = RecordingName(i);
            if (deleted.count(name) == 0) {
                lost_ += !(box_.CardFileExists(name) && box_.CardFileExists(Companion(name)));
            } else {
                deletions_left_behind_ += box_.CardFileExists(name) || box_.CardFileExists(Companion(name));
            }
        }
    }

    const long requests_ = EnvNumber("RECORDER_SOAK_REQUESTS", 1200);
    const std::chrono::seconds time_limit_{EnvNumber("RECORDER_SOAK_SECONDS", 90)};
    const long seed_ = EnvNumber("RECORDER_SOAK_SEED", 20261212);
    DeviceSandbox box_;
    KeyWriter keys_{box_};
    std::optional<WebDevice> web_;

    // Plan and run.
    std::vector<Planned> plan_;
    std::unordered_set<std::string> kept_;
    std::vector<std::optional<Seen>> seen_;
    double seconds_ = 0;
    long fds_before_ = 0;
    long fds_after_ = 0;
    int children_ = 0;
    int zombies_ = 0;

    // Tally.
    std::vector<Seen> responses_;
    std::map<std::string, std::map<char, int>> digits_;
    std::map<char, int> totals_;
    int malformed_ = 0;
    std::map<int, TimingRecord> records_;
    long max_depth_ = 0;
    int reused_ = 0;
    soak::Matching matching_;
    std::vector<int> unclaimed_;
    int lost_ = 0;
    int deletions_left_behind_ = 0;
};

TEST_F(HttpSoakTest, MixedClientsAgainstARecorderWithRealTiming)
{
    PlanRequests();
    ASSERT_NO_FATAL_FAILURE(RunClients());
    ASSERT_NO_FATAL_FAILURE(Tally());
    Report();
    ExpectSound();
}

}  // namespace
