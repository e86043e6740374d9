// System V message-queue transport to the recorder service. A record is the
// platform's `long` type word followed by a body of exactly kMsgBodySize
// bytes; these functions know nothing of the body's fields. Every call is
// non-blocking (IPC_NOWAIT) and none prints or retries: -1 comes back with
// the cause in errno. Queues are kernel objects shared with the recorder
// service and every other request; nothing here removes a queue.
#pragma once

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

// Removes the messages of `queue` whose type names no living process: a type
// for which kill(type, 0) fails with ESRCH, or one too large to be a process
// id. Messages of living processes stay queued, in their order, and are not
// even taken off where the kernel can copy a message out by position
// (msgrcv MSG_COPY, Linux 3.8 and later with checkpoint/restore). Without
// that, the queue is swept only once it holds kSweepDepthWithoutCopy
// messages or more: each message is taken off once to learn its type, and a
// living process's message is put back at once, behind the others. Returns
// how many messages were removed, or -1 when the queue cannot be read.
// Deliberately not checked: whether a living process is the one a message
// was meant for (an id the system has given again counts as living). Stops
// after kMaxSweepSteps messages, and at a message longer than 8192 bytes
// (the kernel's default largest message).
int DiscardOrphanedMessages(int queue);

inline constexpr int kSweepDepthWithoutCopy = 16;
inline constexpr int kMaxSweepSteps = 4096;

// The two ways of DiscardOrphanedMessages, open to tests and free to change.
// SweepByCopy returns -2 when the kernel cannot copy messages out (ENOSYS),
// having changed nothing. SweepByTakingBack does nothing while the queue holds
// fewer than `minimum_depth` messages.
namespace queue_sweep {
int SweepByCopy(int queue);
int SweepByTakingBack(int queue, int minimum_depth);
}  // namespace queue_sweep

}  // namespace recorder
