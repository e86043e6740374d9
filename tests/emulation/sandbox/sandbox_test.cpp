// The device sandbox itself: the tree it shows, what it keeps from the host,
// what it leaves behind, its exit statuses, signals and services.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device_harness.h"
#include "process.h"
#include "read_file.h"

namespace {

namespace fs = std::filesystem;
using device_harness::BackgroundRun;
using device_harness::DeviceSandbox;
using device_harness::RunOptions;
using device_harness::RunResult;

// Shell function listing the sandbox's processes, one command line a line.
constexpr char kListProcesses[] =
    "processes() { for f in /proc/[0-9]*/cmdline; do tr '\\0' ' ' < $f; echo; done 2>/dev/null; };";

RunResult Shell(const DeviceSandbox& device, const std::string& script, RunOptions options = {})
{
    // Any timeout the caller set is replaced, so each shell run gets 20 seconds.
    options.timeout = std::chrono::seconds(20);
    return device.Run({"/bin/sh", "-c", script}, options);
}

// Host processes whose command line contains `marker`.
int HostProcessesWith(const std::string& marker)
{
    // Counts across every process on the host, not only this test's children.
    const std::vector<pid_t> pids = emulation_common::ProcessIds();
    return static_cast<int>(std::count_if(pids.begin(), pids.end(), [&](pid_t pid) {
        return emulation_common::CommandLine(pid).find(marker) != std::string::npos;
    }));
}

std::string HostMountTable()
{
    // The host's own mount table, used to check that no mount made for the sandbox shows up
    // outside it.
    return emulation_common::ReadFile("/proc/self/mountinfo");
}

TEST(Sandbox, ShowsTheDeviceTreeAndKeepsTheHostsOwnUntouched)
{
    DeviceSandbox device;
    device.PutCardFile("rec_0001.mp4", "video");
    device.WriteKeyFile("key record");
    // A name of this test's own, so nothing of the host is mistaken for it.
    const std::string name = "devbox-check-" + std::to_string(getpid());

    std::string standins;
    std::string found;
    for (const char* standin : {"hostapd", "killall", "aplay", "sleep", "rm"}) {
        standins += std::string(" ") + standin;
        found += std::string(devbox::kInsideBin) + "/" + standin + "\n";
    }

    // set -e stops the script at the first failed check. The same name is then created on the
    // card, in /tmp, /mnt and /opt, and the shell's own pid is printed last.
    const RunResult run = Shell(device,
                                "set -e; cat /mnt/mmc/rec_0001.mp4; echo; cat /tmp/Info.bin; echo;"
                                "test -s /opt/tarn-util/wifi/rtl_hostapd.conf; test -s /opt/devo/g.wav;"
                                "test -s /opt/devo/bbb.wav; for c in" + standins + "; do command -v $c; done;"
                                "echo written > /mnt/mmc/" + name + "; touch /tmp/" + name +
                                " /mnt/" + name + " /opt/" + name + "; echo $$");

    EXPECT_EQ(run.status, 0) << run.err;
    // The last line is the shell's pid as seen inside the sandbox, expected to be 2.
    EXPECT_EQ(run.out, "video\nkey record\n" + found + "2\n");
    EXPECT_TRUE(device.CardFileExists(name));
    EXPECT_TRUE(fs::exists(device.TmpDir() / name));
    for (const char* host : {"/tmp/", "/mnt/", "/opt/"}) {
        EXPECT_FALSE(fs::exists(host + name)) << host;
    }
    // The state dir never appears in the host's mountinfo.
    EXPECT_EQ(HostMountTable().find(device.StateDir().string()), std::string::npos);
}

TEST(Sandbox, PassesTheCommandsExitStatusThrough)
{
    struct Case {
        std::vector<std::string> command;
        int status;
    };
    const Case cases[] = {
        {{"/bin/sh", "-c", "exit 0"}, 0},
        {{"/bin/sh", "-c", "exit 3"}, 3},
        {{"/bin/sh", "-c", "exit 255"}, 255},
        {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"/no/such/program"}, 127},
    };
    DeviceSandbox device;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.back());
        EXPECT_EQ(device.Run(c.command).status, c.status);
    }
}

TEST(Sandbox, NothingOutlivesTheCommand)
{
    DeviceSandbox device;
    const std::string marker = "devbox-orphan-" + std::to_string(getpid());
    // A process detached with setsid, a daemon and a queue.
    const RunResult run = Shell(device, "setsid /bin/bash -c 'exec -a " + marker +
                                            " /bin/sleep 600' </dev/null >/dev/null 2>&1 &"
                                            "hostapd /opt/tarn-util/wifi/rtl_hostapd.conf -B; ipcmk -Q >/dev/null;"
                                            "/bin/sleep 0.2");
    ASSERT_EQ(run.status, 0) << run.err;
    // RunningAfter names what was still running when the command ended: the detached sleep
    // (renamed to the marker by exec -a) and the daemon. Both must be gone from the host
    // afterwards.
    EXPECT_EQ(device.RunningAfter(),
              (std::vector<std::string>{marker + " 600", "hostapd /opt/tarn-util/wifi/rtl_hostapd.conf -B"}));
    EXPECT_EQ(HostProcessesWith(marker), 0);

    // A second run on the same device must find no queue left by ipcmk. grep -c prints 0 but exits
    // 1 on no match, hence `|| true`.
    const RunResult next = Shell(device, "ipcs -q | grep -c '^0x' || true");
    EXPECT_EQ(next.out, "0\n") << "a queue of the previous run is still there";
}

TEST(Sandbox, DaemonLeavesTheCallersOutputFree)
{
    DeviceSandbox device;
    // The command substitution reads to the end of the daemon's output: it
    // only finishes if the daemon let go of the pipe.
    const RunResult run = Shell(device, "echo \"[$(hostapd /opt/tarn-util/wifi/rtl_hostapd.conf -B)]\"");
    EXPECT_EQ(run.status, 0);
    // With -B the daemon must release the pipe, otherwise this run would end only by timing out.
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.out, "[hostapd: started with /opt/tarn-util/wifi/rtl_hostapd.conf]\n");
    EXPECT_EQ(device.Calls(), std::vector<std::string>{"hostapd /opt/tarn-util/wifi/rtl_hostapd.conf -B"});
}

TEST(Sandbox, KillCommandsSpareTheDaemonAsOften)
{
    DeviceSandbox device;
    RunOptions options;
    // hostapd starts out running, and survive = 2 lets it outlast two kill calls.
    options.hostapd_running = true;
    options.survive = 2;
    const RunResult run = Shell(device,
                                std::string(kListProcesses) +
                                    "for i in 1 2 3; do killall -9 hostapd; echo $?; processes | grep -c '^hostapd'; done",
                                options);
    // Per round, killall's status, then the number of hostapd processes. The first two kills
    // report success but leave it running (0, 1); the third removes it (0, 0).
    EXPECT_EQ(run.out, "0\n1\n0\n1\n0\n0\n");
    EXPECT_EQ(device.Calls(), std::vector<std::string>(3, "killall -9 hostapd"));
    // The survive count is used up by the three calls.
    EXPECT_EQ(device.ReadStateFile("survive"), "0\n");
}

// The card's deletions and the key file's removal go through rm: every call
// is logged, failed ones too, and the removal is the system rm's own (a
// folder only with -r, a missing name an error only without -f, a symbolic
// link removed and never followed).
TEST(Sandbox, RemoveCommandIsLoggedAndRemovesAsRmDoes)
{
    struct Case {
        const char* command;
        int status;
    };
    const Case cases[] = {
        {"rm /mnt/mmc/folder", 1},
        {"rm /mnt/mmc/missing", 1},
        {"rm -f /mnt/mmc/missing", 0},
        {"rm -rf /mnt/mmc/folder", 0},
        {"rm /mnt/mmc/rec-a.mp4", 0},
        {"rm -rf /mnt/mmc/link", 0},
    };
    DeviceSandbox device;
    device.PutCardFile("rec-a.mp4");
    device.PutCardFile("rec-b.mp4");
    fs::create_directories(device.CardDir() / "folder/inner");
    device.PutCardFile("folder/inner/rec-c.mp4");
    std::ofstream(device.TmpDir() / "kept") << "outside the card";
    // A link on the card to the host-side /tmp. Removing it with -rf must take the link only,
    // which the check on "kept" at the end confirms.
    fs::create_directory_symlink("/tmp", device.CardDir() / "link");

    std::string script;
    std::string statuses;
    std::vector<std::string> calls;
    for (const Case& c : cases) {
        // Errors are dropped, and each status is echoed on a line of its own so the output can be
        // compared with `statuses`.
        script += std::string(c.command) + " 2>/dev/null; echo $?;";
        statuses += std::to_string(c.status) + "\n";
        calls.emplace_back(c.command);
    }
    const RunResult run = Shell(device, script);

    EXPECT_EQ(run.out, statuses);
    EXPECT_EQ(device.Calls(), calls);
    std::vector<std::string> card;
    for (const auto& entry : fs::directory_iterator(device.CardDir())) {
        card.push_back(entry.path().filename().string());
    }
    // Of the card's contents, only rec-b.mp4, which no case removed, may remain.
    EXPECT_EQ(card, std::vector<std::string>{"rec-b.mp4"});
    EXPECT_TRUE(fs::exists(device.TmpDir() / "kept"));
}

TEST(Sandbox, PassesTerminationOnAndStopsEverything)
{
    DeviceSandbox device;
    const std::string marker = "devbox-server-" + std::to_string(getpid());
    BackgroundRun server = device.Start(
        {"/bin/sh", "-c",
         ": " + marker + "; trap 'echo stopping; exit 7' TERM; hostapd /opt/tarn-util/wifi/rtl_hostapd.conf -B;"
         "touch /tmp/up; while :; do /bin/sleep 0.05; done"});
    // Waiting for /tmp/up ensures the trap is set and the daemon started before the signal is
    // sent.
    ASSERT_TRUE(device_harness::WaitForFile(device.TmpDir() / "up", std::chrono::seconds(10)));
    EXPECT_TRUE(server.Running());

    // The TERM must reach the script, whose trap prints "stopping" and exits 7.
    const RunResult run = server.Stop(SIGTERM);

    EXPECT_EQ(run.status, 7);
    EXPECT_EQ(run.out, "hostapd: started with /opt/tarn-util/wifi/rtl_hostapd.conf\nstopping\n");
    EXPECT_EQ(HostProcessesWith(marker), 0);
    // No host process may still name the state dir after the stop.
    EXPECT_EQ(HostProcessesWith(device.StateDir().string()), 0);
}

TEST(Sandbox, StartsServicesBeforeTheCommand)
{
    DeviceSandbox device;
    RunOptions options;
    // The stand-in sleep returns at once; a service that waits uses the real one.
    options.services = {"/bin/sh -c 'echo serving > /tmp/service; touch \"$DEVBOX_READY\"; exec /bin/sleep 600'"};
    const RunResult run =
        Shell(device, std::string(kListProcesses) + "cat /tmp/service; processes | grep -c '^/bin/sleep 600'", options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "serving\n1\n");
    // Each service's output is kept in the state dir, numbered from 1.
    EXPECT_TRUE(fs::exists(device.StateDir() / "service-1.log"));
}

TEST(Sandbox, ServiceThatFailsOrNeverGetsReadyStopsTheLaunch)
{
    struct Case {
        const char* what;
        const char* service;
    };
    const Case cases[] = {
        {"fails", "/bin/sh -c 'echo broken; exit 3'"},
        {"never ready", "/bin/sleep 600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A separate named device for each case, so one failed launch leaves nothing to the next.
        DeviceSandbox device(c.what);
        RunOptions options;
        options.services = {c.service};
        options.service_timeout = std::chrono::seconds(1);
        const RunResult run = Shell(device, "touch /tmp/ran", options);
        // A failed or unready service ends the launch with 125, names the service's log in the
        // error, and the command never runs.
        EXPECT_EQ(run.status, 125);
        EXPECT_NE(run.err.find("service-1.log"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(device.TmpDir() / "ran"));
    }
}

TEST(Sandbox, WorksForAnOrdinaryUser)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to become an ordinary user";
    }
    DeviceSandbox device;
    for (const fs::path& dir : {device.StateDir(), device.CardDir(), device.TmpDir()}) {
        // The folders the program writes to are handed to uid and gid 65534, the user that setpriv
        // switches to.
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    }
    RunOptions options;
    options.launcher_prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    options.hostapd_running = true;
    const RunResult run = Shell(device, "killall -9 hostapd; touch /mnt/mmc/card /tmp/key; id -u", options);
    // If the launcher reports that user namespaces are unavailable, the test is skipped rather
    // than failed.
    if (run.status == 125 && run.err.find("user namespaces") != std::string::npos) {
        GTEST_SKIP() << "unprivileged user namespaces are disabled here";
    }
    EXPECT_EQ(run.status, 0) << run.err;
    // id -u prints 0 inside the sandbox, yet the card file below belongs to 65534 on the host.
    EXPECT_EQ(run.out, "0\n");
    EXPECT_EQ(device.Calls(), std::vector<std::string>{"killall -9 hostapd"});
    struct stat info{};
    ASSERT_EQ(stat((device.CardDir() / "card").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
}

}  // namespace
