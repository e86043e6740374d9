// Both programs end to end over HTTP: each web server a device ships (BusyBox
// httpd, lighttpd with mod_cgi, mini_httpd) in the device sandbox runs them,
// unchanged, for requests that curl sends from outside, against the
// recorder-service simulator in device mode and the hostapd stand-in. The
// same cases run for every server; where a server's result differs, the case
// says why. Responses are compared as the client receives them: status line,
// the programs' header and every body byte, the result digit last with no
// line end.
#include <pwd.h>
#include <unistd.h>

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
using web_device::Escaped;
using web_device::HttpResponse;
using web_device::IsCgiAnswer;
using web_device::kCgiHeader;
using web_device::WebDevice;
using web_device::WebServer;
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

// The text with every run of digits replaced by "N": process ids that
// diagnostics show.
std::string NumbersMasked(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            out += text[i];
        } else if (i == 0 || text[i - 1] < '0' || text[i - 1] > '9') {
            out += 'N';
        }
    }
    return out;
}

class HttpTest : public testing::TestWithParam<WebServer> {
protected:
    void SetUp() override
    {
        const char* user = web_.traits().program_user;
        if (user != nullptr && geteuid() != 0) {
            GTEST_SKIP() << web_.traits().name << " runs the programs as " << user
                         << ", which the sandbox's user namespace (one id, yours) cannot map: run as root";
        }
        box_.WriteKeys(kOtherKey, kKey);
        for (const auto& [name, contents] : kCard) {
            box_.PutCardFile(name, contents);
        }
        if (user != nullptr) {
            ArrangeForUser(user);
        }
        ASSERT_TRUE(web_.Start());
    }

    // What an integrator arranges when the server runs the programs as an
    // unprivileged user: the card belongs to that user (a FAT card mounted
    // with its uid= and gid=), and /tmp is world-writable and sticky, as on
    // any system. The key file stays root's, readable by all (0644); the
    // recorder service creates both queues 0666 (recorder_sim does).
    void ArrangeForUser(const char* user)
    {
        const passwd* entry = getpwnam(user);
        ASSERT_NE(entry, nullptr) << "no user " << user;
        const auto give = [&](const fs::path& path) {
            ASSERT_EQ(chown(path.c_str(), entry->pw_uid, entry->pw_gid), 0) << path;
        };
        give(box_.CardDir());
        for (const auto& file : fs::directory_iterator(box_.CardDir())) {
            give(file.path());
        }
        std::error_code error;
        fs::permissions(box_.TmpDir(), fs::perms::all | fs::perms::sticky_bit, error);
        ASSERT_FALSE(error) << box_.TmpDir() << ": " << error.message();
    }

    enum class Masking { kNone, kNumbers };

    // GET `target` and check the answer: the server's status line, the
    // programs' header, then `body`; with kNumbers, `body` has "N" for each
    // run of digits in the body received.
    testing::AssertionResult Answers(const std::string& target, const std::string& body,
                                     Masking masking = Masking::kNone)
    {
        const HttpResponse response = web_.Get(target);
        if (response.curl_status != 0) {
            return testing::AssertionFailure() << "curl status " << response.curl_status << " for " << target
                                               << ": " << Escaped(response.raw);
        }
        std::string expected = body;
        if (masking == Masking::kNumbers) {
            const std::string received(web_device::ResponseBody(response.raw).value_or(""));
            if (NumbersMasked(received) != body) {
                return testing::AssertionFailure() << "body " << Escaped(received) << "\n  wanted " << Escaped(body);
            }
            expected = received;
        }
        return IsCgiAnswer(response.raw, web_.traits().status_line, kCgiHeader + expected);
    }

    // Whatever a test did, every request got its own reply: nothing is left
    // on either queue.
    void TearDown() override
    {
        if (IsSkipped()) {
            return;
        }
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

    static web_device::WebDeviceOptions ServedBy(WebServer server)
    {
        web_device::WebDeviceOptions options;
        options.server = server;
        return options;
    }

    DeviceSandbox box_;
    WebDevice web_{box_, ServedBy(GetParam())};
};

TEST_P(HttpTest, EveryCardkeepCommandAsTheClientSeesIt)
{
    const std::string time = "20261212-134500";
    struct Case {
        const char* name;
        std::string query;
        std::string body;     // after the header
        Lines requests;       // what the recorder service saw
        Lines card_removed;   // names gone from the sample card
        Lines calls;          // the commands it ran
    };
    // In order: each case runs on the card the previous ones left.
    const Case cases[] = {
        {"listing", "get_filelist=true", std::string("recording stop\n") + kListing + "0", {"2"}, {}, {}},
        {"deletion with its companion", "delete_file=true&file=rec-20261201-080000.mp4", "0",
         {"1 rec-20261201-080000.mp4"}, {"rec-20261201-080000.mp4", "rec-20261201-080000.dat"},
         {"rm -rf /mnt/mmc/rec-20261201-080000.mp4", "rm -rf /mnt/mmc/rec-20261201-080000.dat"}},
        {"deletion of a missing file", "delete_file=true&file=rec-20261201-080000.mp4", "7", {},
         {"rec-20261201-080000.mp4", "rec-20261201-080000.dat"}, {}},
        {"deletion outside the card", "delete_file=true&file=../tmp/Info.bin", "3", {},
         {"rec-20261201-080000.mp4", "rec-20261201-080000.dat"}, {}},
        {"format with a bad time", "format_sd=true&time=2026-12-12", "3", {},
         {"rec-20261201-080000.mp4", "rec-20261201-080000.dat"}, {}},
        {"no command", "get_filelist=yes", "3", {}, {"rec-20261201-080000.mp4", "rec-20261201-080000.dat"}, {}},
        {"format with a time", "format_sd=true&time=" + time, "0", {"5 " + time, "7"},
         SampleCardWithout({}), {}},
    };
    const auto since = [](const Lines& lines, std::size_t before) {
        return Lines(lines.begin() + static_cast<long>(std::min(before, lines.size())), lines.end());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t requests_before = box_.Requests().size();
        const std::size_t calls_before = box_.Calls().size();
        EXPECT_TRUE(Answers(CardkeepTarget(c.query), c.body));
        EXPECT_EQ(since(box_.Requests(), requests_before), c.requests);
        EXPECT_EQ(since(box_.Calls(), calls_before), c.calls);
        EXPECT_EQ(Card(), SampleCardWithout(c.card_removed));
    }
    EXPECT_TRUE(box_.KeyFileExists());
}

TEST_P(HttpTest, RecordingGrowsWhileListedAndStops)
{
    EXPECT_TRUE(Answers(CardkeepTarget("play=true"), "0"));

    // The simulator names the recording after its clock and grows it every
    // 200 ms: two listings apart show it first, under the same name, the
    // second time larger, and the sample recordings after it.
    std::string name;
    unsigned long long first_size = 0;
    for (int listing = 0; listing < 2; ++listing) {
        const std::string response = Get(CardkeepTarget("get_filelist=true"));
        const std::optional<std::string_view> found = web_device::ResponseBody(response);
        ASSERT_TRUE(found) << Escaped(response);
        const std::string body(*found);
        EXPECT_TRUE(IsCgiAnswer(response, web_.traits().status_line, kCgiHeader + body));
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

    EXPECT_TRUE(Answers(CardkeepTarget("stop=true"), "0"));
    const long final_size = static_cast<long>(fs::file_size(box_.CardDir() / name));
    EXPECT_TRUE(Answers(CardkeepTarget("get_filelist=true"),
                        "recording stop\n" + name + "," + std::to_string(final_size) + "\n" + kListing + "0"));
    EXPECT_EQ(box_.Requests(), (Lines{"8 result=1", "2", "2", "8", "2"}));
}

TEST_P(HttpTest, RefusedRequestsGetTheirDigitAndChangeNothing)
{
    struct Case {
        const char* name;
        std::string key_file;  // bytes of /tmp/Info.bin; "-" for none
        std::string target;
        std::string body;
        bool key_file_kept;
    };
    const web_device::WebServerTraits& server = web_.traits();
    // A short key file is removed through "rm -rf /tmp/Info.bin". A user
    // other than root may not remove root's file from the sticky /tmp: the
    // file stays, and rm's complaint reaches the client where the server
    // sends standard error there (mini_httpd), ahead of the digit.
    const bool short_file_removed = server.program_user == nullptr;
    const std::string short_file_body =
        !short_file_removed && server.program_stderr_to_client
            ? "rm: cannot remove '/tmp/Info.bin': Operation not permitted\n1"
            : "1";
    const std::string record = KeyRecord(kOtherKey, kKey);
    const Case cases[] = {
        {"wrong key", record, "/cgi-bin/cardkeep?key=guess&get_filelist=true", "3", true},
        {"key differing in case", record, "/cgi-bin/cardkeep?key=D3SK-K3Y&get_filelist=true", "3", true},
        {"no key", record, "/cgi-bin/cardkeep?get_filelist=true", "3", true},
        // BusyBox httpd and lighttpd set QUERY_STRING even without a query:
        // a bare URL gets 3 there, and 2 where it is left unset (mini_httpd).
        {"bare URL", record, "/cgi-bin/cardkeep", server.sets_empty_query ? "3" : "2", true},
        {"key in slot 1", record, "/cgi-bin/cardkeep?key=0ther", "3", true},  // accepted, but no command
        {"no key file", "-", CardkeepTarget("get_filelist=true"), "1", false},
        {"short key file", record.substr(0, 803), CardkeepTarget("get_filelist=true"), short_file_body,
         !short_file_removed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code error;
        fs::remove(box_.KeyFile(), error);
        if (c.key_file != "-") {
            box_.WriteKeyFile(c.key_file);
        }
        EXPECT_TRUE(Answers(c.target, c.body));
        EXPECT_EQ(box_.KeyFileExists(), c.key_file_kept);
    }
    EXPECT_EQ(box_.Requests(), Lines{});
    EXPECT_EQ(Card(), SampleCardWithout({}));
    EXPECT_EQ(box_.Calls(), Lines{"rm -rf /tmp/Info.bin"});  // the short key file
}

TEST_P(HttpTest, LinkcycleRestartsTheAccessPointWhenItMayKillTheDaemon)
{
    // The header, then what the started daemon and the player print on the
    // output they share with the program.
    const web_device::WebServerTraits& server = web_.traits();
    const std::string target = "/cgi-bin/linkcycle?key=" + std::string(kKey);
    if (server.program_user != nullptr) {
        // Run as another user than the daemon's (root), every kill is
        // refused and every lookup still finds the daemon: 11 kills, then the
        // failure sound 11 times, and nothing started. The daemon the device
        // started keeps running. Where the server sends standard error to
        // the client too (mini_httpd), the marker line, killall's refusals
        // and the lookups come along, in the order they were written.
        std::string body = server.program_stderr_to_client ? "\tlinkcycle\t\n" : "";
        Lines calls;
        for (int attempt = 0; attempt < 11; ++attempt) {
            if (server.program_stderr_to_client) {
                body += "killall: can't kill pid N: Operation not permitted\n---------hostapd => PID(lib_util):N\n";
            }
            calls.insert(calls.end(), {"killall -9 hostapd", "sleep 1"});
        }
        for (int sound = 0; sound < 11; ++sound) {
            body += "Playing WAVE '/opt/devo/bbb.wav'\n";
            calls.push_back("aplay /opt/devo/bbb.wav");
        }
        EXPECT_TRUE(Answers(target, body, Masking::kNumbers));
        EXPECT_EQ(box_.Calls(), calls);
    } else {
        // These servers keep standard error (the marker line and lookups)
        // from the client.
        ASSERT_FALSE(server.program_stderr_to_client);
        const std::string restarted =
            "hostapd: started with /opt/tarn-util/wifi/rtl_hostapd.conf\nPlaying WAVE '/opt/devo/g.wav'\n";
        EXPECT_TRUE(Answers(target, restarted));
        const Lines one_restart = {"killall -9 hostapd", "sleep 1", "hostapd /opt/tarn-util/wifi/rtl_hostapd.conf -B",
                                   "sleep 1", "aplay /opt/devo/g.wav"};
        EXPECT_EQ(box_.Calls(), one_restart);

        // The daemon the first request started is the one the next kills; the
        // key of slot 1 is accepted like that of slot 2.
        EXPECT_TRUE(Answers("/cgi-bin/linkcycle?key=" + std::string(kOtherKey), restarted));
        Lines two_restarts = one_restart;
        two_restarts.insert(two_restarts.end(), one_restart.begin(), one_restart.end());
        EXPECT_EQ(box_.Calls(), two_restarts);
    }

    // One daemon is left running: the last one started.
    web_.Stop();
    const Lines running = box_.RunningAfter();
    EXPECT_EQ(std::count(running.begin(), running.end(), "hostapd /opt/tarn-util/wifi/rtl_hostapd.conf -B"), 1)
        << testing::PrintToString(running);
}

TEST_P(HttpTest, LinkcycleRefusalsAnswerTheHeaderAlone)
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
        EXPECT_TRUE(Answers(c.target, ""));
    }
    EXPECT_EQ(box_.Calls(), Lines{});
}

// The programs' user and PATH, as a shell CGI program beside them sees
// them. Where the server passes no PATH (lighttpd), the shell searches its
// own default, and where it passes a fixed one (mini_httpd), that one: in
// the sandbox both find the stand-ins first, which the calls the other cases
// check show.
TEST_P(HttpTest, ProgramsRunAsTheServersUserWithItsPath)
{
    const fs::path script = box_.StateDir() / "www/cgi-bin/whoami";
    std::ofstream(script) << "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\n'\n/usr/bin/id -un\n"
                             "/usr/bin/env | /bin/grep '^PATH=' || echo 'no PATH'\n";
    std::error_code error;
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec, error);
    ASSERT_FALSE(error) << script << ": " << error.message();
    const HttpResponse response = web_.Get("/cgi-bin/whoami");
    const std::string body(web_device::ResponseBody(response.raw).value_or("(no body)"));
    switch (GetParam()) {
    case WebServer::kBusybox: {  // its own environment's PATH: the sandbox's, stand-ins first
        const std::string start = "root\nPATH=/opt/.devbox/bin:";
        EXPECT_EQ(body.substr(0, start.size()), start) << Escaped(body);
        break;
    }
    case WebServer::kLighttpd:
        EXPECT_EQ(body, "root\nno PATH\n");
        break;
    case WebServer::kMiniHttpd:  // the PATH it was built with
        EXPECT_EQ(body, "nobody\nPATH=/usr/local/bin:/usr/ucb:/bin:/usr/bin\n");
        break;
    }
}

TEST_P(HttpTest, ServerAnswersBadPathsAtOnce)
{
    // A file in the CGI folder that may not be executed.
    std::ofstream(box_.StateDir() / "www/cgi-bin/notes") << "#!/bin/sh\necho hi\n";
    struct Case {
        const char* target;
        int busybox, lighttpd, mini_httpd;  // status code; 0: not examined
    };
    // mini_httpd lists a folder that holds no index file. For a program it
    // cannot run, its child crashes on its own error path ("free(): invalid
    // pointer") and the answer is a 500, a 200 with that message, or none:
    // only that nothing of the file is shown holds there. None of the
    // servers shows the file that may not be executed.
    const Case cases[] = {
        {"/", 404, 403, 200},
        {"/index.html", 404, 404, 404},
        {"/cgi-bin/", 403, 403, 200},
        {"/cgi-bin/missing", 404, 404, 404},
        {"/cgi-bin/notes", 404, 500, 0},
        {"/cgi-bin/../tmp/Info.bin", 404, 404, 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpResponse response = web_.Get(c.target);
        EXPECT_EQ(response.raw.find("echo hi"), std::string::npos) << Escaped(response.raw);
        const int wanted = GetParam() == WebServer::kBusybox    ? c.busybox
                           : GetParam() == WebServer::kLighttpd ? c.lighttpd
                                                                : c.mini_httpd;
        if (wanted == 0) {
            continue;
        }
        EXPECT_EQ(response.curl_status, 0);
        const std::string status_line = response.raw.substr(0, response.raw.find("\r\n"));
        EXPECT_EQ(status_line.substr(std::min<std::size_t>(9, status_line.size()), 3), std::to_string(wanted))
            << Escaped(response.raw);
    }
    EXPECT_EQ(box_.Requests(), Lines{});
    EXPECT_TRUE(box_.KeyFileExists());
}

// The web server listens on the loopback address and nowhere else.
TEST_P(HttpTest, ListensOnLoopbackOnly)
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

// Every server that is installed: CMake leaves out the others.
std::vector<WebServer> InstalledServers()
{
    std::vector<WebServer> servers = {WebServer::kBusybox};
#ifdef RECORDER_TEST_LIGHTTPD
    servers.push_back(WebServer::kLighttpd);
#endif
#ifdef RECORDER_TEST_MINI_HTTPD
    servers.push_back(WebServer::kMiniHttpd);
#endif
    return servers;
}

INSTANTIATE_TEST_SUITE_P(Servers, HttpTest, testing::ValuesIn(InstalledServers()),
                         [](const testing::TestParamInfo<WebServer>& server) {
                             return std::string(web_device::Traits(server.param).name);
                         });

}  // namespace
