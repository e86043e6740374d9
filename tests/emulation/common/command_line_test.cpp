// Numbers and long options as the device tools read them.
#include "command_line.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "captured_output.h"

namespace {

using emulation_common::OptionReader;
using emulation_common::ParseNumber;
using emulation_common::ToolOption;

TEST(ParseNumberTest, WholeNumbersWithinTheRangeOnly)
{
    const struct {
        const char* text;
        std::optional<long long> value;  // nullopt: refused
    } cases[] = {
        {"0", 0},   {"1", 1},  {"-1", std::nullopt},  // range 0-10: N-1, N, N+1 at the low end
        {"10", 10}, {"9", 9},  {"11", std::nullopt},  // and at the high end
        {"007", 7}, {"", std::nullopt}, {"+1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
        {"1x", std::nullopt}, {"x", std::nullopt}, {"0x1", std::nullopt}, {"-", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Preset to -42, which no accepted case yields. A refused text must both return false and
        // leave out unchanged to match value_or(-42).
        long long out = -42;
        EXPECT_EQ(ParseNumber(c.text, 0, 10, out), c.value.has_value());
        EXPECT_EQ(out, c.value.value_or(-42));
    }
    long long out = 0;
    // The lowest long long, one past LLONG_MAX in magnitude, still parses when the range is the
    // whole type. A range of one value, with low equal to high, takes that value.
    EXPECT_TRUE(ParseNumber("-9223372036854775808", LLONG_MIN, LLONG_MAX, out));
    EXPECT_EQ(out, LLONG_MIN);
    EXPECT_TRUE(ParseNumber("-5", -5, -5, out));
}

// name takes a value and flag does not, and help also answers to the letter 'h'. The ids are what
// Next returns, so the cases below expect "1=a", "2" and "3".
enum { kName = 1, kFlag, kHelp };
constexpr ToolOption kOptions[] = {{"name", true, kName}, {"flag", false, kFlag}, {"help", false, kHelp, 'h'}};

// Records what ReadAll saw: the options in reading order, whether Next gave kBad, rest and
// separated as the reader reports them after kEnd, and everything written to stderr meanwhile.
struct Read {
    std::vector<std::string> taken;  // "<id>=<value>" or "<id>" per option
    bool bad = false;
    int rest = 0;
    bool separated = false;
    std::string messages;
};

// Builds argv as a program gets it, with "tool" at index 0 and a null after the last word. words
// is taken by value, so the pointers into it stay valid for the whole read.
Read ReadAll(std::vector<std::string> words)
{
    words.insert(words.begin(), "tool");
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    Read read;
    read.messages = test_support::CapturedOutput(STDERR_FILENO, [&] {
        OptionReader reader("tool", static_cast<int>(words.size()), argv.data(), kOptions);
        const char* value = nullptr;
        for (int id = reader.Next(value); id != OptionReader::kEnd; id = reader.Next(value)) {
            // On kBad the read stops at once, so rest and separated keep their defaults.
            if (id == OptionReader::kBad) {
                read.bad = true;
                return;
            }
            // A null value gives the id alone, while an empty value still gives "1=".
            read.taken.push_back(std::to_string(id) + (value ? std::string("=") + value : ""));
        }
        read.rest = reader.rest();
        read.separated = reader.separated();
    });
    return read;
}

TEST(OptionReaderTest, ReadsOptionsInOrderUpToTheCommand)
{
    const struct {
        const char* name;
        std::vector<std::string> words;
        std::vector<std::string> taken;
        // rest is the argv index, counting "tool" as 0, of the first word not read as an option.
        // After "--" it is the word following it, even when there is none, so "--flag --" gives 3.
        int rest;
        bool separated;
    } cases[] = {
        {"nothing", {}, {}, 1, false},
        {"value as the next word and after '='", {"--name", "a", "--name=b c", "--flag"}, {"1=a", "1=b c", "2"}, 5, false},
        {"an empty value", {"--name", ""}, {"1="}, 3, false},
        {"the command after --", {"--flag", "--", "prog", "--name"}, {"2"}, 3, true},
        {"-- with nothing after it", {"--flag", "--"}, {"2"}, 3, true},
        {"a value that reads as an option", {"--name", "--flag"}, {"1=--flag"}, 3, false},
        {"a value of -- is no separator", {"--name", "--", "prog"}, {"1=--"}, 3, false},
        {"stops at the first word that is no option", {"--flag", "prog", "--name", "x"}, {"2"}, 2, false},
        {"a letter", {"-h"}, {"3"}, 2, false},
        {"a long name cut short", {"--fl"}, {"2"}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Read read = ReadAll(c.words);
        EXPECT_FALSE(read.bad);
        EXPECT_EQ(read.taken, c.taken);
        EXPECT_EQ(read.rest, c.rest);
        EXPECT_EQ(read.separated, c.separated);
        EXPECT_EQ(read.messages, "");
    }
}

// Each case ends the read with kBad and one stderr line naming the word as given. "--flag=1" is
// unknown because flag takes no value, and a value-taking option as the last word needs one.
TEST(OptionReaderTest, NamesTheWordItCannotRead)
{
    const struct {
        std::vector<std::string> words;
        const char* message;
    } cases[] = {
        {{"--flag", "--nope"}, "tool: unknown option: --nope\n"},
        {{"--flag=1"}, "tool: unknown option: --flag=1\n"},
        {{"-x"}, "tool: unknown option: -x\n"},
        {{"--flag", "--name"}, "tool: --name needs a value\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Read read = ReadAll(c.words);
        EXPECT_TRUE(read.bad);
        EXPECT_EQ(read.messages, c.message);
    }
}

}  // namespace
