// The body of process 1 of the sandbox: it makes the mount and IPC
// namespaces, builds the tree, starts the stand-in daemon and the services in
// order (waiting for each to be ready), runs the command, and once that has
// ended records what is still running and stops it all.
#pragma once

#include <signal.h>

#include <vector>

#include "options.h"
#include "tree.h"

namespace devbox {

// Runs in the child forked into the new PID namespace. Returns the
// launcher's exit status: the command's, 128 + N when signal N cancelled the
// setup, kSetupFailed when the sandbox or a service could not be set up.
// `original` is the signal mask to give back to every process it starts.
int RunInit(const Options& options, const std::vector<Kept>& kept, const sigset_t& original);

}  // namespace devbox
