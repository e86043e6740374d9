// Entry into the sandbox's namespaces: the launcher forks process 1 into a
// new PID namespace, first entering a user namespace in which it is root
// when it is not root, or is root without the right to make namespaces (in a
// container). Process 1 makes the mount and IPC namespaces itself (init.h).
#pragma once

#include <sys/types.h>

namespace devbox {

// Forks process 1 of the new namespaces. Returns the child's pid (0 in the
// child), or -1 after a message on standard error.
pid_t ForkInit();

}  // namespace devbox
