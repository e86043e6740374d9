// Both programs end to end over HTTP: BusyBox httpd in the device sandbox
// runs them, unchanged, for requests that curl sends from outside, against
// the recorder-service simulator in device mode and the hostapd stand-in.
// Responses are compared as the client receives them: status line, header
// and every body byte, the result digit last with no line end.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device_harness.h"
#include "web_device.h"

namespace {

namespace fs = std::filesystem;
using device_harness::DeviceSandbox;
using device_harness::KeyRecord;
using web_device::CgiResponse;
using web_device::Escaped;
using web_device::HttpResponse;
using web_device::kCgiHeader;
using web_device::WebDevice;
using Lines = std::vector<std::string>;

constexpr char kKey[] = "d3sk-k3y";
constexpr char kOtherKey[] = "0ther";

// Sample card: three families, companions, and names the listing skips.
const std::vector<std::pair<std::string, std::string>> kCard = {
    {"rec-20261201-080000.mp4", std::string(300, 'r')}, {"rec-20261201-080000.dat", "d"},
    {"rec-20261201-093000.mp4", std::string(200, 'r')}, {"rec-20261201-093000.dat", "d"},
    {"pmr-20261130-171500.mp4", std::string(120, 'p')}, {"pmr-20261130-171500.dat", "d"},
    {"evt-20261201-101010.mp4", std::string(60, 'e')},  {"evt-20261201-101010.dat", "d"},
    {"notes.txt", "n"},
};
constexpr char kListing[] =
    "rec-20261201-093000.mp4,200\n"
    "rec-20261201-080000.mp4,300\n"
    "pmr-20261130-171500.mp4,120\n"
    "evt-20261201-101010.mp4,60\n";

std::string CardkeepTarget(const std::string& query)
{
    return "/cgi-bin/cardkeep?key=" + std::string(kKey) + "&" + query;
}

// What the client receives for cardkeep output `body` (after the header).
std::string CardkeepResponse(const std::string& body)
{
    return CgiResponse(kCgiHeader + body);
}

class HttpTest : public testing::Test {
protected:
    void SetUp() override
    {
        box_.WriteKeys(kOtherKey, kKey);
        for (const auto& [name, contents] : kCard) {
            box_.PutCardFile(name, contents);
        }
        ASSERT_TRUE(web_.Start());
    }

    // Whatever a test did, every request got its own reply: nothing is left
    // on either queue.
    void TearDown() override
    {
        web_.Stop();
        EXPECT_EQ(web_.QueueCount(1100), 0);
        EXPECT_EQ(web_.QueueCount(1200), 0);
    }

    // GET `target`; checks that curl got a whole response.
    std::string Get(const std::string& target)
    {
        const HttpResponse response = web_.Get(target);
        EXPECT_EQ(response.curl_status, 0) << target;
        return response.raw;
    }

    Lines Card() const
    {
        Lines names;
        for (const auto& entry : fs::directory_iterator(box_.CardDir())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static Lines SampleCardWithout(const Lines& removed)
    {
        Lines names;
        for (const auto& [name, contents] : kCard) {
            if (std::find(removed.begin(), removed.end(), name) == removed.end()) {
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    DeviceSandbox box_;
    WebDevice web_{box_};
};

#define EXPECT_BYTES(actual, expected) EXPECT_EQ(Escaped(actual), Escaped(expected))

TEST_F(HttpTest, EveryCardkeepCommandAsTheClientSeesIt)
{
    const std::string time = "20261212-134500";
    struct Case {
        const char* name;
        std::string query;
        std::string body;     // after the header
        Lines requests;       // what the recorder service saw
        Lines card_removed;   // names gone from the sample card
    };
    // In order: each case runs on the card the previous ones left.
    const Case cases[] = {
        {"listing", "get_filelist=true", std::string("recording stop\n") + kListing + "0", {"2"}, {}},
        {"deletion with its companion", "delete_file=true&file=rec-20261201-080000.mp4", "0",
         {"1 rec-20261201-080000.mp4"}, {"rec-20261201-080000.mp4", "rec-20261201-080000.dat"}},
        {"deletion of a missing file", "delete_file=true&file=rec-20261201-080000.mp4", "7", {},
         {"rec-20261201-080000.mp4", "rec-20261201-080000.dat"}},
        {"deletion outside the card", "delete_file=true&file=../tmp/Info.bin", "3", {},
         {"rec-20261201-080000.mp4", "rec-20261201-080000.dat"}},
        {"format with a bad time", "format_sd=true&time=2026-12-12", "3", {},
         {"rec-20261201-080000.mp4", "rec-20261201-080000.dat"}},
        {"no command", "get_filelist=yes", "3", {}, {"rec-20261201-080000.mp4", "rec-20261201-080000.dat"}},
        {"format with a time", "format_sd=true&time=" + time, "0", {"5 " + time, "7"},
         SampleCardWithout({})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = box_.Requests().size();
        EXPECT_BYTES(Get(CardkeepTarget(c.query)), CardkeepResponse(c.body));
        const Lines requests = box_.Requests();
        EXPECT_EQ(Lines(requests.begin() + static_cast<long>(std::min(before, requests.size())), requests.end()),
                  c.requests);
        EXPECT_EQ(Card(), SampleCardWithout(c.card_removed));
    }
    EXPECT_TRUE(box_.KeyFileExists());
}

TEST_F(HttpTest, RecordingGrowsWhileListedAndStops)
{
    EXPECT_BYTES(Get(CardkeepTarget("play=true")), CardkeepResponse("0"));

    // The simulator names the recording after its clock and grows it every
    // 200 ms: two listings apart show it first, under the same name, the
    // second time larger, and the sample recordings after it.
    std::string name;
    unsigned long long first_size = 0;
    for (int listing = 0; listing < 2; ++listing) {
        const std::string response = Get(CardkeepTarget("get_filelist=true"));
        const std::string header = CgiResponse(kCgiHeader);
        ASSERT_EQ(response.substr(0, header.size()), header) << Escaped(response);
        const std::string body = response.substr(header.size());
        const std::optional<web_device::Listing> parsed = web_device::ParseListing(body);
        ASSERT_TRUE(parsed) << Escaped(body);
        ASSERT_TRUE(web_device::IsSimulatorRecording(parsed->state)) << Escaped(body);
        ASSERT_FALSE(parsed->files.empty()) << Escaped(body);
        EXPECT_EQ(parsed->files.front().first, parsed->state);
        std::string rest;
        for (std::size_t i = 1; i < parsed->files.size(); ++i) {
            rest += parsed->files[i].first + "," + std::to_string(parsed->files[i].second) + "\n";
        }
        EXPECT_EQ(rest, kListing);
        EXPECT_EQ(parsed->digit, '0');
        if (listing == 0) {
            name = parsed->state;
            first_size = parsed->files.front().second;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        } else {
            EXPECT_EQ(parsed->state, name);
            EXPECT_GT(parsed->files.front().second, first_size);
        }
    }

    EXPECT_BYTES(Get(CardkeepTarget("stop=true")), CardkeepResponse("0"));
    const long final_size = static_cast<long>(fs::file_size(box_.CardDir() / name));
    EXPECT_BYTES(Get(CardkeepTarget("get_filelist=true")),
                 CardkeepResponse("recording stop\n" + name + "," + std::to_string(final_size) + "\n" + kListing +
                                  "0"));
    EXPECT_EQ(box_.Requests(), (Lines{"8 result=1", "2", "2", "8", "2"}));
}

TEST_F(HttpTest, RefusedRequestsGetTheirDigitAndChangeNothing)
{
    struct Case {
        const char* name;
        std::string key_file;  // bytes of /tmp/Info.bin; "-" for none
        std::string target;
        std::string body;
        bool key_file_kept;
    };
    const std::string record = KeyRecord(kOtherKey, kKey);
    const Case cases[] = {
        {"wrong key", record, "/cgi-bin/cardkeep?key=guess&get_filelist=true", "3", true},
        {"key differing in case", record, "/cgi-bin/cardkeep?key=D3SK-K3Y&get_filelist=true", "3", true},
        {"no key", record, "/cgi-bin/cardkeep?get_filelist=true", "3", true},
        // The server always sets QUERY_STRING: a bare URL gets 3, not 2.
        {"bare URL", record, "/cgi-bin/cardkeep", "3", true},
        {"key in slot 1", record, "/cgi-bin/cardkeep?key=0ther", "3", true},  // accepted, but no command
        {"no key file", "-", CardkeepTarget("get_filelist=true"), "1", false},
        {"short key file", record.substr(0, 803), CardkeepTarget("get_filelist=true"), "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code error;
        fs::remove(box_.KeyFile(), error);
        if (c.key_file != "-") {
            box_.WriteKeyFile(c.key_file);
        }
        EXPECT_BYTES(Get(c.target), CardkeepResponse(c.body));
        EXPECT_EQ(box_.KeyFileExists(), c.key_file_kept);
    }
    EXPECT_EQ(box_.Requests(), Lines{});
    EXPECT_EQ(Card(), SampleCardWithout({}));
    EXPECT_EQ(box_.Calls(), Lines{"rm -rf /tmp/Info.bin"});  // the short key file
}

TEST_F(HttpTest, LinkcycleRestartsTheAccessPoint)
{
    // The header, then what the started daemon and the player print on the
    // output they share with the program; the program's own standard error
    // (its marker line and lookups) never reaches the client.
    const std::string restarted = CgiResponse(std::string(kCgiHeader) +
                                              "hostapd: started with /opt/tarn-util/wifi/rtl_hostapd.conf\n"
                                              "Playing WAVE '/opt/devo/g.wav'\n");
    EXPECT_BYTES(Get("/cgi-bin/linkcycle?key=" + std::string(kKey)), restarted);
    const Lines one_restart = {"killall -9 hostapd", "sleep 1", "hostapd /opt/tarn-util/wifi/rtl_hostapd.conf -B",
                               "sleep 1", "aplay /opt/devo/g.wav"};
    EXPECT_EQ(box_.Calls(), one_restart);

    // The daemon the first request started is the one the next kills; the
    // key of slot 1 is accepted like that of slot 2.
    EXPECT_BYTES(Get("/cgi-bin/linkcycle?key=" + std::string(kOtherKey)), restarted);
    Lines two_restarts = one_restart;
    two_restarts.insert(two_restarts.end(), one_restart.begin(), one_restart.end());
    EXPECT_EQ(box_.Calls(), two_restarts);

    // One daemon is left running: the last one started.
    web_.Stop();
    const Lines running = box_.RunningAfter();
    EXPECT_EQ(std::count(running.begin(), running.end(), "hostapd /opt/tarn-util/wifi/rtl_hostapd.conf -B"), 1)
        << testing::PrintToString(running);
}

TEST_F(HttpTest, LinkcycleRefusalsAnswerTheHeaderAlone)
{
    struct Case {
        const char* name;
        bool key_file;
        std::string target;
    };
    const Case cases[] = {
        {"wrong key", true, "/cgi-bin/linkcycle?key=guess"},
        {"bare URL", true, "/cgi-bin/linkcycle"},
        {"no key file", false, "/cgi-bin/linkcycle?key=" + std::string(kKey)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code error;
        fs::remove(box_.KeyFile(), error);
        if (c.key_file) {
            box_.WriteKeys(kOtherKey, kKey);
        }
        EXPECT_BYTES(Get(c.target), CgiResponse(kCgiHeader));
    }
    EXPECT_EQ(box_.Calls(), Lines{});
}

TEST_F(HttpTest, ServerAnswersBadPathsAtOnce)
{
    // A file in the CGI folder that may not be executed.
    std::ofstream(box_.StateDir() / "www/cgi-bin/notes") << "#!/bin/sh\necho hi\n";
    const std::pair<const char*, const char*> cases[] = {
        {"/", "HTTP/1.1 404 Not Found"},
        {"/index.html", "HTTP/1.1 404 Not Found"},
        {"/cgi-bin/", "HTTP/1.1 403 Forbidden"},
        {"/cgi-bin/missing", "HTTP/1.1 404 Not Found"},
        {"/cgi-bin/notes", "HTTP/1.1 404 Not Found"},
        {"/cgi-bin/../tmp/Info.bin", "HTTP/1.1 404 Not Found"},
    };
    for (const auto& [target, status_line] : cases) {
        SCOPED_TRACE(target);
        const std::string response = Get(target);
        EXPECT_EQ(response.substr(0, response.find("\r\n")), status_line) << Escaped(response);
    }
    EXPECT_EQ(box_.Requests(), Lines{});
    EXPECT_TRUE(box_.KeyFileExists());
}

// The web server listens on the loopback address and nowhere else.
TEST_F(HttpTest, ListensOnLoopbackOnly)
{
    struct Table {
        const char* path;
        std::string loopback;
    };
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, "%04X", web_.port());
    int listeners = 0;
    for (const Table& table : {Table{"/proc/net/tcp", "0100007F"}, Table{"/proc/net/tcp6", "-"}}) {
        std::ifstream in(table.path);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state != "0A" || local.substr(local.find(':') + 1) != port_hex) {
                continue;  // not listening, or another port
            }
            SCOPED_TRACE(line);
            ++listeners;
            EXPECT_EQ(local.substr(0, local.find(':')), table.loopback);
        }
    }
    EXPECT_EQ(listeners, 1);
}

}  // namespace
