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
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device_harness.h"

namespace {

using device_harness::DeviceSandbox;
using device_harness::kRequestLog;
using device_harness::RunOptions;
using device_harness::RunResult;
using Files = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

constexpr char kHeader[] = "Content-type: text/html\n\n";
constexpr char kKey[] = "k3y-0f-the-day";

// The value of `name=` in a request log line: up to the next blank, or for
// the quoted text up to its closing quote (inner quotes come escaped).
std::string Field(const std::string& line, const std::string& name)
{
    const std::string tag = " " + name + "=";
    const std::size_t at = (" " + line).find(tag);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << name << " in request log line: " << line;
        return {};
    }
    const std::size_t from = at + tag.size() - 1;
    if (line.compare(from, 1, "\"") == 0) {
        std::size_t to = from + 1;
        while (to < line.size() && line[to] != '"') {
            to += line[to] == '\\' ? 2 : 1;
        }
        return line.substr(from + 1, to - from - 1);
    }
    return line.substr(from, line.find(' ', from) - from);
}

// What the service received, one entry per request: "<command>[ <text>]"
// plus " result=<n>" when the switch is set. Everything else in a request
// must be zero and every body exactly 76 bytes; that is checked here.
Lines Requests(const DeviceSandbox& box)
{
    Lines requests;
    std::istringstream log(box.ReadStateFile(kRequestLog));
    for (std::string line; std::getline(log, line);) {
        EXPECT_EQ(Field(line, "failure"), "0") << line;
        EXPECT_EQ(Field(line, "reserved"), "000000000000") << line;
        EXPECT_EQ(Field(line, "size"), "76") << line;
        std::string request = Field(line, "command");
        if (const std::string text = Field(line, "text"); !text.empty()) {
            request += " " + text;
        }
        if (const std::string result = Field(line, "result"); result != "0") {
            request += " result=" + result;
        }
        requests.push_back(request);
    }
    return requests;
}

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
    Lines rules;            // simulator script; without "service", none runs
    bool service = true;
    std::string body;       // after the header
    int status;
    Lines requests;
    Lines card_after;       // kCard's names left on the card
};

std::string Q(const std::string& rest)
{
    return std::string("key=") + kKey + "&" + rest;
}

// A shell script run in the sandbox with the program's command line (behind
// the emulator, if any) as its arguments: "$@" runs the program.
std::vector<std::string> ScriptAroundProgram(const std::string& script)
{
    std::vector<std::string> command = {"/bin/sh", "-c", script, "sh"};
    for (const std::string& part : device_harness::EmulatorPrefix()) {
        command.push_back(part);
    }
    command.push_back(device_harness::ProgramPath("cardkeep").string());
    return command;
}

TEST(CardkeepRequestTest, EveryResultCodeEndToEnd)
{
    const std::string time = "20261212T134500";
    const Scenario scenarios[] = {
        // Listing.
        {"listing while stopped", Q("get_filelist=true"), {}, true,
         std::string("recording stop\n") + kListing + "0", 0, {"2"}, kCardNames},
        {"listing while recording", Q("get_filelist=true"), {"2 state=/mnt/mmc/rec-b.mp4"}, true,
         std::string("recording rec-b.mp4\n") + kListing + "0", 0, {"2"}, kCardNames},
        {"listing with no recording yet", Q("get_filelist=true"), {"2 state=null"}, true,
         std::string("recording null\n") + kListing + "0", 0, {"2"}, kCardNames},
        {"listing with a short state", Q("get_filelist=true"), {"2 state=/mnt/mmc"}, true,
         std::string("recording \n") + kListing + "0", 0, {"2"}, kCardNames},
        {"listing with a state lacking a NUL", Q("get_filelist=true"), {"2 state=/mnt/mmc/rec- nonul"}, true,
         "recording rec-" + std::string(51, 'x') + "\n" + kListing + "0", 0, {"2"}, kCardNames},
        {"listing refused by the service", Q("get_filelist=true"), {"2 failure state=/mnt/mmc/rec-a.mp4"}, true,
         "5", 255, {"2"}, kCardNames},
        // Deletion.
        {"deletion with its companion", Q("delete_file=true&file=rec-a.mp4"), {}, true, "0", 0,
         {"1 rec-a.mp4"}, CardWithout({"rec-a.mp4", "rec-a.dat"})},
        {"deletion of a name without an extension", Q("delete_file=true&file=recmp4"), {}, true, "0", 0,
         {"1 recmp4"}, CardWithout({"recmp4"})},
        {"deletion the service reports as already done", Q("delete_file=true&file=rec-a.mp4"), {"1 result"},
         true, "7", 255, {"1 rec-a.mp4"}, CardWithout({"rec-a.mp4", "rec-a.dat"})},
        {"deletion the service failed", Q("delete_file=true&file=rec-b.mp4"), {"1 failure result"}, true, "8",
         255, {"1 rec-b.mp4"}, CardWithout({"rec-b.mp4"})},
        {"deletion of a missing file", Q("delete_file=true&file=rec-z.mp4"), {}, true, "7", 255, {},
         kCardNames},
        {"deletion without a file", Q("delete_file=true"), {}, true, "3", 255, {}, kCardNames},
        {"deletion without a recorder", Q("delete_file=true&file=rec-a.mp4"), {}, false, "4", 255, {},
         CardWithout({"rec-a.mp4", "rec-a.dat"})},
        // Format and clock.
        {"format with a time", Q("format_sd=true&time=" + time), {}, true, "0", 0, {"5 " + time, "7"},
         kCardNames},
        {"format without a time", Q("format_sd=true"), {}, true, "0", 0, {"7"}, kCardNames},
        {"format with an empty time", Q("format_sd=true&time="), {}, true, "3", 255, {}, kCardNames},
        {"format with a bad time", Q("format_sd=true&time=20260000T000000"), {}, true, "3", 255, {},
         kCardNames},
        {"format with an over-long time", Q("format_sd=true&time=" + std::string(200, '1')), {}, true, "3",
         255, {}, kCardNames},
        {"format when the clock is refused", Q("format_sd=true&time=" + time), {"5 result=0"}, true, "6",
         255, {"5 " + time}, kCardNames},
        {"format the service failed", Q("format_sd=true"), {"7 failure"}, true, "8", 255, {"7"}, kCardNames},
        {"first time decides", Q("time=" + time + "&format_sd=true&time=bad"), {}, true, "0", 0,
         {"5 " + time, "7"}, kCardNames},
        // Recording.
        {"start recording", Q("play=true"), {}, true, "0", 0, {"8 result=1"}, kCardNames},
        {"stop recording", Q("stop=true"), {}, true, "0", 0, {"8"}, kCardNames},
        {"stop failed", Q("stop=true"), {"8 failure"}, true, "8", 255, {"8"}, kCardNames},
        {"play wins over stop", Q("stop=true&play=true"), {}, true, "0", 0, {"8 result=1"}, kCardNames},
        {"listing wins over everything", Q("play=true&delete_file=true&file=rec-a.mp4&get_filelist=true"),
         {"2 state=null"}, true, std::string("recording null\n") + kListing + "0", 0, {"2"}, kCardNames},
        {"no reply", Q("play=true"), {"8 noreply"}, true, "4", 255, {"8 result=1"}, kCardNames},
        {"a reply too late", Q("format_sd=true"), {"7 late=400"}, true, "4", 255, {"7"}, kCardNames},
        {"recorder not running", Q("stop=true"), {}, false, "4", 255, {}, kCardNames},
        // Requests that name no command, and authorisation.
        {"no command", Q("get_filelist=TRUE&play=1"), {}, true, "3", 255, {}, kCardNames},
        {"wrong key", std::string("key=nope&get_filelist=true"), {}, true, "3", 255, {}, kCardNames},
        {"no key", std::string("get_filelist=true"), {}, true, "3", 255, {}, kCardNames},
        {"empty query", std::string(""), {}, true, "3", 255, {}, kCardNames},
        {"no query", std::nullopt, {}, true, "2", 255, {}, kCardNames},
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
        EXPECT_EQ(result.out, kHeader + s.body);
        EXPECT_EQ(result.status, s.status);
        EXPECT_EQ(Requests(box), s.requests);
        EXPECT_EQ(CardListing(box), s.card_after);
    }
}

TEST(CardkeepRequestTest, KeyFileProblemsAnswerBeforeAnythingElse)
{
    DeviceSandbox missing("missing");
    RunOptions options;
    options.query = Q("play=true");
    options.services = {device_harness::RecorderService({})};
    RunResult result = missing.RunProgram("cardkeep", options);
    EXPECT_EQ(result.out, std::string(kHeader) + "1");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(Requests(missing), Lines{});

    DeviceSandbox short_file("short");
    short_file.WriteKeyFile(device_harness::KeyRecord(kKey).substr(0, 803));
    result = short_file.RunProgram("cardkeep", options);
    EXPECT_EQ(result.out, std::string(kHeader) + "1");
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(short_file.KeyFileExists());
    EXPECT_EQ(Requests(short_file), Lines{});
}

TEST(CardkeepRequestTest, HostileFileNamesTouchNothing)
{
    // Named, so that its characters outlive the array that points at them.
    const std::string too_long(64, 'a');
    const char* names[] = {
        "..", "../tmp/Info.bin", "/", "*", "rec-*.mp4", "rec-a.mp4;touch${IFS}pwned", "$(touch pwned)",
        "`touch pwned`", "rec-a.mp4|touch pwned", "rec-a.mp4 rec-b.mp4", "'rec-a.mp4'",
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
        EXPECT_EQ(result.out, std::string(kHeader) + "3");
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(Requests(box), Lines{});
        EXPECT_EQ(CardListing(box), kCardNames);
        EXPECT_TRUE(box.KeyFileExists());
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
    EXPECT_EQ(result.out, std::string(kHeader) + "recording stop\nrec-big.mp4,3221225472\n0");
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
    EXPECT_EQ(result.out, std::string(kHeader) + "recording stop\nrec-a.mp4,3\n6");
    EXPECT_EQ(result.status, 255);
}

// A failing request takes back its own request and reply, and those of
// processes that have ended; a living client's messages stay (here the
// shell's, whose id is its own).
TEST(CardkeepRequestTest, FailureLeavesLivingClientsMessagesQueued)
{
    DeviceSandbox box;
    box.WriteKeys(kKey);
    const std::string msgq = device_harness::MsgqPath();
    const std::string script =
        msgq + " send 1100 $$ && " + msgq + " send 1200 $$ && " + msgq + " send 1100 77777 && " + msgq +
        " send 1200 88888 && \"$@\"; status=$?; echo; " + msgq + " count 1100; " + msgq + " count 1200; " + msgq +
        " take 1100 $$ && " + msgq + " take 1200 $$ && echo living-intact; exit $status";
    RunOptions options;
    options.query = Q("format_sd=true");  // no recorder: the request stays queued until withdrawn
    const RunResult result = box.Run(ScriptAroundProgram(script), options);
    EXPECT_EQ(result.out, std::string(kHeader) + "4\n1\n1\nliving-intact\n");
    EXPECT_EQ(result.status, 255);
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
    EXPECT_EQ(result.out, std::string(kHeader) + "4\n0\n");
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
        expected += std::string(kHeader) + "recording stop\nrec-a.mp4,3\n0\n";
    }
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(Requests(box).size(), 20u);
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
        EXPECT_EQ(box.RunProgram("cardkeep", options).out, std::string(kHeader) + "0");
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
    EXPECT_EQ(result.out, std::string(kHeader) + "4\n0\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(Requests(box), Lines{"7"});
}

// Listings that succeed and formats whose replies come 300 ms late, eight at
// a time, among 40 replies left by processes that are gone. Every listing
// gets its own reply; the late replies and the old ones are swept out by the
// failure exits, so the reply queue stays small, and one more failing
// request after the last late reply leaves both queues empty. Run as the
// programs are built (sweeping with message copies) and, for a host build,
// with message copies hidden from the program (taking messages off and
// putting them back).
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

    struct Variant {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        int most_left;  // on the reply queue at the end
        int most_depth;  // of the reply queue after a round
    };
    // At most on their way at any time: the late replies of about the last
    // two rounds' formats.
    const int in_flight = 2 * kClients;
    std::vector<Variant> variants = {{"with message copies", {}, 0, in_flight}};
#if !defined(__SANITIZE_ADDRESS__)
    if (device_harness::EmulatorPrefix().empty()) {
        // Swept only from 16 messages on: up to 15 may stay.
        variants.push_back(
            {"without message copies", {{"LD_PRELOAD", device_harness::NoMessageCopyLibrary()}}, 15, 15 + in_flight});
    }
#endif
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        DeviceSandbox box("concurrent");
        box.WriteKeys(kKey);
        box.PutCardFile("rec-a.mp4", "abc");
        RunOptions options;
        options.query = Q("get_filelist=true");
        options.env = v.env;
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
        EXPECT_LE(max_depth, v.most_depth);
        EXPECT_LE(replies_left, v.most_left);
        EXPECT_EQ(requests_left, 0);

        std::map<std::string, int> responses;
        const std::string_view separator = "\n--\n";
        std::string_view rest = std::string_view(result.out).substr(first_line + 1);
        for (std::size_t end; (end = rest.find(separator)) != std::string_view::npos;) {
            ++responses[std::string(rest.substr(0, end))];
            rest.remove_prefix(end + separator.size());
        }
        const int each = rounds * kClients / 2;
        const std::string listed = std::string(kHeader) + "recording stop\nrec-a.mp4,3\n0";
        const std::string late = std::string(kHeader) + "4";
        // A format kept from the processor past 300 ms finds its own late
        // reply after all; that is its answer, not someone else's.
        const std::string formatted = std::string(kHeader) + "0";
        std::printf("%s: %s, listings answered %d of %d\n", v.name, summary.c_str(), responses[listed], each);
        EXPECT_EQ(responses[listed], each);
        EXPECT_EQ(responses[late] + responses[formatted], each);
        EXPECT_EQ(responses.size(), 3u) << "responses of another shape";
    }
}

}  // namespace
