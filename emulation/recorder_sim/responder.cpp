/*
 * Carries requests from the request queue through the Service to the reply queue. TakeRequests
 * drains the request queue without blocking and logs each request before answering it. Each reply
 * then goes into `pending_` with a due time, or into `burst_` while a shuffle window is set.
 * SendDue first moves an expired burst into `pending_` in random order, then sends whatever is
 * due, writing each timing line once the reply is sent or dropped. NextDue tells the caller when
 * SendDue next has work, and RecordUnanswered empties both lists at the stop. All receiving and
 * sending goes through the one `message_` buffer.
 */
#include "responder.h"

#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "request_log.h"
#include "script.h"

namespace recorder_sim {

namespace {

// Loops over partial writes and retries EINTR. A zero or failed write returns false with errno
// left for the caller's message.
bool WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Messages waiting on `queue`; -1 when it cannot be asked.
long Depth(int queue)
{
    msqid_ds info{};
    // Read right after a send, so the timing line records how many replies were still waiting on
    // the queue.
    return msgctl(queue, IPC_STAT, &info) == 0 ? static_cast<long>(info.msg_qnum) : -1;
}

// False when the reply queue refuses for good; a full queue is retried.
// `raw` is the caller's room for the message as msgsnd takes it.
bool TrySend(int queue, const Reply& reply, Responder::RawMessage& raw, bool& sent)
{
    raw.mtype = reply.mtype;
    std::memcpy(raw.body, reply.body.data(), reply.body.size());
    sent = msgsnd(queue, &raw, reply.body.size(), IPC_NOWAIT) == 0;
    // Under IPC_NOWAIT, EAGAIN means the queue is full; it, like EINTR, leaves `sent` false but
    // returns true, so the entry stays for a retry. Any other errno means the reply is given up.
    return sent || errno == EAGAIN || errno == EINTR;
}

}  // namespace

Responder::Responder(int request_queue, int reply_queue, int log_fd, int timing_fd, Service& service,
                     unsigned long seed)
    : request_queue_(request_queue),
      reply_queue_(reply_queue),
      log_fd_(log_fd),
      timing_fd_(timing_fd),
      service_(service),
      random_(seed)
{
}

bool Responder::TakeRequests(Clock::time_point now)
{
    RawMessage& request = *message_;
    for (;;) {
        // MSG_NOERROR only so that a giant request cannot wedge the loop;
        // the log shows its size as received.
        const ssize_t size = msgrcv(request_queue_, &request, sizeof request.body, 0, IPC_NOWAIT | MSG_NOERROR);
        if (size < 0) {
            // ENOMSG under IPC_NOWAIT means the queue is empty, so the drain is done.
            if (errno == ENOMSG || errno == EINTR) {
                return true;
            }
            std::fprintf(stderr, "recorder_sim: request queue: %s\n", std::strerror(errno));
            return false;
        }
        // Stamped right after the receive, before logging and answering add their time.
        const long long arrival_ns = MonotonicNs();
        const auto length = static_cast<std::size_t>(size);
        if (!WriteAll(log_fd_, LogLine(request.mtype, request.body, length))) {
            std::fprintf(stderr, "recorder_sim: log: %s\n", std::strerror(errno));
            return false;
        }
        Reply reply = service_.Answer(request.mtype, request.body, length);
        TimingRecord timing = RequestRecord(reply.seq, request.mtype, request.body, length, arrival_ns);
        // With noreply nothing will ever be sent, so the timing line is written at once.
        if (!reply.send) {
            if (!Record(timing)) {
                return false;
            }
            continue;
        }
        if (service_.shuffle_ms() > 0) {
            // The window opens at the first request of a burst; later requests join it without
            // moving `burst_end_`. Their `due` holds the arrival time until the flush replaces it.
            if (burst_.empty()) {
                burst_end_ = now + std::chrono::milliseconds(service_.shuffle_ms());
            }
            burst_.push_back({now, std::move(reply), std::move(timing)});
        } else {
            // For example, late_ms 150 gives a reply due at now + 150 ms.
            const Clock::time_point due = now + std::chrono::milliseconds(reply.late_ms);
            pending_.push_back({due, std::move(reply), std::move(timing)});
        }
    }
}

bool Responder::SendDue(Clock::time_point now)
{
    if (!burst_.empty() && now >= burst_end_) {
        // The generator is seeded in the constructor, so with the same seed the same burst comes
        // out in the same order.
        std::shuffle(burst_.begin(), burst_.end(), random_);
        for (Pending& entry : burst_) {
            // In a burst, the delay counts from the flush, not from the request's arrival.
            entry.due = now + std::chrono::milliseconds(entry.reply.late_ms);
            pending_.push_back(std::move(entry));
        }
        burst_.clear();
    }
    bool logged = true;
    for (auto it = pending_.begin(); it != pending_.end();) {
        bool sent = false;
        if (it->due > now) {
            ++it;
        } else if (!TrySend(reply_queue_, it->reply, *message_, sent)) {
            std::fprintf(stderr, "recorder_sim: reply queue: %s\n", std::strerror(errno));
            logged = Record(it->timing) && logged;  // dropped: never answered
            it = pending_.erase(it);
        } else if (sent) {
            // Fills the timing record with the bytes sent, the send time and the queue depth after
            // the send.
            SetReply(it->timing, it->reply.body, MonotonicNs(), Depth(reply_queue_));
            logged = Record(it->timing) && logged;
            it = pending_.erase(it);
        } else {
            ++it;  // queue full: try again next round
        }
    }
    return logged;
}

void Responder::RecordUnanswered()
{
    // Bursts not yet flushed count as unanswered too. Record's failures are ignored here.
    for (std::vector<Pending>* waiting : {&burst_, &pending_}) {
        for (const Pending& entry : *waiting) {
            Record(entry.timing);
        }
        waiting->clear();
    }
}

bool Responder::Record(const TimingRecord& timing)
{
    // A negative descriptor means no timing log, which counts as success.
    if (timing_fd_ < 0 || WriteAll(timing_fd_, TimingLine(timing))) {
        return true;
    }
    std::fprintf(stderr, "recorder_sim: timing log: %s\n", std::strerror(errno));
    return false;
}

Clock::time_point Responder::NextDue(Clock::time_point limit) const
{
    for (const Pending& entry : pending_) {
        // An entry already due gives a time in the past, so the caller's wait ends at once. The
        // burst end is included so that the flush is not late.
        limit = std::min(limit, entry.due);
    }
    if (!burst_.empty()) {
        limit = std::min(limit, burst_end_);
    }
    return limit;
}

}  // namespace recorder_sim
