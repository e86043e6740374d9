/*
 * Table-driven tests fix the accept and reject rules of three input validators: CheckTime for a
 * 15-character timestamp, CheckString for a plain alphanumeric token and recorder::CheckFileName
 * for a bare file name. Each table pairs an input with the expected return, 0 for accepted and -1
 * for rejected. SCOPED_TRACE tags any failed expectation with the input that caused it.
 */
#include "lib_validate.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The cases fix the length at exactly 15 characters, since 14, 16 and empty all fail. Each numeric
// field only has to read as non-zero through atoi, so out-of-range months, days and hours still
// pass.
TEST(CheckTimeTest, AcceptsByFieldRulesWithoutRangeChecks)
{
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"20260131T000000", 0},
        {"20260131 123456", 0},
        {"20260131x000000", 0},  // the separator is never examined
        {"20261331T990000", 0},  // no range checks
        {"20260132T246060", 0},
        {"2026-131T000000", 0},  // "-1" is a non-zero month
        {"20260131T1a0000", 0},  // atoi reads the leading digit
        {"20260031T000000", -1},
        {"20260100T000000", -1},
        {"00000131T000000", -1},
        {"20260131T0 0000", -1},  // "0 " is zero but not "00"
        {"20260131T00ab00", -1},
        {"20260131T0001ab", -1},  // the seconds are characters 14-15, not 13-14 ("1a")
        {"20260131T000000 ", -1},
        {"20260131T00000", -1},
        {"", -1},
        {"2026013110000000000", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CheckTime(c.text), c.expected);
    }
}

// Empty input passes, while whitespace, punctuation and bytes above 0x7f each fail.
TEST(CheckStringTest, AcceptsOnlyAsciiLettersAndDigits)
{
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"", 0}, {"abc", 0}, {"AZaz09", 0}, {"a b", -1}, {"a.b", -1},
        {"a_b", -1}, {"\xe9t\xe9", -1}, {"a\tb", -1}, {"-", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CheckString(c.text), c.expected);
    }
}

TEST(CheckFileNameTest, AcceptsOnlyPlainCardNames)
{
    // 63 characters is the longest accepted name and 64 the shortest rejected one, which pins the
    // bound from both sides.
    const std::string longest(63, 'a');
    const std::string too_long(64, 'a');
    const struct {
        std::string text;
        int expected;
    } cases[] = {
        {"rec-20260101.mp4", 0}, {"evt_1.mp4", 0}, {"recording", 0}, {"a", 0}, {longest, 0},
        {"", -1}, {too_long, -1}, {".hidden", -1}, {"..", -1}, {"../x.mp4", -1},
        {"a/b.mp4", -1}, {"/etc", -1}, {"*", -1}, {"a b.mp4", -1}, {"a;rm -rf x", -1},
        {"$(id).mp4", -1}, {"`id`", -1}, {"a|b", -1}, {"a&b", -1}, {"a>b", -1},
        {"a'b", -1}, {"a\"b", -1}, {"a\\b", -1}, {"a\nb", -1}, {"a%2Fb", -1}, {"~x", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(recorder::CheckFileName(c.text.c_str()), c.expected);
    }
}

}  // namespace
