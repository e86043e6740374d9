#include "processes.h"

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace test_support {

std::vector<ProcessInfo> Processes()
{
    std::vector<ProcessInfo> processes;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return processes;
    }
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text;
        if (pid <= 0 || !std::getline(stat, text) || text.rfind(')') == std::string::npos) {
            continue;
        }
        ProcessInfo info;
        info.pid = pid;
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        fields >> info.state >> info.parent;
        processes.push_back(info);
    }
    closedir(proc);
    return processes;
}

pid_t ProcessByCommandLine(std::string_view words)
{
    for (const ProcessInfo& info : Processes()) {
        std::ifstream cmdline("/proc/" + std::to_string(info.pid) + "/cmdline", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (text.compare(0, words.size(), words) == 0) {
            return info.pid;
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
