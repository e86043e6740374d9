// Reference model of the query rules, written straight from the rule text
// (not from lib_parser.cpp), for the fuzzers to compare the library against:
// the pairs a query string gives, and the key check's outcome.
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

// Scan for '=' (the last one wins) up to the first '&'; index 0 stands for
// "none". The pair is inserted; parsing goes on after the '&' only when both
// positions are non-zero.
inline std::vector<ModelPair> ModelParse(std::string_view text)
{
    std::vector<ModelPair> pairs;
    for (;;) {
        std::size_t e = 0;
        std::size_t a = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '=') {
                e = i;
            }
            if (text[i] == '&') {
                a = i;
                break;
            }
        }
        const std::string_view name = text.substr(0, e);
        std::string_view value;
        if (a == 0) {
            value = e + 1 <= text.size() ? text.substr(e + 1) : std::string_view{};
        } else {
            value = text.substr(e + 1, a - e - 1);
        }
        ModelPair pair;
        pair.overlong = name.size() > kFieldMax || value.size() > kFieldMax;
        if (name.size() <= kFieldMax) {
            pair.name = name;
        }
        if (!pair.overlong) {
            pair.value = value;
        }
        pairs.push_back(pair);
        if (e == 0 || a == 0) {
            return pairs;
        }
        text.remove_prefix(a + 1);
    }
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
