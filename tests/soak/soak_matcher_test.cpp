// The soak's Matcher on hand-made timing records: each row a few records of
// the simulator, the key changes, what the clients saw, and the verdict.
// Times are in milliseconds from an arbitrary start.
#include "soak_matcher.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using recorder_sim::TimingRecord;
using soak::Kind;
using soak::KeySwitch;
using soak::Seen;

// Tests write times in milliseconds and this factor turns them into the nanoseconds the Matcher
// compares: 10 ms becomes 10'000'000 ns, and the 100 ms window is 100 * kMs.
constexpr long long kMs = 1'000'000;

// A request the simulator logged; `reply_ms` nullopt: never answered.
TimingRecord Record(int seq, long mtype, int command, long long arrival_ms, std::optional<long long> reply_ms,
                    int failure = 0, int result = 0, std::string text = "", int switch_flag = 0)
{
    // Default arguments give a plain record: no failure, result 0, no text and switch_flag 0, so a
    // row names only the fields its case turns on.
    TimingRecord record;
    record.seq = seq;
    record.mtype = mtype;
    record.command = command;
    record.text = std::move(text);
    record.switch_flag = switch_flag;
    record.arrival_ns = arrival_ms * kMs;
    // With no reply time the field keeps the default that TimingRecord gives it, which the Matcher
    // reads as a request never answered.
    if (reply_ms) {
        record.reply_ns = *reply_ms * kMs;
    }
    record.failure = failure;
    record.result = result;
    return record;
}

// Builds what one client saw; `file` holds a deletion's recording name or a format's time string,
// and a token of -1 means the listing showed none.
Seen Response(Kind kind, long long sent_ms, long long answered_ms, char digit, int token = -1, std::string file = "")
{
    Seen seen;
    seen.plan = {kind, std::move(file)};
    seen.sent_ns = sent_ms * kMs;
    seen.answered_ns = answered_ms * kMs;
    seen.digit = digit;
    seen.token = token;
    return seen;
}

// Each figure is a count: the row is compared with the sizes of the Matching's lists and set, not
// with their texts.
struct Verdict {
    std::size_t foreign = 0;
    std::size_t unexplained = 0;
    std::size_t refused = 0;
    std::size_t claimed = 0;
    int late_fours = 0;
    int never_fours = 0;
};

// One row of the table: the records and key changes given to the Matcher, the responses it pairs,
// and the counts it must report.
struct Case {
    const char* name;
    std::vector<TimingRecord> records;
    std::vector<KeySwitch> switches;
    std::vector<Seen> responses;
    Verdict expected;
};

TEST(SoakMatcherTest, JudgesHandMadeRecords)
{
    // Designated initializers leave every unnamed count at zero, so `{}` expects a response that
    // is paired and explained. In the window rows the client sent at 0 ms: a reply leaving at 101
    // ms is 101'000'000 ns after sending, above kReplyWindowNs, so it is a late 4. A reply leaving
    // at exactly 100 ms is not above the window, so that 4 is unexplained. In the key-change rows
    // a switch that ends at 0, the moment the client sent, still overlaps its wait, but one that
    // ends at -1 ms does not.
    const Case cases[] = {
        {"listing whose token names its own request",
         {Record(1, 300, 2, 10, 40)}, {}, {Response(Kind::kListing, 0, 60, '0', 1)}, {.claimed = 1}},
        {"reply that belongs to a request sent before the client's",
         {Record(1, 300, 2, 10, 40), Record(2, 300, 2, 110, 130)}, {},
         {Response(Kind::kListing, 100, 150, '0', 1)}, {.foreign = 1}},
        {"token naming another command's request",
         {Record(1, 300, 1, 10, 40, 0, 0, "rec-a.mp4")}, {}, {Response(Kind::kListing, 0, 60, '0', 1)},
         {.foreign = 1}},
        {"listing without a token: another command's reply",
         {Record(1, 300, 2, 10, 40)}, {}, {Response(Kind::kListing, 0, 60, '0', -1)}, {.foreign = 1}},
        {"late 4: the reply left 150 ms after the client sent",
         {Record(1, 300, 2, 10, 150)}, {}, {Response(Kind::kListing, 0, 120, '4')}, {.claimed = 1, .late_fours = 1}},
        {"4 whose reply left 99 ms after sending",
         {Record(1, 300, 2, 10, 99)}, {}, {Response(Kind::kListing, 0, 120, '4')}, {.unexplained = 1}},
        {"4 whose reply left 100 ms after sending, within the window",
         {Record(1, 300, 2, 10, 100)}, {}, {Response(Kind::kListing, 0, 120, '4')}, {.unexplained = 1}},
        {"4 whose reply left 101 ms after sending",
         {Record(1, 300, 2, 10, 101)}, {}, {Response(Kind::kListing, 0, 120, '4')}, {.claimed = 1, .late_fours = 1}},
        {"unanswered 4",
         {Record(1, 300, 8, 10, std::nullopt, 0, 0, "", 1)}, {}, {Response(Kind::kStart, 0, 120, '4')},
         {.claimed = 1, .never_fours = 1}},
        {"one late record explains one of two 4s",
         {Record(1, 300, 2, 10, std::nullopt)}, {},
         {Response(Kind::kListing, 0, 120, '4'), Response(Kind::kListing, 5, 125, '4')},
         {.unexplained = 1, .claimed = 1, .never_fours = 1}},
        {"4 from a request the service never saw",
         {}, {}, {Response(Kind::kStop, 0, 120, '4')}, {.unexplained = 1}},
        {"3 during a key change",
         {}, {{50 * kMs, 51 * kMs}}, {Response(Kind::kListing, 0, 60, '3')}, {}},
        {"3 while the key change ended as the client sent",
         {}, {{-5 * kMs, 0}}, {Response(Kind::kListing, 0, 60, '3')}, {}},
        {"3 after the key change had ended",
         {}, {{-5 * kMs, -1}}, {Response(Kind::kListing, 0, 60, '3')}, {.refused = 1}},
        {"3 without any key change",
         {}, {}, {Response(Kind::kDeletion, 0, 60, '3', -1, "rec-a.mp4")}, {.refused = 1}},
        {"start under a reused process id takes the earlier one's stale reply",
         {Record(1, 300, 8, 0, 3000, 1, 0, "", 1), Record(2, 300, 8, 8000, 8020, 0, 0, "", 1)}, {},
         {Response(Kind::kStart, 0, 110, '4'), Response(Kind::kStart, 7990, 8030, '8')},
         {.foreign = 1, .claimed = 1, .late_fours = 1}},
        {"start under a reused process id takes its own reply",
         {Record(1, 300, 8, 0, 3000, 1, 0, "", 1), Record(2, 300, 8, 8000, 8020, 0, 0, "", 1)}, {},
         {Response(Kind::kStart, 0, 110, '4'), Response(Kind::kStart, 7990, 8030, '0')},
         {.claimed = 2, .late_fours = 1}},
        {"stop is not explained by a start's record",
         {Record(1, 300, 8, 10, 30, 0, 0, "", 1)}, {}, {Response(Kind::kStop, 0, 60, '0')}, {.foreign = 1}},
        {"deletion whose digit its record's reply gives",
         {Record(1, 300, 1, 10, 40, 0, 1, "rec-a.mp4")}, {},
         {Response(Kind::kDeletion, 0, 60, '7', -1, "rec-a.mp4")}, {.claimed = 1}},
        {"deletion whose digit its record's reply does not give",
         {Record(1, 300, 1, 10, 40, 0, 0, "rec-a.mp4")}, {},
         {Response(Kind::kDeletion, 0, 60, '7', -1, "rec-a.mp4")}, {.foreign = 1}},
        {"deletion the service never saw",
         {Record(1, 300, 1, 10, 40, 0, 0, "rec-b.mp4")}, {},
         {Response(Kind::kDeletion, 0, 60, '0', -1, "rec-a.mp4")}, {.foreign = 1}},
        {"format after its clock claims both",
         {Record(1, 300, 5, 10, 20, 0, 1, "20270101T000100"), Record(2, 300, 7, 25, 2000)}, {},
         {Response(Kind::kFormat, 0, 2010, '0', -1, "20270101T000100")}, {.claimed = 2}},
        {"format after a clock the process was not told of",
         {Record(1, 300, 5, 10, std::nullopt, 0, 1, "20270101T000100"), Record(2, 300, 7, 25, 2000)}, {},
         {Response(Kind::kFormat, 0, 2010, '0', -1, "20270101T000100")}, {.foreign = 1, .claimed = 2}},
        {"clock refused: its reply decides",
         {Record(1, 300, 5, 10, 20, 0, 0, "20270101T000100")}, {},
         {Response(Kind::kFormat, 0, 40, '6', -1, "20270101T000100")}, {.claimed = 1}},
    };
    for (const Case& c : cases) {
        // Names the row in any failure message, since every row runs in this one test.
        SCOPED_TRACE(c.name);
        // The Matcher takes its records keyed by seq, and a fresh map per row keeps one row's
        // records out of the next.
        std::map<int, TimingRecord> records;
        for (const TimingRecord& record : c.records) {
            records[record.seq] = record;
        }
        // The Matcher lives only for this expression, so `records` and `c.switches` outlive it as
        // its header requires, and Match is called once per Matcher.
        const soak::Matching matching = soak::Matcher(records, c.switches).Match(c.responses);
        EXPECT_EQ(matching.foreign.size(), c.expected.foreign);
        EXPECT_EQ(matching.unexplained.size(), c.expected.unexplained);
        EXPECT_EQ(matching.refused.size(), c.expected.refused);
        // `claimed` is a set of seqs, so a record that two responses might fit still counts once.
        EXPECT_EQ(matching.claimed.size(), c.expected.claimed);
        EXPECT_EQ(matching.late_fours, c.expected.late_fours);
        EXPECT_EQ(matching.never_fours, c.expected.never_fours);
    }
}

TEST(SoakMatcherTest, PassesOverLinkcycleAndMalformedResponses)
{
    // Without the error this listing's token 1 would name a record that does not exist and count
    // as foreign; with the error set it must be passed over entirely.
    Seen malformed = Response(Kind::kListing, 0, 60, '0', 1);
    malformed.error = "empty body";
    const std::map<int, TimingRecord> records;
    const std::vector<KeySwitch> switches;
    const soak::Matching matching =
        soak::Matcher(records, switches).Match({malformed, Response(Kind::kRestart, 0, 60, 0)});
    // Empty lists here show that neither response was paired, judged or reported.
    EXPECT_TRUE(matching.foreign.empty());
    EXPECT_TRUE(matching.unexplained.empty());
    EXPECT_TRUE(matching.claimed.empty());
}

}  // namespace
