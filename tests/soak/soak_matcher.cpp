/*
 * Matches each response seen by soak clients to the service's timing record of the request that
 * produced it, and collects every response that no record explains. A Matcher is built once over
 * the records, keyed by sequence number, and the key switches. Match then routes each response by
 * kind: deletions and formats by name, successful listings by the token they carry, and the rest
 * by time. A record that explains a response is claimed, so two responses can never share one.
 * Findings build up in out_, which Match returns, so a second Match call on the same Matcher adds
 * to the first's results.
 */
#include "soak_matcher.h"

#include <algorithm>
#include <cstdio>

namespace soak {

using recorder_sim::TimingRecord;

namespace {

// The digit that a reply to `record` gives, by the handlers' rules.
char DigitOf(const TimingRecord& record)
{
    // Flags are checked in order: a deletion record with both failure and result set gives '8',
    // not '7'.
    switch (record.command) {
    case 1:
        return record.failure == 1 ? '8' : record.result == 1 ? '7' : '0';
    case 2:
        return record.failure == 1 ? '5' : '0';
    case 5:
        return record.result == 1 ? '0' : '6';
    default:  // 7 and 8
        return record.failure == 1 ? '8' : '0';
    }
}

// Left after the program looked: never answered, or answered more than the
// window after the client sent.
bool Late(const TimingRecord& record, long long sent_ns)
{
    // A reply that came exactly at sent_ns plus the window still counts as on time.
    return !record.reply_ns || *record.reply_ns > sent_ns + kReplyWindowNs;
}

bool Within(const TimingRecord& record, const Seen& seen)
{
    // Both bounds are inclusive: the request must have reached the service after the client sent
    // it and no later than the answer came back.
    return record.arrival_ns >= seen.sent_ns && record.arrival_ns <= seen.answered_ns;
}

}  // namespace

bool SwitchedDuring(const std::vector<KeySwitch>& switches, long long from, long long to)
{
    // A switch overlaps the interval when it began by `to` and ended at or after `from`, so a
    // switch touching either end also counts.
    return std::any_of(switches.begin(), switches.end(),
                       [&](const KeySwitch& s) { return s.before_ns <= to && s.after_ns >= from; });
}

std::string Describe(const Seen& seen)
{
    char text[160];
    // For example, sent_ns 1500000000 prints as "sent 1.500 s", and a zero digit prints as '-'.
    std::snprintf(text, sizeof text, "%s %s sent %.3f s answered %.3f s digit %c token %d",
                  kKindNames[static_cast<int>(seen.plan.kind)], seen.plan.file.c_str(), static_cast<double>(seen.sent_ns) / 1e9,
                  static_cast<double>(seen.answered_ns) / 1e9, seen.digit ? seen.digit : '-', seen.token);
    return text;
}

Matcher::Matcher(const std::map<int, TimingRecord>& records, const std::vector<KeySwitch>& switches)
    : records_(records), switches_(switches)
{
    for (const auto& [seq, record] : records_) {
        // ByArrival's binary search needs this vector in arrival order, yet it is filled in seq
        // order, so seq order must follow arrival order.
        by_arrival_.push_back(&record);
        if (record.command == 1 || record.command == 5) {
            // Only deletions and clock settings are indexed by their command text, since only
            // those responses carry a file or time to look up.
            named_.emplace(std::make_pair(record.command, record.text), &record);
        }
    }
}

Matching Matcher::Match(const std::vector<Seen>& responses)
{
    std::vector<const Seen*> by_time;
    for (const Seen& seen : responses) {
        // Restarts and responses that failed in transport have no reply digit to explain.
        if (seen.plan.kind == Kind::kRestart || !seen.error.empty()) {
            continue;
        }
        // Digit '3' is taken as a refused key, which is expected only while a key switch overlaps
        // the request.
        if (seen.digit == '3') {
            if (!SwitchedDuring(switches_, seen.sent_ns, seen.answered_ns)) {
                out_.refused.push_back("refused without a key change: " + Describe(seen));
            }
            continue;
        }
        if (seen.plan.kind == Kind::kDeletion) {
            MatchNamed(seen, 1, seen.plan.file);
        } else if (seen.plan.kind == Kind::kFormat) {
            MatchFormat(seen);
        } else if (seen.plan.kind == Kind::kListing && seen.digit == '0') {
            MatchToken(seen);
        } else {
            by_time.push_back(&seen);
        }
    }
    // Responses are handled in order of answer time, so an earlier answer claims a matching record
    // before a later one can.
    std::sort(by_time.begin(), by_time.end(),
              [](const Seen* a, const Seen* b) { return a->answered_ns < b->answered_ns; });
    for (const Seen* seen : by_time) {
        MatchByTime(*seen);
    }
    return out_;
}

void Matcher::Claim(const TimingRecord& record, const Seen& seen)
{
    out_.claimed.insert(record.seq);
    if (seen.digit == '4') {
        // A '4' is counted as late when a reply did come, and as never answered otherwise.
        ++(record.reply_ns ? out_.late_fours : out_.never_fours);
    }
}

// The digit against the record that the response names.
void Matcher::Judge(const TimingRecord& record, const Seen& seen)
{
    // A record already claimed, or one that arrived outside this response's window, cannot be this
    // response's request.
    if (out_.claimed.count(record.seq) != 0 || !Within(record, seen)) {
        out_.foreign.push_back("request " + std::to_string(record.seq) + " is not this one's: " + Describe(seen));
    } else if (seen.digit == '4' ? !Late(record, seen.sent_ns) : !record.reply_ns || DigitOf(record) != seen.digit) {
        (seen.digit == '4' ? out_.unexplained : out_.foreign)
            .push_back("reply of request " + std::to_string(record.seq) + " does not give it: " + Describe(seen));
    } else {
        Claim(record, seen);
    }
}

void Matcher::MatchNamed(const Seen& seen, int command, const std::string& text)
{
    const auto it = named_.find({command, text});
    if (it == named_.end()) {
        out_.foreign.push_back("the service never saw it: " + Describe(seen));
        return;
    }
    Judge(*it->second, seen);
}

// The first record that arrived at `ns` or later.
Matcher::RecordIterator Matcher::ByArrival(long long ns) const
{
    return std::lower_bound(by_arrival_.begin(), by_arrival_.end(), ns,
                            [](const TimingRecord* r, long long at) { return r->arrival_ns < at; });
}

// The clock request by its time; when the same process went on to the
// format, the clock was set and the format's reply decides, otherwise the
// clock's did (6, or 4 when it came late).
void Matcher::MatchFormat(const Seen& seen)
{
    const auto clock = named_.find({5, seen.plan.file});
    if (clock == named_.end()) {
        out_.foreign.push_back("the service never saw its time: " + Describe(seen));
        return;
    }
    // Only records arriving from the clock's arrival to this response's answer are scanned; the
    // first one outside that window ends the search.
    for (auto it = ByArrival(clock->second->arrival_ns); it != by_arrival_.end(); ++it) {
        const TimingRecord& record = **it;
        if (!Within(record, seen)) {
            break;
        }
        // The same mtype marks the format as sent by the process that set the clock.
        if (record.command == 7 && record.mtype == clock->second->mtype) {
            if (!clock->second->reply_ns || DigitOf(*clock->second) != '0') {
                out_.foreign.push_back("formatted after a clock it was not told of: " + Describe(seen));
            }
            // The clock is claimed here without being judged, so no other response can take it.
            out_.claimed.insert(clock->second->seq);
            Judge(record, seen);
            return;
        }
    }
    Judge(*clock->second, seen);
}

void Matcher::MatchToken(const Seen& seen)
{
    const auto it = records_.find(seen.token);
    if (it == records_.end() || it->second.command != 2) {
        out_.foreign.push_back("took a reply that is no listing's: " + Describe(seen));
        return;
    }
    Judge(it->second, seen);
}

void Matcher::MatchByTime(const Seen& seen)
{
    // Listings answering other than '0' and start or stop requests are all matched here; start and
    // stop share command 8 and differ only by switch_flag.
    const int command = seen.plan.kind == Kind::kListing ? 2 : 8;
    const int switch_flag = seen.plan.kind == Kind::kStart ? 1 : 0;
    for (auto it = ByArrival(seen.sent_ns); it != by_arrival_.end() && Within(**it, seen); ++it) {
        const TimingRecord& record = **it;
        if (record.command != command || (command == 8 && record.switch_flag != switch_flag) ||
            out_.claimed.count(record.seq) != 0) {
            continue;
        }
        // A '4' matches the first unclaimed record that is late; any other digit matches the first
        // one whose reply gives that digit.
        if (seen.digit == '4' ? Late(record, seen.sent_ns) : record.reply_ns && DigitOf(record) == seen.digit) {
            Claim(record, seen);
            return;
        }
    }
    (seen.digit == '4' ? out_.unexplained : out_.foreign).push_back("no request explains it: " + Describe(seen));
}

}  // namespace soak
