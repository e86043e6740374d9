// The sandbox's private file tree. Fresh tmpfs mounts hide the host's /mnt
// and /opt, and the state dir's tmp/ hides its /tmp; in them the tree holds
// the device's paths and the sandbox's own (sandbox_paths.h). Host paths that
// must stay reachable although they lie under one of those roots (a build
// tree in /tmp) are kept: bound back at their own path.
#pragma once

#include <string>
#include <vector>

#include "options.h"

namespace devbox {

// A host path under one of the masked roots (/tmp, /mnt, /opt), bound back at its own path.
struct Kept {
    std::string path;
    int fd = -1;
};

// The host paths to keep: the compiled-in source and build trees, every
// --keep PATH and the folder of a command given by path; each resolved,
// those outside the masked roots and those inside another kept path left out.
std::vector<Kept> FindKept(const Options& options);

// Makes every mount of the new mount namespace private, so that nothing
// propagates to the host, then builds the tree and mounts the namespace's own
// /proc. Runs in process 1 of the new namespaces. False, after a message on
// standard error, when a folder cannot be opened or a mount fails.
bool BuildTree(const Options& options, std::vector<Kept> kept);

// Removes, on the host, the mount points that BuildTree made inside the
// state dir's tmp/ for kept paths under /tmp (only while empty, deepest
// first). Called by the launcher once the sandbox has ended.
void RemoveKeptMountPoints(const Options& options, const std::vector<Kept>& kept);

}  // namespace devbox
