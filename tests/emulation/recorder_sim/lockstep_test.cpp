// The simulator as a launcher, in lockstep with its program: run in the device
// sandbox with the msgq tool as the program, which sends and looks for its
// reply at once, with no pause in between for the simulator to catch up.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "device_harness.h"

namespace {

using device_harness::DeviceSandbox;
using device_harness::RunOptions;
using device_harness::RunResult;

// "mtype=<n> command=<n>" per logged request.
std::vector<std::string> LogLines(const DeviceSandbox& box)
{
    std::vector<std::string> lines;
    for (const recorder_sim::LoggedRequest& request : box.LoggedRequests()) {
        lines.push_back("mtype=" + std::to_string(request.mtype) + " command=" + std::to_string(request.command));
    }
    return lines;
}

TEST(RecorderLockstepTest, RepliesAreThereWhenTheProgramLooks)
{
    const std::string m = device_harness::MsgqPath();
    const std::string stop = "kill -STOP $PPID; ";
    const std::string resume = "(/bin/sleep 0.2; kill -CONT $PPID) & ";
    const struct {
        const char* name;
        std::vector<std::string> rules;
        std::string script;  // for /bin/sh -c; "" runs a program that does not exist
        int status;
        std::vector<std::string> requests;
    } cases[] = {
        // The simulator is stopped ($PPID) while the program sends and looks;
        // only once it runs again can the look go on and find the reply.
        {"a look waits for the simulator",
         {},
         stop + m + " send 1100 77; " + resume + m + " take 1200 77",
         0,
         {"mtype=77 command=0"}},
        {"also in a process the program starts",
         {},
         stop + resume + "(" + m + " send 1100 78 && " + m + " take 1200 78) & wait $!",
         0,
         {"mtype=78 command=0"}},
        {"the program's exit status", {}, "exit 3", 3, {}},
        {"a program that cannot run", {}, "", 127, {}},
        {"late= is refused", {"8 late=1"}, "exit 0", 2, {}},
        {"shuffle= is refused", {"* shuffle=20"}, "exit 0", 2, {}},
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
