/*
 * Parses devbox's command line through the shared OptionReader. kOptions gives each long option's
 * name, whether it takes a value, and its Id. Take stores each value as it comes: --service and
 * --keep accumulate, and every other option keeps its last value. ParseOptions then gathers the
 * command after "--" and checks that there is a command and exactly one of --state and
 * --fresh-state.
 */
#include "options.h"

#include <climits>
#include <cstdio>

#include "command_line.h"

namespace devbox {

namespace {

using emulation_common::OptionReader;
using emulation_common::ParseNumber;
using emulation_common::ToolOption;

enum Id { kState = 1, kFreshState, kHostapd, kSurvive, kService, kServiceTimeout, kKeep, kStandins };

// Each entry's id is what reader.Next returns for that option and what Take switches on.
constexpr ToolOption kOptions[] = {
    {"state", true, kState},
    {"fresh-state", true, kFreshState},
    {"hostapd", false, kHostapd},
    {"survive", true, kSurvive},
    {"service", true, kService},
    {"service-timeout", true, kServiceTimeout},
    {"keep", true, kKeep},
    {"standins", true, kStandins},
};

// The longest wait for a service that --service-timeout takes: a day.
constexpr long long kMaxServiceTimeout = 24 * 60 * 60;

void Usage()
{
    std::fputs(
        "usage: devbox (--state DIR | --fresh-state ROOT) [--hostapd] [--survive N]\n"
        "              [--service 'CMD ARGS']... [--service-timeout SEC]\n"
        "              [--keep PATH]... [--standins DIR] -- COMMAND [ARGS...]\n",
        stderr);
}

// One option's value into `options`; false after a message when it is out
// of range.
bool Take(int id, const char* value, Options& options)
{
    long long number = 0;
    switch (id) {
    case kState:
        options.state = value;
        break;
    case kFreshState:
        options.fresh_root = value;
        break;
    case kHostapd:
        options.hostapd = true;
        break;
    case kSurvive:
        // Accepts any count from 0 to LONG_MAX, so --survive 0 is distinct from no --survive at
        // all.
        if (!ParseNumber(value, 0, LONG_MAX, number)) {
            std::fprintf(stderr, "devbox: --survive needs a count >= 0\n");
            return false;
        }
        options.survive = static_cast<long>(number);
        break;
    case kService:
        options.services.emplace_back(value);
        break;
    case kServiceTimeout:
        // For example, "0" and "86401" are both rejected.
        if (!ParseNumber(value, 1, kMaxServiceTimeout, number)) {
            std::fprintf(stderr, "devbox: --service-timeout needs seconds from 1 to %lld\n", kMaxServiceTimeout);
            return false;
        }
        options.service_timeout = static_cast<int>(number);
        break;
    case kKeep:
        options.keep.emplace_back(value);
        break;
    case kStandins:
        options.standins = value;
        break;
    }
    return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options& options)
{
    // The default is set before parsing so that --standins can replace it.
    options.standins = DEVBOX_STANDINS_DIR;
    OptionReader reader("devbox", argc, argv, kOptions);
    const char* value = nullptr;
    for (int id = reader.Next(value); id != OptionReader::kEnd; id = reader.Next(value)) {
        if (id == OptionReader::kBad || !Take(id, value, options)) {
            return false;
        }
    }
    // The command stands after "--" only: a word there without it is a
    // mistyped option, not a command.
    if (reader.rest() < argc && !reader.separated()) {
        // For example, "devbox --state d ls" reports "unknown option: ls" instead of running ls.
        std::fprintf(stderr, "devbox: unknown option: %s\n", argv[reader.rest()]);
        return false;
    }
    for (int i = reader.rest(); i < argc; ++i) {
        options.command.push_back(argv[i]);
    }
    // The closing null pointer is what execvp needs to end its argument list.
    options.command.push_back(nullptr);
    // A size under 2 means no command word was given. Comparing the two emptiness flags catches
    // both "neither" and "both" in one test.
    if (options.command.size() < 2 || options.state.empty() == options.fresh_root.empty()) {
        Usage();
        return false;
    }
    return true;
}

}  // namespace devbox
