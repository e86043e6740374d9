// check_key reads the device's fixed key file, so this test runs inside the
// device sandbox, where /tmp is private. Outside it, it refuses to run rather
// than touch the machine's own /tmp/Info.bin.
#include "lib_auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fixed_places.h"
#include "lib_parser.h"

namespace {

// The record as its writer lays it out, spelled out here rather than taken
// from the library, so that a wrong offset there cannot move the test along.
constexpr std::size_t kRecordSize = 804;
// The three slots of 256 bytes lie back to back: 36 + 256 = 292 and 292 + 256 = 548. The third
// ends at 548 + 256 = 804, exactly the record's end.
constexpr std::size_t kSlotSize = 256;
constexpr std::size_t kSlotOffsets[] = {36, 292, 548};

// Only the variable's presence is tested, not its value. Without it, SetUp skips each test before
// the key file is touched.
bool InsideSandbox()
{
    return std::getenv("EMULATION_STATE") != nullptr;
}

std::vector<char> KeyRecord(const std::string& slot1, const std::string& slot2, const std::string& slot3)
{
    std::vector<char> record(kRecordSize, '\x5a');  // the writer's own bytes
    const std::string* slots[] = {&slot1, &slot2, &slot3};
    // Each slot is zeroed before its text is copied, so a shorter text is followed by zeros. A
    // text cut at 256 bytes has no terminator inside its slot.
    for (int i = 0; i < 3; ++i) {
        char* slot = record.data() + kSlotOffsets[i];
        std::memset(slot, 0, kSlotSize);
        std::memcpy(slot, slots[i]->data(), std::min(slots[i]->size(), kSlotSize));
    }
    return record;
}

void WriteKeyFile(const std::vector<char>& bytes)
{
    std::FILE* file = std::fopen(fixed_places::kKeyFile, "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
}

bool KeyFileExists()
{
    struct stat info;
    return stat(fixed_places::kKeyFile, &info) == 0;
}

// Each call builds a fresh parameter list and releases it afterwards, so fields parsed for one
// query never reach the next. With no query, QUERY_STRING is removed rather than set empty.
int CheckKeyWith(const std::optional<std::string>& query)
{
    if (query) {
        setenv("QUERY_STRING", query->c_str(), 1);
    } else {
        unsetenv("QUERY_STRING");
    }
    InitList();
    const int result = check_key();
    ReleaseList(pHead);
    delete pTail;
    return result;
}

class CheckKeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!InsideSandbox()) {
            GTEST_SKIP() << "runs only inside the device sandbox";
        }
        // Every test starts with no key file, and those that need one write it themselves.
        std::remove(fixed_places::kKeyFile);
    }
};

TEST_F(CheckKeyTest, ComparesTheFirstKeyWithEverySlot)
{
    // The third slot holds 128 characters. The full 128-character key is refused for its length,
    // and its 127-character prefix differs from the slot, so neither matches.
    const std::string slot_of_128(128, 's');
    WriteKeyFile(KeyRecord("alpha", "beta", slot_of_128));
    const struct {
        std::optional<std::string> query;
        int expected;
    } cases[] = {
        {"key=alpha", 0},
        {"key=beta", 0},
        {"get_filelist=true&key=beta", 0},
        {"key=Alpha", 3},
        {"key=alpha%20", 3},
        {"key=alpha ", 3},
        {"key=alph", 3},
        {"key=", 3},
        {"key=wrong&key=alpha", 3},
        {"key=alpha&key=wrong", 0},
        {"", 3},
        {"play=true", 3},
        {"key=" + slot_of_128, 3},
        {"key=" + slot_of_128.substr(0, 127), 3},
        {std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query.value_or("(unset)"));
        EXPECT_EQ(CheckKeyWith(c.query), c.expected);
    }
}

TEST_F(CheckKeyTest, SlotThreeAndTheEmptyKey)
{
    WriteKeyFile(KeyRecord("alpha", "beta", "gamma"));
    EXPECT_EQ(CheckKeyWith("key=gamma"), 0);
    EXPECT_EQ(CheckKeyWith("key="), 3);

    WriteKeyFile(KeyRecord("alpha", "", "gamma"));  // an all-zero slot
    // With slot two empty, an empty key value matches it. A query with no key field still does
    // not.
    EXPECT_EQ(CheckKeyWith("key="), 0);
    EXPECT_EQ(CheckKeyWith("nokey=x"), 3);
}

TEST_F(CheckKeyTest, OverlongKeyIsRefusedEvenWhenItsPrefixIsASlot)
{
    const std::string slot(127, 'k');
    WriteKeyFile(KeyRecord(slot, "beta", "gamma"));
    // A key of 127 characters is the longest one accepted. One character more is refused, and so
    // is a long first key followed by a matching second one.
    EXPECT_EQ(CheckKeyWith("key=" + slot), 0);
    EXPECT_EQ(CheckKeyWith("key=" + slot + "x"), 3);
    EXPECT_EQ(CheckKeyWith("key=" + slot + std::string(5000, 'x') + "&key=" + slot), 3);
}

TEST_F(CheckKeyTest, SlotWithoutTerminatorMatchesNothing)
{
    std::vector<char> record = KeyRecord("alpha", "beta", "gamma");
    // Slot two has no zero byte, so a key of 127 'b's does not match it, while slot three beside
    // it still matches.
    std::memset(record.data() + kSlotOffsets[1], 'b', kSlotSize);  // runs into slot 3
    WriteKeyFile(record);
    EXPECT_EQ(CheckKeyWith("key=" + std::string(127, 'b')), 3);
    EXPECT_EQ(CheckKeyWith("key=gamma"), 0);

    std::memset(record.data() + kSlotOffsets[2], 'c', kSlotSize);  // ends the record
    WriteKeyFile(record);
    EXPECT_EQ(CheckKeyWith("key=" + std::string(127, 'c')), 3);
    EXPECT_EQ(CheckKeyWith("key=alpha"), 0);
}

TEST_F(CheckKeyTest, KeyFileLengths)
{
    std::vector<char> record = KeyRecord("alpha", "beta", "gamma");

    // SetUp removed the file, so this check sees none at all; the short files below give the same
    // 1 but are also deleted.
    EXPECT_EQ(CheckKeyWith("key=alpha"), 1) << "no key file";

    record.resize(kRecordSize + 100, 'x');
    WriteKeyFile(record);
    EXPECT_EQ(CheckKeyWith("key=alpha"), 0) << "bytes past the record are ignored";

    // Sizes 0, 1 and 803, one byte below the record, each give 1 even with QUERY_STRING unset,
    // which alone would give 2.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kRecordSize - 1}) {
        SCOPED_TRACE(size);
        record.resize(size);
        WriteKeyFile(record);
        EXPECT_EQ(CheckKeyWith(std::nullopt), 1) << "the file is read before the query";
        EXPECT_FALSE(KeyFileExists()) << "a short key file is removed";
    }
}

}  // namespace
