// The ways a kernel answers msgrcv with MSG_COPY, as a receive that a test
// program or a preloaded shim puts in place of the C library's: copying the
// message and leaving it queued (Linux 3.8 and later with checkpoint/restore),
// failing with ENOSYS (built without checkpoint/restore), or ignoring the flag
// so that the copy takes the message off (older than 3.8). Every receive
// without MSG_COPY goes to the kernel unchanged.
#pragma once

#include <sys/msg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace test_support {

enum class MsgCopyKernel { kCopies, kLacksCopy, kIgnoresCopy };

inline ssize_t ReceiveOnKernel(MsgCopyKernel kernel, int queue, void* record, size_t size, long type, int flags)
{
    if ((flags & MSG_COPY) != 0) {
        switch (kernel) {
        case MsgCopyKernel::kCopies:
            break;
        case MsgCopyKernel::kLacksCopy:
            errno = ENOSYS;
            return -1;
        case MsgCopyKernel::kIgnoresCopy:
            flags &= ~MSG_COPY;
            break;
        }
    }
    return syscall(SYS_msgrcv, queue, record, size, type, flags);
}

}  // namespace test_support
