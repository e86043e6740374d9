#include "lib_queue.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
// recorder service or a client takes to read from it: a client waiting for a
// reply takes it within its 100 ms, and the sweep's time outlasts two of
// those. Room is looked for every millisecond meanwhile.
constexpr useconds_t kPutBackPause = 1000;

bool Expired(recorder::SweepDeadline deadline)
{
    return recorder::SweepClockNow() >= deadline;
}

bool NamesNoLivingProcess(long type, recorder::queue_sweep::ProcessSignal signal_process)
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
    return signal_process(static_cast<pid_t>(type), 0) != 0 && errno == ESRCH;
}

// Returns a message taken off to the back of the queue, waiting for room
// until `deadline`. False when it could not.
bool PutBack(int queue, const LargestRecord& record, std::size_t size, recorder::SweepDeadline deadline)
{
    while (msgsnd(queue, &record, size, IPC_NOWAIT) != 0) {
        if ((errno != EAGAIN && errno != EINTR) || Expired(deadline)) {
            return false;
        }
        usleep(kPutBackPause);
    }
    return true;
}

// Holds back the signals that would end the process by default, from
// construction to destruction, where any that came meanwhile is delivered.
class TerminationSignalsHeld {
public:
    TerminationSignalsHeld()
    {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGALRM}) {
            sigaddset(&held, signal);
        }
        sigprocmask(SIG_BLOCK, &held, &before_);
    }
    TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
    TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;
    ~TerminationSignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

private:
    sigset_t before_;
};

// A private queue, removed when this goes out of scope. 0 is a queue id like
// any other (the first queue of a fresh IPC namespace gets it).
class PrivateQueue {
public:
    PrivateQueue() : id_(msgget(IPC_PRIVATE, IPC_CREAT | 0600)) {}
    PrivateQueue(const PrivateQueue&) = delete;
    PrivateQueue& operator=(const PrivateQueue&) = delete;
    ~PrivateQueue()
    {
        if (id_ >= 0) {
            msgctl(id_, IPC_RMID, nullptr);
        }
    }
    int id() const { return id_; }

private:
    int id_;
};

// KernelCopiesMessages' work, on a queue it owns.
recorder::queue_sweep::Copies ProbeCopies(int probe)
{
    using recorder::queue_sweep::Copies;
    // One byte of type 1. A kernel that ignores MSG_COPY receives it instead
    // of copying it, which harms nobody: the queue is this process's alone.
    ScratchRecord record{};
    record.mtype = 1;
    if (msgsnd(probe, &record, 1, IPC_NOWAIT) != 0) {
        return Copies::kUnknown;
    }
    record.mtype = 0;
    if (msgrcv(probe, &record, 1, 0, IPC_NOWAIT | MSG_COPY) != 1) {
        // ENOSYS: built without checkpoint/restore. Anything else tells
        // nothing about the kernel.
        return errno == ENOSYS ? Copies::kNo : Copies::kUnknown;
    }
    msqid_ds info{};
    if (record.mtype != 1 || msgctl(probe, IPC_STAT, &info) != 0) {
        return Copies::kUnknown;
    }
    switch (info.msg_qnum) {
    case 1:
        return Copies::kYes;
    case 0:
        return Copies::kNo;  // the flag was ignored and the message received
    default:
        return Copies::kUnknown;
    }
}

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

SweepDeadline SweepClockNow()
{
    // CLOCK_MONOTONIC, the clock steady_clock reads on Linux; read from the C
    // library, as libstdc++'s steady_clock::now is compiled code, which a
    // program linked against the C library alone lacks.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return SweepDeadline{std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec}};
}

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

Copies KernelCopiesMessages()
{
    // Declared first, so the signals are let through only once the queue,
    // destroyed before it, is gone.
    const TerminationSignalsHeld held;
    const PrivateQueue probe;
    if (probe.id() < 0) {
        return Copies::kUnknown;
    }
    return ProbeCopies(probe.id());
}

SweepCount SweepByCopy(int queue, SweepDeadline deadline, ProcessSignal signal_process)
{
    LargestRecord record;
    SweepCount count;
    long position = 0;
    for (int step = 0; step < kMaxSweepSteps && !Expired(deadline); ++step) {
        // With MSG_COPY the type argument is a position: the message there is
        // copied out and stays queued. A message longer than the room given
        // fails with EINVAL (MSG_NOERROR does not cut a copy short), so a
        // record's room is tried first and the largest room only then.
        constexpr int kFlags = IPC_NOWAIT | MSG_COPY | MSG_NOERROR;
        if (msgrcv(queue, &record, kMsgBodySize, position, kFlags) < 0 &&
            (errno != EINVAL || msgrcv(queue, &record, kLargestMessage, position, kFlags) < 0)) {
            if (step == 0 && errno != ENOMSG) {
                count.removed = -1;
            }
            break;  // past the last message, or the queue is gone
        }
        if (NamesNoLivingProcess(record.mtype, signal_process)) {
            // The messages behind move up: the same position is looked at next.
            count.removed += DiscardMessages(queue, record.mtype);
        } else {
            ++position;
        }
    }
    return count;
}

SweepCount SweepByTakingBack(int queue, int minimum_depth, SweepDeadline deadline, ProcessSignal signal_process)
{
    msqid_ds info{};
    if (msgctl(queue, IPC_STAT, &info) != 0) {
        return {-1, 0};
    }
    SweepCount count;
    if (info.msg_qnum < static_cast<msgqnum_t>(std::max(minimum_depth, 0))) {
        return count;
    }
    // One round over the messages waiting now: each one put back goes behind
    // the others, so the oldest is always one not yet looked at.
    const msgqnum_t round = std::min<msgqnum_t>(info.msg_qnum, kMaxSweepSteps);
    LargestRecord record;
    for (msgqnum_t i = 0; i < round && !Expired(deadline); ++i) {
        // Without MSG_NOERROR: a message larger than any record here stays
        // at the head, and the round ends there.
        const ssize_t size = msgrcv(queue, &record, kLargestMessage, 0, IPC_NOWAIT);
        if (size < 0) {
            break;
        }
        if (NamesNoLivingProcess(record.mtype, signal_process)) {
            ++count.removed;
        } else if (!PutBack(queue, record, static_cast<std::size_t>(size), deadline)) {
            // Taking more off could only lose more.
            ++count.not_put_back;
            break;
        }
    }
    return count;
}

}  // namespace queue_sweep

namespace {

// Whether the kernel copies messages, learnt at the first sweep of a queue
// that holds anything; kUnknown is asked again next time. A plain variable,
// not a function-local static: the programs have one thread, and the
// static's thread-safe guard would link in exception support, which a
// shipped program does without.
queue_sweep::Copies kernel_copies = queue_sweep::Copies::kUnknown;

}  // namespace

void queue_sweep::ForgetKernelCopies()
{
    kernel_copies = queue_sweep::Copies::kUnknown;
}

SweepCount DiscardOrphanedMessages(int queue, SweptQueue kind, SweepDeadline deadline,
                                   queue_sweep::ProcessSignal signal_process)
{
    using queue_sweep::Copies;
    msqid_ds info{};
    if (msgctl(queue, IPC_STAT, &info) != 0) {
        return {-1, 0};
    }
    if (info.msg_qnum == 0) {
        return {};  // the usual case, and no reason to ask the kernel
    }
    if (kernel_copies == Copies::kUnknown) {
        kernel_copies = queue_sweep::KernelCopiesMessages();
    }
    switch (kernel_copies) {
    case Copies::kYes:
        return queue_sweep::SweepByCopy(queue, deadline, signal_process);
    case Copies::kNo:
        if (kind == SweptQueue::kReplies) {
            return queue_sweep::SweepByTakingBack(queue, kSweepDepthWithoutCopy, deadline, signal_process);
        }
        return {};
    case Copies::kUnknown:
        break;
    }
    return {};  // no sweep on a guess
}

}  // namespace recorder
