// The launcher's command line: what the caller asked for, checked for shape
// only. Paths are taken as given; main makes the state dir absolute.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace devbox {

struct Options {
    std::string state;        // --state DIR, made absolute by main
    std::string fresh_root;   // --fresh-state ROOT: make DIR under it, remove it afterwards
    std::string standins;     // --standins DIR, by default this build's stand-ins
    std::vector<std::string> keep;
    std::vector<std::string> services;
    int service_timeout = 10;
    bool hostapd = false;
    std::optional<long> survive;
    std::vector<char*> command;  // COMMAND ARGS... and a null pointer, for execvp
};

// Fills `options` from argv (long options through getopt_long, the command
// after "--"). False, after a message on standard error, for an unknown
// option, a missing value, a --survive count that is no whole number >= 0 or
// a --service-timeout that is no whole number of seconds from 1 to a day;
// after the usage, for no command or for neither or both of --state and
// --fresh-state.
bool ParseOptions(int argc, char** argv, Options& options);

}  // namespace devbox
