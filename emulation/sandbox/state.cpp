/*
 * Creates the run's state dir: a fresh mkdtemp dir under the root when one is given, else the dir
 * named. It then adds the card and tmp folders, a world-writable call log and the survive count,
 * and stores the dir's canonical path in options.state. RemoveFreshState deletes only a dir made
 * that way.
 */
#include "state.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "files.h"
#include "sandbox_paths.h"

namespace devbox {

namespace fs = std::filesystem;

bool PrepareState(Options& options)
{
    if (!options.fresh_root.empty()) {
        if (!MakeDirs(options.fresh_root)) {
            return false;
        }
        std::string pattern = options.fresh_root + "/run.XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so pattern then names the new dir.
        if (mkdtemp(pattern.data()) == nullptr) {
            PrintErrno("mkdtemp");
            return false;
        }
        options.state = pattern;
    }
    std::error_code error;
    // The path is only made absolute here: canonical needs the dir to exist, so it waits until
    // MakeDirs has run.
    const std::string state = fs::absolute(options.state, error).lexically_normal().string();
    if (error) {
        std::fprintf(stderr, "devbox: state dir %s: %s\n", options.state.c_str(), error.message().c_str());
        return false;
    }
    const std::string in_state = state + "/";
    if (!MakeDirs(in_state + kCardFolder) || !MakeDirs(in_state + kTmpFolder) ||
        !WriteFile(in_state + kCallLog, "", O_APPEND)) {
        return false;
    }
    // The stand-ins log the calls of every user in the sandbox, also those of
    // a web server that runs its programs as an unprivileged one.
    if (chmod((in_state + kCallLog).c_str(), 0666) != 0) {
        PrintErrno("chmod calls.log");
        return false;
    }
    if (options.survive && !WriteFile(in_state + kSurviveFile, std::to_string(*options.survive) + "\n")) {
        return false;
    }
    // Errors are ignored, since a missing log is fine.
    fs::remove(in_state + kRunningAfterLog, error);
    options.state = fs::canonical(state, error).string();
    if (error) {
        std::fprintf(stderr, "devbox: state dir %s: %s\n", state.c_str(), error.message().c_str());
        return false;
    }
    return true;
}

void RemoveFreshState(const Options& options)
{
    if (!options.fresh_root.empty()) {
        std::error_code error;
        fs::remove_all(options.state, error);
    }
}

}  // namespace devbox
