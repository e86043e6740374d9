// Reference model of the query rules, for the fuzzers to compare the library
// against: the pairs a query string gives, and the key check's outcome.
//
// It is written from the documented rule (lib_parser.h), not from
// lib_parser.cpp, and by another method than the parser's one scan over the
// text: the model cuts the whole query into its '&'-separated segments first
// and then reads each segment as a string. A misreading of the rule would
// have to be made twice, in two different shapes, to go unnoticed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_support {

inline constexpr std::size_t kFieldMax = 127;  // characters a name or value holds

struct ModelPair {
    std::string name;   // as stored: empty when the name was over-long
    std::string value;  // empty for an over-long pair
    bool overlong = false;
};

// The text cut at every '&': n separators give n + 1 segments, empty ones
// included ("" gives {""}, "a&" gives {"a", ""}).
inline std::vector<std::string_view> ModelSegments(std::string_view text)
{
    std::vector<std::string_view> segments;
    for (;;) {
        const std::string_view::size_type amp = text.find('&');
        segments.push_back(text.substr(0, amp));
        if (amp == std::string_view::npos) {
            return segments;
        }
        text.remove_prefix(amp + 1);
    }
}

// A pair as the fixed fields hold it: a name or value longer than 127
// characters makes the pair over-long, which keeps its name only when that
// fits and never keeps its value.
inline ModelPair ModelStore(std::string_view name, std::string_view value)
{
    ModelPair pair;
    pair.overlong = name.size() > kFieldMax || value.size() > kFieldMax;
    if (name.size() <= kFieldMax) {
        pair.name = std::string(name);
    }
    if (!pair.overlong) {
        pair.value = std::string(value);
    }
    return pair;
}

// The rule, segment by segment:
// - a segment whose last '=' is past its first character is a pair, split
//   at that '=' (so the name keeps any earlier '='); parsing goes on with
//   the next segment, if there is one;
// - an empty segment followed by another segment (a leading '&', or "&&")
//   gives an empty name and, as value, everything after the '&' that ends
//   it, later '&' included; parsing ends;
// - any other segment (no '=', only a leading '=', or the empty last
//   segment of a trailing '&' or an empty query) gives an empty name and the
//   segment without its first character as value; parsing ends.
inline std::vector<ModelPair> ModelParse(std::string_view text)
{
    const std::vector<std::string_view> segments = ModelSegments(text);
    std::vector<ModelPair> pairs;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string_view segment = segments[i];
        const bool followed = i + 1 < segments.size();
        if (segment.empty() && followed) {
            std::string rest(segments[i + 1]);
            for (std::size_t j = i + 2; j < segments.size(); ++j) {
                rest.append("&").append(segments[j]);
            }
            pairs.push_back(ModelStore("", rest));
            break;
        }
        const std::string_view::size_type split = segment.rfind('=');
        if (split == std::string_view::npos || split == 0) {
            pairs.push_back(ModelStore("", segment.empty() ? segment : segment.substr(1)));
            break;
        }
        pairs.push_back(ModelStore(segment.substr(0, split), segment.substr(split + 1)));
    }
    return pairs;
}

// The first pair named `name`, usable or not.
inline const ModelPair* ModelFind(const std::vector<ModelPair>& pairs, std::string_view name)
{
    for (const ModelPair& pair : pairs) {
        if (pair.name == name) {
            return &pair;
        }
    }
    return nullptr;
}

// The value a lookup gives: none for a missing or over-long pair.
inline std::optional<std::string> ModelValue(const std::vector<ModelPair>& pairs, std::string_view name)
{
    const ModelPair* pair = ModelFind(pairs, name);
    if (pair == nullptr || pair->overlong) {
        return std::nullopt;
    }
    return pair->value;
}

inline constexpr std::size_t kRecordSize = 804;
inline constexpr std::size_t kSlotSize = 256;
inline constexpr std::size_t kSlotOffsets[] = {36, 292, 548};

// check_key's result for a key file (none: cannot be opened) and a query
// (none: QUERY_STRING unset).
inline int ModelCheckKey(const std::optional<std::string>& key_file, const std::optional<std::string>& query)
{
    if (!key_file || key_file->size() < kRecordSize) {
        return 1;
    }
    if (!query) {
        return 2;
    }
    const std::optional<std::string> key = ModelValue(ModelParse(*query), "key");
    if (!key) {
        return 3;
    }
    for (const std::size_t offset : kSlotOffsets) {
        std::string_view slot(key_file->data() + offset, kSlotSize);
        slot = slot.substr(0, slot.find('\0'));  // no NUL: all 256 characters
        if (slot == *key) {
            return 0;
        }
    }
    return 3;
}

}  // namespace fuzz_support
