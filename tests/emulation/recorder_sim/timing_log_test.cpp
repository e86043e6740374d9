// The timing log written and read back: every field of the request and of
// its reply (or of none), texts escaped; lines of any other shape are
// refused.
#include "timing_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "recorder_message.h"

namespace {

// Body returns kMsgBodySize zero bytes with the command in the first four bytes, in host byte
// order, and the text copied from offset 4 without its NUL. The zero bytes after the text end it,
// so the text must stay shorter than 64 bytes to leave the result flag at offset 68 intact.
std::vector<unsigned char> Body(std::int32_t command, const char* text, std::uint8_t result = 0)
{
    std::vector<unsigned char> body(recorder::kMsgBodySize, 0);
    std::memcpy(body.data(), &command, sizeof command);
    std::memcpy(body.data() + 4, text, std::strlen(text));
    body[68] = result;
    return body;
}

TEST(TimingLogTest, LinesReadBackAsWritten)
{
    const std::vector<unsigned char> request = Body(1, "rec \"a\".mp4", 1);
    recorder_sim::TimingRecord answered = recorder_sim::RequestRecord(12, 345, request.data(), request.size(), 1000);
    std::vector<unsigned char> reply = Body(1, "/mnt/mmc/seq-12");
    // Byte 69 of the reply comes out as failure=1 in the written line.
    reply[69] = 1;
    recorder_sim::SetReply(answered, reply, 2500, 3);
    // Only the first 10 bytes go in, so the text stops at byte 9 ("rec \"a") and byte 68 is never
    // seen, which shows as switch=0.
    const recorder_sim::TimingRecord never = recorder_sim::RequestRecord(13, 346, request.data(), 10, 1100);

    const std::string line = recorder_sim::TimingLine(answered);
    // A double quote inside a text is written as \x22, so the quotes around the value stay
    // unambiguous.
    EXPECT_EQ(line, "seq=12 mtype=345 command=1 text=\"rec \\x22a\\x22.mp4\" switch=1 arrival=1000 reply=2500 "
                    "result=0 failure=1 reply_text=\"/mnt/mmc/seq-12\" depth=3\n");
    // The parser takes the line without its newline, and writing the parsed record again must give
    // the same line byte for byte.
    const std::optional<recorder_sim::TimingRecord> back = recorder_sim::ParseTimingLine(line.substr(0, line.size() - 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(recorder_sim::TimingLine(*back), line);

    const std::string never_line = recorder_sim::TimingLine(never);
    EXPECT_EQ(never_line, "seq=13 mtype=346 command=1 text=\"rec \\x22a\" switch=0 arrival=1100 reply=never result=0 "
                          "failure=0 reply_text=\"\" depth=-1\n");
    const std::optional<recorder_sim::TimingRecord> never_back =
        recorder_sim::ParseTimingLine(never_line.substr(0, never_line.size() - 1));
    ASSERT_TRUE(never_back);
    // "reply=never" reads back as a record with no reply time.
    EXPECT_FALSE(never_back->reply_ns);

    // Refused here: an empty line, a line with one field, a non-numeric seq, and a reply that is
    // neither a number nor "never".
    for (const char* bad : {"", "seq=1", "seq=x mtype=1 command=1 text=\"\" switch=0 arrival=1 reply=never result=0 "
                                          "failure=0 reply_text=\"\" depth=-1",
                            "seq=1 mtype=1 command=1 text=\"\" switch=0 arrival=1 reply=soon result=0 failure=0 "
                            "reply_text=\"\" depth=-1"}) {
        EXPECT_FALSE(recorder_sim::ParseTimingLine(bad)) << bad;
    }
}

}  // namespace
