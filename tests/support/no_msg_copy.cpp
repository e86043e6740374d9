// Preloaded into a program (LD_PRELOAD) or linked into a test program, makes
// every msgrcv with MSG_COPY fail with ENOSYS, as on a kernel built without
// checkpoint/restore, so that tests can run the programs' way of sweeping a
// queue without message copies.
// Every other msgrcv goes to the kernel unchanged.
#include <sys/msg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

extern "C" ssize_t msgrcv(int queue, void* record, size_t size, long type, int flags)
{
    if ((flags & MSG_COPY) != 0) {
        errno = ENOSYS;
        return -1;
    }
    return syscall(SYS_msgrcv, queue, record, size, type, flags);
}
