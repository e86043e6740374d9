/* kernel-floor [--no-msg-copy] -- PROGRAM [ARGUMENT...]
 * kernel-floor --list
 *
 * Runs PROGRAM as it would run on an old 32-bit ARM kernel: a seccomp filter,
 * inherited by everything PROGRAM starts, makes every system call that ARM
 * Linux gained after 2.6.32 fail with ENOSYS, as such a kernel answers a
 * number it does not know. With --no-msg-copy, msgrcv also fails with ENOSYS
 * whenever its flags hold MSG_COPY (040000), as on a kernel built without
 * checkpoint/restore. Every refusal is logged by the kernel's audit
 * (type=1326, "syscall=N"; boot with audit=1, and printk_ratelimit 0 keeps
 * them all), so the caller can tell which calls were refused and fell back.
 * --list prints the refused calls: number, name, and the release that brought
 * it to ARM (msgrcv last, for MSG_COPY).
 *
 * Flags that old calls gained later (O_PATH, AT_EMPTY_PATH, ...) are not
 * refused; MSG_COPY is the one the programs depend on. ARM's private calls
 * (0x0f0000 on: cacheflush, set_tls, ...) and numbers below 365 are allowed.
 * The filter knows the EABI only: a call of any other ABI kills the process.
 *
 * Exit status: PROGRAM's, or 127 when it cannot be run, 125 when the filter
 * cannot be installed, 2 for a bad command line.
 */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if !defined(__ARM_EABI__) || __NR_msgrcv != 302
#error "kernel-floor knows the system call numbers of ARM's EABI only"
#endif

#ifndef SECCOMP_FILTER_FLAG_LOG
#define SECCOMP_FILTER_FLAG_LOG 2
#endif

enum {
    kMsgCopy = 040000,      /* msgrcv flag, Linux 3.8 with checkpoint/restore */
    kFirstAfterFloor = 365, /* 2.6.32's last ARM call was perf_event_open, 364 */
    kArmPrivateBase = 0x0f0000,
};

/* ARM EABI's calls from 365 on, as the kernel's arch/arm/tools/syscall.tbl
 * numbers them (6.1), with the release in which ARM gained each. The filter
 * refuses every number from 365 up to ARM's private calls, so a call that a
 * newer kernel adds is refused too; this table names them in the log. */
struct refused_call {
    int number;
    const char *name;
    const char *since;
};
static const struct refused_call kRefused[] = {
    {365, "recvmmsg", "2.6.33"}, {366, "accept4", "2.6.36"},
    {367, "fanotify_init", "2.6.37"}, {368, "fanotify_mark", "2.6.37"},
    {369, "prlimit64", "2.6.36"}, {370, "name_to_handle_at", "2.6.39"},
    {371, "open_by_handle_at", "2.6.39"}, {372, "clock_adjtime", "2.6.39"},
    {373, "syncfs", "2.6.39"}, {374, "sendmmsg", "3.0"}, {375, "setns", "3.0"},
    {376, "process_vm_readv", "3.2"}, {377, "process_vm_writev", "3.2"},
    {378, "kcmp", "3.5"}, {379, "finit_module", "3.8"},
    {380, "sched_setattr", "3.14"}, {381, "sched_getattr", "3.14"},
    {382, "renameat2", "3.15"}, {383, "seccomp", "3.17"},
    {384, "getrandom", "3.17"}, {385, "memfd_create", "3.17"},
    {386, "bpf", "3.18"}, {387, "execveat", "3.19"},
    {388, "userfaultfd", "4.3"}, {389, "membarrier", "4.3"},
    {390, "mlock2", "4.4"}, {391, "copy_file_range", "4.5"},
    {392, "preadv2", "4.6"}, {393, "pwritev2", "4.6"},
    {394, "pkey_mprotect", "4.9"}, {395, "pkey_alloc", "4.9"},
    {396, "pkey_free", "4.9"}, {397, "statx", "4.11"}, {398, "rseq", "4.18"},
    {399, "io_pgetevents", "4.18"}, {400, "migrate_pages", "5.0"},
    {401, "kexec_file_load", "5.0"}, {403, "clock_gettime64", "5.1"},
    {404, "clock_settime64", "5.1"}, {405, "clock_adjtime64", "5.1"},
    {406, "clock_getres_time64", "5.1"}, {407, "clock_nanosleep_time64", "5.1"},
    {408, "timer_gettime64", "5.1"}, {409, "timer_settime64", "5.1"},
    {410, "timerfd_gettime64", "5.1"}, {411, "timerfd_settime64", "5.1"},
    {412, "utimensat_time64", "5.1"}, {413, "pselect6_time64", "5.1"},
    {414, "ppoll_time64", "5.1"}, {416, "io_pgetevents_time64", "5.1"},
    {417, "recvmmsg_time64", "5.1"}, {418, "mq_timedsend_time64", "5.1"},
    {419, "mq_timedreceive_time64", "5.1"}, {420, "semtimedop_time64", "5.1"},
    {421, "rt_sigtimedwait_time64", "5.1"}, {422, "futex_time64", "5.1"},
    {423, "sched_rr_get_interval_time64", "5.1"},
    {424, "pidfd_send_signal", "5.1"}, {425, "io_uring_setup", "5.1"},
    {426, "io_uring_enter", "5.1"}, {427, "io_uring_register", "5.1"},
    {428, "open_tree", "5.2"}, {429, "move_mount", "5.2"},
    {430, "fsopen", "5.2"}, {431, "fsconfig", "5.2"}, {432, "fsmount", "5.2"},
    {433, "fspick", "5.2"}, {434, "pidfd_open", "5.3"}, {435, "clone3", "5.3"},
    {436, "close_range", "5.9"}, {437, "openat2", "5.6"},
    {438, "pidfd_getfd", "5.6"}, {439, "faccessat2", "5.8"},
    {440, "process_madvise", "5.10"}, {441, "epoll_pwait2", "5.11"},
    {442, "mount_setattr", "5.12"}, {443, "quotactl_fd", "5.14"},
    {444, "landlock_create_ruleset", "5.13"},
    {445, "landlock_add_rule", "5.13"}, {446, "landlock_restrict_self", "5.13"},
    {448, "process_mrelease", "5.15"}, {449, "futex_waitv", "5.16"},
    {450, "set_mempolicy_home_node", "5.17"},
};

static int usage(void) {
    fputs("usage: kernel-floor [--no-msg-copy] -- PROGRAM [ARGUMENT...]\n"
          "       kernel-floor --list\n",
          stderr);
    return 2;
}

static int install_filter(int refuse_msg_copy) {
    /* The low word of msgrcv's fifth argument (its flags; an int). */
    const unsigned flags_low = offsetof(struct seccomp_data, args[4]);
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_ARM, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        /* 365 <= nr < 0x0f0000: added after 2.6.32. */
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kFirstAfterFloor, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kArmPrivateBase, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        /* msgrcv with MSG_COPY, when asked. */
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_msgrcv, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_low),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, refuse_msg_copy ? kMsgCopy : 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {.len = sizeof code / sizeof code[0], .filter = code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        perror("kernel-floor: no_new_privs");
        return -1;
    }
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_LOG, &program) != 0) {
        perror("kernel-floor: seccomp");
        return -1;
    }
    return 0;
}

int main(int argc, char **argv) {
    int refuse_msg_copy = 0;
    int at = 1;
    if (argc == 2 && strcmp(argv[1], "--list") == 0) {
        for (size_t i = 0; i < sizeof kRefused / sizeof kRefused[0]; ++i) {
            printf("%d %s %s\n", kRefused[i].number, kRefused[i].name, kRefused[i].since);
        }
        printf("%d msgrcv 3.8 (with MSG_COPY, under --no-msg-copy)\n", __NR_msgrcv);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (at < argc && strcmp(argv[at], "--no-msg-copy") == 0) {
        refuse_msg_copy = 1;
        ++at;
    }
    if (at + 1 >= argc || strcmp(argv[at], "--") != 0) {
        return usage();
    }
    ++at;
    if (install_filter(refuse_msg_copy) != 0) {
        return 125;
    }
    execvp(argv[at], argv + at);
    fprintf(stderr, "kernel-floor: %s: %s\n", argv[at], strerror(errno));
    return 127;
}
