// The message-queue transport and the sweep of the failure exit, against real
// System V queues in a private IPC namespace.
//
// QueueTest: sending, receiving, draining and discarding, the same on every
// kernel. SweepTest: everything whose outcome depends on whether the kernel
// copies messages (msgrcv MSG_COPY). Its cases run once on each kernel of
// kKernels, played by this program's own msgrcv (tests/support
// msg_copy_kernels.h), so a case written under SweepTest runs on all three.
// This program's msgget and msgsnd stand in for the kernel's too, to fail on
// demand and to raise a signal inside the probe.
#include "lib_queue.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hex.h"
#include "msg_copy_kernels.h"
#include "private_namespace.h"
#include "recorder_message.h"

namespace {

using test_support::MsgCopyKernel;

// The kernel this program's msgrcv plays, and failures to inject: the errno
// of the next msgget(IPC_PRIVATE), of the next msgrcv with MSG_COPY, and a
// signal raised by the next msgsnd.
MsgCopyKernel g_kernel = MsgCopyKernel::kCopies;
int g_private_queue_error = 0;
int g_copy_error = 0;
int g_signal_in_send = 0;

}  // namespace

extern "C" ssize_t msgrcv(int queue, void* record, size_t size, long type, int flags)
{
    if ((flags & MSG_COPY) != 0 && g_copy_error != 0) {
        errno = std::exchange(g_copy_error, 0);
        return -1;
    }
    return test_support::ReceiveOnKernel(g_kernel, queue, record, size, type, flags);
}

extern "C" int msgget(key_t key, int flags) noexcept
{
    if (key == IPC_PRIVATE && g_private_queue_error != 0) {
        errno = std::exchange(g_private_queue_error, 0);
        return -1;
    }
    return static_cast<int>(syscall(SYS_msgget, key, flags));
}

extern "C" int msgsnd(int queue, const void* record, size_t size, int flags)
{
    if (g_signal_in_send != 0) {
        raise(std::exchange(g_signal_in_send, 0));
    }
    return static_cast<int>(syscall(SYS_msgsnd, queue, record, size, flags));
}

namespace {

using recorder::DiscardMessages;
using recorder::DiscardOrphanedMessages;
using recorder::kMsgBodySize;
using recorder::SweepCount;
using recorder::SweptQueue;
using recorder::queue_sweep::Copies;
using test_support::EnterPrivateIpcNamespace;
using test_support::Hex;

// What the other end of a queue sends or finds: a type and any number of
// body bytes, moved with the raw system calls.
struct PeerMessage {
    long type = 0;
    std::vector<unsigned char> body;
};

constexpr std::size_t kPeerCapacity = 512;

struct RawRecord {
    long mtype;
    unsigned char body[kPeerCapacity];
};

void PeerSend(int queue, long type, const std::vector<unsigned char>& body)
{
    RawRecord raw{};
    raw.mtype = type;
    ASSERT_LE(body.size(), kPeerCapacity);
    std::memcpy(raw.body, body.data(), body.size());
    ASSERT_EQ(msgsnd(queue, &raw, body.size(), IPC_NOWAIT), 0) << std::strerror(errno);
}

// Takes the oldest message of any type; a type of 0 means none was waiting.
PeerMessage PeerReceive(int queue)
{
    RawRecord raw{};
    PeerMessage message;
    const ssize_t size = msgrcv(queue, &raw, kPeerCapacity, 0, IPC_NOWAIT);
    if (size >= 0) {
        message.type = raw.mtype;
        message.body.assign(raw.body, raw.body + size);
    }
    return message;
}

std::size_t Queued(int queue)
{
    msqid_ds info{};
    EXPECT_EQ(msgctl(queue, IPC_STAT, &info), 0);
    return info.msg_qnum;
}

std::vector<unsigned char> Body(std::size_t size, unsigned char first)
{
    std::vector<unsigned char> body(size);
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<unsigned char>(first + i);
    }
    return body;
}

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(EnterPrivateIpcNamespace()) << "no private IPC namespace: " << std::strerror(errno);
        // A call that waits by mistake would hang the suite; end it instead.
        alarm(20);
        queue_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(queue_, 0) << std::strerror(errno);
    }
    void TearDown() override
    {
        if (queue_ >= 0) {
            msgctl(queue_, IPC_RMID, nullptr);
        }
        alarm(0);
    }

    int queue_ = -1;
};

TEST_F(QueueTest, CreateOpensTheSameQueueTwiceWithPermissions0666)
{
    const int first = CreateMsgQueue(1100, 950);
    ASSERT_GE(first, 0) << std::strerror(errno);
    EXPECT_EQ(CreateMsgQueue(1100, 950), first);
    EXPECT_NE(CreateMsgQueue(1200, 950), first);

    msqid_ds info{};
    ASSERT_EQ(msgctl(first, IPC_STAT, &info), 0);
    EXPECT_EQ(info.msg_perm.mode & 0777, 0666);

    // The flags pass through: without IPC_CREAT an absent key is not created.
    errno = 0;
    EXPECT_EQ(CreateMsgQueue(1300, 0666), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(QueueTest, SendPutsExactlyTheBodyAfterTheTypeWordOnTheWire)
{
    // The struct's trailing padding (on a host with an 8-byte long) and the
    // bytes behind the record hold 0xee; none of them may travel.
    struct {
        RecorderMessage message;
        unsigned char guard[16];
    } storage;
    std::memset(&storage, 0xee, sizeof storage);
    storage.message.mtype = 4242;
    storage.message.Command = 0x04030201;
    std::memset(storage.message.Text, 0, sizeof storage.message.Text);
    std::memcpy(storage.message.Text, "rec-a.mp4", 9);
    storage.message.Text[63] = 'z';
    storage.message.ResultFlag = 1;
    storage.message.FailureFlag = 2;
    storage.message.Reserved1[0] = 0x70;
    storage.message.Reserved1[1] = 0x71;
    storage.message.Reserved2[0] = 0x72;
    storage.message.Reserved2[3] = 0x75;
    storage.message.Reserved2[1] = storage.message.Reserved2[2] = 0;

    ASSERT_EQ(SendMsg(queue_, &storage.message), 0) << std::strerror(errno);

    const PeerMessage seen = PeerReceive(queue_);
    EXPECT_EQ(seen.type, 4242);
    ASSERT_EQ(seen.body.size(), kMsgBodySize);
    const std::string text = Hex("rec-a.mp4", 9) + std::string(2 * 54, '0') + "7a";
    EXPECT_EQ(Hex(seen.body.data(), seen.body.size()), "01020304" + text + "0102" + "7071" + "72000075");
}

TEST_F(QueueTest, ReceiveFillsTypeWordAndBodyAndNothingBehind)
{
    PeerSend(queue_, 77, Body(kMsgBodySize, 1));
    struct {
        RecorderMessage message;
        unsigned char guard[16];
    } storage;
    std::memset(&storage, 0xee, sizeof storage);

    ASSERT_EQ(ReceiveMsg(queue_, &storage.message, 77), static_cast<int>(kMsgBodySize));

    EXPECT_EQ(storage.message.mtype, 77);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&storage);
    EXPECT_EQ(Hex(bytes + sizeof(long), kMsgBodySize), Hex(Body(kMsgBodySize, 1).data(), kMsgBodySize));
    const std::size_t behind = sizeof storage - sizeof(long) - kMsgBodySize;
    EXPECT_EQ(Hex(bytes + sizeof(long) + kMsgBodySize, behind), std::string(2 * behind, 'e'));
}

TEST_F(QueueTest, ShortMessageLeavesTheRestOfTheRecordAsItWas)
{
    PeerSend(queue_, 5, Body(10, 0x10));
    std::vector<unsigned char> record(sizeof(long) + kMsgBodySize, 0xaa);

    ASSERT_EQ(ReceiveMsg(queue_, record.data(), 5), 10);

    const std::string body = Hex(record.data() + sizeof(long), kMsgBodySize);
    EXPECT_EQ(body, Hex(Body(10, 0x10).data(), 10) + std::string(2 * (kMsgBodySize - 10), 'a'));
}

TEST_F(QueueTest, ReceiveTakesOnlyItsOwnTypeOldestFirstWithoutWaiting)
{
    std::vector<unsigned char> record(sizeof(long) + kMsgBodySize);
    errno = 0;
    EXPECT_EQ(ReceiveMsg(queue_, record.data(), 5), -1);
    EXPECT_EQ(errno, ENOMSG);

    PeerSend(queue_, 5, std::vector<unsigned char>(kMsgBodySize, 'a'));
    PeerSend(queue_, 7, std::vector<unsigned char>(kMsgBodySize, 'b'));
    PeerSend(queue_, 5, std::vector<unsigned char>(kMsgBodySize, 'c'));

    errno = 0;
    EXPECT_EQ(ReceiveMsg(queue_, record.data(), 6), -1);
    EXPECT_EQ(errno, ENOMSG);
    EXPECT_EQ(Queued(queue_), 3u);

    for (const unsigned char expected : {'a', 'c'}) {
        SCOPED_TRACE(expected);
        ASSERT_EQ(ReceiveMsg(queue_, record.data(), 5), static_cast<int>(kMsgBodySize));
        EXPECT_EQ(record[sizeof(long)], expected);
    }
    const PeerMessage left = PeerReceive(queue_);
    EXPECT_EQ(left.type, 7);
    EXPECT_EQ(Queued(queue_), 0u);
}

TEST_F(QueueTest, OverLongMessageIsRefusedAndStaysQueued)
{
    PeerSend(queue_, 9, Body(kMsgBodySize + 1, 0));
    std::vector<unsigned char> record(sizeof(long) + kMsgBodySize + 64, 0x55);

    errno = 0;
    EXPECT_EQ(ReceiveMsg(queue_, record.data(), 9), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(Queued(queue_), 1u);
    EXPECT_EQ(record, std::vector<unsigned char>(record.size(), 0x55));
}

TEST_F(QueueTest, DrainRemovesEveryTypeAndReturnsMinusOne)
{
    EXPECT_EQ(clean_message_queue(queue_), -1);

    for (const long type : {3L, 1L, 2L}) {
        PeerSend(queue_, type, Body(kMsgBodySize, 0));
    }
    PeerSend(queue_, 4, Body(1, 0));  // shorter bodies are drained too
    EXPECT_EQ(clean_message_queue(queue_), -1);
    EXPECT_EQ(Queued(queue_), 0u);
}

TEST_F(QueueTest, DrainStopsAtAnOverLongMessage)
{
    PeerSend(queue_, 1, Body(kMsgBodySize, 0));
    PeerSend(queue_, 2, Body(kMsgBodySize + 1, 0));
    PeerSend(queue_, 3, Body(kMsgBodySize, 0));

    EXPECT_EQ(clean_message_queue(queue_), -1);

    EXPECT_EQ(Queued(queue_), 2u);
    EXPECT_EQ(PeerReceive(queue_).type, 2);
    EXPECT_EQ(PeerReceive(queue_).type, 3);
}

TEST_F(QueueTest, DiscardTakesEveryMessageOfOneTypeWhateverItsSize)
{
    PeerSend(queue_, 7, Body(kMsgBodySize, 0));
    PeerSend(queue_, 8, Body(kMsgBodySize, 0));
    PeerSend(queue_, 7, Body(kMsgBodySize + 100, 0));
    PeerSend(queue_, 7, Body(1, 0));

    EXPECT_EQ(DiscardMessages(queue_, 7), 3);

    EXPECT_EQ(Queued(queue_), 1u);
    EXPECT_EQ(PeerReceive(queue_).type, 8);
    EXPECT_EQ(DiscardMessages(queue_, 7), 0);
    EXPECT_EQ(DiscardMessages(-1, 7), 0);
}

// The kernels the sweep's cases run on, each by its name.
constexpr MsgCopyKernel kKernels[] = {MsgCopyKernel::kCopies, MsgCopyKernel::kLacksCopy, MsgCopyKernel::kIgnoresCopy};

std::string KernelName(const testing::TestParamInfo<MsgCopyKernel>& info)
{
    switch (info.param) {
    case MsgCopyKernel::kCopies:
        return "KernelCopies";
    case MsgCopyKernel::kLacksCopy:
        return "CopyFailsWithEnosys";
    case MsgCopyKernel::kIgnoresCopy:
        return "CopyFlagIgnored";
    }
    return "Unknown";
}

// The sweep for messages of ended processes, on one kernel each time; what
// the process learnt of an earlier kernel is forgotten first.
class SweepTest : public QueueTest, public testing::WithParamInterface<MsgCopyKernel> {
protected:
    void SetUp() override
    {
        g_kernel = GetParam();
        recorder::queue_sweep::ForgetKernelCopies();
        QueueTest::SetUp();
    }
    void TearDown() override
    {
        QueueTest::TearDown();
        g_kernel = MsgCopyKernel::kCopies;
        g_private_queue_error = g_copy_error = g_signal_in_send = 0;
        recorder::queue_sweep::ForgetKernelCopies();
    }

    bool KernelCopies() const { return GetParam() == MsgCopyKernel::kCopies; }
};

INSTANTIATE_TEST_SUITE_P(Kernels, SweepTest, testing::ValuesIn(kKernels), KernelName);

// Far enough away never to be reached by a sweep in these tests.
recorder::SweepDeadline Later()
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(10);
}

// The id of a process that has ended and been reaped.
pid_t EndedProcessId()
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    EXPECT_GT(child, 0);
    waitpid(child, nullptr, 0);
    return child;
}

// kill() as a sweep sees it, with one more process: other_user's id exists
// under another user (EPERM), although it is the id of an ended process.
pid_t other_user = 0;

int KillSeeingAnotherUser(pid_t pid, int signal)
{
    if (pid == other_user) {
        errno = EPERM;
        return -1;
    }
    return kill(pid, signal);
}

using Sweep = std::function<SweepCount(int queue, recorder::queue_sweep::ProcessSignal)>;

struct NamedSweep {
    const char* name;
    Sweep sweep;
};

TEST_P(SweepTest, SweepsRemoveOnlyMessagesOfEndedProcessesAndKeepTheRestIntact)
{
    const long ended = EndedProcessId();
    const long also_ended = EndedProcessId();
    other_user = EndedProcessId();
    // The ways of sweeping that this kernel can run: by copy only where it copies.
    std::vector<NamedSweep> sweeps = {
        {"by taking back",
         [](int queue, auto signal) { return recorder::queue_sweep::SweepByTakingBack(queue, 0, Later(), signal); }},
    };
    if (KernelCopies()) {
        sweeps.push_back(
            {"by copy", [](int queue, auto signal) { return recorder::queue_sweep::SweepByCopy(queue, Later(), signal); }});
    }
    for (const NamedSweep& s : sweeps) {
        SCOPED_TRACE(s.name);
        PeerSend(queue_, getpid(), Body(kMsgBodySize, 'a'));
        PeerSend(queue_, ended, Body(kMsgBodySize, 0));
        PeerSend(queue_, also_ended, Body(300, 0));  // two ended owners next to each other
        PeerSend(queue_, 1, Body(200, 'b'));  // longer than a record: goes back whole
        PeerSend(queue_, other_user, Body(kMsgBodySize, 'd'));
        PeerSend(queue_, ended, Body(10, 0));
        PeerSend(queue_, getppid(), Body(1, 'c'));
        int orphans = 3;
        if (sizeof(long) > sizeof(pid_t)) {
            PeerSend(queue_, std::numeric_limits<long>::max(), Body(kMsgBodySize, 0));  // no process id at all
            ++orphans;
        }

        const SweepCount count = s.sweep(queue_, KillSeeingAnotherUser);
        EXPECT_EQ(count.removed, orphans);
        EXPECT_EQ(count.not_put_back, 0);

        // The living processes' messages, in their order, byte for byte.
        for (const auto& [type, body] :
             {std::pair{long{getpid()}, Body(kMsgBodySize, 'a')}, std::pair{1L, Body(200, 'b')},
              std::pair{long{other_user}, Body(kMsgBodySize, 'd')}, std::pair{long{getppid()}, Body(1, 'c')}}) {
            const PeerMessage left = PeerReceive(queue_);
            EXPECT_EQ(left.type, type);
            EXPECT_EQ(Hex(left.body.data(), left.body.size()), Hex(body.data(), body.size()));
        }
        EXPECT_EQ(Queued(queue_), 0u);
        EXPECT_EQ(s.sweep(queue_, kill).removed, 0);
        EXPECT_EQ(s.sweep(-1, kill).removed, -1);
    }
}

// Queues in use in this IPC namespace.
int QueuesInUse()
{
    msginfo info{};
    EXPECT_GE(msgctl(0, MSG_INFO, reinterpret_cast<msqid_ds*>(&info)), 0) << std::strerror(errno);
    return info.msgpool;
}

TEST_P(SweepTest, ProbeTellsWhetherTheKernelCopiesAndLeavesNoQueueBehind)
{
    const int before = QueuesInUse();
    EXPECT_EQ(recorder::queue_sweep::KernelCopiesMessages(), KernelCopies() ? Copies::kYes : Copies::kNo);
    EXPECT_EQ(QueuesInUse(), before);
}

// The probe's queue goes whatever happens inside the probe: when it is the
// first queue of a fresh IPC namespace, whose id is 0, and when a signal
// that ends the process arrives between its creation and its removal (held
// back until then, the signal still ends the process afterwards).
TEST_P(SweepTest, ProbeLeavesNoQueueWithIdZeroNorOnASignalInside)
{
    const pid_t fresh = fork();
    if (fresh == 0) {
        if (unshare(CLONE_NEWIPC) != 0) {
            _exit(2);
        }
        recorder::queue_sweep::KernelCopiesMessages();
        msginfo info{};
        _exit(msgctl(0, MSG_INFO, reinterpret_cast<msqid_ds*>(&info)) >= 0 && info.msgpool == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(fresh, &status, 0), fresh);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGALRM}) {
        SCOPED_TRACE(strsignal(signal));
        const int before = QueuesInUse();
        const pid_t child = fork();
        if (child == 0) {
            g_signal_in_send = signal;
            recorder::queue_sweep::KernelCopiesMessages();
            _exit(0);
        }
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
        EXPECT_EQ(QueuesInUse(), before);
    }
}

// A probe that cannot be made or fails for a reason that says nothing about
// the kernel is no answer: the failure exit then sweeps nothing, even a reply
// queue deep enough for the sweep without copies.
TEST_P(SweepTest, ProbeThatTellsNothingSweepsNothing)
{
    const long ended = EndedProcessId();
    const struct {
        const char* name;
        int* error;
        int value;
    } cases[] = {
        {"msgmni reached", &g_private_queue_error, ENOSPC},
        {"no memory for the queue", &g_private_queue_error, ENOMEM},
        {"the copy fails otherwise", &g_copy_error, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder::queue_sweep::ForgetKernelCopies();
        for (int i = 0; i < 20; ++i) {
            PeerSend(queue_, i % 4 == 0 ? getpid() : ended, Body(kMsgBodySize, static_cast<unsigned char>(i)));
        }
        *c.error = c.value;
        for (const SweptQueue kind : {SweptQueue::kReplies, SweptQueue::kRequests}) {
            const SweepCount count = DiscardOrphanedMessages(queue_, kind, Later());
            EXPECT_EQ(count.removed, 0);
            EXPECT_EQ(count.not_put_back, 0);
            *c.error = c.value;
        }
        *c.error = 0;
        for (int i = 0; i < 20; ++i) {
            const PeerMessage left = PeerReceive(queue_);
            EXPECT_EQ(left.type, i % 4 == 0 ? getpid() : ended);
            EXPECT_EQ(Hex(left.body.data(), left.body.size()),
                      Hex(Body(kMsgBodySize, static_cast<unsigned char>(i)).data(), kMsgBodySize));
        }
    }
}

// The failure exit's sweep on this kernel: no living process's message is
// lost, and ended processes' messages go; without copies only from the reply
// queue, and only once it holds 16 messages (the depth USAGE gives).
TEST_P(SweepTest, FailureExitSweepKeepsLivingMessagesOnThisKernel)
{
    const long ended = EndedProcessId();
    const long also_ended = EndedProcessId();
    const struct {
        const char* name;
        int ended_between;  // messages of ended processes between two living ones
    } cases[] = {
        {"one ended among living", 1},
        {"15 messages, below the depth", 13},
        {"16 messages, at the depth", 14},
    };
    for (const SweptQueue kind : {SweptQueue::kReplies, SweptQueue::kRequests}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (kind == SweptQueue::kReplies ? ", replies" : ", requests"));
            PeerSend(queue_, ended, Body(kMsgBodySize, 0));
            PeerSend(queue_, getpid(), Body(kMsgBodySize, 'a'));
            for (int i = 1; i < c.ended_between; ++i) {
                PeerSend(queue_, i % 2 == 0 ? ended : also_ended, Body(kMsgBodySize, 0));
            }
            PeerSend(queue_, getppid(), Body(kMsgBodySize, 'b'));
            const bool swept = KernelCopies() || (kind == SweptQueue::kReplies && c.ended_between + 2 >= 16);

            const SweepCount count = DiscardOrphanedMessages(queue_, kind, Later());

            EXPECT_EQ(count.removed, swept ? c.ended_between : 0);
            EXPECT_EQ(count.not_put_back, 0);
            if (!swept) {
                DiscardMessages(queue_, ended);
                DiscardMessages(queue_, also_ended);
            }
            for (const auto& [type, body] : {std::pair{long{getpid()}, Body(kMsgBodySize, 'a')},
                                             std::pair{long{getppid()}, Body(kMsgBodySize, 'b')}}) {
                const PeerMessage left = PeerReceive(queue_);
                EXPECT_EQ(left.type, type);
                EXPECT_EQ(Hex(left.body.data(), left.body.size()), Hex(body.data(), body.size()));
            }
            EXPECT_EQ(Queued(queue_), 0u);
        }
    }
    EXPECT_EQ(DiscardOrphanedMessages(queue_, SweptQueue::kReplies, Later()).removed, 0);
    EXPECT_EQ(DiscardOrphanedMessages(-1, SweptQueue::kReplies, Later()).removed, -1);
}

// A client fails while the sweep looks at its request: its failure exit
// withdraws its own messages at the moment the sweep asks whether it lives
// (or, if the sweep never asks, right after the sweep). Once withdrawn, its
// request never comes back to be carried out after the client answered 4.
int withdrawing_queue = -1;
bool withdrawn = false;

int KillWithdrawingTheClient(pid_t pid, int signal)
{
    if (pid == getpid() && !withdrawn) {
        DiscardMessages(withdrawing_queue, getpid());
        withdrawn = true;
    }
    return kill(pid, signal);
}

TEST_P(SweepTest, AWithdrawnRequestNeverComesBack)
{
    const long ended = EndedProcessId();
    PeerSend(queue_, getpid(), Body(kMsgBodySize, 'r'));
    for (int i = 0; i < 20; ++i) {
        PeerSend(queue_, ended, Body(kMsgBodySize, 0));
    }
    withdrawing_queue = queue_;
    withdrawn = false;

    DiscardOrphanedMessages(queue_, SweptQueue::kRequests, Later(), KillWithdrawingTheClient);
    if (!withdrawn) {
        DiscardMessages(queue_, getpid());
    }

    RawRecord raw;
    EXPECT_EQ(msgrcv(queue_, &raw, kPeerCapacity, getpid(), IPC_NOWAIT), -1) << "the withdrawn request is back";
}

// While the fallback holds a living process's message, a peer fills the
// queue. The message goes back once there is room again; when room does not
// come back by the sweep's deadline, the sweep stops there, and says that it
// lost it.
int held_queue = -1;
std::optional<std::chrono::milliseconds> room_after;
std::thread room_maker;
constexpr long kFiller = 99;

int KillFillingTheQueueWhileHeld(pid_t pid, int signal)
{
    if (pid == getpid() && held_queue >= 0) {
        msqid_ds info{};
        EXPECT_EQ(msgctl(held_queue, IPC_STAT, &info), 0);
        PeerSend(held_queue, kFiller, Body(info.msg_qbytes - info.msg_cbytes, 'f'));
        if (room_after) {
            room_maker = std::thread([queue = held_queue, pause = *room_after] {
                std::this_thread::sleep_for(pause);
                RawRecord raw;
                msgrcv(queue, &raw, kPeerCapacity, kFiller, IPC_NOWAIT);
            });
        }
        held_queue = -1;
    }
    return kill(pid, signal);
}

TEST_P(SweepTest, FallbackPutsBackOnlyIntoRoomAndStopsWhenNoneComes)
{
    const long ended = EndedProcessId();
    msqid_ds info{};
    ASSERT_EQ(msgctl(queue_, IPC_STAT, &info), 0);
    info.msg_qbytes = 3 * kMsgBodySize;
    ASSERT_EQ(msgctl(queue_, IPC_SET, &info), 0) << std::strerror(errno);
    const struct {
        const char* name;
        std::optional<std::chrono::milliseconds> room_after;
        SweepCount expected;
        std::vector<long> left;
    } cases[] = {
        {"room comes back", std::chrono::milliseconds(20), {1, 0}, {getpid()}},
        {"room comes too late", std::nullopt, {0, 1}, {ended, kFiller}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerSend(queue_, getpid(), Body(kMsgBodySize, 'a'));
        PeerSend(queue_, ended, Body(kMsgBodySize, 0));
        held_queue = queue_;
        room_after = c.room_after;

        const auto deadline = std::chrono::steady_clock::now() + recorder::kSweepTime;
        const SweepCount count =
            recorder::queue_sweep::SweepByTakingBack(queue_, 0, deadline, KillFillingTheQueueWhileHeld);
        if (room_maker.joinable()) {
            room_maker.join();
        }

        EXPECT_EQ(count.removed, c.expected.removed);
        EXPECT_EQ(count.not_put_back, c.expected.not_put_back);
        std::vector<long> left;
        for (PeerMessage m; (m = PeerReceive(queue_)).type != 0;) {
            left.push_back(m.type);
            if (m.type == getpid()) {
                EXPECT_EQ(Hex(m.body.data(), m.body.size()), Hex(Body(kMsgBodySize, 'a').data(), kMsgBodySize));
            }
        }
        EXPECT_EQ(left, c.left);
    }
}

// A sweep whose deadline has passed looks at nothing more: no message taken
// off, copied or removed, whatever the queue holds.
TEST_P(SweepTest, SweepPastItsDeadlineTouchesNothing)
{
    const long ended = EndedProcessId();
    for (int i = 0; i < 20; ++i) {
        PeerSend(queue_, ended, Body(kMsgBodySize, 0));
    }
    const auto passed = std::chrono::steady_clock::now();
    EXPECT_EQ(recorder::queue_sweep::SweepByTakingBack(queue_, 0, passed).removed, 0);
    if (KernelCopies()) {
        EXPECT_EQ(recorder::queue_sweep::SweepByCopy(queue_, passed).removed, 0);
    }
    EXPECT_EQ(DiscardOrphanedMessages(queue_, SweptQueue::kReplies, passed).removed, 0);
    EXPECT_EQ(Queued(queue_), 20u);
}

// Without message copies, the queue is swept only once it holds 16
// messages (the depth USAGE gives).
TEST_P(SweepTest, SweepByTakingBackStartsAtItsDepth)
{
    const long ended = EndedProcessId();
    for (const int depth : {15, 16, 17}) {
        SCOPED_TRACE(depth);
        for (int i = 0; i < depth; ++i) {
            PeerSend(queue_, ended, Body(kMsgBodySize, 0));
        }
        const int expected = depth < 16 ? 0 : depth;
        EXPECT_EQ(
            recorder::queue_sweep::SweepByTakingBack(queue_, recorder::kSweepDepthWithoutCopy, Later()).removed,
            expected);
        DiscardMessages(queue_, ended);
    }
}

TEST_F(QueueTest, SendToAFullQueueFailsAtOnce)
{
    msqid_ds info{};
    ASSERT_EQ(msgctl(queue_, IPC_STAT, &info), 0);
    info.msg_qbytes = kMsgBodySize;
    ASSERT_EQ(msgctl(queue_, IPC_SET, &info), 0) << std::strerror(errno);
    RecorderMessage message{};
    message.mtype = 1;

    ASSERT_EQ(SendMsg(queue_, &message), 0);
    errno = 0;
    EXPECT_EQ(SendMsg(queue_, &message), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(Queued(queue_), 1u);
}

TEST_F(QueueTest, EveryCallOnAQueueThatIsNotOpenFails)
{
    RecorderMessage message{};
    message.mtype = 1;
    EXPECT_EQ(SendMsg(-1, &message), -1);
    EXPECT_EQ(ReceiveMsg(-1, &message, 1), -1);
    EXPECT_EQ(clean_message_queue(-1), -1);
}

}  // namespace
