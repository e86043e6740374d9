#include "command_line.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace emulation_common {

bool ParseNumber(std::string_view text, long long low, long long high, long long& out)
{
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

OptionReader::OptionReader(const char* tool, int argc, char** argv, std::span<const ToolOption> options)
    : tool_(tool), argc_(argc), argv_(argv), options_(options)
{
    // '+': stop at the first word that is not an option (the command of a
    // launcher keeps its own options); ':': a missing value is told apart
    // from an unknown option.
    letter_text_ = {'+', ':'};
    for (const ToolOption& tool_option : options_) {
        table_.push_back({tool_option.name, tool_option.takes_value ? required_argument : no_argument, nullptr,
                          tool_option.id});
        if (tool_option.letter != 0) {
            letter_text_.push_back(tool_option.letter);
            if (tool_option.takes_value) {
                letter_text_.push_back(':');
            }
        }
    }
    table_.push_back({nullptr, 0, nullptr, 0});
    letter_text_.push_back('\0');
    opterr = 0;   // the messages are ours
    optind = 0;   // glibc: start over, whatever an earlier reader left
}

int OptionReader::Next(const char*& value)
{
    const int got = getopt_long(argc_, argv_, letter_text_.data(), table_.data(), nullptr);
    value = optarg;
    if (got == -1) {
        return kEnd;
    }
    if (got == '?' || got == ':') {
        const char* word = argv_[optind - 1];
        if (got == '?') {
            std::fprintf(stderr, "%s: unknown option: %s\n", tool_, word);
        } else {
            std::fprintf(stderr, "%s: %s needs a value\n", tool_, word);
        }
        return kBad;
    }
    for (const ToolOption& tool_option : options_) {
        if (got == tool_option.id || (tool_option.letter != 0 && got == tool_option.letter)) {
            last_value_ = tool_option.takes_value ? optarg : nullptr;
            value = last_value_;
            return tool_option.id;
        }
    }
    return kBad;  // not reached: getopt_long returns only what the table holds
}

bool OptionReader::separated() const
{
    // A value "--" (as in --rule --) is no separator.
    return optind > 1 && optind <= argc_ && std::strcmp(argv_[optind - 1], "--") == 0 &&
           argv_[optind - 1] != last_value_;
}

}  // namespace emulation_common
