/*
 * Checks how reply scripts are read and what SettingsFor(command, nth_of_command, nth_overall)
 * returns for a request. Parse feeds lines to AddLine one at a time and fails the test on any
 * refusal. Describe turns the settings that are set into one string, so cases compare as text.
 * Selectors are a command, a command with @ and its occurrence, or '*'. Later lines override
 * earlier ones, and a refused line gives an error and changes nothing.
 */
#include "script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using recorder_sim::ReplySettings;
using recorder_sim::Script;

Script Parse(const std::vector<std::string>& lines)
{
    Script script;
    for (const std::string& line : lines) {
        std::string error;
        EXPECT_TRUE(script.AddLine(line, error)) << line << ": " << error;
    }
    return script;
}

// A single value prints as one number, so result=2-2 shows as 2.
std::string Describe(const recorder_sim::Range& range)
{
    return std::to_string(range.low) + (range.low == range.high ? "" : "-" + std::to_string(range.high));
}

// A readable summary of the settings that are set.
std::string Describe(const ReplySettings& s)
{
    // Settings print in this fixed order, not as written, so "late=5-150 failure=0-1 result=2-2"
    // reads back as failure, result, late.
    std::string text;
    if (s.failure) text += " failure=" + Describe(*s.failure);
    if (s.result) text += " result=" + Describe(*s.result);
    if (s.text) text += " text=" + *s.text;
    if (s.token) text += " token";
    if (s.no_nul) text += " nonul";
    if (s.no_reply) text += " noreply";
    if (s.late_ms) text += " late=" + Describe(*s.late_ms);
    if (s.body_size) text += " size=" + std::to_string(*s.body_size);
    return text;
}

TEST(RecorderScriptTest, SelectorsAndActions)
{
    const Script script = Parse({
        "# a comment, then a blank line",
        "",
        "2 state=stop",
        "1 failure result=0   # trailing comment",
        "2@2 noreply",
        "*@3 late=300",
        "9 text=a\\x20b\\\\c nonul size=100",
        "-1 result=7",
        "3 late=5-150 failure=0-1 result=2-2",
        "4 token",
    });
    struct Case {
        int command;
        int nth_of_command;
        int nth_overall;
        const char* expected;
    };
    const Case cases[] = {
        {2, 1, 1, " text=stop"},
        {2, 2, 2, " text=stop noreply"},
        {2, 3, 3, " text=stop late=300"},
        {1, 1, 4, " failure=1 result=0"},
        {5, 1, 5, ""},
        {9, 1, 6, " text=a b\\c nonul size=100"},
        {-1, 1, 7, " result=7"},
        {3, 1, 8, " failure=0-1 result=2 late=5-150"},
        {4, 1, 9, " token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(Describe(script.SettingsFor(c.command, c.nth_of_command, c.nth_overall)), c.expected);
    }
    EXPECT_EQ(script.shuffle_ms(), 0);
}

TEST(RecorderScriptTest, LaterLinesWinAndNormalDropsEarlierSettings)
{
    const Script script =
        Parse({"* failure late=50", "2 normal", "2 result", "* shuffle=20", "7 failure=0", "2 token", "2@2 text=x",
               "2@3 text=y token"});

    EXPECT_EQ(Describe(script.SettingsFor(2, 1, 1)), " result=1 token");
    // text and token replace each other, the later one winning even within one line: 2@2's text
    // drops the earlier token, and 2@3's token drops its own text=y.
    EXPECT_EQ(Describe(script.SettingsFor(2, 2, 2)), " result=1 text=x");
    EXPECT_EQ(Describe(script.SettingsFor(2, 3, 3)), " result=1 token");
    // Command 7's own failure=0 overrides the '*' line's failure but keeps its late=50, while "2
    // normal" dropped both for command 2.
    EXPECT_EQ(Describe(script.SettingsFor(7, 1, 1)), " failure=0 late=50");
    EXPECT_EQ(Describe(script.SettingsFor(8, 1, 1)), " failure=1 late=50");
    EXPECT_EQ(script.shuffle_ms(), 20);
}

TEST(RecorderScriptTest, MalformedLinesAreRefusedAndLeaveNoTrace)
{
    const std::string text65(65, 'a');
    // These are refused: a flag value of 256, size=8193 and a late bound of 60001. token, normal
    // and noreply take no value, state needs one, and shuffle goes on a plain '*' only and never
    // as 0.
    const char* const lines[] = {
        "2",                    // no action
        "x failure",            // selector
        "2@0 noreply",          // occurrences count from 1
        "2@ noreply",
        "2 failure=256",
        "2 failure=1x",
        "2 late=-1",
        "2 late=9-5",           // a range runs upwards
        "2 late=5-",
        "2 late=0-60001",
        "2 failure=0-256",
        "2 token=1",
        "2 size=8193",
        "2 bogus",
        "2 normal=1",
        "2 noreply=1",
        "2 state",              // value required
        "2 shuffle=20",         // "*" only
        "*@1 shuffle=20",
        "* shuffle=0",
        "2 text=\\q",
        "2 text=\\x4",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        Script script;
        std::string error;
        EXPECT_FALSE(script.AddLine(line, error));
        EXPECT_FALSE(error.empty());
        // A refused line leaves the script as it was, so command 2's settings stay empty.
        EXPECT_EQ(Describe(script.SettingsFor(2, 1, 1)), "");
    }
    Script script;
    std::string error;
    // Text is at most 64 bytes: 65 is refused and 64 is taken.
    EXPECT_FALSE(script.AddLine("2 text=" + text65, error));
    EXPECT_TRUE(script.AddLine("2 text=" + text65.substr(1), error)) << error;
}

}  // namespace
