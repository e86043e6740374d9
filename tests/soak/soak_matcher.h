// Deciding the soak run: which simulator record each client response belongs
// to, and whether its digit is explained. The client cannot know the id of
// the cardkeep process behind its connection, so a response is tied to the
// simulator's timing record by what both sides can see:
//   - a deletion by its file name and a format by its time string (distinct in
//     every request; the format command is the one the same process sent after
//     that time); a listing that answered 0 by its token;
//   - the rest (listings that answered 4, start and stop) by command and time:
//     the request arrived while the client waited ([sent, answered]), and its
//     reply explains the digit. Each record serves one response; responses are
//     taken in the order they ended, each getting the earliest record that
//     fits, which finds a pairing whenever one exists for time windows alone.
// A 4 is explained when its request was never answered or its reply left
// more than 100 ms after the client sent (the earliest moment the program can
// have looked); anything earlier was waiting when the program looked.
// A response belongs to another client when its token names a request that
// arrived outside the client's window (or a listing shows no token: another
// command's reply), or when no record of its command in the window carries a
// reply that gives its digit: a stale reply taken by a process that reuses an
// id fails one way or the other. A 3 is explained only by a key change while
// the client waited.
//
// The Matcher reads the records and the key changes it is given, which must
// outlive it; it keeps nothing else between calls.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "timing_log.h"

namespace soak {

// cardkeep's one pause: a reply that leaves later comes too late.
inline constexpr long long kReplyWindowNs = 100'000'000;

enum class Kind { kListing, kDeletion, kFormat, kStart, kStop, kRestart };
inline constexpr const char* kKindNames[] = {"listing", "delete", "format", "start", "stop", "restart"};

struct Planned {
    Kind kind;
    std::string file;  // deletion: the recording; format: the time string
};

// What a client saw of one request.
struct Seen {
    Planned plan;
    long long sent_ns = 0;
    long long answered_ns = 0;
    std::string error;    // transport failure or a malformed response
    char digit = 0;       // cardkeep's last byte; 0 for linkcycle
    int token = -1;       // the listing's "seq-N"
};

// One replacement of the key file: the time before the rename and the time
// after the clients' current key set changed.
struct KeySwitch {
    long long before_ns;
    long long after_ns;
};

// True when one of `switches` overlaps [from, to].
bool SwitchedDuring(const std::vector<KeySwitch>& switches, long long from, long long to);

// One line for a failure message: kind, file, times, digit and token.
std::string Describe(const Seen& seen);

struct Matching {
    std::vector<std::string> foreign;      // responses that are another request's
    std::vector<std::string> unexplained;  // 4s with no late or unanswered request
    std::vector<std::string> refused;      // 3s while the key set did not change
    std::set<int> claimed;                 // seq of every record a response took
    int late_fours = 0;   // 4s whose request was answered after the window
    int never_fours = 0;  // 4s whose request was never answered
};

class Matcher {
public:
    // `records` by seq, which is also their order of arrival.
    Matcher(const std::map<int, recorder_sim::TimingRecord>& records, const std::vector<KeySwitch>& switches);

    // Pairs `responses` (linkcycle's and malformed ones are passed over)
    // with the records. Call once.
    Matching Match(const std::vector<Seen>& responses);

private:
    using Record = recorder_sim::TimingRecord;
    using RecordIterator = std::vector<const Record*>::const_iterator;

    void Claim(const Record& record, const Seen& seen);
    void Judge(const Record& record, const Seen& seen);
    void MatchNamed(const Seen& seen, int command, const std::string& text);
    RecordIterator ByArrival(long long ns) const;
    void MatchFormat(const Seen& seen);
    void MatchToken(const Seen& seen);
    void MatchByTime(const Seen& seen);

    const std::map<int, Record>& records_;
    const std::vector<KeySwitch>& switches_;
    std::vector<const Record*> by_arrival_;
    std::map<std::pair<int, std::string>, const Record*> named_;  // deletions and clocks by text
    Matching out_;
};

}  // namespace soak
