// The simulator as a launcher, in lockstep with its program: run in the device
// sandbox with the msgq tool as the program, which sends and looks for its
// reply at once, with no pause in between for the simulator to catch up.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "device_harness.h"

namespace {

using device_harness::DeviceSandbox;
using device_harness::RunOptions;
using device_harness::RunResult;

std::vector<std::string> LogLines(const DeviceSandbox& box)
{
    std::vector<std::string> lines;
    std::istringstream log(box.ReadStateFile(device_harness::kRequestLog));
    for (std::string line; std::getline(log, line);) {
        lines.push_back(line.substr(0, line.find(" text=")));
    }
    return lines;
}

TEST(RecorderLockstepTest, RepliesWaitBeforeTheSendReturnsAndRulesStillApply)
{
    const std::string m = device_harness::MsgqPath();
    const struct {
        const char* name;
        std::vector<std::string> rules;
        std::string script;  // for /bin/sh -c; "" runs a program that does not exist
        int status;
        std::vector<std::string> requests;
    } cases[] = {
        {"the reply is there as soon as the send returns", {}, m + " send 1100 77 && " + m + " take 1200 77", 0,
         {"mtype=77 command=0"}},
        {"also for a process started in the background",
         {},
         "(" + m + " send 1100 78 && " + m + " take 1200 78) & wait $!",
         0,
         {"mtype=78 command=0"}},
        // Held past the look of type 77 only, then sent once its 1 ms is up.
        {"a late reply misses its requester's look, then comes",
         {"* late=1"},
         m + " send 1100 77 && ! " + m + " take 1200 78 && /bin/sleep 0.05 && ! " + m + " take 1200 77 && until " +
             m + " take 1200 77; do /bin/sleep 0.01; done",
         0,
         {"mtype=77 command=0"}},
        {"the program's exit status", {}, "exit 3", 3, {}},
        {"a signal reaches the program", {}, "kill -USR1 $$; /bin/sleep 5", 128 + 10, {}},
        {"a program that cannot run", {}, "", 127, {}},
        {"shuffle= has no burst to mix", {"* shuffle=20"}, "exit 0", 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceSandbox box("lockstep");
        std::vector<std::string> command = device_harness::RecorderLauncher(c.rules);
        if (c.script.empty()) {
            command.push_back("/nonexistent/program");
        } else {
            command.insert(command.end(), {"/bin/sh", "-c", c.script});
        }
        RunOptions options;
        options.timeout = std::chrono::seconds(20);
        const RunResult result = box.Run(command, options);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(LogLines(box), c.requests);
    }
}

}  // namespace
