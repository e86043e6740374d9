#include "lib_queue.h"

#include <sys/ipc.h>
#include <sys/msg.h>

namespace {

// A whole record as the kernel sees it; the body size, not sizeof of any
// caller's struct, sets how many bytes move.
struct ScratchRecord {
    long mtype;
    char body[kMsgBodySize];
};

}  // namespace

int CreateMsgQueue(int key, int flags)
{
    return msgget(static_cast<key_t>(key), flags);
}

int SendMsg(int queue, const void* record)
{
    return msgsnd(queue, record, kMsgBodySize, IPC_NOWAIT);
}

int ReceiveMsg(int queue, void* record, long type)
{
    // Deliberately without MSG_NOERROR: a longer message is refused and stays
    // queued instead of arriving cut short.
    const ssize_t received = msgrcv(queue, record, kMsgBodySize, type, IPC_NOWAIT);
    return received < 0 ? -1 : static_cast<int>(received);
}

int clean_message_queue(int queue)
{
    ScratchRecord scratch;
    while (msgrcv(queue, &scratch, kMsgBodySize, 0, IPC_NOWAIT) >= 0) {
    }
    return -1;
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
