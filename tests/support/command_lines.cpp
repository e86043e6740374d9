/*
 * Builds the command lines the tests hand to the sandbox launcher. These cover the program's path
 * and emulator prefix taken from the environment, shell wrappers and quoting, and the recorder
 * simulator either as a service string or as words put before a program. Every function here only
 * assembles strings; nothing is run.
 */
#include "device_harness.h"

#include <cstdlib>
#include <sstream>

namespace device_harness {

namespace fs = std::filesystem;

namespace {

// The simulator's command line, less how it starts.
std::vector<std::string> RecorderSimCommand(const std::vector<std::string>& rules,
                                            const std::vector<std::string>& options = {})
{
    std::vector<std::string> command = {RECORDER_SIM_PATH, "--log", std::string(devbox::kInsideState) + "/" + kRequestLog};
    for (const std::string& rule : rules) {
        command.insert(command.end(), {"--rule", rule});
    }
    command.insert(command.end(), options.begin(), options.end());
    return command;
}

}  // namespace

fs::path ProgramPath(std::string_view name)
{
    // An empty RECORDER_PROGRAM_DIR counts as unset. When it is set, programs sit directly in it;
    // the default build tree has each program in a folder of its own name, e.g. cardkeep/cardkeep.
    if (const char* dir = std::getenv("RECORDER_PROGRAM_DIR"); dir != nullptr && *dir != '\0') {
        return fs::absolute(fs::path(dir) / name);
    }
    return fs::path(RECORDER_BUILD_DIR) / name / name;
}

std::vector<std::string> EmulatorPrefix()
{
    std::vector<std::string> prefix;
    if (const char* emulator = std::getenv("RECORDER_EMULATOR")) {
        std::istringstream words(emulator);
        for (std::string word; words >> word;) {
            prefix.push_back(word);
        }
    }
    return prefix;
}

std::vector<std::string> EmulatedCommand(const fs::path& program, const std::vector<std::string>& args)
{
    std::vector<std::string> command = EmulatorPrefix();
    command.push_back(program.string());
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

std::vector<std::string> ShellAround(std::string_view script, const std::vector<std::string>& command)
{
    // The "sh" word becomes $0, so the command's words start at $1 and "$@" expands to exactly
    // them.
    std::vector<std::string> argv = {"/bin/sh", "-c", std::string(script), "sh"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

std::string ShellCommand(const std::vector<std::string>& words)
{
    std::string command;
    for (const std::string& word : words) {
        // Each word is wrapped in single quotes; an embedded quote closes the quoting, adds an
        // escaped quote and reopens, so it's becomes 'it'\''s'.
        command += command.empty() ? "'" : " '";
        for (const char c : word) {
            command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        command += "'";
    }
    return command;
}

std::string RecorderService(const std::vector<std::string>& rules, const std::vector<std::string>& options)
{
    // $DEVBOX_READY stays unexpanded here, inside double quotes, for the shell that runs the
    // service to fill in.
    return ShellCommand(RecorderSimCommand(rules, options)) + " --ready \"$DEVBOX_READY\"";
}

std::vector<std::string> RecorderLauncher(const std::vector<std::string>& rules)
{
    std::vector<std::string> command = RecorderSimCommand(rules);
    // The trailing -- ends the simulator's own options, so the program's command that follows is
    // taken word for word.
    command.push_back("--");
    return command;
}

std::string MsgqPath()
{
    return MSGQ_PATH;
}

std::string NoMessageCopyLibrary()
{
    return NO_MSG_COPY_PATH;
}

std::string MessageCopyIgnoredLibrary()
{
    return MSG_COPY_IGNORED_PATH;
}

std::string ResponseAtProbeLibrary()
{
    return RESPONSE_AT_PROBE_PATH;
}

}  // namespace device_harness
