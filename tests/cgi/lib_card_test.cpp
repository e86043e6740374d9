#include "lib_card.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "captured_output.h"
#include "cgi_internal.h"
#include "private_namespace.h"

namespace {

namespace fs = std::filesystem;

// What `call` printed on standard output.
std::string Printed(const std::function<void()>& call)
{
    return test_support::CapturedOutput(STDOUT_FILENO, call);
}

class CardFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "card-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void MakeFile(const std::string& name, off_t size)
    {
        const int fd = open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
        // A hole costs no space, so a multi-gigabyte recording is cheap here.
        ASSERT_EQ(ftruncate(fd, size), 0) << std::strerror(errno);
        close(fd);
    }

    std::string List(const char* prefix, const char* suffix, int expected_result = 0)
    {
        return Printed([&] { EXPECT_EQ(PrintFileInFolder(prefix, suffix, dir_.c_str()), expected_result); });
    }

    fs::path dir_;
};

TEST_F(CardFolderTest, ListsMatchesInDescendingByteOrderWithTheirSizes)
{
    MakeFile("rec-a.mp4", 3);
    MakeFile("rec-b.mp4", 0);
    MakeFile("recmp4", 1);              // the suffix is not tied to a dot
    MakeFile("rec-\xc3\xa9.mp4", 2);    // bytes above 0x7f compare unsigned
    MakeFile("rec-c.jpg", 4);
    MakeFile("REC-a.mp4", 5);           // case-sensitive
    MakeFile("rec-a.mp4.tmp", 6);
    MakeFile("evt-a.mp4", 7);
    MakeFile("pmr-x.mp4", 8);
    MakeFile("mp4", 9);                 // the suffix alone
    MakeFile("rec-a.dat", 10);

    struct Case {
        const char* prefix;
        const char* suffix;
        const char* expected;
    };
    const Case cases[] = {
        {"rec", "mp4", "recmp4,1\nrec-\xc3\xa9.mp4,2\nrec-b.mp4,0\nrec-a.mp4,3\n"},
        {"pmr", "mp4", "pmr-x.mp4,8\n"},
        {"evt", "mp4", "evt-a.mp4,7\n"},
        {"rec", "", "recmp4,1\nrec-\xc3\xa9.mp4,2\nrec-c.jpg,4\nrec-b.mp4,0\nrec-a.mp4.tmp,6\nrec-a.mp4,3\nrec-a.dat,10\n"},
        {"", "mp4", "recmp4,1\nrec-\xc3\xa9.mp4,2\nrec-b.mp4,0\nrec-a.mp4,3\npmr-x.mp4,8\nmp4,9\nevt-a.mp4,7\nREC-a.mp4,5\n"},
        {"rec", "dat", "rec-a.dat,10\n"},
        {"rec-a.mp4.tmp.", "", ""},     // prefix longer than any name
        {"", "rec-a.mp4.tmp.", ""},     // suffix longer than any name
        {"xyz", "mp4", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " / " + c.suffix);
        EXPECT_EQ(List(c.prefix, c.suffix), c.expected);
        int lines = 0;
        for (const char* p = c.expected; *p != '\0'; ++p) {
            lines += *p == '\n';
        }
        EXPECT_EQ(GetFileCount(c.prefix, c.suffix, dir_.c_str()), lines);
    }
}

// A name with a control byte cannot be one "name,size" line, and one with
// '<' or '>' would be markup in the text/html answer: it is neither listed
// nor counted, and one written to forge a row of its own forges none. Space,
// '~', '&', quotes and every byte from 0x80 on are listed.
TEST_F(CardFolderTest, NamesWithControlBytesAreLeftOut)
{
    const struct {
        std::string name;
        bool listed;
    } cases[] = {
        {"rec-a\n.mp4", false},
        {"rec-a\r.mp4", false},
        {"rec-a\t.mp4", false},
        {std::string("rec-a\x01.mp4"), false},
        {"rec-a\x1f.mp4", false},
        {"rec-a\x7f.mp4", false},
        {"rec-zz,1\nrec-spoof-2099.mp4", false},
        {"rec-<svg onload=alert(1)>.mp4", false},
        {"rec-a<.mp4", false},
        {"rec-a>.mp4", false},
        {"rec-a&lt;\"'.mp4", true},
        {"rec-a .mp4", true},
        {"rec-a~.mp4", true},
        {"rec-a\x80.mp4", true},
        {"rec-a\xff.mp4", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        MakeFile(c.name, 5);
        EXPECT_EQ(List("rec", "mp4"), c.listed ? c.name + ",5\n" : "");
        EXPECT_EQ(GetFileCount("rec", "mp4", dir_.c_str()), c.listed ? 1 : 0);
        fs::remove(dir_ / c.name);
    }
}

TEST_F(CardFolderTest, ManyNamesComeOutInDescendingOrder)
{
    std::string expected;
    for (int i = 999; i >= 0; --i) {
        char name[32];
        std::snprintf(name, sizeof name, "evt-%04d.mp4", i);
        expected += std::string(name) + "," + std::to_string(i % 7) + "\n";
    }
    // Created in an order unrelated to the names.
    for (int i = 0; i < 1000; ++i) {
        const int n = (i * 373) % 1000;
        char name[32];
        std::snprintf(name, sizeof name, "evt-%04d.mp4", n);
        MakeFile(name, n % 7);
    }
    EXPECT_EQ(List("evt", "mp4"), expected);
    EXPECT_EQ(GetFileCount("evt", "mp4", dir_.c_str()), 1000);
}

TEST_F(CardFolderTest, SizesOf2GiBAndMoreArePrintedInFull)
{
    MakeFile("rec-big.mp4", 3221225472);      // 3 GiB
    MakeFile("rec-edge.mp4", 2147483648);     // 2^31
    EXPECT_EQ(List("rec", "mp4"), "rec-edge.mp4,2147483648\nrec-big.mp4,3221225472\n");
}

// An entry gone at the size lookup (a link to nothing) is not on the card
// and is left out. One whose size cannot be read (a link to itself: ELOOP,
// as EIO on a failing card) may well be there: the others are printed, and
// the result says the listing is not whole.
TEST_F(CardFolderTest, EntryWhoseSizeCannotBeReadIsLeftOutAndReported)
{
    MakeFile("rec-a.mp4", 1);
    MakeFile("rec-c.mp4", 3);
    ASSERT_EQ(symlink("rec-vanished.mp4", (dir_ / "rec-b.mp4").c_str()), 0);
    EXPECT_EQ(List("rec", "mp4"), "rec-c.mp4,3\nrec-a.mp4,1\n");

    ASSERT_EQ(symlink("rec-b2.mp4", (dir_ / "rec-b2.mp4").c_str()), 0);
    errno = 0;
    EXPECT_EQ(List("rec", "mp4", -1), "rec-c.mp4,3\nrec-a.mp4,1\n");
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(List("evt", "mp4"), "") << "another family is not affected";
}

TEST_F(CardFolderTest, SubfolderWithAMatchingNameIsListedLikeAFile)
{
    ASSERT_TRUE(fs::create_directory(dir_ / "rec-dir.mp4"));
    struct stat info {};
    ASSERT_EQ(stat((dir_ / "rec-dir.mp4").c_str(), &info), 0);

    EXPECT_EQ(List("rec", "mp4"), "rec-dir.mp4," + std::to_string(info.st_size) + "\n");
}

TEST_F(CardFolderTest, EmptyFolderPrintsNothing)
{
    EXPECT_EQ(List("rec", "mp4"), "");
    EXPECT_EQ(GetFileCount("rec", "mp4", dir_.c_str()), 0);
}

TEST_F(CardFolderTest, FolderThatCannotBeScannedGivesMinusOneAndNoOutput)
{
    MakeFile("rec-a.mp4", 1);
    const std::string file = (dir_ / "rec-a.mp4").string();
    const std::string missing = (dir_ / "missing").string();
    for (const std::string& path : {missing, file}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Printed([&] { EXPECT_EQ(PrintFileInFolder("rec", "mp4", path.c_str()), -1); }), "");
        EXPECT_EQ(GetFileCount("rec", "mp4", path.c_str()), 0);
    }
}

TEST(DiskSpaceTest, MissingPathGivesMinusOneAndNoOutput)
{
    EXPECT_EQ(Printed([] { EXPECT_EQ(PrintDiskSpace("/nonexistent/card"), -1); }), "");
    EXPECT_EQ(GetDiskSpace("/nonexistent/card"), -1.0);
}

// Statfs records as a card with blocks reserved for the superuser reports
// them (f_bavail below f_bfree; tmpfs, where the other tests run, reserves
// none): free space counts the reserve too. Expected figures in units of
// 2^30 bytes, worked out by hand.
TEST(DiskSpaceTest, FreeSpaceCountsTheSuperusersReserve)
{
    const struct {
        const char* scenario;
        long block_size;
        unsigned long blocks, free_blocks, available_blocks;
        double total, used, free;
    } cases[] = {
        {"a 4 GB card, a sixth of its free blocks reserved", 4096, 1000000, 300000, 250000, 3.8147, 2.6703, 1.1444},
        {"a 16 TB volume, nothing left for ordinary users", 4096, 4000000000, 1000000000, 0, 15258.7891, 11444.0918,
         3814.6973},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        struct statfs fs {};
        fs.f_bsize = c.block_size;
        fs.f_blocks = c.blocks;
        fs.f_bfree = c.free_blocks;
        fs.f_bavail = c.available_blocks;
        const cgi_detail::SpaceFigures space = cgi_detail::ComputeSpace(fs);
        EXPECT_NEAR(space.total, c.total, 1e-4);
        EXPECT_NEAR(space.used, c.used, 1e-4);
        EXPECT_NEAR(space.free, c.free, 1e-4);
    }
}

using test_support::EnterPrivateMountNamespace;

// A file system of exactly 1,000,000 blocks of 4096 bytes, 10,240 of them
// in use: total 3.8147, used 0.0391, free 3.7756 (units of 2^30 bytes).
TEST_F(CardFolderTest, SpaceFiguresOfAKnownFileSystem)
{
    ASSERT_TRUE(EnterPrivateMountNamespace()) << std::strerror(errno);
    ASSERT_EQ(mount("card", dir_.c_str(), "tmpfs", 0, "size=4096000000"), 0) << std::strerror(errno);
    {
        const int fd = open((dir_ / "rec-a.mp4").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string chunk(1 << 20, 'r');
        for (int i = 0; i < 40; ++i) {
            ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        }
        close(fd);
    }
    EXPECT_EQ(Printed([&] { EXPECT_EQ(PrintDiskSpace(dir_.c_str()), 0); }),
              "TotalSpace = 3.81\nUsedSpace = 0.04\nFreeSpace = 3.78\n");
    EXPECT_EQ(GetDiskSpace(dir_.c_str()), 4096000000.0 / 1073741824.0);
    umount(dir_.c_str());
}

// The bare folder of a card that did not mount is absent; a mounted file
// system, empty or not, and a folder holding anything, wherever it lies, are
// not; nor is what cannot be opened (the listing's scan reports that).
TEST_F(CardFolderTest, OnlyAnEmptyFolderWithNothingMountedIsAnAbsentCard)
{
    using recorder::CardFolderAbsent;
    EXPECT_TRUE(CardFolderAbsent(dir_.c_str()));
    MakeFile(".hidden", 0);
    EXPECT_FALSE(CardFolderAbsent(dir_.c_str()));
    fs::remove(dir_ / ".hidden");
    EXPECT_FALSE(CardFolderAbsent((dir_ / "missing").c_str()));

    ASSERT_TRUE(EnterPrivateMountNamespace()) << std::strerror(errno);
    ASSERT_EQ(mount("card", dir_.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    EXPECT_FALSE(CardFolderAbsent(dir_.c_str()));
    umount(dir_.c_str());
    EXPECT_TRUE(CardFolderAbsent(dir_.c_str()));
}

}  // namespace
