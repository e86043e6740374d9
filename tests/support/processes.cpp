/*
 * Reads the host's processes from /proc. Processes and Descendants give the parent and state of
 * each process, ProcessByCommandLine finds a process by the start of its command line, and OpenFds
 * counts a process's descriptors.
 */
#include "processes.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "process.h"

namespace test_support {

std::vector<ProcessInfo> Processes()
{
    std::vector<ProcessInfo> processes;
    for (const pid_t pid : emulation_common::ProcessIds()) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        // The command name in stat is in parentheses and may itself contain spaces or ')'. The
        // fields are therefore read after the last ')': the +2 skips ") ", which leaves the state
        // letter and then the parent pid.
        if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) {
            continue;
        }
        ProcessInfo info;
        info.pid = pid;
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        fields >> info.state >> info.parent;
        processes.push_back(info);
    }
    return processes;
}

pid_t ProcessByCommandLine(std::string_view words)
{
    for (const pid_t pid : emulation_common::ProcessIds()) {
        if (emulation_common::CommandLine(pid).compare(0, words.size(), words) == 0) {
            return pid;
        }
    }
    return 0;
}

long OpenFds(pid_t pid)
{
    std::error_code error;
    long count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        ++count;
    }
    return error ? -1 : count;
}

std::pair<int, int> Descendants(pid_t root)
{
    const std::vector<ProcessInfo> processes = Processes();
    std::set<pid_t> family{root};
    int count = 0;
    int zombies = 0;
    // Processes are listed in any order, so the scan repeats until a pass adds no one. Each pass
    // takes in the children of processes already found. The root itself is never counted, and
    // insert().second keeps anyone from being counted twice.
    for (bool grew = true; grew;) {
        grew = false;
        for (const ProcessInfo& info : processes) {
            if (family.count(info.parent) != 0 && family.insert(info.pid).second) {
                grew = true;
                ++count;
                zombies += info.state == 'Z';
            }
        }
    }
    return {count, zombies};
}

}  // namespace test_support
