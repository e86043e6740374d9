// System V message-queue transport to the recorder service. A record is the
// platform's `long` type word followed by a body of exactly kMsgBodySize
// bytes; these functions know nothing of the body's fields. Every call is
// non-blocking (IPC_NOWAIT) and none prints or retries: -1 comes back with
// the cause in errno. Queues are kernel objects shared with the recorder
// service and every other request; nothing here removes a queue.
#pragma once

#include <cstddef>

inline constexpr std::size_t kMsgBodySize = 76;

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

// Removes every waiting message of type `type` (> 0), whatever its size, and
// leaves all other types queued. Returns how many were removed. For a client
// taking back its own request and any late reply to it.
int DiscardMessages(int queue, long type);

// Receives and discards messages of every type until a receive fails, then
// returns that -1. This takes other processes' messages too; a message longer
// than 76 bytes stops the drain and stays queued with those behind it.
int clean_message_queue(int queue);
