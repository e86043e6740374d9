// cardkeep end to end: the shipped program in the device sandbox against the
// recorder-service simulator, checked as the web server sees it (standard
// output byte for byte, exit status) and as the service sees it (every
// request's bytes), with the card's contents before and after.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device_harness.h"
#include "web_device.h"

namespace {

using device_harness::DeviceSandbox;
using device_harness::RunOptions;
using device_harness::RunResult;
using web_device::kCgiHeader;
using Files = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

constexpr char kKey[] = "k3y-0f-the-day";

Lines CardListing(const DeviceSandbox& box)
{
    Lines names;
    for (const auto& entry : std::filesystem::directory_iterator(box.CardDir())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

const Files kCard = {
    {"rec-a.mp4", "abc"},    {"rec-a.dat", "x"},  {"rec-b.mp4", ""},        {"recmp4", ""},
    {"pmr-x.mp4", "12345"},  {"evt-a.mp4", "e"},  {"rec-c.jpg", "j"},       {"REC-a.mp4", ""},
    {"rec-a.mp4.tmp", "t"},  {"notes.txt", "n"},
};

const Lines kCardNames = [] {
    Lines names;
    for (const auto& [name, contents] : kCard) {
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}();

Lines CardWithout(std::initializer_list<const char*> removed)
{
    Lines names = kCardNames;
    for (const char* name : removed) {
        names.erase(std::remove(names.begin(), names.end(), name), names.end());
    }
    return names;
}

constexpr char kListing[] = "recmp4,0\nrec-b.mp4,0\nrec-a.mp4,3\npmr-x.mp4,5\nevt-a.mp4,1\n";

struct Scenario {
    const char* name;
    std::optional<std::string> query;
    Lines rules = {};          // simulator script; without "service", none runs
    bool service = true;
    std::string body;          // after the header
    int status;
    Lines requests = {};       // as DeviceSandbox::Requests gives them
    Lines card_after = kCardNames;  // kCard's names left on the card
    Lines calls = {};          // shell commands run, in order
};

std::string Q(const std::string& rest)
{
    return std::string("key=") + kKey + "&" + rest;
}

// A shell script run in the sandbox around cardkeep: "$@" runs the program.
std::vector<std::string> ScriptAroundProgram(const std::string& script)
{
    return device_harness::ShellAround(script, device_harness::EmulatedCommand(device_harness::ProgramPath("cardkeep")));
}

TEST(CardkeepRequestTest, EveryResultCodeEndToEnd)
{
    const std::string time = "20261212T134500";
    const Lines kRemoveRecA = {"rm -rf /mnt/mmc/rec-a.mp4", "rm -rf /mnt/mmc/rec-a.dat"};
    const Scenario scenarios[] = {
        // Listing.
        {.name = "listing while stopped", .query = Q("get_filelist=true"),
         .body = std::string("recording stop\n") + kListing + "0", .status = 0, .requests = {"2"}},
        {.name = "listing while recording", .query = Q("get_filelist=true"), .rules = {"2 state=/mnt/mmc/rec-b.mp4"},
         .body = std::string("recording rec-b.mp4\n") + kListing + "0", .status = 0, .requests = {"2"}},
        {.name = "listing with no recording yet", .query = Q("get_filelist=true"), .rules = {"2 state=null"},
         .body = std::string("recording null\n") + kListing + "0", .status = 0, .requests = {"2"}},
        {.name = "listing with a short state", .query = Q("get_filelist=true"), .rules = {"2 state=/mnt/mmc"},
         .body = std::string("recording \n") + kListing + "0", .status = 0, .requests = {"2"}},
        {.name = "listing with a state lacking a NUL", .query = Q("get_filelist=true"),
         .rules = {"2 state=/mnt/mmc/rec- nonul"},
         .body = "recording rec-" + std::string(51, 'x') + "\n" + kListing + "0", .status = 0, .requests = {"2"}},
        {.name = "listing refused by the service", .query = Q("get_filelist=true"),
         .rules = {"2 failure state=/mnt/mmc/rec-a.mp4"}, .body = "5", .status = 255, .requests = {"2"}},
        // Deletion.
        {.name = "deletion with its companion", .query = Q("delete_file=true&file=rec-a.mp4"), .body = "0",
         .status = 0, .requests = {"1 rec-a.mp4"}, .card_after = CardWithout({"rec-a.mp4", "rec-a.dat"}),
         .calls = kRemoveRecA},
        {.name = "deletion of a name without an extension", .query = Q("delete_file=true&file=recmp4"), .body = "0",
         .status = 0, .requests = {"1 recmp4"}, .card_after = CardWithout({"recmp4"}),
         .calls = {"rm -rf /mnt/mmc/recmp4"}},
        {.name = "deletion the service reports as already done", .query = Q("delete_file=true&file=rec-a.mp4"),
         .rules = {"1 result"}, .body = "7", .status = 255, .requests = {"1 rec-a.mp4"},
         .card_after = CardWithout({"rec-a.mp4", "rec-a.dat"}), .calls = kRemoveRecA},
        {.name = "deletion the service failed", .query = Q("delete_file=true&file=rec-b.mp4"),
         .rules = {"1 failure result"}, .body = "8", .status = 255, .requests = {"1 rec-b.mp4"},
         .card_after = CardWithout({"rec-b.mp4"}), .calls = {"rm -rf /mnt/mmc/rec-b.mp4", "rm -rf /mnt/mmc/rec-b.dat"}},
        {.name = "deletion of a missing file", .query = Q("delete_file=true&file=rec-z.mp4"), .body = "7",
         .status = 255},
        {.name = "deletion without a file", .query = Q("delete_file=true"), .body = "3", .status = 255},
        {.name = "deletion without a recorder", .query = Q("delete_file=true&file=rec-a.mp4"), .service = false,
         .body = "4", .status = 255, .card_after = CardWithout({"rec-a.mp4", "rec-a.dat"}), .calls = kRemoveRecA},
        // Format and clock.
        {.name = "format with a time", .query = Q("format_sd=true&time=" + time), .body = "0", .status = 0,
         .requests = {"5 " + time, "7"}},
        {.name = "format without a time", .query = Q("format_sd=true"), .body = "0", .status = 0, .requests = {"7"}},
        {.name = "format with an empty time", .query = Q("format_sd=true&time="), .body = "3", .status = 255},
        {.name = "format with a bad time", .query = Q("format_sd=true&time=20260000T000000"), .body = "3",
         .status = 255},
        {.name = "format with an over-long time", .query = Q("format_sd=true&time=" + std::string(200, '1')),
         .body = "3", .status = 255},
        {.name = "format when the clock is refused", .query = Q("format_sd=true&time=" + time),
         .rules = {"5 result=0"}, .body = "6", .status = 255, .requests = {"5 " + time}},
        {.name = "format the service failed", .query = Q("format_sd=true"), .rules = {"7 failure"}, .body = "8",
         .status = 255, .requests = {"7"}},
        {.name = "first time decides", .query = Q("time=" + time + "&format_sd=true&time=bad"), .body = "0",
         .status = 0, .requests = {"5 " + time, "7"}},
        // Recording.
        {.name = "start recording", .query = Q("play=true"), .body = "0", .status = 0, .requests = {"8 result=1"}},
        {.name = "stop recording", .query = Q("stop=true"), .body = "0", .status = 0, .requests = {"8"}},
        {.name = "stop failed", .query = Q("stop=true"), .rules = {"8 failure"}, .body = "8", .status = 255,
         .requests = {"8"}},
        {.name = "play wins over stop", .query = Q("stop=true&play=true"), .body = "0", .status = 0,
         .requests = {"8 result=1"}},
        {.name = "listing wins over everything",
         .query = Q("play=true&delete_file=true&file=rec-a.mp4&get_filelist=true"), .rules = {"2 state=null"},
         .body = std::string("recording null\n") + kListing + "0", .status = 0, .requests = {"2"}},
        {.name = "no reply", .query = Q("play=true"), .rules = {"8 noreply"}, .body = "4", .status = 255,
         .requests = {"8 result=1"}},
        {.name = "a reply too late", .query = Q("format_sd=true"), .rules = {"7 late=400"}, .body = "4", .status = 255,
         .requests = {"7"}},
        {.name = "recorder not running", .query = Q("stop=true"), .service = false, .body = "4", .status = 255},
        // Requests that name no command, and authorisation.
        {.name = "no command", .query = Q("get_filelist=TRUE&play=1"), .body = "3", .status = 255},
        {.name = "wrong key", .query = std::string("key=nope&get_filelist=true"), .body = "3", .status = 255},
        {.name = "no key", .query = std::string("get_filelist=true"), .body = "3", .status = 255},
        {.name = "empty query", .query = std::string(""), .body = "3", .status = 255},
        {.name = "no query", .query = std::nullopt, .body = "2", .status = 255},
    };

    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        DeviceSandbox box(s.name);
        box.WriteKeys("other", kKey);
        for (const auto& [name, contents] : kCard) {
            box.PutCardFile(name, contents);
        }
        RunOptions options;
        options.query = s.query;
        if (s.service) {
            options.services = {device_harness::RecorderService(s.rules)};
        }
        const RunResult result = box.RunProgram("cardkeep", options);
        EXPECT_EQ(result.out, kCgiHeader + s.body);
        EXPECT_EQ(result.status, s.status);
        EXPECT_EQ(box.Requests(), s.requests);
        EXPECT_EQ(CardListing(box), s.card_after);
        EXPECT_EQ(box.Calls(), s.calls);
    }
}

TEST(CardkeepRequestTest, KeyFileProblemsAnswerBeforeAnythingElse)
{
    DeviceSandbox missing("missing");
    RunOptions options;
    options.query = Q("play=true");
    options.services = {device_harness::RecorderService({})};
    RunResult result = missing.RunProgram("cardkeep", options);
    EXPECT_EQ(result.out, std::string(kCgiHeader) + "1");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(missing.Requests(), Lines{});
    EXPECT_EQ(missing.Calls(), Lines{});

    DeviceSandbox short_file("short");
    short_file.WriteKeyFile(device_harness::KeyRecord(kKey).substr(0, 803));
    result = short_file.RunProgram("cardkeep", options);
    EXPECT_EQ(result.out, std::string(kCgiHeader) + "1");
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(short_file.KeyFileExists());
    EXPECT_EQ(short_file.Requests(), Lines{});
    EXPECT_EQ(short_file.Calls(), Lines{"rm -rf /tmp/Info.bin"});
}

TEST(CardkeepRequestTest, HostileFileNamesTouchNothing)
{
    // Named, so that its characters outlive the array that points at them.
    const std::string too_long(64, 'a');
    const char* names[] = {
        "..", "../tmp/Info.bin", "/", "*", "rec-*.mp4", "rec-a.mp4;touch${IFS}/tmp/pwned", "$(touch /tmp/pwned)",
        "`touch /tmp/pwned`", "rec-a.mp4|touch /tmp/pwned", "rec-a.mp4 rec-b.mp4", "'rec-a.mp4'",
        ".rec-a.mp4", "rec-a.mp4%2F..", "rec%20a.mp4", "~", too_long.c_str(),
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        DeviceSandbox box("hostile");
        box.WriteKeys(kKey);
        for (const auto& [card_name, contents] : kCard) {
            box.PutCardFile(card_name, contents);
        }
        RunOptions options;
        options.query = Q(std::string("delete_file=true&file=") + name);
        options.services = {device_harness::RecorderService({})};
        const RunResult result = box.RunProgram("cardkeep", options);
        EXPECT_EQ(result.out, std::string(kCgiHeader) + "3");
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(box.Requests(), Lines{});
        EXPECT_EQ(CardListing(box), kCardNames);
        EXPECT_TRUE(box.KeyFileExists());
        EXPECT_FALSE(std::filesystem::exists(box.TmpDir() / "pwned"));
        EXPECT_EQ(box.Calls(), Lines{});
    }
}

TEST(CardkeepRequestTest, LargeFilesShowTheirTrueSize)
{
    DeviceSandbox box;
    box.WriteKeys(kKey);
    {
        std::ofstream big(box.CardDir() / "rec-big.mp4", std::ios::binary);
        big.seekp(3LL * 1024 * 1024 * 1024 - 1);
        big.put('\0');
    }
    RunOptions options;
    options.query = Q("get_filelist=true");
    options.services = {device_harness::RecorderService({})};
    const RunResult result = box.RunProgram("cardkeep", options);
    EXPECT_EQ(result.out, std::string(kCgiHeader) + "recording stop\nrec-big.mp4,3221225472\n0");
}

// Memory for a family's names runs out (a 512 KiB data limit against 6,000
// names of 200 characters): the response keeps what was printed and ends in
// 6, as for an unreadable card, instead of vanishing with an abort.
TEST(CardkeepRequestTest, ListingOutOfMemoryEndsInSix)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's runtime needs more memory than the limit";
#endif
    if (!device_harness::EmulatorPrefix().empty()) {
        GTEST_SKIP() << "the limit would apply to the emulator";
    }
    DeviceSandbox box;
    box.WriteKeys(kKey);
    box.PutCardFile("rec-a.mp4", "abc");
    for (int i = 0; i < 6000; ++i) {
        box.PutCardFile("pmr-" + std::string(192, 'x') + std::to_string(10000 + i) + ".mp4");
    }
    RunOptions options;
    options.query = Q("get_filelist=true");
    options.services = {device_harness::RecorderService({})};
    const RunResult result = box.Run(ScriptAroundProgram("ulimit -d 512 && exec \"$@\""), options);
    EXPECT_EQ(result.out, std::string(kCgiHeader) + "recording stop\nrec-a.mp4,3\n6");
    EXPECT_EQ(result.status, 255);
}

// The kernels a device may run, as the programs see them: this machine's,
// which copies messages out (msgrcv MSG_COPY), and for a host build without
// a checker two without copies, put in by LD_PRELOAD: MSG_COPY failing with
// ENOSYS (built without checkpoint/restore), and MSG_COPY ignored, so that a
// copy takes the message off (older than 3.8).
struct Kernel {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    bool copies;
};

std::vector<Kernel> KernelsToRun()
{
    std::vector<Kernel> kernels = {{"with message copies", {}, true}};
#if !defined(__SANITIZE_ADDRESS__)
    // A sanitizer's runtime must be the first library loaded, and an emulator
    // would take the library for its own.
    if (device_harness::EmulatorPrefix().empty()) {
        kernels.push_back({"MSG_COPY failing", {{"LD_PRELOAD", device_harness::NoMessageCopyLibrary()}}, false});
        kernels.push_back(
            {"MSG_COPY ignored", {{"LD_PRELOAD", device_harness::MessageCopyIgnoredLibrary()}}, false});
    }
#endif
    return kernels;
}

// A failing request takes back its own request and reply, and those of
// processes that have ended; living clients' messages stay (here those of the
// shell, whose id is its own, and of the sandbox's first process), on every
// kernel. Without copies only the reply queue is swept, and only from 16
// messages on: a request held off its queue could be withdrawn meanwhile and
// come back.
TEST(CardkeepRequestTest, FailureLeavesLivingClientsMessagesQueuedOnEveryKernel)
{
    const std::string msgq = device_harness::MsgqPath();
    const struct {
        const char* name;
        int ended;  // on each queue, ahead of and between the two living
    } cases[] = {
        {"one ended", 1},
        {"as deep as the fallback starts", 14},
    };
    for (const Kernel& kernel : KernelsToRun()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kernel.name) + ", " + c.name);
            DeviceSandbox box;
            box.WriteKeys(kKey);
            const std::string script =
                "for q in 1100 1200; do " + msgq + " send $q 77700 && " + msgq + " send $q $$ && "
                "for t in $(seq 77701 " + std::to_string(77700 + c.ended - 1) + "); do " + msgq +
                " send $q $t || exit 9; done && " + msgq + " send $q $PPID || exit 9; done; "
                "\"$@\"; status=$?; echo; " + msgq + " count 1100; " + msgq + " count 1200; "
                "for q in 1100 1200; do " + msgq + " take $q $$ && " + msgq + " take $q $PPID && echo intact; done; "
                "exit $status";
            RunOptions options;
            options.query = Q("format_sd=true");  // no recorder: the request stays queued until withdrawn
            options.env = kernel.env;
            const RunResult result = box.Run(ScriptAroundProgram(script), options);
            const bool replies_swept = kernel.copies || c.ended + 2 >= 16;
            const std::string requests_left = std::to_string(kernel.copies ? 2 : 2 + c.ended) + "\n";
            const std::string replies_left = std::to_string(replies_swept ? 2 : 2 + c.ended) + "\n";
            EXPECT_EQ(result.out, std::string(kCgiHeader) + "4\n" + requests_left + replies_left + "intact\nintact\n");
            EXPECT_EQ(result.status, 255);
        }
    }
}

// Without message copies the failure exit no longer sweeps the request
// queue: what ended clients leave there is the service's to read, and its
// replies to them, late for everyone, go by the reply queue's sweep. Over
// hundreds of failing requests whose replies all come late, neither queue
// grows: the reply queue stays near the sweep's depth, the request queue ends
// empty. (With copies, the soak run shows the same.)
TEST(CardkeepRequestTest, QueuesStayBoundedWithoutCopiesOverHundredsOfLateReplies)
{
    const auto kernels = KernelsToRun();
    if (kernels.size() < 2) {
        GTEST_SKIP() << "no kernel without copies can be played here";
    }
    const std::string msgq = device_harness::MsgqPath();
    DeviceSandbox box;
    box.WriteKeys(kKey);
    // Two clients at a time, 120 requests each; every reply comes after
    // the client's 100 ms are over.
    const std::string script =
        "most=0; for round in $(seq 60); do "
        "  \"$@\" >/dev/null & \"$@\" >/dev/null & \"$@\" >/dev/null; \"$@\" >/dev/null; wait; "
        "  n=$(" + msgq + " count 1200); [ \"$n\" -gt \"$most\" ] && most=$n; "
        "done; /bin/sleep 0.3; echo \"$most $(" + msgq + " count 1100)\"";
    RunOptions options;
    options.query = Q("stop=true");
    options.services = {device_harness::RecorderService({"8 late=150"})};
    options.env = kernels[1].env;
    options.timeout = std::chrono::seconds(120);
    const RunResult result = box.Run(ScriptAroundProgram(script), options);
    ASSERT_EQ(result.status, 0) << result.err;
    int most = -1;
    int requests_left = -1;
    ASSERT_EQ(std::sscanf(result.out.c_str(), "%d %d", &most, &requests_left), 2) << result.out;
    // At most one round's replies more than the depth at which it is swept.
    EXPECT_LT(most, 16 + 8) << "the reply queue grew";
    EXPECT_EQ(requests_left, 0);
}

// The failure exit sends the whole response, digit included, before its
// sweep begins, so a web server that stops a program whose sweep takes long
// still has the answer. Seen at the sweep's first step, the probe's private
// queue, which a message waiting on the reply queue makes it take.
TEST(CardkeepRequestTest, FailureSendsItsResponseBeforeTheSweep)
{
    if (!device_harness::EmulatorPrefix().empty()) {
        GTEST_SKIP() << "an emulator would take the preloaded library for its own";
    }
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer's runtime must be the first library loaded";
#endif
    DeviceSandbox box;
    box.WriteKeys(kKey);
    const std::string script = device_harness::MsgqPath() + " send 1200 1 && \"$@\" > /tmp/response; "
                               "cat /tmp/response-at-probe";
    RunOptions options;
    options.query = Q("stop=true");  // no recorder: 4
    options.env = {{"LD_PRELOAD", device_harness::ResponseAtProbeLibrary()},
                   {"RECORDER_RESPONSE_AT_PROBE", "/tmp/response-at-probe"}};
    const RunResult result = box.Run(ScriptAroundProgram(script), options);
    EXPECT_EQ(result.out, std::string(kCgiHeader) + "4") << result.err;
}

// An over-long reply cannot be received as a record, yet it is this
// request's own and must not stay queued behind it.
TEST(CardkeepRequestTest, FailureDiscardsItsOwnOverlongReply)
{
    DeviceSandbox box;
    box.WriteKeys(kKey);
    const std::string msgq = device_harness::MsgqPath();
    const std::vector<std::string> command =
        ScriptAroundProgram("\"$@\"; status=$?; echo; " + msgq + " count 1200; exit $status");
    RunOptions options;
    options.query = Q("play=true");
    options.services = {device_harness::RecorderService({"8 size=200"})};
    const RunResult result = box.Run(command, options);
    EXPECT_EQ(result.out, std::string(kCgiHeader) + "4\n0\n");
    EXPECT_EQ(result.status, 255);
}

TEST(CardkeepRequestTest, ConcurrentListingsEachGetTheirOwnReply)
{
    DeviceSandbox box;
    box.WriteKeys(kKey);
    box.PutCardFile("rec-a.mp4", "abc");
    const std::string script =
        "for i in $(seq 20); do \"$@\" > /tmp/out.$i & done; wait; for i in $(seq 20); do cat /tmp/out.$i; "
        "echo; done";
    const std::vector<std::string> command = ScriptAroundProgram(script);
    RunOptions options;
    options.query = Q("get_filelist=true");
    options.services = {device_harness::RecorderService({"* shuffle=40"})};
    const RunResult result = box.Run(command, options);
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        expected += std::string(kCgiHeader) + "recording stop\nrec-a.mp4,3\n0\n";
    }
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(box.Requests().size(), 20u);
}


// Behind a web server that sends standard error along with the response, what
// rm says about a read-only card comes after the header, and the request
// answers 8 without telling the service.
TEST(CardkeepRequestTest, RefusedDeletionPrintsTheHeaderBeforeWhatRmSays)
{
    DeviceSandbox box;
    box.WriteKeys(kKey);
    for (const auto& [name, contents] : kCard) {
        box.PutCardFile(name, contents);
    }
    RunOptions options;
    options.query = Q("delete_file=true&file=rec-a.mp4");
    options.services = {device_harness::RecorderService({})};
    const RunResult result =
        box.Run(ScriptAroundProgram("mount -o remount,bind,ro /mnt/mmc && exec \"$@\" 2>&1"), options);
    ASSERT_TRUE(result.out.starts_with(kCgiHeader)) << result.out;
    const std::string rm_said = result.out.substr(std::size(kCgiHeader) - 1);
    EXPECT_NE(rm_said.find("rm: "), std::string::npos) << result.out;
    EXPECT_TRUE(rm_said.ends_with("\n8")) << result.out;
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(box.Requests(), Lines{});
    EXPECT_EQ(CardListing(box), kCardNames);
}

// The companion is "<base>.dat" only for a name whose last four characters
// are a dot and three letters or digits.
TEST(CardkeepRequestTest, DeletionRemovesACompanionOnlyBehindAThreeCharacterExtension)
{
    const Lines card = {"REC.MP4", "REC.dat", "abcd.dat", "abcdefgh", "rec-a.dat", "rec-a.mp4",
                        "rec..ab", "rec.dat", "rec.m-4", "rec.m_4"};  // in byte order, as CardListing gives
    const struct {
        const char* file;
        Lines removed;
    } cases[] = {
        {"rec-a.mp4", {"rec-a.mp4", "rec-a.dat"}},
        {"REC.MP4", {"REC.MP4", "REC.dat"}},
        {"abcdefgh", {"abcdefgh"}},  // no dot four from the end: abcd.dat stays
        {"rec..ab", {"rec..ab"}},
        {"rec.m_4", {"rec.m_4"}},
        {"rec.m-4", {"rec.m-4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        DeviceSandbox box("companion");
        box.WriteKeys(kKey);
        for (const std::string& name : card) {
            box.PutCardFile(name);
        }
        RunOptions options;
        options.query = Q(std::string("delete_file=true&file=") + c.file);
        options.services = {device_harness::RecorderService({})};
        EXPECT_EQ(box.RunProgram("cardkeep", options).out, std::string(kCgiHeader) + "0");
        Lines left = card;
        for (const std::string& name : c.removed) {
            left.erase(std::remove(left.begin(), left.end(), name), left.end());
        }
        EXPECT_EQ(CardListing(box), left);
    }
}

// A reply still queued for an earlier process with this request's id (the
// shell's id, which the program takes over by exec) is not this request's
// answer, and does not stay behind.
TEST(CardkeepRequestTest, AReplyLeftForAnEarlierProcessWithTheSameIdIsNotTheAnswer)
{
    DeviceSandbox box;
    box.WriteKeys(kKey);
    const std::string msgq = device_harness::MsgqPath();
    const std::string script = "sh -c '" + msgq + " send 1200 $$ && exec \"$@\"' same-id \"$@\"; status=$?; echo; " +
                               msgq + " count 1200; exit $status";
    RunOptions options;
    options.query = Q("format_sd=true");
    options.services = {device_harness::RecorderService({"7 noreply"})};
    const RunResult result = box.Run(ScriptAroundProgram(script), options);
    EXPECT_EQ(result.out, std::string(kCgiHeader) + "4\n0\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(box.Requests(), Lines{"7"});
}

// Listings that succeed and formats whose replies come 300 ms late, eight at
// a time, among 40 replies left by processes that are gone. Every listing
// gets its own reply; the late replies and the old ones are swept out by the
// failure exits, so the reply queue stays small, and one more failing
// request after the last late reply leaves both queues empty. Run on every
// kernel of KernelsToRun: without copies the sweep takes messages off and
// puts them back, and may hold a listing's reply off the queue at the instant
// of its one look: the listing then answers 4, never another client's reply,
// and its reply is swept later.
TEST(CardkeepRequestTest, ConcurrentClientsAmongStaleRepliesEachGetTheirOwn)
{
    // Behind an emulator or checker every process costs far more: fewer
    // rounds then, the same checks.
    const int rounds = device_harness::EmulatorPrefix().empty() ? 30 : 8;
    constexpr int kClients = 8;
    const std::string msgq = device_harness::MsgqPath();
    const std::string script =
        "for t in $(seq 30001 30040); do " + msgq + " send 1200 $t; done; max=0; "
        "for r in $(seq " + std::to_string(rounds) + "); do "
        "  for i in $(seq " + std::to_string(kClients) + "); do "
        "    if [ $((i % 2)) = 0 ]; then q=\"$FORMAT\"; else q=\"$LISTING\"; fi; "
        "    QUERY_STRING=\"$q\" \"$@\" > /tmp/out.$r.$i & "
        "  done; wait; "
        "  depth=$(" + msgq + " count 1200); [ \"$depth\" -gt \"$max\" ] && max=$depth; "
        "done; "
        "/bin/sleep 0.5; QUERY_STRING=\"$NOTHING\" \"$@\" > /dev/null; "
        "echo \"max=$max left=$(" + msgq + " count 1200)/$(" + msgq + " count 1100)\"; "
        "for f in /tmp/out.*; do cat \"$f\"; printf '\\n--\\n'; done";

    // At most on their way at any time: the late replies of about the last
    // two rounds' formats.
    const int in_flight = 2 * kClients;
    for (const Kernel& kernel : KernelsToRun()) {
        SCOPED_TRACE(kernel.name);
        // Without copies, swept only from 16 messages on: up to 15 may stay,
        // and a listing may look while its reply is held (a few in a
        // thousand when idle, more on a loaded machine). One in ten still
        // tells that apart from a sweep that holds replies as a rule.
        const int each = rounds * kClients / 2;
        const int most_left = kernel.copies ? 0 : 15;  // on the reply queue at the end
        const int most_depth = most_left + in_flight;  // of the reply queue after a round
        const int most_missed = kernel.copies ? 0 : each / 10;  // listings answering 4
        DeviceSandbox box("concurrent");
        box.WriteKeys(kKey);
        box.PutCardFile("rec-a.mp4", "abc");
        RunOptions options;
        options.query = Q("get_filelist=true");
        options.env = kernel.env;
        options.env.emplace_back("LISTING", Q("get_filelist=true"));
        options.env.emplace_back("FORMAT", Q("format_sd=true"));
        options.env.emplace_back("NOTHING", Q("get_filelist=no"));
        options.services = {device_harness::RecorderService({"7 late=300"})};
        options.timeout = std::chrono::seconds(300);
        const RunResult result = box.Run(ScriptAroundProgram(script), options);

        const std::size_t first_line = result.out.find('\n');
        ASSERT_NE(first_line, std::string::npos) << result.out;
        const std::string summary = result.out.substr(0, first_line);
        int max_depth = -1;
        int replies_left = -1;
        int requests_left = -1;
        ASSERT_EQ(std::sscanf(summary.c_str(), "max=%d left=%d/%d", &max_depth, &replies_left, &requests_left), 3)
            << result.out;
        EXPECT_LE(max_depth, most_depth);
        EXPECT_LE(replies_left, most_left);
        EXPECT_EQ(requests_left, 0);

        std::map<std::string, int> responses;
        const std::string_view separator = "\n--\n";
        std::string_view rest = std::string_view(result.out).substr(first_line + 1);
        for (std::size_t end; (end = rest.find(separator)) != std::string_view::npos;) {
            ++responses[std::string(rest.substr(0, end))];
            rest.remove_prefix(end + separator.size());
        }
        const std::string listed = std::string(kCgiHeader) + "recording stop\nrec-a.mp4,3\n0";
        const std::string late = std::string(kCgiHeader) + "4";
        // A format kept from the processor past 300 ms finds its own late
        // reply after all; that is its answer, not someone else's.
        const std::string formatted = std::string(kCgiHeader) + "0";
        std::printf("%s: %s, listings answered %d of %d\n", kernel.name, summary.c_str(), responses[listed], each);
        const int missed = each - responses[listed];
        EXPECT_GE(missed, 0);
        EXPECT_LE(missed, most_missed);
        EXPECT_EQ(responses[late] + responses[formatted], each + missed);
        EXPECT_EQ(responses.size(), 3u) << "responses of another shape";
    }
}

}  // namespace
