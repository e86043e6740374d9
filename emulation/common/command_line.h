// Command lines of the device tools: long options read through getopt_long,
// in the order given, and numbers read whole and within their range. Each
// tool keeps its own table of options and its own usage text; the reader
// prints the two mistakes every tool shares.
#pragma once

#include <getopt.h>

#include <span>
#include <string_view>
#include <vector>

namespace emulation_common {

// A whole decimal number (an optional '-' and digits, nothing around them)
// within [low, high]. False, `out` unchanged, for anything else.
bool ParseNumber(std::string_view text, long long low, long long high, long long& out);

// One option of a tool: "--name VALUE" or "--name=VALUE" when it takes a
// value, "--name" alone otherwise; `letter`, when not 0, also "-l". `id` is
// what OptionReader::Next returns for it: 1 to 31, so that it never reads as
// a letter.
struct ToolOption {
    const char* name;
    bool takes_value;
    int id;
    char letter = 0;
};

// Reads the options at the front of argv, stopping at "--" or at the first
// word that is not an option. getopt_long's own state is reset first, so
// one reader after another works; only one may be in use at a time.
class OptionReader {
public:
    // `tool` prefixes the messages; `options` must outlive the reader.
    OptionReader(const char* tool, int argc, char** argv, std::span<const ToolOption> options);

    static constexpr int kEnd = 0;
    static constexpr int kBad = -1;

    // The id of the next option, its value in `value` (null when it takes
    // none); kEnd after the last one; kBad after "<tool>: unknown option: X"
    // or "<tool>: X needs a value" on standard error.
    int Next(const char*& value);

    // After kEnd: the index of the first word after the options (argc when
    // there is none), and whether "--" stood before it.
    int rest() const { return optind; }
    bool separated() const;

private:
    const char* tool_;
    int argc_;
    char** argv_;
    std::span<const ToolOption> options_;
    std::vector<option> table_;
    std::vector<char> letter_text_;
    const char* last_value_ = nullptr;
};

}  // namespace emulation_common
