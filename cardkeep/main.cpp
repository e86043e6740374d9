// cardkeep: recording-file and storage requests of the device's web clients.
// One process per HTTP request: header, authorisation, the two queues to the
// recorder service, exactly one command, and the result digit as the very
// last byte of the response.

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>

#include "commands.h"
#include "fixed_places.h"
#include "format.h"
#include "lib_auth.h"
#include "lib_html.h"
#include "lib_parser.h"
#include "lib_queue.h"
#include "lib_validate.h"

namespace {

int RunFormat()
{
    std::array<char, recorder::kParamFieldSize> time{};
    if (SearchValue("time", time.data(), pHead) == 1) {
        if (CheckTime(time.data()) != 0) {
            return 3;
        }
        if (const int code = SendTime(time.data()); code != 0) {
            return code;
        }
    } else if (recorder::FindParam("time", pHead) != nullptr) {
        return 3;  // a `time` too long to hold is a bad time, not a missing one
    }
    return format_sd();
}

int StartRecording()
{
    return recording_ctrl(1);
}

int StopRecording()
{
    return recording_ctrl(0);
}

// Tried in this order; the first parameter set to exactly "true" wins,
// wherever it stands in the query.
struct Command {
    const char* parameter;
    int (*run)();
};
constexpr Command kCommands[] = {
    {"get_filelist", get_filelist},  // state line and recordings, then the digit
    {"delete_file", delete_file},    // the recording named by `file`
    {"format_sd", RunFormat},        // setting the clock first when `time` is given
    {"play", StartRecording},
    {"stop", StopRecording},
};

// Takes back what this request left on the queues: its own request if the
// service has not read it yet (so a timed-out command is not carried out
// later) and a late reply to it. Then sweeps out what processes that have
// ended left behind: requests nobody waits for (which the service would
// otherwise carry out and answer, however late) and replies nobody will take,
// which would fill the reply queue until the service can answer no one.
// Messages of living processes stay. The sweep runs here and only here: every
// stale reply comes from a request that failed or was killed, and a full
// queue makes the next request fail, so the failure exit is where the queues
// get cleaned; a successful request pays nothing for it. Both sweeps share
// one deadline, so the exit ends within its bound whatever the queues hold.
void CleanUpQueues()
{
    recorder::WithdrawOwnMessages();
    const recorder::SweepDeadline deadline = recorder::SweepClockNow() + recorder::kSweepTime;
    recorder::DiscardOrphanedMessages(nMessageQueue_Send, recorder::SweptQueue::kRequests, deadline);
    recorder::DiscardOrphanedMessages(nMessageQueue_Receive, recorder::SweptQueue::kReplies, deadline);
}

// Answers a failed request: prints its digit as the response's last byte and
// sends the response on before cleaning up the queues (a web server that
// stops a slow program still has the answer), then releases the list.
// Returns the exit status.
int AnswerFailure(int code)
{
    recorder::PrintText(stdout, "%d", code);
    std::fflush(stdout);
    CleanUpQueues();
    ReleaseList(pHead);
    return -1;
}

}  // namespace

int main()
{
    StartHtml();
    InitList();

    switch (const int code = check_key()) {
    case 0:
        break;
    case 1:
        recorder::PrintText(stdout, "1");
        return 0;
    default:  // 2 or 3; no queue has been opened
        recorder::PrintText(stdout, "%d", code);
        ReleaseList(pHead);
        return -1;
    }

    nMessageQueue_Send = CreateMsgQueue(fixed_places::kRequestQueueKey, fixed_places::kQueueFlags);
    nMessageQueue_Receive = CreateMsgQueue(fixed_places::kReplyQueueKey, fixed_places::kQueueFlags);
    g_pid = getpid();
    if (nMessageQueue_Send == -1 || nMessageQueue_Receive == -1) {
        return AnswerFailure(4);
    }

    for (const Command& command : kCommands) {
        if (CheckValue(command.parameter, pHead) != 1) {
            continue;
        }
        if (const int code = command.run(); code != 0) {
            return AnswerFailure(code);
        }
        ReleaseList(pHead);
        recorder::PrintText(stdout, "0");
        return 0;
    }
    return AnswerFailure(3);
}
