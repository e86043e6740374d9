// The state dir: the host folder that holds the sandbox's card, its /tmp and
// the logs of a run. The caller prepares the card and the key file in it
// first, so nothing there is emptied; only running-after.log, which
// describes one run, is removed.
#pragma once

#include "options.h"

namespace devbox {

// Makes the state dir ready. With --fresh-state a new DIR run.XXXXXX is made
// under ROOT; either way options.state becomes the dir's canonical path, and
// mmc/, tmp/ and calls.log exist (survive holds the --survive count when one
// was given). False, after a message on standard error, when any of this
// cannot be made.
bool PrepareState(Options& options);

// Removes the state dir made by --fresh-state, with everything in it; does
// nothing for --state.
void RemoveFreshState(const Options& options);

}  // namespace devbox
