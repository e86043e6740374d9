// The formatter against the C library's snprintf, an independent
// implementation of the same conversions: the same text and the same result
// for every supported conversion, in every buffer size.

#include "format.h"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Result {
    std::string text;
    int length;
    bool operator==(const Result&) const = default;
};

void PrintTo(const Result& result, std::ostream* out)
{
    *out << '"' << result.text << "\" (" << result.length << ')';
}

// Both formatters into a generous buffer.
template <typename... Args>
std::pair<Result, Result> Both(const char* format, Args... args)
{
    std::array<char, 512> ours{};
    std::array<char, 512> theirs{};
    const int our_length = recorder::FormatText(ours.data(), ours.size(), format, args...);
    const int their_length = std::snprintf(theirs.data(), theirs.size(), format, args...);
    return {{ours.data(), our_length}, {theirs.data(), their_length}};
}

#define EXPECT_AS_SNPRINTF(...)                          \
    do {                                                 \
        const auto both = Both(__VA_ARGS__);             \
        EXPECT_EQ(both.first, both.second) << #__VA_ARGS__; \
    } while (0)

TEST(FormatTextTest, IntegersStringsAndCharactersAsSnprintf)
{
    EXPECT_AS_SNPRINTF("plain text, no conversion", 0);
    EXPECT_AS_SNPRINTF("%d|%d|%d|%d|%i", 0, -1, INT_MIN, INT_MAX, 42);
    EXPECT_AS_SNPRINTF("%ld|%ld|%lu|%lx", LONG_MIN, LONG_MAX, ULONG_MAX, ULONG_MAX);
    EXPECT_AS_SNPRINTF("%u|%u|%x|%x", 0U, UINT_MAX, 0xdeadbeefU, 0U);
    // Widths, zero padding after the sign, left alignment; a width the text
    // exceeds changes nothing.
    EXPECT_AS_SNPRINTF("[%5d][%-5d][%05d][%05d][%03d][%03d][%1d]", 42, 42, 42, -42, 7, 1234, -99);
    EXPECT_AS_SNPRINTF("[%02x][%02x][%02x][%08x][%-4x]", 0U, 5U, 255U, 0xabcU, 0xfU);
    EXPECT_AS_SNPRINTF("[%s][%s][%10s][%-10s][%2s]", "", "abc", "abc", "abc", "abcdef");
    // A precision on %s takes at most that many bytes, stopping at a NUL;
    // a negative one through '*' takes the whole string.
    EXPECT_AS_SNPRINTF("[%.*s][%.*s][%.*s][%.*s]", 3, "abcdef", 0, "abc", 10, "ab", -1, "abcdef");
    EXPECT_AS_SNPRINTF("[%.2s][%5.2s][%-5.1s]", "abc", "abc", "abc");
    EXPECT_AS_SNPRINTF("[%c][%3c][%-3c]%%[%s]", 'A', 'b', 'c', "end");
    // A null string, which the compiler rejects for snprintf itself.
    const char* volatile null_string = nullptr;
    std::array<char, 32> out{};
    EXPECT_EQ(recorder::FormatText(out.data(), out.size(), "[%s][%8s]", null_string, null_string), 18);
    EXPECT_STREQ(out.data(), "[(null)][  (null)]");
}

TEST(FormatTextTest, FixedPointAsSnprintf)
{
    // Halfway cases in decimal are not halfway in binary (1.005, 2.675); those
    // that are (0.125, 0.375, 2.5) round to even.
    const double values[] = {0.0, -0.0, 0.005, 0.015, 0.125, 0.375, 1.005, 2.675, 0.5, 1.5, 2.5, -2.5,
        0.994999, 0.995, 99.995, 123456789.995, 1e15 + 0.3, 1e22, 1e-320, DBL_MIN, -DBL_MIN, DBL_MAX,
        -DBL_MAX, 7.450580596923828e-09, 29.72, 14.86, 0.01, -0.004, HUGE_VAL, -HUGE_VAL};
    for (const double value : values) {
        SCOPED_TRACE(value);
        for (int precision = 0; precision <= 20; ++precision) {
            EXPECT_AS_SNPRINTF("%.*f", precision, value);
        }
        EXPECT_AS_SNPRINTF("%.2lf|%f|%.0f", value, value, value);
        EXPECT_AS_SNPRINTF("[%10.2f][%-10.2f][%010.2f][%3.2f]", value, value, value, value);
    }
    EXPECT_AS_SNPRINTF("[%f][%8f][%-8f|][%08f]", NAN, NAN, -NAN, NAN);
}

TEST(FormatTextTest, FixedPointOfManyDoublesAsSnprintf)
{
    std::mt19937_64 random(20261213);
    std::uniform_real_distribution<double> figure(0.0, 4096.0);
    for (int i = 0; i < 5000; ++i) {
        // Any bit pattern, and figures of the size of a card's GiB.
        const std::uint64_t bits = random();
        double any = 0;
        std::memcpy(&any, &bits, sizeof any);
        const double gib = figure(random);
        const auto both = Both("%.2lf %.2lf %.7f %.20f", any, gib, gib, gib);
        ASSERT_EQ(both.first, both.second) << "bits " << bits << ", figure " << gib;
    }
}

TEST(FormatTextTest, CutTextIsTerminatedWithinTheBufferAndCounted)
{
    const char* format = "%s=%05d|%.2f";
    constexpr std::size_t kGuard = 8;
    const std::string whole = "key=-0042|3.14";
    for (std::size_t size = 0; size <= whole.size() + 2; ++size) {
        SCOPED_TRACE(size);
        std::array<char, 64> area{};
        area.fill('#');
        const int length = recorder::FormatText(area.data() + kGuard, size, format, "key", -42, 3.14159);
        EXPECT_EQ(length, static_cast<int>(whole.size()));
        std::string expected(64, '#');
        if (size > 0) {
            const std::size_t kept = std::min(size - 1, whole.size());
            expected.replace(kGuard, kept, whole.substr(0, kept));
            expected[kGuard + kept] = '\0';
        }
        EXPECT_EQ(std::string(area.data(), area.size()), expected);
    }
}

TEST(FormatTextTest, RefusedConversionsReturnMinusOneAfterTheTextBeforeThem)
{
    // Conversions the programs never use; none of them reads its argument.
    const char* refused[] = {"ab%pcd", "ab%ecd", "ab%gcd", "ab%+dcd", "ab% dcd", "ab%#xcd", "ab%*dcd", "ab%.3dcd",
        "ab%lccd", "ab%lscd", "ab%.21fcd", "ab%5%cd", "ab%llucd", "ab%zucd", "ab%"};
    for (const char* format : refused) {
        SCOPED_TRACE(format);
        std::array<char, 16> out{};
        out.fill('#');
        EXPECT_EQ(recorder::FormatText(out.data(), out.size(), format, 0), -1);
        EXPECT_STREQ(out.data(), "ab");
    }
}

TEST(PrintTextTest, WritesTheTextToTheStreamAndCountsIt)
{
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(recorder::PrintText(stream, "TotalSpace = %.2lf\n<TITLE> %s</TITLE>\n%d", 29.726, "Card", 3), 41);
    EXPECT_EQ(recorder::PrintText(stream, "%s", ""), 0);
    std::rewind(stream);
    std::array<char, 64> back{};
    const std::size_t got = std::fread(back.data(), 1, back.size(), stream);
    EXPECT_EQ(std::string(back.data(), got), "TotalSpace = 29.73\n<TITLE> Card</TITLE>\n3");
    std::fclose(stream);

    // A stream that refuses writes.
    std::FILE* closed_for_writing = std::fopen("/dev/null", "r");
    ASSERT_NE(closed_for_writing, nullptr);
    EXPECT_EQ(recorder::PrintText(closed_for_writing, "%d", 1), -1);
    std::fclose(closed_for_writing);
}

// An unbuffered stream (standard error) gets a line in one write, as from
// the C library's printf, so that lines of processes sharing it stay whole;
// a longer text in as few writes as fit.
TEST(PrintTextTest, UnbufferedStreamGetsTheTextInFewWrites)
{
    struct Writes {
        std::vector<std::string> seen;
    } writes;
    cookie_io_functions_t functions{};
    functions.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
        static_cast<Writes*>(cookie)->seen.emplace_back(data, size);
        return static_cast<ssize_t>(size);
    };
    std::FILE* stream = fopencookie(&writes, "w", functions);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(std::setvbuf(stream, nullptr, _IONBF, 0), 0);

    EXPECT_EQ(recorder::PrintText(stream, "---------%s => PID(lib_util):%d\n", "hostapd", 1234), 39);
    EXPECT_EQ(writes.seen, std::vector<std::string>{"---------hostapd => PID(lib_util):1234\n"});

    const std::string long_text(600, 'x');
    writes.seen.clear();
    EXPECT_EQ(recorder::PrintText(stream, "%s|%d", long_text.c_str(), 7), 602);
    std::string joined;
    for (const std::string& piece : writes.seen) {
        joined += piece;
    }
    EXPECT_EQ(joined, long_text + "|7");
    EXPECT_LE(writes.seen.size(), 3U);
    std::fclose(stream);
}

}  // namespace
