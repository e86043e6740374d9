// Preloaded into a program (LD_PRELOAD), clears MSG_COPY from every msgrcv
// before the system call, as a kernel older than 3.8 does with a flag it does
// not know: a copy then becomes an ordinary receive and takes the message off
// the queue. Tests run the programs' queue sweep this way to show that it
// still loses no living process's message.
#include "msg_copy_kernels.h"

extern "C" ssize_t msgrcv(int queue, void* record, size_t size, long type, int flags)
{
    return test_support::ReceiveOnKernel(test_support::MsgCopyKernel::kIgnoresCopy, queue, record, size, type, flags);
}
