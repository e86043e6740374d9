// The request log written and read back: every field of a request shows,
// texts escaped; every line the simulator writes parses to the request's
// fields, and lines of any other shape are refused rather than half-read.
#include "request_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hex.h"
#include "recorder_message.h"

namespace {

using recorder_sim::LoggedRequest;
using recorder_sim::ParseLogLine;
using recorder::kMsgBodySize;
using test_support::Hex;

std::string WithoutLineEnd(std::string line)
{
    line.pop_back();
    return line;
}

TEST(RequestLogTest, LogLineShowsEveryFieldAndEscapesText)
{
    std::vector<unsigned char> body(kMsgBodySize, 0);
    const std::int32_t command = 1;
    std::memcpy(body.data(), &command, sizeof command);
    std::memcpy(body.data() + 4, "a\"b\\c\x01", 6);
    body[68] = 1;
    body[69] = 2;
    body[70] = 0xab;
    body[75] = 0xcd;
    const std::string line = recorder_sim::LogLine(4321, body.data(), body.size());
    EXPECT_EQ(line, "mtype=4321 command=1 text=\"a\\x22b\\x5cc\\x01\" result=1 failure=2 reserved=ab00000000cd size=76 body="
                        + Hex(body) + "\n");

    // A short request: fields it does not reach read as 0.
    const std::string short_line = recorder_sim::LogLine(7, body.data(), 5);
    EXPECT_EQ(short_line, "mtype=7 command=1 text=\"a\" result=0 failure=0 reserved=000000000000 size=5 body=0100000061\n");

    // Text without a NUL stops at its 64 bytes.
    std::vector<unsigned char> full(kMsgBodySize, 'z');
    const std::string full_line = recorder_sim::LogLine(1, full.data(), full.size());
    EXPECT_NE(full_line.find("text=\"" + std::string(64, 'z') + "\" result=122"), std::string::npos);
}

TEST(RequestLogTest, WrittenLinesReadBackWithEveryField)
{
    // A Text of all 64 bytes, no NUL: bytes from all over the range, those
    // the log escapes among them, and a backslash before an 'x'.
    std::string every_byte;
    for (int byte = 1; every_byte.size() < 61; byte += 4) {
        every_byte += static_cast<char>(byte);
    }
    every_byte += "\"\\x";
    std::vector<unsigned char> body(kMsgBodySize, 0);
    const std::int32_t command = -7;
    std::memcpy(body.data(), &command, sizeof command);
    std::memcpy(body.data() + 4, every_byte.data(), every_byte.size());
    body[68] = 1;
    body[69] = 255;
    body[70] = 0x5a;
    body[75] = 0x01;

    const std::optional<LoggedRequest> full =
        ParseLogLine(WithoutLineEnd(recorder_sim::LogLine(-12345, body.data(), body.size())));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->mtype, -12345);
    EXPECT_EQ(full->command, -7);
    EXPECT_EQ(full->text, every_byte);
    EXPECT_EQ(full->result, 1);
    EXPECT_EQ(full->failure, 255);
    EXPECT_EQ(full->reserved, "5a0000000001");
    EXPECT_EQ(full->size, kMsgBodySize);
    EXPECT_EQ(full->body, test_support::Hex(body.data(), body.size()));

    // Short and empty bodies: the fields they miss read 0.
    for (const std::size_t size : {std::size_t{0}, std::size_t{5}}) {
        SCOPED_TRACE(size);
        const std::optional<LoggedRequest> part =
            ParseLogLine(WithoutLineEnd(recorder_sim::LogLine(3, body.data(), size)));
        ASSERT_TRUE(part);
        EXPECT_EQ(part->command, size == 0 ? 0 : -7);
        EXPECT_EQ(part->text, every_byte.substr(0, size - std::min<std::size_t>(size, 4)));
        EXPECT_EQ(part->size, size);
        EXPECT_EQ(part->body, test_support::Hex(body.data(), size));
    }
}

TEST(RequestLogTest, LinesOfAnotherShapeAreRefused)
{
    const std::string good =
        "mtype=7 command=1 text=\"a b\" result=0 failure=0 reserved=000000000000 size=2 body=0100";
    ASSERT_TRUE(ParseLogLine(good));
    const char* bad[] = {
        "",
        "mtype=7 command=1 text=\"a b\" result=0 failure=0 reserved=000000000000 size=2",  // no body
        "mtype=7 command=1 text=\"a b\" result=0 failure=0 reserved=000000000000 size=2 body=0100 ",
        "command=1 mtype=7 text=\"a b\" result=0 failure=0 reserved=000000000000 size=2 body=0100",
        "mtype=x command=1 text=\"a b\" result=0 failure=0 reserved=000000000000 size=2 body=0100",
        "mtype=7 command=1 text=\"a b result=0 failure=0 reserved=000000000000 size=2 body=0100",
        "mtype=7 command=1 text=\"a\\x2\" result=0 failure=0 reserved=000000000000 size=2 body=0100",
        "mtype=7 command=1 text=\"a\\n\" result=0 failure=0 reserved=000000000000 size=2 body=0100",
        "mtype=7 command=1 text=\"a b\" result=0 failure=0 reserved=0000000000 size=2 body=0100",
        "mtype=7 command=1 text=\"a b\" result=0 failure=0 reserved=000000000000 size=3 body=0100",
        "mtype=7 command=1 text=\"a b\" result=0 failure=0 reserved=000000000000 size=2 body=01zz",
    };
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(ParseLogLine(line));
    }

    // Escapes as the reply script takes them read too: \\ and upper-case digits.
    const std::optional<LoggedRequest> escaped = ParseLogLine(
        "mtype=7 command=1 text=\"a\\\\b\\x5C\" result=0 failure=0 reserved=000000000000 size=2 body=0100");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->text, "a\\b\\");

    std::vector<std::string> unreadable;
    const auto requests = recorder_sim::ParseLog(good + "\nnot a request\n" + good + "\n", &unreadable);
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_EQ(unreadable, std::vector<std::string>{"not a request"});
}

}  // namespace
