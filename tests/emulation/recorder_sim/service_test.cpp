/*
 * Drives Service::Answer with request bodies from RequestBody and compares the replies, mostly as
 * hex of their bodies. In kScripted mode the Script decides each reply: whether it is sent, how
 * late, and its text, flags and size. In kDevice mode the service keeps recording state and files
 * in a card directory, which Tick writes into. Services built with the same seed must draw the
 * same latencies and flags, and seq counts arrivals from 1.
 */
#include "service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hex.h"

namespace {

using recorder_sim::Mode;
using recorder_sim::Reply;
using recorder_sim::Script;
using recorder_sim::Service;
using recorder::kMsgBodySize;
using test_support::Hex;

// Puts the command as its 4 native-order bytes at 0, the text from byte 4 without its NUL, and the
// result byte at 68, with everything else zero.
std::vector<unsigned char> RequestBody(std::int32_t command, const char* text = "", std::uint8_t result = 0)
{
    std::vector<unsigned char> body(kMsgBodySize, 0);
    std::memcpy(body.data(), &command, 4);
    std::memcpy(body.data() + 4, text, std::strlen(text));
    body[68] = result;
    return body;
}

// Expected reply body: Command, Text padded to 64 bytes, the two flags, zeros.
std::string ReplyHex(std::int32_t command, const std::string& text, std::uint8_t result, std::uint8_t failure)
{
    std::vector<unsigned char> body(kMsgBodySize, 0);
    std::memcpy(body.data(), &command, 4);
    std::memcpy(body.data() + 4, text.data(), text.size());
    body[68] = result;
    body[69] = failure;
    return Hex(body);
}

TEST(RecorderServiceTest, ScriptedAnswersAndTheirOverrides)
{
    Script script;
    std::string error;
    for (const char* line : {"1 failure result", "2@2 state=/mnt/mmc/rec-a.mp4", "7 noreply", "8 late=300",
                             "9 text=ab nonul", "5@2 size=10", "5@3 size=80 result=0"}) {
        ASSERT_TRUE(script.AddLine(line, error)) << error;
    }
    Service service(Mode::kScripted, script, "/nonexistent");

    struct Case {
        std::int32_t command;
        bool sent;
        int late_ms;
        std::string body_hex;
    };
    // nonul fills the text's unused bytes with 'x' instead of NUL, so "ab" becomes 64 bytes with
    // no NUL.
    const std::string text_no_nul = "ab" + std::string(62, 'x');
    // Every request carries the text "ignored" and result 1, yet the replies build their own
    // fields. size=10 cuts the body to 10 bytes (20 hex digits), size=80 adds 4 zero bytes past
    // kMsgBodySize, and noreply still builds a body but sets send to false.
    const Case cases[] = {
        {2, true, 0, ReplyHex(2, "stop", 0, 0)},
        {2, true, 0, ReplyHex(2, "/mnt/mmc/rec-a.mp4", 0, 0)},
        {1, true, 0, ReplyHex(1, "", 1, 1)},
        {5, true, 0, ReplyHex(5, "", 1, 0)},
        {5, true, 0, ReplyHex(5, "", 1, 0).substr(0, 20)},
        {5, true, 0, ReplyHex(5, "", 0, 0) + "00000000"},
        {7, false, 0, ReplyHex(7, "", 0, 0)},
        {8, true, 300, ReplyHex(8, "", 0, 0)},
        {9, true, 0, ReplyHex(9, text_no_nul, 0, 0)},
    };
    long mtype = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const std::vector<unsigned char> request = RequestBody(c.command, "ignored", 1);
        const Reply reply = service.Answer(++mtype, request.data(), request.size());
        EXPECT_EQ(reply.mtype, mtype);
        EXPECT_EQ(reply.send, c.sent);
        EXPECT_EQ(reply.late_ms, c.late_ms);
        EXPECT_EQ(Hex(reply.body), c.body_hex);
    }
}

// Text of a reply body, up to its NUL.
std::string ReplyText(const Reply& reply)
{
    // The bound of 64 stops at the end of the text field when nonul leaves no NUL.
    const char* text = reinterpret_cast<const char*>(reply.body.data()) + 4;
    return std::string(text, strnlen(text, 64));
}

TEST(RecorderServiceTest, DeviceModeRecordsStopsSetsTheClockAndFormats)
{
    namespace fs = std::filesystem;
    // mkdtemp replaces the XXXXXX in place, so the string must be writable.
    std::string card = (fs::temp_directory_path() / "sim-card-XXXXXX").string();
    ASSERT_NE(mkdtemp(card.data()), nullptr);
    Service service(Mode::kDevice, Script(), card);
    auto ask = [&service](std::int32_t command, const char* text = "", std::uint8_t result = 0) {
        const std::vector<unsigned char> request = RequestBody(command, text, result);
        return service.Answer(1, request.data(), request.size());
    };

    // Command 5 sets the clock from text such as 20300102T030405 and answers result 1. A text
    // without its 'T' and one digit short gets 0.
    EXPECT_EQ(ask(5, "20300102T030405").body[68], 1);
    EXPECT_EQ(ask(5, "2030010203040").body[68], 0);
    EXPECT_EQ(ReplyText(ask(2)), "stop");

    // Command 8 with result 1 starts recording. Command 2 then gives a file under the card named
    // from the set clock, and Tick writes into it.
    EXPECT_EQ(ask(8, "", 1).body[69], 0);
    const std::string state = ReplyText(ask(2));
    EXPECT_EQ(state.rfind(card + "/rec-20300102-0304", 0), 0u) << state;
    service.Tick(std::chrono::steady_clock::now());
    EXPECT_GT(fs::file_size(state), 0u);

    // Result 0 stops the recording: command 2 is back to "stop", and the file stays.
    EXPECT_EQ(ask(8, "", 0).body[69], 0);
    EXPECT_EQ(ReplyText(ask(2)), "stop");
    EXPECT_TRUE(fs::exists(state));

    // Command 7 empties the card, subdirectories too, with failure 0. Once the card itself is
    // gone, command 2 answers with failure 1.
    fs::create_directory(card + "/sub");
    EXPECT_EQ(ask(7).body[69], 0);
    EXPECT_TRUE(fs::is_empty(card));

    fs::remove_all(card);
    EXPECT_EQ(ask(2).body[69], 1);
}

// Latencies and flags drawn from ranges stay within them, follow the seed,
// and a token names the request by its arrival number.
TEST(RecorderServiceTest, DrawnValuesFollowTheSeedAndTokensCountArrivals)
{
    Script script;
    std::string error;
    for (const char* line : {"2 late=5-150 token", "1 failure=0-1 result=0-1"}) {
        ASSERT_TRUE(script.AddLine(line, error)) << error;
    }
    // Builds a fresh service per seed. Odd i asks command 1 and even i asks command 2, and seq
    // must equal i.
    const auto run = [&script](std::uint32_t seed) {
        Service service(Mode::kScripted, script, "/card", seed);
        std::vector<int> drawn;
        for (int i = 1; i <= 60; ++i) {
            const std::vector<unsigned char> request = RequestBody(i % 2 == 0 ? 2 : 1);
            const Reply reply = service.Answer(i, request.data(), request.size());
            EXPECT_EQ(reply.seq, i);
            if (i % 2 == 0) {
                // token makes the text name the request: the card path given to the service, then
                // seq- and the arrival number.
                EXPECT_EQ(ReplyText(reply), "/card/seq-" + std::to_string(i));
                EXPECT_GE(reply.late_ms, 5);
                EXPECT_LE(reply.late_ms, 150);
                drawn.push_back(reply.late_ms);
            } else {
                EXPECT_LE(reply.body[68], 1);
                EXPECT_LE(reply.body[69], 1);
                EXPECT_EQ(reply.late_ms, 0);
                // Packs the flags as result*2 + failure, giving one number from 0 to 3 per
                // combination.
                drawn.push_back(reply.body[68] * 2 + reply.body[69]);
            }
        }
        return drawn;
    };
    const std::vector<int> first = run(7);
    EXPECT_EQ(run(7), first);
    EXPECT_NE(run(8), first);
    // Every flag combination turns up in 30 draws.
    std::vector<int> flags;
    // The even indices of first hold the command 1 replies, those with i odd.
    for (std::size_t i = 0; i < first.size(); i += 2) {
        flags.push_back(first[i]);
    }
    for (int combination = 0; combination < 4; ++combination) {
        EXPECT_NE(std::count(flags.begin(), flags.end(), combination), 0) << combination;
    }
}

}  // namespace
