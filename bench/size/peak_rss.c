/* peak_rss FILE COMMAND [ARG...]
 *
 * Runs COMMAND with this process's standard streams and environment and
 * writes to FILE, in KiB, the memory of the program it executes as the
 * kernel reports it just before that program's exit: "VmHWM RssAnon
 * RssFile" (peak resident set, and the private and file-backed parts of the
 * final one). Read at the ptrace exit stop, so nothing of this launcher is
 * counted; getrusage's ru_maxrss of a child would also count the launcher's
 * pages copied at fork.
 *
 * Exit status: COMMAND's (128 + signal when a signal ended it); 2 when
 * COMMAND cannot be traced or FILE cannot be written. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

struct memory {
    long hwm, anon, file;
};

static struct memory read_memory(pid_t pid)
{
    struct memory m = {-1, -1, -1};
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE *status = fopen(path, "r");
    if (status == NULL)
        return m;
    while (fgets(line, sizeof line, status) != NULL) {
        sscanf(line, "VmHWM: %ld", &m.hwm);
        sscanf(line, "RssAnon: %ld", &m.anon);
        sscanf(line, "RssFile: %ld", &m.file);
    }
    fclose(status);
    return m;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fputs("usage: peak_rss FILE COMMAND [ARG...]\n", stderr);
        return 2;
    }
    const pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, NULL, NULL);
        raise(SIGSTOP);
        execvp(argv[2], argv + 2);
        _exit(127);
    }

    int status;
    if (waitpid(pid, &status, 0) < 0 || !WIFSTOPPED(status))
        return 2;
    const long options = PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)options) != 0)
        return 2;
    ptrace(PTRACE_CONT, pid, NULL, NULL);

    struct memory m = {-1, -1, -1};
    for (;;) {
        if (waitpid(pid, &status, 0) < 0)
            return 2;
        if (WIFEXITED(status) || WIFSIGNALED(status))
            break;
        int deliver = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
            m = read_memory(pid);
        else if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_EXEC << 8)))
            deliver = WSTOPSIG(status);  /* the program's own signal */
        ptrace(PTRACE_CONT, pid, NULL, (void *)(long)deliver);
    }

    FILE *out = fopen(argv[1], "w");
    if (out == NULL || fprintf(out, "%ld %ld %ld\n", m.hwm, m.anon, m.file) < 0 || fclose(out) != 0)
        return 2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
