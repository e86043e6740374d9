#include "lib_queue.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace {

// A whole record as the kernel sees it; the body size, not sizeof of any
// caller's struct, sets how many bytes move.
struct ScratchRecord {
    long mtype;
    char body[recorder::kMsgBodySize];
};

// Room for any message the kernel accepts with its default limit (msgmax), so
// that a message taken off to learn its type goes back whole.
constexpr std::size_t kLargestMessage = 8192;

struct LargestRecord {
    long mtype;
    char body[kLargestMessage];
};

// A queue that refuses a message put back is full only for as long as the
// recorder service or another client takes to read from it.
constexpr int kPutBackAttempts = 100;
constexpr useconds_t kPutBackPause = 1000;

bool NamesNoLivingProcess(long type)
{
    if (type <= 0) {
        return false;  // never queued; kill() would reach a process group
    }
    if constexpr (sizeof(long) > sizeof(pid_t)) {
        if (type > std::numeric_limits<pid_t>::max()) {
            return true;
        }
    }
    // EPERM means the process exists under another user: it stays.
    return kill(static_cast<pid_t>(type), 0) != 0 && errno == ESRCH;
}

bool PutBack(int queue, const LargestRecord& record, std::size_t size)
{
    for (int attempt = 0; attempt < kPutBackAttempts; ++attempt) {
        if (msgsnd(queue, &record, size, IPC_NOWAIT) == 0) {
            return true;
        }
        if (errno != EAGAIN && errno != EINTR) {
            return false;
        }
        usleep(kPutBackPause);
    }
    return false;
}

constexpr int kCopyUnsupported = -2;

}  // namespace

int CreateMsgQueue(int key, int flags)
{
    return msgget(static_cast<key_t>(key), flags);
}

int SendMsg(int queue, const void* record)
{
    return msgsnd(queue, record, recorder::kMsgBodySize, IPC_NOWAIT);
}

int ReceiveMsg(int queue, void* record, long type)
{
    // Deliberately without MSG_NOERROR: a longer message is refused and stays
    // queued instead of arriving cut short.
    const ssize_t received = msgrcv(queue, record, recorder::kMsgBodySize, type, IPC_NOWAIT);
    return received < 0 ? -1 : static_cast<int>(received);
}

int clean_message_queue(int queue)
{
    ScratchRecord scratch;
    while (msgrcv(queue, &scratch, recorder::kMsgBodySize, 0, IPC_NOWAIT) >= 0) {
    }
    return -1;
}

namespace recorder {

int DiscardMessages(int queue, long type)
{
    // MSG_NOERROR here, unlike ReceiveMsg: a message of this type that is
    // longer than a record is thrown away all the same instead of staying
    // queued for good.
    ScratchRecord scratch;
    int removed = 0;
    while (msgrcv(queue, &scratch, kMsgBodySize, type, IPC_NOWAIT | MSG_NOERROR) >= 0) {
        ++removed;
    }
    return removed;
}

namespace queue_sweep {

int SweepByCopy(int queue)
{
    LargestRecord record;
    int removed = 0;
    long position = 0;
    for (int step = 0; step < kMaxSweepSteps; ++step) {
        // With MSG_COPY the type argument is a position: the message there is
        // copied out and stays queued. A message longer than the room given
        // fails with EINVAL (MSG_NOERROR does not cut a copy short), so a
        // record's room is tried first and the largest room only then.
        constexpr int kFlags = IPC_NOWAIT | MSG_COPY | MSG_NOERROR;
        if (msgrcv(queue, &record, kMsgBodySize, position, kFlags) < 0 &&
            (errno != EINVAL || msgrcv(queue, &record, kLargestMessage, position, kFlags) < 0)) {
            if (step == 0 && errno != ENOMSG) {
                return errno == ENOSYS ? kCopyUnsupported : -1;
            }
            break;  // past the last message, or the queue is gone
        }
        if (NamesNoLivingProcess(record.mtype)) {
            // The messages behind move up: the same position is looked at next.
            removed += DiscardMessages(queue, record.mtype);
        } else {
            ++position;
        }
    }
    return removed;
}

int SweepByTakingBack(int queue, int minimum_depth)
{
    msqid_ds info{};
    if (msgctl(queue, IPC_STAT, &info) != 0) {
        return -1;
    }
    if (info.msg_qnum < static_cast<msgqnum_t>(std::max(minimum_depth, 0))) {
        return 0;
    }
    // One round over the messages waiting now: each one put back goes behind
    // the others, so the oldest is always one not yet looked at.
    const msgqnum_t round = std::min<msgqnum_t>(info.msg_qnum, kMaxSweepSteps);
    LargestRecord record;
    int removed = 0;
    for (msgqnum_t i = 0; i < round; ++i) {
        // Without MSG_NOERROR: a message larger than any record here stays
        // at the head, and the round ends there.
        const ssize_t size = msgrcv(queue, &record, kLargestMessage, 0, IPC_NOWAIT);
        if (size < 0) {
            break;
        }
        if (NamesNoLivingProcess(record.mtype)) {
            ++removed;
        } else {
            PutBack(queue, record, static_cast<std::size_t>(size));
        }
    }
    return removed;
}

}  // namespace queue_sweep

int DiscardOrphanedMessages(int queue)
{
    const int removed = queue_sweep::SweepByCopy(queue);
    if (removed != kCopyUnsupported) {
        return removed;
    }
    return queue_sweep::SweepByTakingBack(queue, kSweepDepthWithoutCopy);
}

}  // namespace recorder
