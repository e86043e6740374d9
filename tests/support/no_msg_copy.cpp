// Preloaded into a program (LD_PRELOAD), makes every msgrcv with MSG_COPY fail
// with ENOSYS, as on a kernel built without checkpoint/restore, so that tests
// can run the programs' way of sweeping a queue without message copies.
// Every other msgrcv goes to the kernel unchanged.
#include "msg_copy_kernels.h"

extern "C" ssize_t msgrcv(int queue, void* record, size_t size, long type, int flags)
{
    return test_support::ReceiveOnKernel(test_support::MsgCopyKernel::kLacksCopy, queue, record, size, type, flags);
}
