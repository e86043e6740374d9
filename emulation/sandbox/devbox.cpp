// devbox: runs a command inside a private copy of the device's file tree.
//
//   devbox --state DIR [options] -- COMMAND [ARGS...]
//   devbox --fresh-state ROOT [options] -- COMMAND [ARGS...]
//
// The command runs in new mount, PID and IPC namespaces (and a user namespace
// mapping the caller to root when the caller is not root). Inside it sees:
//   /mnt/mmc                              DIR/mmc (bound: the card, shared with the caller)
//   /tmp                                  DIR/tmp (bound: holds Info.bin)
//   /opt/tarn-util/wifi/rtl_hostapd.conf  the access point configuration
//   /opt/devo/g.wav, /opt/devo/bbb.wav    the two sound files (empty WAVs)
//   /opt/.devbox/state                    DIR itself; EMULATION_STATE names it
//   /opt/.devbox/bin                      the stand-ins, first on PATH
//   /usr/local/sbin, /usr/local/bin       the stand-ins again, over the host's
//                                         folders (when they exist): first in
//                                         the shell's own search path when a
//                                         web server passes no PATH (dash),
//                                         and in the one mini_httpd passes
//   /proc                                 the namespace's own process list
// /mnt and /opt are fresh tmpfs mounts; nothing is created or changed in the
// host's /mnt, /opt or /tmp. Host paths that must stay reachable although
// they lie under one of those three (a build tree in /tmp) are bound back at
// their own path: the source and build trees always, more with --keep (their
// mount points inside DIR/tmp are removed again afterwards).
//
// State dir: mmc/ and tmp/ are made if missing, nothing there is emptied (the
// caller prepares the card and the key file first). calls.log gets one line
// per stand-in call; survive holds the --survive count; service-<n>.log the
// output of each service; running-after.log is rewritten at the end.
// --fresh-state ROOT makes a new DIR under ROOT and removes it afterwards.
//
// Options: --hostapd starts the stand-in daemon ("hostapd CONF -B", not
// logged) before the command; --survive N lets the next N kill commands
// spare it; --service, see below; --standins DIR replaces the stand-ins.
//
// The launcher's child is process 1 of the namespace. It starts the optional
// daemon and services, runs the command, and when the command ends writes the
// command lines of the processes still running to DIR/running-after.log, then
// ends everything else (SIGTERM, then SIGKILL after a grace period). The
// namespaces, their message queues and mounts die with it, and with the
// launcher if that is killed. SIGINT, SIGTERM, SIGHUP and SIGQUIT sent to the
// launcher are passed on to the command; during the setup they cancel it.
//
// Exit status: the command's, or 128 + signal number when a signal ended it
// (or cancelled the setup); 125 when the sandbox cannot be set up, 126/127
// when the command cannot be run.
//
// Services (--service 'CMD ARGS', repeatable, started in order before the
// command): CMD ARGS runs through /bin/sh -c "exec CMD ARGS" with stdin from
// /dev/null and stdout and stderr appended to DIR/service-<n>.log. It finds in
// DEVBOX_READY the path of a file that it creates once it is ready to serve;
// the launcher waits for that file (at most --service-timeout seconds,
// default 10). A service that exits with a non-zero status before it is
// ready, or never becomes ready, fails the launch (status 125). One that
// exits with status 0 (it went to the background) is still waited for.
//
// The launcher's parts, one file each: options (the command line), state
// (the state dir), namespaces (the fork into them), init (process 1's body),
// reaper (process 1's children and signals) and tree (the mounts); files
// holds their shared file helpers, sandbox_paths.h the sandbox's own places.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "init.h"
#include "namespaces.h"
#include "options.h"
#include "reaper.h"
#include "state.h"
#include "tree.h"

namespace {

// Passes every handled signal on to the sandbox's process 1 until it ends;
// its wait status.
int WaitForInit(pid_t init, const sigset_t& handled)
{
    int status = 0;
    for (;;) {
        const int sig = devbox::WaitSignal(handled, std::chrono::milliseconds(1000));
        if (sig != 0 && sig != SIGCHLD) {
            kill(init, sig);
        }
        if (waitpid(init, &status, WNOHANG) == init) {
            return status;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace devbox;
    Options options;
    if (!ParseOptions(argc, argv, options) || !PrepareState(options)) {
        return kSetupFailed;
    }
    std::error_code error;
    const std::filesystem::path standins = std::filesystem::canonical(options.standins, error);
    if (error) {
        std::fprintf(stderr, "devbox: stand-ins not found: %s\n", options.standins.c_str());
        return kSetupFailed;
    }
    options.standins = standins.string();
    const std::vector<Kept> kept = FindKept(options);

    const sigset_t handled = HandledSignals();
    sigset_t original;
    sigprocmask(SIG_BLOCK, &handled, &original);

    const pid_t init = ForkInit();
    if (init < 0) {
        return kSetupFailed;
    }
    if (init == 0) {
        // Never outlive the launcher: if it is killed, the namespace goes too.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::exit(RunInit(options, kept, original));
    }

    const int status = WaitForInit(init, handled);
    RemoveKeptMountPoints(options, kept);
    RemoveFreshState(options);
    return StatusOf(status);
}
