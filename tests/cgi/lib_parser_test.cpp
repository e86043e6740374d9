/*
 * These tests cover the query-string parser, which fills a doubly linked list of name/value nodes
 * held between a head and a tail sentinel, and the lookups that run over that list. SetUp builds a
 * fresh list with InitList. ReleaseList frees every node except the tail, so TearDown deletes the
 * tail itself. Tests that parse several queries rebuild the list between cases in the same order:
 * release, delete the tail, then init. The cases check the splitting rules, where new pairs land
 * in the list, first-match and exact-case lookups, and the limit of kParamFieldSize minus one
 * characters per field.
 */
#include "lib_parser.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace {

using recorder::FindParam;
using recorder::kParamFieldSize;

using Pairs = std::vector<std::pair<std::string, std::string>>;

class ParserTest : public ::testing::Test {
protected:
    void SetUp() override { InitList(); }
    void TearDown() override
    {
        ReleaseList(pHead);
        delete pTail;
    }

    static Pairs ListPairs()
    {
        Pairs pairs;
        // The walk starts after the head and stops at the tail, so neither sentinel shows up among
        // the pairs.
        for (const ParamNode* node = pHead->next; node != pTail; node = node->next) {
            pairs.emplace_back(node->name, node->value);
        }
        return pairs;
    }
};

TEST_F(ParserTest, SplitsQueriesIntoPairsByTheFixedRule)
{
    const std::string long_value(200, 'v');
    // Each case pairs a query with every pair it must produce. An empty query still gives one
    // empty pair, and a trailing '&' adds another.
    const struct {
        const char* query;
        Pairs pairs;
    } cases[] = {
        {"", {{"", ""}}},
        {"key=abc", {{"key", "abc"}}},
        {"a=1&b=2&c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"key=1&key=2", {{"key", "1"}, {"key", "2"}}},
        {"key=", {{"key", ""}}},
        {"a=1&", {{"a", "1"}, {"", ""}}},
        // The split is at the last '=' before the first '&'.
        {"a=b=c&d=e", {{"a=b", "c"}, {"d", "e"}}},
        // Empty segment: the rest of the text, later '&' included, is one value.
        {"a=1&&key=x&b=2", {{"a", "1"}, {"", "key=x&b=2"}}},
        {"&key=x", {{"", "key=x"}}},
        // No '=': the segment without its first character, and parsing stops.
        {"word&key=x", {{"", "ord"}}},
        {"word", {{"", "ord"}}},
        // Only '=' at the start: the text after it, and parsing stops.
        {"=val&key=x", {{"", "val"}}},
        {"=val", {{"", "val"}}},
        // Nothing is decoded.
        {"f=a%2Fb+c&g=%26", {{"f", "a%2Fb+c"}, {"g", "%26"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // The list is rebuilt so that each case starts from an empty list.
        ReleaseList(pHead);
        delete pTail;
        InitList();
        ParserString(c.query, pHead);
        EXPECT_EQ(ListPairs(), c.pairs);
    }
}

TEST_F(ParserTest, ParsesIntoTheMiddleOfAList)
{
    InsertNode(pHead, "first", "1");
    ParserString("a=1&b=2", pHead);
    // The parsed pairs come before the node that was already there, so parsing inserts just after
    // the given head.
    EXPECT_EQ(ListPairs(), (Pairs{{"a", "1"}, {"b", "2"}, {"first", "1"}}));
    // This walks backwards from the tail and checks that each prev link agrees with the next link
    // that points back at it.
    for (const ParamNode* node = pTail; node != pHead; node = node->prev) {
        EXPECT_EQ(node->prev->next, node);
    }
}

TEST_F(ParserTest, LookupsTakeTheFirstMatchExactly)
{
    ParserString("key=first&get_filelist=TRUE&play=true &stop=true&key=second&empty=", pHead);

    // The array is longer than a field and filled with '#'. This shows both the zero fill inside
    // the field and any write past it.
    std::array<char, 140> dest;
    dest.fill('#');
    EXPECT_EQ(SearchValue("key", dest.data(), pHead), 1);
    EXPECT_EQ(std::string(dest.data()), "first");
    // "first" has 5 characters, so bytes 5 through kParamFieldSize - 1 must have been cleared by
    // the lookup.
    for (std::size_t i = 5; i < kParamFieldSize; ++i) {
        ASSERT_EQ(dest[i], '\0') << "byte " << i << " not cleared";
    }
    for (std::size_t i = kParamFieldSize; i < dest.size(); ++i) {
        ASSERT_EQ(dest[i], '#') << "byte " << i << " written past the field";
    }

    EXPECT_EQ(SearchValue("empty", dest.data(), pHead), 1);
    EXPECT_EQ(std::string(dest.data()), "");

    dest.fill('#');
    // Names match case-sensitively, and a miss leaves the destination untouched.
    EXPECT_EQ(SearchValue("KEY", dest.data(), pHead), 0);
    EXPECT_EQ(dest[0], '#') << "destination touched although nothing matched";

    // Only the exact value "true" counts. "TRUE" differs in case, "true " has a trailing space,
    // and a missing name also gives 0.
    EXPECT_EQ(CheckValue("stop", pHead), 1);
    EXPECT_EQ(CheckValue("get_filelist", pHead), 0);
    EXPECT_EQ(CheckValue("play", pHead), 0);
    EXPECT_EQ(CheckValue("format_sd", pHead), 0);
}

TEST_F(ParserTest, OverlongFieldsAreNeverTruncatedIntoAMatch)
{
    const std::string fits(127, 'k');
    const std::string overlong = fits + "tail";
    // The query holds four pairs: a key of 131 characters, a key of 127, a name of 128 characters,
    // and play=true.
    const std::string query = "key=" + overlong + "&key=" + fits + "&" + std::string(128, 'n') + "=1&play=true";
    ParserString(query.c_str(), pHead);

    std::array<char, kParamFieldSize> dest;
    dest.fill('#');
    // The over-long key keeps its place, so it hides the second key, and it is
    // never reported as its first 127 characters.
    EXPECT_EQ(SearchValue("key", dest.data(), pHead), 0);
    EXPECT_EQ(dest[0], '#');
    ASSERT_NE(FindParam("key", pHead), nullptr);
    EXPECT_TRUE(FindParam("key", pHead)->overlong);
    EXPECT_EQ(CheckValue("play", pHead), 1);

    const Pairs pairs = ListPairs();
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[1], std::make_pair(std::string("key"), fits));
    // The walk includes both sentinels. Stored text stays shorter than a field even on a node
    // flagged overlong.
    for (const ParamNode* node = pHead; node != nullptr; node = node->next) {
        EXPECT_LT(std::string(node->name).size(), kParamFieldSize);
        EXPECT_LT(std::string(node->value).size(), kParamFieldSize);
    }
}

// Names and values hold at most 127 characters: a field of 127 is stored and
// found whole, one of 128 never fits (nor is it cut down to 127), and the
// destination of a lookup is never written past its 128 bytes.
TEST_F(ParserTest, FieldsHoldAtMost127Characters)
{
    const struct {
        std::size_t name_length;
        std::size_t value_length;
        bool found;
    } cases[] = {
        {126, 5, true}, {127, 5, true}, {128, 5, false}, {128, 0, false},
        {3, 126, true}, {3, 127, true}, {3, 128, false}, {3, 129, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("name of " + std::to_string(c.name_length) + ", value of " + std::to_string(c.value_length));
        ReleaseList(pHead);
        delete pTail;
        InitList();
        const std::string name(c.name_length, 'n');
        const std::string value(c.value_length, 'v');
        const std::string query = name + "=" + value + "&play=true";
        ParserString(query.c_str(), pHead);

        std::array<char, 128 + 16> dest;
        dest.fill('#');
        EXPECT_EQ(SearchValue(name.c_str(), dest.data(), pHead), c.found ? 1 : 0);
        // For found cases the 127-character prefix is the whole name. For 128 it is a truncation,
        // and it must not match.
        EXPECT_EQ(SearchValue(name.substr(0, 127).c_str(), dest.data(), pHead), c.found ? 1 : 0)
            << "an over-long name answers to its first 127 characters";
        if (c.found) {
            EXPECT_EQ(std::string(dest.data()), value);
            // Value lengths reach 127, so every byte from the end of the value through byte 127
            // must read zero.
            for (std::size_t i = value.size(); i < 128; ++i) {
                ASSERT_EQ(dest[i], '\0') << "byte " << i << " not cleared";
            }
        } else {
            EXPECT_EQ(dest[0], '#') << "destination touched although nothing was found";
        }
        for (std::size_t i = 128; i < dest.size(); ++i) {
            ASSERT_EQ(dest[i], '#') << "byte " << i << " written past the destination";
        }
        EXPECT_EQ(CheckValue("play", pHead), 1) << "the pair after the long one is lost";
    }
}

TEST_F(ParserTest, HugeQueriesNeitherRecurseNorCrash)
{
    std::string query;
    // This builds 20000 pairs ahead of "key=last", giving a list of 20001 nodes.
    for (int i = 0; i < 20000; ++i) {
        query += "p" + std::to_string(i) + "=v&";
    }
    query += "key=last";
    ParserString(query.c_str(), pHead);
    std::array<char, kParamFieldSize> dest{};
    EXPECT_EQ(SearchValue("key", dest.data(), pHead), 1);
    EXPECT_EQ(std::string(dest.data()), "last");
    // The last numbered pair is still reachable at the far end of the long list.
    EXPECT_EQ(SearchValue("p19999", dest.data(), pHead), 1);

    // A single 100 kB value is one over-long pair.
    ReleaseList(pHead);
    delete pTail;
    InitList();
    const std::string big = "key=" + std::string(100 * 1024, 'x');
    ParserString(big.c_str(), pHead);
    // A 100 KiB value cannot fit in a field, so the lookup fails.
    EXPECT_EQ(SearchValue("key", dest.data(), pHead), 0);
}

TEST_F(ParserTest, ReleaseKeepsOnlyTheTailSentinel)
{
    ParserString("a=1&b=2", pHead);
    // The tail pointer is saved before the release so the test can check and free that sentinel
    // itself.
    ParamNode* tail = pTail;
    ReleaseList(pHead);
    // Nothing but the tail is left to free; ASan/valgrind report any leak or
    // double free here.
    EXPECT_EQ(tail->next, nullptr);
    delete tail;
    // A new list is built so that TearDown has one to release.
    InitList();
}

}  // namespace
