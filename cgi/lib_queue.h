// System V message-queue transport to the recorder service. A record is the
// platform's `long` type word followed by a body of exactly kMsgBodySize
// bytes; these functions know nothing of the body's fields. Every call is
// non-blocking (IPC_NOWAIT) and none prints; only the sweep retries (it waits,
// until its deadline, for room to put a message back). -1 comes back with the cause in
// errno. Queues are kernel objects shared with the recorder service and every
// other request; nothing here removes one (the sweep removes only the private
// queue it makes to learn what the kernel does). Only the sweep looks at the
// clock.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace recorder {
inline constexpr std::size_t kMsgBodySize = 76;
}  // namespace recorder

// msgget(key, flags) unchanged: the queue id, or -1.
int CreateMsgQueue(int key, int flags);

// Sends `record` (in: type word then 76 body bytes) without waiting.
// 0, or -1 (a full queue fails at once).
int SendMsg(int queue, const void* record);

// Takes the oldest message of type `type` (> 0) without waiting into `record`
// (updated: the type word and as many body bytes as the message carries; the
// rest keeps its contents). Messages of other types stay queued. Returns the
// number of body bytes received, or -1 (nothing of that type, or a message
// longer than 76 bytes, which stays queued).
int ReceiveMsg(int queue, void* record, long type);

// Receives and discards messages of every type until a receive fails, then
// returns that -1. This takes other processes' messages too; a message longer
// than 76 bytes stops the drain and stays queued with those behind it.
int clean_message_queue(int queue);

namespace recorder {

// Removes every waiting message of type `type` (> 0), whatever its size, and
// leaves all other types queued. Returns how many were removed. For a client
// taking back its own request and any late reply to it.
int DiscardMessages(int queue, long type);

// What a sweep did. `removed`: messages of ended processes taken off for
// good, or -1 when the queue cannot be read. `not_put_back`: messages of
// living processes that the sweep took off and could not return (see below);
// 0, or 1 when the sweep stopped there.
struct SweepCount {
    int removed = 0;
    int not_put_back = 0;
};

// Which of the two queues a sweep is given.
enum class SweptQueue { kRequests, kReplies };

using SweepDeadline = std::chrono::steady_clock::time_point;

// steady_clock's present time read from the C library (CLOCK_MONOTONIC, the
// clock behind steady_clock): libstdc++'s own now() is compiled code, which
// the programs, linked against the C library alone, do not carry.
SweepDeadline SweepClockNow();

namespace queue_sweep {
// How a sweep asks whether a process exists: kill(pid, 0), or a stand-in.
using ProcessSignal = int (*)(pid_t pid, int signal);
}  // namespace queue_sweep

// Removes the messages of `queue` whose type names no living process: a type
// for which kill(type, 0) fails with ESRCH, or one too large to be a process
// id. A process that exists under another user (EPERM) is living. Deliberately
// not checked: whether a living process is the one a message was meant for
// (an id the system has given again counts as living). Ends by `deadline`
// whatever the queue holds: the failure exit gives both sweeps one deadline,
// kSweepTime after its response left.
//
// Where the kernel copies a message out by position and leaves it queued
// (msgrcv MSG_COPY: Linux 3.8 and later, with checkpoint/restore), messages of
// living processes are never taken off and keep their order. Whether it does
// is learnt once per process, on the first call that finds a message, from a
// private queue (queue_sweep::KernelCopiesMessages): an older kernel ignores
// the flag and would take the message off instead. When that cannot be learnt
// (the private queue cannot be made: msgmni reached, no memory), nothing is
// swept.
//
// Otherwise only the reply queue is swept: a request taken off, however
// briefly, could be withdrawn meanwhile by its client's failure exit, which
// then answers 4, and come back to be carried out after all. The reply queue
// is swept once it holds kSweepDepthWithoutCopy messages or more, and then
// each message waiting is taken off once to learn its type. A living
// process's message is put back at once, which moves it behind the messages
// that arrived meanwhile; its owner, should it look in that moment, does not
// find it. When the queue has no room to take it back, the sweep waits for
// room until the deadline. A message the queue still refuses then, or
// refuses for another reason, is lost: the sweep counts it in `not_put_back`
// and stops. So is one held when the process is killed.
//
// Stops after kMaxSweepSteps messages, and at a message longer than 8192
// bytes (the kernel's default largest message).
SweepCount DiscardOrphanedMessages(int queue, SweptQueue kind, SweepDeadline deadline,
                                   queue_sweep::ProcessSignal signal_process = kill);

inline constexpr int kSweepDepthWithoutCopy = 16;
inline constexpr int kMaxSweepSteps = 4096;
inline constexpr std::chrono::milliseconds kSweepTime{250};

// The parts of DiscardOrphanedMessages, open to tests and free to change.
namespace queue_sweep {

enum class Copies { kYes, kNo, kUnknown };

// Whether msgrcv with MSG_COPY copies a message out and leaves it queued:
// puts one message on a private queue of its own, copies it and counts what
// is left, then removes the queue. kNo when the copy fails with ENOSYS (a
// kernel without checkpoint/restore) or takes the message off (a kernel that
// ignores the flag); kUnknown when any step fails otherwise. SIGTERM, SIGINT,
// SIGHUP, SIGPIPE and SIGALRM are held back until the queue is removed, so
// that none of them leaves it behind. Five system calls and two changes of
// the signal mask, every time it is called.
Copies KernelCopiesMessages();

// Forgets what KernelCopiesMessages answered, so that the next sweep asks
// again: for a test that plays several kernels in one process.
void ForgetKernelCopies();

// Sweeps by copying each message out, until `deadline`. Only for a kernel
// where KernelCopiesMessages() gives kYes: on an older one it takes messages
// off.
SweepCount SweepByCopy(int queue, SweepDeadline deadline, ProcessSignal signal_process = kill);

// Sweeps by taking each message off and putting back the living ones, until
// `deadline`. Does nothing while the queue holds fewer than `minimum_depth`
// messages.
SweepCount SweepByTakingBack(int queue, int minimum_depth, SweepDeadline deadline,
                             ProcessSignal signal_process = kill);

}  // namespace queue_sweep

}  // namespace recorder
