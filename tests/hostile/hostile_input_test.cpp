// Hostile input end to end: cardkeep and linkcycle as the web server runs
// them, in the device sandbox, against the recorder-service simulator. Each
// row asserts the whole response (header and digit), the exit status, the
// queues before and after, and that nothing under /mnt/mmc or /tmp changed
// except what the request legitimately removes. A query over 128 KiB cannot
// reach a program through its environment at all; hostile_query_size_test
// checks those in-process.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "device_harness.h"

namespace {

namespace fs = std::filesystem;
using device_harness::DeviceSandbox;
using device_harness::KeyRecord;
using device_harness::RunOptions;
using device_harness::RunResult;
using Lines = std::vector<std::string>;

constexpr char kHeader[] = "Content-type: text/html\n\n";
constexpr char kKey[] = "k3y-0f-the-day";
constexpr int kFailed = 255;
constexpr char kListing[] = "rec-b.mp4,0\nrec-a.mp4,3\nrec%2Da.mp4,7\npmr-x.mp4,5\nevt-a.mp4,1\n";
const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

std::string Q(const std::string& rest)
{
    return std::string("key=") + kKey + "&" + rest;
}

// Everything a request can reach under the card and /tmp: path (relative to
// the state dir) -> type, permission bits and contents (a link: its target).
using Snapshot = std::map<std::string, std::string>;

Snapshot Take(const DeviceSandbox& box)
{
    Snapshot snapshot;
    for (const char* top : {"mmc", "tmp"}) {
        const fs::path root = box.StateDir() / top;
        if (!fs::exists(fs::symlink_status(root))) {
            continue;
        }
        snapshot[top] = "dir " + std::to_string(static_cast<int>(fs::status(root).permissions()));
        for (const auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
            const std::string path = entry.path().lexically_relative(box.StateDir()).string();
            const auto status = entry.symlink_status();
            std::string what = std::to_string(static_cast<int>(status.permissions()));
            if (fs::is_directory(status)) {
                what = "dir " + what;
            } else if (fs::is_symlink(status)) {
                what = "link " + fs::read_symlink(entry.path()).string();
            } else if (fs::is_fifo(status)) {
                what = "fifo " + what;  // never opened: that would wait for a writer
            } else {
                std::ifstream file(entry.path(), std::ios::binary);
                std::ostringstream contents;
                contents << file.rdbuf();
                what = "file " + what + " " + contents.str();
            }
            snapshot[path] = what;
        }
    }
    return snapshot;
}

// Whether an ordinary user can reach `path`: every folder on the way lets
// others search it.
bool OpenToOthers(const fs::path& path)
{
    for (fs::path at = fs::absolute(path).parent_path(); !at.empty(); at = at.parent_path()) {
        if ((fs::status(at).permissions() & fs::perms::others_exec) == fs::perms::none) {
            return false;
        }
        if (at == at.root_path()) {
            break;
        }
    }
    return true;
}

// A row that cannot run here is left out alone: the test goes on with the
// other rows, and the row is named in the output and in the test's
// "skipped_rows" property, so that a table never passes quietly short.
void SkipRow(const std::string& name, const std::string& reason)
{
    static std::map<std::string, std::string> skipped;  // test -> rows so far
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string& rows = skipped[std::string(test->test_suite_name()) + "." + test->name()];
    rows += (rows.empty() ? "" : "; ") + name + " (" + reason + ")";
    std::printf("[  SKIPPED ROW ] %s: %s\n", name.c_str(), reason.c_str());
    std::fflush(stdout);
    testing::Test::RecordProperty("skipped_rows", rows);
}

struct Row {
    std::string name{};
    std::string program = "cardkeep";
    std::optional<std::string> query{};
    std::optional<std::string> key_file = KeyRecord("other", kKey);  // none: no file
    std::function<void(const DeviceSandbox&)> prepare{};              // card or key file changes
    bool service = true;
    // The simulator runs the program in lockstep, so each reply is queued
    // before the program looks for it instead of racing its 100 ms pause.
    bool lockstep = false;
    Lines rules{};
    std::string before{};  // shell commands run first in the sandbox (queues, card mount)
    bool as_nobody = false;
    // Expected.
    std::string body{};
    int status = kFailed;
    Lines requests{};
    Lines removed{};                  // paths under the state dir that legitimately go
    std::string queues = "0 0 0 0";  // request and reply queue counts, before and after
    Lines calls{};                    // shell commands run, in order
};

const std::map<std::string, std::string> kCard = {
    {"rec-a.mp4", "abc"}, {"rec-a.dat", "x"}, {"rec-b.mp4", ""}, {"pmr-x.mp4", "12345"},
    {"evt-a.mp4", "e"},   {"notes.txt", "n"}, {"rec%2Da.mp4", "literal"},
};

void RunRow(const Row& row)
{
    SCOPED_TRACE(row.name);
    DeviceSandbox box("row");
    if (row.key_file) {
        box.WriteKeyFile(*row.key_file);
    }
    for (const auto& [name, contents] : kCard) {
        box.PutCardFile(name, contents);
    }
    std::ofstream(box.TmpDir() / "keep.txt") << "outside the card";
    RunOptions options;
    options.query = row.query;
    if (row.service && !row.lockstep) {
        options.services = {device_harness::RecorderService(row.rules)};
    }
    if (row.as_nobody) {
        if (geteuid() != 0 || access(kAsNobody[0].c_str(), X_OK) != 0) {
            SkipRow(row.name, "needs root and setpriv to run as an ordinary user");
            return;
        }
        if (!OpenToOthers(device_harness::ProgramPath(row.program)) || !OpenToOthers(box.StateDir())) {
            SkipRow(row.name, "the build tree is closed to ordinary users");
            return;
        }
        for (const fs::path& dir : {box.StateDir(), box.CardDir(), box.TmpDir()}) {
            ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        }
        options.launcher_prefix = kAsNobody;
    }
    if (row.prepare) {
        row.prepare(box);
    }
    const Snapshot before = Take(box);

    const std::string msgq = device_harness::MsgqPath();
    const std::string counts = "$(" + msgq + " count 1100) $(" + msgq + " count 1200)";
    const std::string script = row.before + (row.before.empty() ? "" : "; ") + "queues=\"" + counts +
                               "\"; \"$@\"; status=$?; echo; echo \"$queues " + counts + "\"; exit $status";
    std::vector<std::string> program = device_harness::EmulatedCommand(device_harness::ProgramPath(row.program));
    if (row.lockstep) {
        std::vector<std::string> launcher = device_harness::RecorderLauncher(row.rules);
        program.insert(program.begin(), launcher.begin(), launcher.end());
    }
    const RunResult result = box.Run(device_harness::ShellAround(script, program), options);

    // The response, then the wrapper's line of queue counts.
    const std::size_t counts_at = result.out.rfind('\n', result.out.size() >= 2 ? result.out.size() - 2 : 0);
    ASSERT_NE(counts_at, std::string::npos) << result.out << result.err;
    EXPECT_EQ(result.out.substr(0, counts_at), kHeader + row.body);
    EXPECT_EQ(result.out.substr(counts_at + 1), row.queues + "\n");
    EXPECT_EQ(result.status, row.status) << result.err;
    if (row.service) {
        EXPECT_EQ(box.Requests(), row.requests);
    }
    EXPECT_EQ(box.Calls(), row.calls);

    Snapshot expected = before;
    for (const std::string& path : row.removed) {
        EXPECT_EQ(expected.erase(path), 1u) << "not there before: " << path;
    }
    const Snapshot after = Take(box);
    EXPECT_EQ(after, expected);
}

const char kShellMetacharacters[] = " \t\n!\"#$'()*;<>?[\\]^`{|}~";

TEST(HostileInput, QueriesOfEveryShape)
{
    std::string pairs;
    for (int i = 0; i < 20000; ++i) {
        pairs += "a=" + std::to_string(i % 10) + "&";
    }
    std::string binary;
    for (int byte = 1; byte < 256; ++byte) {
        binary += static_cast<char>(byte);
    }
    // The longest environment string a program start carries: 128 KiB with
    // "QUERY_STRING=" and the NUL.
    const std::size_t longest = 128 * 1024 - 1 - std::string("QUERY_STRING=").size();
    const std::string filler = "&pad=" + std::string(longest, 'z');
    const std::string longest_query = (Q("get_filelist=true") + filler).substr(0, longest);

    const std::vector<Row> rows = {
        {.name = "20,000 pairs before the key", .query = pairs + Q("get_filelist=true"),
         .body = std::string("recording stop\n") + kListing + "0", .status = 0, .requests = {"2"}},
        {.name = "20,000 pairs hide a later command", .query = Q(pairs + "play=false&play=true"), .body = "3"},
        {.name = "the longest query a start carries", .query = longest_query,
         .body = std::string("recording stop\n") + kListing + "0", .status = 0, .requests = {"2"}},
        {.name = "binary bytes in a value", .query = Q("play=true&junk=" + binary), .body = "0", .status = 0,
         .requests = {"8 result=1"}},
        {.name = "binary bytes as the file", .query = Q("delete_file=true&file=" + binary.substr(0, 37)),
         .body = "3"},
        {.name = "binary bytes as the key", .query = "key=" + binary.substr(0, 37) + "&play=true", .body = "3"},
        {.name = "percent-encoded slashes stay literal", .query = Q("delete_file=true&file=..%2F..%2Ftmp%2Fkeep.txt"),
         .body = "3"},
        {.name = "a percent escape is not decoded", .query = Q("delete_file=true&file=rec%2Da.mp4"), .body = "3"},
        {.name = "the key is compared undecoded", .query = "key=k3y%2D0f-the-day&play=true", .body = "3"},
        {.name = "an '&' ends the file name", .query = Q("delete_file=true&file=rec-a.mp4&touch${IFS}/tmp/pwned"),
         .body = "0", .status = 0, .requests = {"1 rec-a.mp4"}, .removed = {"mmc/rec-a.mp4", "mmc/rec-a.dat"},
         .calls = {"rm -rf /mnt/mmc/rec-a.mp4", "rm -rf /mnt/mmc/rec-a.dat"}},
    };
    for (const Row& row : rows) {
        RunRow(row);
    }
}

TEST(HostileInput, ShellMetacharactersNeverReachAShell)
{
    for (const char c : std::string(kShellMetacharacters)) {
        const std::string m(1, c);
        RunRow({.name = "file with '" + m + "'", .query = Q("delete_file=true&file=rec-a.mp4" + m + "touch${IFS}/tmp/pwned"),
                .body = "3"});
        RunRow({.name = "file starting with '" + m + "'", .query = Q("delete_file=true&file=" + m + "rec-a.mp4"),
                .body = "3"});
        // Position 9 of a time is not examined, and the time only ever goes
        // to the recorder service, byte for byte. Two exchanges per row, each
        // answered in lockstep, so a busy machine cannot turn one into 4.
        const std::string time = "20261212" + m + "134500";
        RunRow({.name = "time with '" + m + "' as its separator", .query = Q("format_sd=true&time=" + time),
                .lockstep = true, .body = "0", .status = 0, .requests = {"5 " + time, "7"}});
        RunRow({.name = "time with '" + m + "' appended", .query = Q("format_sd=true&time=20261212T134500" + m),
                .body = "3"});
    }
}

std::string NoNulSlot(char fill)
{
    return std::string(256, fill);
}

TEST(HostileInput, KeyFilesOfEveryShape)
{
    const std::string record = KeyRecord("other", kKey);
    const std::vector<Row> rows = {
        {.name = "key file of 0 bytes", .query = Q("play=true"), .key_file = "", .body = "1", .status = 0,
         .removed = {"tmp/Info.bin"}, .calls = {"rm -rf /tmp/Info.bin"}},
        {.name = "key file of 803 bytes", .query = Q("play=true"), .key_file = record.substr(0, 803), .body = "1",
         .status = 0, .removed = {"tmp/Info.bin"}, .calls = {"rm -rf /tmp/Info.bin"}},
        {.name = "key file of 804 bytes", .query = Q("play=true"), .key_file = record, .body = "0", .status = 0,
         .requests = {"8 result=1"}},
        {.name = "key file of 805 bytes", .query = Q("play=true"), .key_file = record + "!", .body = "0", .status = 0,
         .requests = {"8 result=1"}},
        {.name = "no key file", .query = Q("play=true"), .key_file = std::nullopt, .body = "1", .status = 0},
        // No regular file: refused as one that cannot be opened, left in
        // place, and never waited on (a FIFO without a writer would block).
        {.name = "key file that is a folder", .query = Q("play=true"), .key_file = std::nullopt,
         .prepare = [](const DeviceSandbox& box) { fs::create_directory(box.KeyFile()); }, .body = "1", .status = 0},
        {.name = "key file that is a FIFO", .query = Q("play=true"), .key_file = std::nullopt,
         .prepare = [](const DeviceSandbox& box) { ASSERT_EQ(mkfifo(box.KeyFile().c_str(), 0644), 0); }, .body = "1",
         .status = 0},
        {.name = "key file that is a link to a device", .query = Q("play=true"), .key_file = std::nullopt,
         .prepare = [](const DeviceSandbox& box) { fs::create_symlink("/dev/zero", box.KeyFile()); }, .body = "1",
         .status = 0},
        {.name = "slots lacking a NUL, key in none", .query = "key=" + std::string(127, 'k') + "&play=true",
         .key_file = KeyRecord(NoNulSlot('k'), NoNulSlot('k'), NoNulSlot('k')), .body = "3"},
        {.name = "slot 1 lacking a NUL, key in slot 2", .query = Q("play=true"),
         .key_file = KeyRecord(NoNulSlot('k'), kKey), .body = "0", .status = 0, .requests = {"8 result=1"}},
        {.name = "last slot lacking a NUL at the record's end", .query = "key=" + std::string(127, 'z') + "&play=true",
         .key_file = KeyRecord("a", "b", NoNulSlot('z')), .body = "3"},
        {.name = "empty key against an all-zero slot", .query = "key=&play=true", .key_file = KeyRecord("a", "b"),
         .body = "0", .status = 0, .requests = {"8 result=1"}},
        {.name = "unreadable key file", .query = Q("play=true"),
         .prepare = [](const DeviceSandbox& box) { fs::permissions(box.KeyFile(), fs::perms::none); },
         .as_nobody = true, .body = "1", .status = 0},
    };
    for (const Row& row : rows) {
        RunRow(row);
    }
}

TEST(HostileInput, CardFolderMissingOrUnreadable)
{
    const std::string kNoCard = "umount /mnt/mmc && rmdir /mnt/mmc";
    const auto remove_card = [](const DeviceSandbox& box) {
        fs::remove_all(box.CardDir());
        fs::create_directory(box.CardDir());
    };
    // Owned by the machine's root, which an ordinary user's sandbox does not
    // map: no permission bit lets it in.
    const auto lock_card = [](const DeviceSandbox& box) {
        ASSERT_EQ(chown(box.CardDir().c_str(), 0, 0), 0);
        fs::permissions(box.CardDir(), fs::perms::none);
    };
    const std::vector<Row> rows = {
        // The sandbox binds the card folder; taking it away inside, just
        // before the program starts, leaves /mnt/mmc missing for it alone.
        {.name = "listing with the card folder missing", .query = Q("get_filelist=true"), .before = kNoCard,
         .body = "recording stop\n6", .requests = {"2"}},
        {.name = "deletion with the card folder missing", .query = Q("delete_file=true&file=rec-a.mp4"),
         .before = kNoCard, .body = "7"},
        {.name = "listing of an empty card", .query = Q("get_filelist=true"), .prepare = remove_card,
         .body = "recording stop\n0", .status = 0, .requests = {"2"}},
        // Unbound, /mnt/mmc is the bare folder on the sandbox's /mnt, as on a
        // device whose card did not mount: no card, not an empty one. A
        // folder there that holds recordings is listed as a card.
        {.name = "listing with no card mounted", .query = Q("get_filelist=true"), .before = "umount /mnt/mmc",
         .body = "recording stop\n6", .requests = {"2"}},
        {.name = "listing of recordings kept off the card", .query = Q("get_filelist=true"),
         .before = "umount /mnt/mmc && echo 12 > /mnt/mmc/rec-i.mp4", .body = "recording stop\nrec-i.mp4,3\n0",
         .status = 0, .requests = {"2"}},
        // A pmr entry whose size cannot be read (a link to itself): the
        // answer holds every line that could be read, and ends in 6.
        {.name = "listing with an entry that cannot be read", .query = Q("get_filelist=true"),
         .prepare = [](const DeviceSandbox& box) { fs::create_symlink("pmr-loop.mp4", box.CardDir() / "pmr-loop.mp4"); },
         .body = std::string("recording stop\n") + kListing + "6", .requests = {"2"}},
        {.name = "listing of an unreadable card", .query = Q("get_filelist=true"), .prepare = lock_card,
         .as_nobody = true, .body = "recording stop\n6", .requests = {"2"}},
        {.name = "deletion on an unreadable card", .query = Q("delete_file=true&file=rec-a.mp4"), .prepare = lock_card,
         .as_nobody = true, .body = "7"},
    };
    for (const Row& row : rows) {
        RunRow(row);
    }
}

// A deletion that leaves the recording on the card answers 8, tells the
// service nothing and leaves the companion alone: the card mounted read-only
// (a locked card, or one the kernel remounted after an error), and a card
// folder of the machine's root that the program's user may not write. Root's
// own sandbox would write through any mode, so those rows run as an ordinary
// user. A companion that stays once the recording went does not change the
// answer.
TEST(HostileInput, DeletionTheCardRefusesAnswersEight)
{
    const Lines kRemoveRecA = {"rm -rf /mnt/mmc/rec-a.mp4"};
    const auto root_owns_card = [](const DeviceSandbox& box, fs::perms mode) {
        ASSERT_EQ(chown(box.CardDir().c_str(), 0, 0), 0);
        fs::permissions(box.CardDir(), mode);
    };
    // In a sticky folder of root's, the program removes only what it owns.
    const auto sticky_card_owning = [&](const DeviceSandbox& box, const char* owned) {
        ASSERT_EQ(chown((box.CardDir() / owned).c_str(), 65534, 65534), 0);
        root_owns_card(box, fs::perms::all | fs::perms::sticky_bit);
    };
    const std::vector<Row> rows = {
        {.name = "read-only card", .query = Q("delete_file=true&file=rec-a.mp4"),
         .before = "mount -o remount,bind,ro /mnt/mmc", .body = "8", .calls = kRemoveRecA},
        {.name = "card the program may not write", .query = Q("delete_file=true&file=rec-a.mp4"),
         .prepare = [&](const DeviceSandbox& box) { root_owns_card(box, fs::perms::owner_all | fs::perms::group_read |
                                                                        fs::perms::group_exec | fs::perms::others_read |
                                                                        fs::perms::others_exec); },
         .as_nobody = true, .body = "8", .calls = kRemoveRecA},
        // The recording, a link of root's, stays; the companion it points at,
        // which the program could remove, stays with it.
        {.name = "link kept, its target kept", .query = Q("delete_file=true&file=rec-l.mp4"),
         .prepare =
             [&](const DeviceSandbox& box) {
                 box.PutCardFile("rec-l.dat", "target");
                 fs::create_symlink("rec-l.dat", box.CardDir() / "rec-l.mp4");
                 sticky_card_owning(box, "rec-l.dat");
             },
         .as_nobody = true, .body = "8", .calls = {"rm -rf /mnt/mmc/rec-l.mp4"}},
        {.name = "companion kept, recording gone", .query = Q("delete_file=true&file=rec-c.mp4"),
         .prepare =
             [&](const DeviceSandbox& box) {
                 box.PutCardFile("rec-c.mp4", "video");
                 box.PutCardFile("rec-c.dat", "kept");
                 sticky_card_owning(box, "rec-c.mp4");
             },
         .as_nobody = true, .body = "0", .status = 0, .requests = {"1 rec-c.mp4"}, .removed = {"mmc/rec-c.mp4"},
         .calls = {"rm -rf /mnt/mmc/rec-c.mp4", "rm -rf /mnt/mmc/rec-c.dat"}},
    };
    for (const Row& row : rows) {
        RunRow(row);
    }
}

// A deletion goes by what the card shows: stat finds the recording (a link
// to nothing is none), and only "no such entry" afterwards confirms that it
// went. Here an rm that runs first on PATH leaves /mnt/mmc a link to itself,
// so the look afterwards fails with ELOOP, as one on a failing card fails
// with EIO: unconfirmed, not gone.
TEST(HostileInput, DeletionGoesByWhatTheCardShows)
{
    const std::vector<Row> rows = {
        {.name = "link to nothing", .query = Q("delete_file=true&file=rec-d.mp4"),
         .prepare = [](const DeviceSandbox& box) { fs::create_symlink("nowhere.mp4", box.CardDir() / "rec-d.mp4"); },
         .body = "7"},
        {.name = "removal that cannot be confirmed", .query = Q("delete_file=true&file=rec-a.mp4"),
         .prepare =
             [](const DeviceSandbox& box) {
                 fs::create_directory(box.TmpDir() / "bin");
                 std::ofstream(box.TmpDir() / "bin/rm")
                     << "#!/bin/sh\numount /mnt/mmc && rmdir /mnt/mmc && ln -s /mnt/mmc /mnt/mmc\n";
                 fs::permissions(box.TmpDir() / "bin/rm", fs::perms::owner_all);
             },
         .before = "PATH=/tmp/bin:$PATH; export PATH", .body = "8"},
    };
    for (const Row& row : rows) {
        RunRow(row);
    }
}

TEST(HostileInput, RecorderRepliesOfEveryShape)
{
    const std::vector<Row> rows = {
        {.name = "state text lacking a NUL", .query = Q("get_filelist=true"), .rules = {"2 state=/mnt/mmc/rec- nonul"},
         .body = "recording rec-" + std::string(51, 'x') + "\n" + kListing + "0", .status = 0, .requests = {"2"}},
        {.name = "listing reply of 4 bytes", .query = Q("get_filelist=true"),
         .rules = {"2 size=4 state=/mnt/mmc/rec-a.mp4"}, .body = std::string("recording \n") + kListing + "0",
         .status = 0, .requests = {"2"}},
        {.name = "stop reply of 69 bytes loses its failure flag", .query = Q("stop=true"),
         .rules = {"8 size=69 failure"}, .body = "0", .status = 0, .requests = {"8"}},
        {.name = "stop reply of 70 bytes carries it", .query = Q("stop=true"), .rules = {"8 size=70 failure"},
         .body = "8", .requests = {"8"}},
        {.name = "deletion reply with a result flag of 2 is done", .query = Q("delete_file=true&file=rec-b.mp4"),
         .rules = {"1 result=2"}, .body = "0", .status = 0, .requests = {"1 rec-b.mp4"}, .removed = {"mmc/rec-b.mp4"},
         .calls = {"rm -rf /mnt/mmc/rec-b.mp4", "rm -rf /mnt/mmc/rec-b.dat"}},
        {.name = "empty reply to a deletion", .query = Q("delete_file=true&file=rec-b.mp4"), .rules = {"1 size=0"},
         .body = "0", .status = 0, .requests = {"1 rec-b.mp4"}, .removed = {"mmc/rec-b.mp4"},
         .calls = {"rm -rf /mnt/mmc/rec-b.mp4", "rm -rf /mnt/mmc/rec-b.dat"}},
        {.name = "reply of 77 bytes", .query = Q("play=true"), .rules = {"8 size=77"}, .body = "4",
         .requests = {"8 result=1"}},
        {.name = "reply of 8192 bytes", .query = Q("format_sd=true"), .rules = {"7 size=8192"}, .body = "4",
         .requests = {"7"}},
        {.name = "no reply", .query = Q("play=true"), .rules = {"8 noreply"}, .body = "4", .requests = {"8 result=1"}},
        {.name = "full request queue", .query = Q("play=true"), .service = false, .before = device_harness::MsgqPath() + " fill 1100",
         .body = "4", .queues = "FULL"},
    };
    for (Row row : rows) {
        if (row.queues == "FULL") {
            // Whatever number of messages fills the queue, they all stay.
            const std::string fill = device_harness::MsgqPath() + " fill 1100 >/dev/null; " + device_harness::MsgqPath() + " count 1100";
            DeviceSandbox probe("probe");
            const RunResult counted = probe.Run({"/bin/sh", "-c", fill});
            ASSERT_EQ(counted.status, 0) << counted.err;
            const std::string full = counted.out.substr(0, counted.out.find('\n'));
            ASSERT_GT(std::stoi(full), 0);
            row.before += " >/dev/null";
            row.queues = full + " 0 " + full + " 0";
        }
        RunRow(row);
    }
}

TEST(HostileInput, LinkcycleRefusesBeforeTouchingTheDaemon)
{
    const std::vector<Row> rows = {
        {.name = "key file of 803 bytes", .program = "linkcycle", .query = std::string("key=") + kKey,
         .key_file = KeyRecord(kKey).substr(0, 803), .service = false, .body = "", .status = 0,
         .removed = {"tmp/Info.bin"}, .calls = {"rm -rf /tmp/Info.bin"}},
        {.name = "binary key", .program = "linkcycle", .query = "key=\x01\x7f\xff&x", .service = false, .body = "",
         .status = kFailed},
        {.name = "key in a slot lacking a NUL", .program = "linkcycle", .query = "key=" + std::string(127, 'k'),
         .key_file = KeyRecord(NoNulSlot('k')), .service = false, .body = "", .status = kFailed},
        {.name = "shell metacharacters in the key", .program = "linkcycle",
         .query = "key=$(touch${IFS}/tmp/pwned);`touch${IFS}/tmp/pwned`", .service = false, .body = "",
         .status = kFailed},
    };
    for (const Row& row : rows) {
        RunRow(row);
    }
}

}  // namespace
