// linkcycle end to end: the built program, run in the device sandbox as the
// web server runs it, against the stand-in daemon and commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "device_harness.h"
#include "web_device.h"

namespace {

using device_harness::DeviceSandbox;
using device_harness::KeyRecord;
using device_harness::RunOptions;
using device_harness::RunResult;
using web_device::kCgiHeader;

constexpr char kMarker[] = "\tlinkcycle\t\n";
constexpr char kKey[] = "k3y-0f-the-d4y";

constexpr char kKill[] = "killall -9 hostapd";
constexpr char kWait[] = "sleep 1";
constexpr char kStart[] = "hostapd /opt/tarn-util/wifi/rtl_hostapd.conf -B";
constexpr char kSuccessSound[] = "aplay /opt/devo/g.wav";
constexpr char kFailureSound[] = "aplay /opt/devo/bbb.wav";
// What the stand-ins print on standard output, which the program shares.
constexpr char kStartOutput[] = "hostapd: started with /opt/tarn-util/wifi/rtl_hostapd.conf\n";
constexpr char kSuccessOutput[] = "Playing WAVE '/opt/devo/g.wav'\n";
constexpr char kFailureOutput[] = "Playing WAVE '/opt/devo/bbb.wav'\n";

constexpr int kFailed = 255;  // exit(-1) as the parent sees it

long Count(const std::vector<std::string>& lines, const std::string& line)
{
    return std::count(lines.begin(), lines.end(), line);
}

long CountLookups(const std::string& err)
{
    long count = 0;
    for (std::size_t at = err.find("---------hostapd => PID(lib_util):"); at != std::string::npos;
         at = err.find("---------hostapd => PID(lib_util):", at + 1)) {
        ++count;
    }
    return count;
}

// The commands of one authorised request that kills `kills` times and then
// restarts the daemon or gives up.
std::vector<std::string> ExpectedCalls(int kills, bool restarts)
{
    std::vector<std::string> calls;
    for (int i = 0; i < kills; ++i) {
        calls.insert(calls.end(), {kKill, kWait});
    }
    if (restarts) {
        calls.insert(calls.end(), {kStart, kWait, kSuccessSound});
    } else {
        calls.insert(calls.end(), static_cast<std::size_t>(kills), kFailureSound);
    }
    return calls;
}

TEST(Linkcycle, AuthorisedRequestRestartsTheDaemonOrGivesUp)
{
    struct Scenario {
        const char* what;
        bool daemon_running;
        std::optional<int> survive;  // kills the daemon lives through
        int kills;
        bool restarts;
        long daemons_after;
    };
    const Scenario scenarios[] = {
        {"no daemon running", false, std::nullopt, 1, true, 1},
        {"daemon gone after the first kill", true, std::nullopt, 1, true, 1},
        {"daemon survives the first three kills", true, 3, 4, true, 1},
        {"daemon goes away only on the 11th kill", true, 10, 11, false, 0},
        {"daemon never goes away", true, 1000, 11, false, 1},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        DeviceSandbox device(s.what);
        device.WriteKeys(kKey);
        RunOptions options;
        options.query = std::string("key=") + kKey;
        options.hostapd_running = s.daemon_running;
        options.survive = s.survive;

        const RunResult run = device.RunProgram("linkcycle", options);

        EXPECT_EQ(run.status, s.restarts ? 0 : kFailed);
        EXPECT_EQ(device.Calls(), ExpectedCalls(s.kills, s.restarts));
        EXPECT_EQ(Count(device.RunningAfter(), kStart), s.daemons_after);
        // The header comes first although the commands write to the same
        // standard output.
        std::string out = kCgiHeader;
        if (s.restarts) {
            out += std::string(kStartOutput) + kSuccessOutput;
        } else {
            for (int i = 0; i < s.kills; ++i) {
                out += kFailureOutput;
            }
        }
        EXPECT_EQ(run.out, out);
        EXPECT_EQ(run.err.rfind(kMarker, 0), 0u) << run.err;
        EXPECT_EQ(CountLookups(run.err), s.kills);
    }
}

// Nothing runs but the removal of a short key file.
TEST(Linkcycle, UnservedRequestLeavesTheAccessPointAlone)
{
    struct Scenario {
        const char* what;
        std::optional<std::string> key_file;
        std::optional<std::string> query;
        int status;
        bool key_file_after;
        std::vector<std::string> calls;
    };
    const std::string key_query = std::string("key=") + kKey;
    const Scenario scenarios[] = {
        {"wrong key", KeyRecord(kKey), "key=k3y-0f-the-d4", kFailed, true, {}},
        {"no key parameter", KeyRecord(kKey), "user=k3y-0f-the-d4y", kFailed, true, {}},
        {"no key file", std::nullopt, key_query, 0, false, {}},
        {"short key file is removed", KeyRecord(kKey).substr(0, 803), key_query, 0, false, {"rm -rf /tmp/Info.bin"}},
        {"no QUERY_STRING", KeyRecord(kKey), std::nullopt, 0, true, {}},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        DeviceSandbox device(s.what);
        if (s.key_file) {
            device.WriteKeyFile(*s.key_file);
        }
        RunOptions options;
        options.query = s.query;
        options.hostapd_running = true;

        const RunResult run = device.RunProgram("linkcycle", options);

        EXPECT_EQ(run.status, s.status);
        EXPECT_EQ(run.out, kCgiHeader);
        // Neither the marker nor a lookup: the key was not accepted.
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(device.Calls(), s.calls);
        EXPECT_EQ(Count(device.RunningAfter(), kStart), 1) << "the access point was touched";
        EXPECT_EQ(device.KeyFileExists(), s.key_file_after);
    }
}

}  // namespace
