// Gives a fuzzer process the device's fixed paths for itself: a private mount
// namespace with an empty tmpfs on /tmp (the access key file) and on /mnt
// (holding an empty card folder /mnt/mmc), and a private IPC namespace for
// the queues 1100 and 1200. The machine's own /tmp, /mnt and queues are never
// seen or touched. Root gets the namespaces directly; anyone else through a
// user namespace mapping them to root in it.
//
// Call once from LLVMFuzzerInitialize, while the process has one thread.
// libFuzzer keeps its own files under the working directory and $TMPDIR, so
// campaigns point TMPDIR away from /tmp (see run_campaign.sh).
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "private_namespace.h"

namespace fuzz_support {

[[noreturn]] inline void Die(const char* step)
{
    std::fprintf(stderr, "private device: %s: %s\n", step, std::strerror(errno));
    std::exit(1);
}

inline void EnterPrivateDevice()
{
    if (!test_support::EnterNamespaces(CLONE_NEWNS | CLONE_NEWIPC)) {
        Die("unshare");
    }
    // Nothing mounted from here on may reach the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        Die("make / private");
    }
    if (mount("fuzz-tmp", "/tmp", "tmpfs", 0, "size=16m,mode=1777") != 0) {
        Die("tmpfs on /tmp");
    }
    if (mount("fuzz-mnt", "/mnt", "tmpfs", 0, "size=16m,mode=755") != 0) {
        Die("tmpfs on /mnt");
    }
    if (mkdir("/mnt/mmc", 0755) != 0) {
        Die("mkdir /mnt/mmc");
    }
}

}  // namespace fuzz_support
