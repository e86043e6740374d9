/*
 * Runs the sandbox launcher as a child and collects what it does. Spawn starts it with standard
 * input from /dev/null, the caller's descriptors as its output and a filtered environment. Drain
 * reads both pipes until each reaches end of file or the deadline comes. WaitStatus then reaps the
 * launcher and, if it is still there after the deadline, stops it with SIGTERM and later SIGKILL.
 * The callers use them in that order.
 */
#include "harness_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace device_harness::harness_detail {

namespace {

// Variables of the calling environment that must not leak into a run: the
// request comes from RunOptions only, the sandbox sets its own.
bool Inherited(std::string_view entry)
{
    // The names are prefixes. "QUERY_STRING=" includes the '=', so only that exact variable is
    // dropped, while every DEVBOX_ or EMULATION_ variable is dropped whatever follows.
    for (const std::string_view name : {"QUERY_STRING=", "DEVBOX_", "EMULATION_"}) {
        if (entry.substr(0, name.size()) == name) {
            return false;
        }
    }
    return true;
}

}  // namespace

pid_t Spawn(const std::vector<std::string>& launcher, const RunOptions& options, int out_fd, int err_fd)
{
    // The prefix words come first, so argv[0] is the prefix's first word when there is one, and
    // posix_spawnp looks that word up on PATH.
    std::vector<std::string> argv_text = options.launcher_prefix;
    argv_text.insert(argv_text.end(), launcher.begin(), launcher.end());
    // The char pointers point into argv_text and env_text, which stay alive until posix_spawnp has
    // returned.
    std::vector<char*> argv;
    for (const std::string& word : argv_text) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (Inherited(*entry)) {
            env_text.emplace_back(*entry);
        }
    }
    // The query and options.env are added after the inherited entries. The run's own QUERY_STRING
    // therefore replaces any inherited one instead of sitting beside it.
    if (options.query) {
        env_text.push_back("QUERY_STRING=" + *options.query);
    }
    for (const auto& [name, value] : options.env) {
        env_text.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (const std::string& entry : env_text) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
        return -1;
    }
    return pid;
}

bool Drain(int out_fd, int err_fd, RunResult& result, std::chrono::steady_clock::time_point deadline)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // The poll timeout is the time left in milliseconds. A poll cut short by a signal just
        // goes round the loop again with a smaller timeout.
        const int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            // Each ready pipe gives at most 4096 bytes per round. A read of 0 (the writer closed)
            // or a failure other than EINTR takes the pipe out of the poll by setting its fd to
            // -1, which poll skips.
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    return true;
}

int WaitStatus(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        // Checks for the exit about once a millisecond without blocking, so the deadline is kept
        // to about 1 ms.
        usleep(1000);
    }
    // The launcher passes SIGTERM on and tears the sandbox down; give it a
    // moment before the hard stop, which the sandbox's process 1 follows.
    kill(pid, SIGTERM);
    // 5000 checks 1 ms apart give the launcher about 5 s to end after SIGTERM. The blocking
    // waitpid after SIGKILL makes sure the child is always reaped.
    for (int i = 0; i < 5000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace device_harness::harness_detail
