/*
 * Turns devbox's command line into Options: options come first, a "--" ends them, and every word
 * after it is copied into a null-terminated command vector. Each value option consumes the next
 * word. A final check demands a command and exactly one of --state and --fresh-state.
 */
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace devbox {

namespace {

void Usage()
{
    std::fputs(
        "usage: devbox (--state DIR | --fresh-state ROOT) [--hostapd] [--survive N]\n"
        "              [--service 'CMD ARGS']... [--service-timeout SEC]\n"
        "              [--keep PATH]... [--standins DIR] -- COMMAND [ARGS...]\n",
        stderr);
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options& options)
{
    // Set before the loop so that a later --standins replaces it.
    options.standins = DEVBOX_STANDINS_DIR;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        // Checked ahead of every value option, so argv[++i] never passes argc; a trailing unknown
        // word also gets the missing-value message.
        const bool has_value = i + 1 < argc;
        if (arg == "--hostapd") {
            options.hostapd = true;
        } else if (!has_value) {
            std::fprintf(stderr, "devbox: unknown option or missing value: %s\n", argv[i]);
            return false;
        } else if (arg == "--state") {
            options.state = argv[++i];
        } else if (arg == "--fresh-state") {
            options.fresh_root = argv[++i];
        } else if (arg == "--survive") {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            // Rejects trailing text such as "3x" and negatives such as "-1".
            if (*end != '\0' || n < 0) {
                std::fprintf(stderr, "devbox: --survive needs a count >= 0\n");
                return false;
            }
            options.survive = n;
        } else if (arg == "--service") {
            options.services.emplace_back(argv[++i]);
        } else if (arg == "--service-timeout") {
            options.service_timeout = std::atoi(argv[++i]);
        } else if (arg == "--keep") {
            options.keep.emplace_back(argv[++i]);
        } else if (arg == "--standins") {
            options.standins = argv[++i];
        } else {
            std::fprintf(stderr, "devbox: unknown option: %s\n", argv[i]);
            return false;
        }
    }
    for (; i < argc; ++i) {
        options.command.push_back(argv[i]);
    }
    // The null ends the argument list, so a size below 2 means no command word followed.
    options.command.push_back(nullptr);
    // Also fails when both or neither of the two state choices was given.
    if (options.command.size() < 2 || options.state.empty() == options.fresh_root.empty()) {
        Usage();
        return false;
    }
    return true;
}

}  // namespace devbox
