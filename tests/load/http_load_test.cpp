// cardkeep under load through the web server: 200 requests, 20 at a time,
// through BusyBox httpd against the recorder simulator in device mode, mixing
// listings, start/stop and deletions of distinct files. Every response must
// be the right one for its own request, no recording may vanish that was not
// deleted, and no message may be left on either queue afterwards. Prints the
// request rate and the 50th/99th percentile latency (each request holds a
// fixed 100 ms pause, which dominates).
//
// Each command's reply is marked so that a reply taken by the wrong request
// shows as a wrong answer: the simulator sets ResultFlag on deletion replies
// (digit 7, after the files were removed) and FailureFlag on recording
// replies (digit 8, after it started or stopped), while listing replies carry
// the recording state. A deletion that got a listing's reply would answer 0,
// a listing that got a recording reply 5, and so on.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_harness.h"
#include "web_device.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using device_harness::DeviceSandbox;
using web_device::Companion;
using web_device::Escaped;
using web_device::WebDevice;
using web_device::WebDeviceOptions;

constexpr int kRequests = 200;
constexpr int kConcurrency = 20;
constexpr int kListings = 100;
constexpr int kDeletions = 50;
constexpr int kStarts = 25;  // and as many stops
constexpr int kPerFamily = 20;
constexpr char kKey[] = "l0ad-k3y";
// What BusyBox httpd puts before the body of every answer.
const std::string kHeader = std::string("HTTP/1.1 200 OK\r\n") + web_device::kCgiHeader;

enum class Kind { kListing, kDeletion, kStart, kStop };

struct Request {
    Kind kind;
    std::string file;  // deletions only
    std::string target;
};

struct Outcome {
    std::string response;
    std::string error;  // transport failure, if any
    double latency_ms = 0;
};

struct Recording {
    std::string name;
    std::uintmax_t size;
};

// 20 recordings per family, each with a companion; dated long ago, so no
// name can clash with a recording the simulator starts now.
std::vector<Recording> SampleRecordings()
{
    std::vector<Recording> recordings;
    for (const char* family : {"rec", "pmr", "evt"}) {
        for (int i = 0; i < kPerFamily; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "%s-20010101-0000%02d.mp4", family, i);
            recordings.push_back({name, static_cast<std::uintmax_t>(1000 + recordings.size())});
        }
    }
    return recordings;
}

std::vector<Request> MixedRequests(const std::vector<Recording>& samples)
{
    std::vector<Request> requests;
    const std::string base = "/cgi-bin/cardkeep?key=" + std::string(kKey) + "&";
    for (int i = 0; i < kListings; ++i) {
        requests.push_back({Kind::kListing, "", base + "get_filelist=true"});
    }
    // Distinct files, spread over the three families.
    for (int i = 0; i < kDeletions; ++i) {
        const std::string& name = samples[static_cast<std::size_t>(i * 6 / 5)].name;
        requests.push_back({Kind::kDeletion, name, base + "delete_file=true&file=" + name});
    }
    for (int i = 0; i < kStarts; ++i) {
        requests.push_back({Kind::kStart, "", base + "play=true"});
        requests.push_back({Kind::kStop, "", base + "stop=true"});
    }
    std::mt19937 random(20261212);
    std::shuffle(requests.begin(), requests.end(), random);
    return requests;
}

Outcome Fetch(int port, const std::string& target)
{
    const Clock::time_point start = Clock::now();
    web_device::Fetched fetched = web_device::Fetch(port, target);
    Outcome outcome{std::move(fetched.response), std::move(fetched.error)};
    outcome.latency_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return outcome;
}

// Checks one listing body against the card: well-formed, families in order
// and each in descending name order, samples with their own sizes, and every
// sample that no request deletes present.
void CheckListing(const std::string& body, const std::map<std::string, std::uintmax_t>& sample_sizes,
                  const std::set<std::string>& deleted)
{
    const std::optional<web_device::Listing> listing = web_device::ParseListing(body);
    ASSERT_TRUE(listing) << Escaped(body);
    EXPECT_EQ(listing->digit, '0') << Escaped(body);
    EXPECT_TRUE(listing->state == "stop" || web_device::IsSimulatorRecording(listing->state)) << Escaped(body);
    std::set<std::string> seen;
    std::string previous;
    const std::string families[] = {"rec", "pmr", "evt"};
    const auto family_of = [&families](const std::string& name) {
        return std::find(std::begin(families), std::end(families), name.substr(0, 3)) - std::begin(families);
    };
    for (const auto& [name, size] : listing->files) {
        EXPECT_LT(family_of(name), 3) << name << " in " << Escaped(body);
        if (!previous.empty()) {
            EXPECT_TRUE(family_of(name) > family_of(previous) ||
                        (family_of(name) == family_of(previous) && name < previous))
                << name << " after " << previous;
        }
        previous = name;
        seen.insert(name);
        if (const auto sample = sample_sizes.find(name); sample != sample_sizes.end()) {
            EXPECT_EQ(size, sample->second) << name;
        } else {
            EXPECT_TRUE(web_device::IsSimulatorRecording(name)) << "not a sample and not a recording: " << name;
        }
    }
    for (const auto& [name, size] : sample_sizes) {
        if (deleted.count(name) == 0) {
            EXPECT_EQ(seen.count(name), 1u) << name << " missing from " << Escaped(body);
        }
    }
}

double Percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::max<std::size_t>(rank, 1) - 1];
}

TEST(HttpLoadTest, TwoHundredMixedRequestsTwentyAtATime)
{
    DeviceSandbox box;
    box.WriteKeys(kKey);
    const std::vector<Recording> samples = SampleRecordings();
    std::map<std::string, std::uintmax_t> sample_sizes;
    for (const Recording& recording : samples) {
        box.PutCardFile(recording.name, std::string(recording.size, 'm'));
        box.PutCardFile(Companion(recording.name), "companion");
        sample_sizes[recording.name] = recording.size;
    }
    const std::vector<Request> requests = MixedRequests(samples);
    std::set<std::string> deleted;
    for (const Request& request : requests) {
        if (request.kind == Kind::kDeletion) {
            deleted.insert(request.file);
        }
    }

    WebDeviceOptions options;
    options.simulator_rules = {"1 result=1", "8 failure"};
    WebDevice web(box, options);
    ASSERT_TRUE(web.Start());

    std::vector<Outcome> outcomes(requests.size());
    std::atomic<std::size_t> next{0};
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < kConcurrency; ++i) {
        clients.emplace_back([&] {
            for (std::size_t n = next++; n < requests.size(); n = next++) {
                outcomes[n] = Fetch(web.port(), requests[n].target);
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::vector<std::string> received = box.Requests();
    web.Stop();

    // Every response is its own request's.
    std::vector<double> latencies;
    for (std::size_t n = 0; n < requests.size(); ++n) {
        const Request& request = requests[n];
        const Outcome& outcome = outcomes[n];
        SCOPED_TRACE("request " + std::to_string(n) + ": " + request.target);
        latencies.push_back(outcome.latency_ms);
        ASSERT_EQ(outcome.error, "");
        const std::string& response = outcome.response;
        ASSERT_EQ(response.substr(0, kHeader.size()), kHeader) << Escaped(response);
        const std::string body = response.substr(kHeader.size());
        switch (request.kind) {
        case Kind::kListing:
            CheckListing(body, sample_sizes, deleted);
            break;
        case Kind::kDeletion:
            EXPECT_EQ(body, "7");
            break;
        case Kind::kStart:
        case Kind::kStop:
            EXPECT_EQ(body, "8");
            break;
        }
    }

    // The service saw each request once; nothing is left on the queues.
    std::map<std::string, int> commands;
    std::set<std::string> deletions_seen;
    for (const std::string& line : received) {
        ++commands[line.substr(0, line.find(' '))];
        if (line.rfind("1 ", 0) == 0) {
            deletions_seen.insert(line.substr(2));
        }
    }
    EXPECT_EQ(commands, (std::map<std::string, int>{{"1", kDeletions}, {"2", kListings}, {"8", 2 * kStarts}}));
    EXPECT_EQ(deletions_seen, deleted);
    EXPECT_EQ(web.QueueCount(1100), 0);
    EXPECT_EQ(web.QueueCount(1200), 0);

    // Exactly the deleted recordings and their companions are gone; any
    // other file is a recording the simulator made.
    for (const Recording& recording : samples) {
        const bool kept = deleted.count(recording.name) == 0;
        EXPECT_EQ(box.CardFileExists(recording.name), kept) << recording.name;
        EXPECT_EQ(box.CardFileExists(Companion(recording.name)), kept) << Companion(recording.name);
        if (kept) {
            EXPECT_EQ(fs::file_size(box.CardDir() / recording.name), recording.size) << recording.name;
        }
    }
    for (const auto& entry : fs::directory_iterator(box.CardDir())) {
        const std::string name = entry.path().filename().string();
        if (sample_sizes.count(name) == 0 && name.size() > 4 && name.substr(name.size() - 4) != ".dat") {
            EXPECT_TRUE(web_device::IsSimulatorRecording(name)) << name;
        }
    }

    const double rate = static_cast<double>(requests.size()) / seconds;
    const double p50 = Percentile(latencies, 0.50);
    const double p99 = Percentile(latencies, 0.99);
    std::printf("load: %d requests, %d at a time, in %.2f s: %.1f requests/s, latency p50 %.1f ms, p99 %.1f ms\n",
                kRequests, kConcurrency, seconds, rate, p50, p99);
    // The first 20 connections arrive at once; httpd's short listen backlog
    // can make some of them wait for the client's SYN retry (about 1 s).
    const std::vector<double> later(latencies.begin() + kConcurrency, latencies.end());
    std::printf("load: without the first %d requests: latency p50 %.1f ms, p99 %.1f ms\n", kConcurrency,
                Percentile(later, 0.50), Percentile(later, 0.99));
    RecordProperty("requests_per_second", std::to_string(rate));
    RecordProperty("latency_p50_ms", std::to_string(p50));
    RecordProperty("latency_p99_ms", std::to_string(p99));
}

}  // namespace
