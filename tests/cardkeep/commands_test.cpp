// The handlers' wire traffic, against real System V queues in a private IPC
// namespace: what each request carries byte for byte, how each reply's
// flags become a result code, and the one pause between request and reply.
// The service answers during that pause, once the request is on its queue,
// so a reply waiting before the request is sent is never mistaken for one.
#include "commands.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "captured_output.h"
#include "fixed_places.h"
#include "hex.h"
#include "private_namespace.h"
#include "lib_parser.h"

namespace {

using recorder::kMsgBodySize;

// Every pause the handlers asked for, in microseconds, and what happens
// during the next one (the service answering, in a test that says so).
std::vector<useconds_t> g_pauses;
std::function<void()> g_during_pause;

}  // namespace

// Stands in for the C library's usleep in this test program: the pause is
// recorded and takes no time, so its length, its count and its place between
// sending and receiving are asserted exactly rather than timed.
extern "C" int usleep(useconds_t microseconds) noexcept
{
    g_pauses.push_back(microseconds);
    if (g_during_pause) {
        std::exchange(g_during_pause, nullptr)();
    }
    return 0;
}

namespace {

using test_support::Hex;

// A raw record as the peer sees it: the type word and exactly 76 body bytes.
struct WireRecord {
    long type;
    std::array<unsigned char, kMsgBodySize> body;
};

// The expected body: command, text, flags, and zero everywhere else.
std::string Body(std::int32_t command, const std::string& text, std::uint8_t result)
{
    std::array<unsigned char, kMsgBodySize> body{};
    std::memcpy(body.data(), &command, sizeof command);
    std::memcpy(body.data() + 4, text.data(), text.size());
    body[68] = result;
    return Hex(body.data(), body.size());
}

class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test_support::EnterPrivateIpcNamespace());
        nMessageQueue_Send = msgget(fixed_places::kRequestQueueKey, fixed_places::kQueueFlags);
        nMessageQueue_Receive = msgget(fixed_places::kReplyQueueKey, fixed_places::kQueueFlags);
        ASSERT_GE(nMessageQueue_Send, 0);
        ASSERT_GE(nMessageQueue_Receive, 0);
        g_pid = 4242;
        g_pauses.clear();
        g_during_pause = nullptr;
        InitList();
    }
    void TearDown() override
    {
        msgctl(nMessageQueue_Send, IPC_RMID, nullptr);
        msgctl(nMessageQueue_Receive, IPC_RMID, nullptr);
        ReleaseList(pHead);
        delete pTail;
    }

    // The service's answer to the next request, sent while the handler
    // pauses and only once the request is on its queue: a reply looked for
    // before the pause, or a request sent after it, is missed.
    void Reply(std::uint8_t result, std::uint8_t failure, const std::string& text = "", long type = 4242)
    {
        WireRecord reply{type, {}};
        std::memcpy(reply.body.data() + 4, text.data(), std::min(text.size(), std::size_t{64}));
        reply.body[68] = result;
        reply.body[69] = failure;
        g_during_pause = [this, reply] {
            msqid_ds requests{};
            ASSERT_EQ(msgctl(nMessageQueue_Send, IPC_STAT, &requests), 0);
            EXPECT_EQ(requests.msg_qnum, 1u) << "pausing before the request is sent";
            ASSERT_EQ(msgsnd(nMessageQueue_Receive, &reply, kMsgBodySize, IPC_NOWAIT), 0);
        };
    }

    // The one request the handler sent, as hex of its 76 body bytes.
    std::string SentRequest()
    {
        WireRecord sent{};
        const ssize_t size = msgrcv(nMessageQueue_Send, &sent, kMsgBodySize, 0, IPC_NOWAIT);
        EXPECT_EQ(size, static_cast<ssize_t>(kMsgBodySize));
        EXPECT_EQ(sent.type, 4242);
        EXPECT_EQ(msgrcv(nMessageQueue_Send, &sent, kMsgBodySize, 0, IPC_NOWAIT), -1) << "more than one request";
        return Hex(sent.body.data(), sent.body.size());
    }
};

TEST_F(CommandsTest, RequestsCarryOnlyTheirOwnFields)
{
    EXPECT_EQ(recording_ctrl(1), 4);
    EXPECT_EQ(SentRequest(), Body(8, "", 1));
    EXPECT_EQ(recording_ctrl(0), 4);
    EXPECT_EQ(SentRequest(), Body(8, "", 0));
    EXPECT_EQ(recording_ctrl(0x101), 4);
    EXPECT_EQ(SentRequest(), Body(8, "", 1)) << "only the low 8 bits of the switch are sent";
    EXPECT_EQ(format_sd(), 4);
    EXPECT_EQ(SentRequest(), Body(7, "", 0));
    EXPECT_EQ(SendTime("20260131T235959"), 4);
    EXPECT_EQ(SentRequest(), Body(5, "20260131T235959", 0));
    EXPECT_EQ(get_filelist(), 4);
    EXPECT_EQ(SentRequest(), Body(2, "", 0));
}

TEST_F(CommandsTest, ReplyFlagsAfterTheOnePauseOf100msBecomeResultCodes)
{
    const struct {
        const char* scenario;
        int (*handler)();
        std::uint8_t result;
        std::uint8_t failure;
        int expected;
    } cases[] = {
        {"format done", format_sd, 0, 0, 0},
        {"format failed", format_sd, 1, 1, 8},
        {"start done", [] { return recording_ctrl(1); }, 1, 0, 0},
        {"stop failed", [] { return recording_ctrl(0); }, 0, 1, 8},
        {"clock set despite a failure flag", [] { return SendTime("20260131T000000"); }, 1, 1, 0},
        {"clock not set", [] { return SendTime("20260131T000000"); }, 0, 1, 6},
        {"clock result 2 is not 1", [] { return SendTime("20260131T000000"); }, 2, 0, 6},
        {"listing refused prints nothing", get_filelist, 0, 1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        g_pauses.clear();
        Reply(c.result, c.failure, "/mnt/mmc/rec-a.mp4");
        int code = -1;
        EXPECT_EQ(test_support::CapturedOutput(STDOUT_FILENO, [&] { code = c.handler(); }), "");
        EXPECT_EQ(code, c.expected);
        EXPECT_EQ(g_pauses, std::vector<useconds_t>{100000});
        EXPECT_TRUE(g_during_pause == nullptr) << "no pause";
        SentRequest();
    }
}

// A reply left for an earlier process with this id, waiting before the
// request is sent, is thrown away rather than read as a success.
TEST_F(CommandsTest, AReplyWaitingBeforeTheRequestIsNotTheAnswer)
{
    WireRecord stale{4242, {}};
    ASSERT_EQ(msgsnd(nMessageQueue_Receive, &stale, kMsgBodySize, IPC_NOWAIT), 0);
    EXPECT_EQ(format_sd(), 4);
    SentRequest();
    EXPECT_EQ(msgrcv(nMessageQueue_Receive, &stale, kMsgBodySize, 0, IPC_NOWAIT), -1) << "stale reply left";
}

TEST_F(CommandsTest, RequestTheQueueRefusesIsNotWaitedFor)
{
    const int requests = std::exchange(nMessageQueue_Send, -1);
    EXPECT_EQ(format_sd(), 4);
    nMessageQueue_Send = requests;
    EXPECT_EQ(g_pauses, std::vector<useconds_t>{});
}

TEST_F(CommandsTest, OnlyTheReplyOfThisProcessIsTaken)
{
    Reply(0, 1, "", 777);  // another client's reply
    EXPECT_EQ(format_sd(), 4);
    WireRecord other{};
    EXPECT_EQ(msgrcv(nMessageQueue_Receive, &other, kMsgBodySize, 777, IPC_NOWAIT),
              static_cast<ssize_t>(kMsgBodySize));
    SentRequest();
}

TEST_F(CommandsTest, DeletionWithoutAPlainNameSendsNothing)
{
    for (const char* query : {"delete_file=true", "file=", "file=../x.mp4", "file=a;b", "file=.x"}) {
        SCOPED_TRACE(query);
        ReleaseList(pHead);
        delete pTail;
        InitList();
        ParserString(query, pHead);
        EXPECT_EQ(delete_file(), 3);
        WireRecord sent{};
        EXPECT_EQ(msgrcv(nMessageQueue_Send, &sent, kMsgBodySize, 0, IPC_NOWAIT), -1);
    }
}

}  // namespace
