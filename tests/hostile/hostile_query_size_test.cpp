// Queries larger than any program start can carry (the kernel passes one
// environment string of at most 128 KiB), checked in-process: a 1 MiB query
// and one of 20,000 pairs still parse completely, find their key and
// command wherever they stand, and release every node. Runs in the device
// sandbox, whose /tmp/Info.bin is its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "key_record.h"
#include "lib_auth.h"
#include "lib_parser.h"

namespace {

constexpr char kKey[] = "k3y-0f-the-day";

void WriteKeyFile()
{
    const std::string record = test_support::KeyRecord("", kKey);
    std::FILE* file = std::fopen("/tmp/Info.bin", "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(record.data(), 1, record.size(), file), record.size());
    std::fclose(file);
}

std::size_t PairCount()
{
    std::size_t count = 0;
    for (const ParamNode* node = pHead->next; node != pTail; node = node->next) {
        ++count;
    }
    return count;
}

TEST(HostileQuerySize, HugeQueriesParseWhole)
{
    WriteKeyFile();
    const std::string key = std::string("key=") + kKey;
    std::string pairs;
    for (int i = 0; i < 20000; ++i) {
        pairs += "a=" + std::to_string(i) + "&";
    }
    const std::string mebibyte_value(1 << 20, 'v');
    const struct {
        const char* name;
        std::string query;
        int result;
        std::size_t pairs;
        int play;
    } cases[] = {
        {"20,000 pairs, key and command last", pairs + key + "&play=true", 0, 20002, 1},
        {"20,000 pairs, key first", key + "&" + pairs + "play=true", 0, 20002, 1},
        {"1 MiB value before the key", "x=" + mebibyte_value + "&" + key + "&play=true", 0, 3, 1},
        {"1 MiB key", "key=" + mebibyte_value + "&play=true", 3, 2, 1},
        {"1 MiB of '&' after the key", key + "&play=true&" + std::string(1 << 20, '&'), 0, 3, 1},
        {"1 MiB without '='", std::string(1 << 20, 'q'), 3, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(setenv("QUERY_STRING", c.query.c_str(), 1), 0);
        InitList();
        EXPECT_EQ(check_key(), c.result);
        EXPECT_EQ(PairCount(), c.pairs);
        EXPECT_EQ(CheckValue("play", pHead), c.play);
        ReleaseList(pHead);
        delete pTail;
    }
}

}  // namespace
