/*
 * Parses the reply script into Line records and answers which settings a request gets. AddLine
 * splits a line into tokens, then parses the selector and each action into a fresh Line. It keeps
 * the line, and any shuffle window it sets, only when every token parses, so a bad line leaves the
 * script as it was. SettingsFor walks the lines in order and merges every match, so later lines
 * win and "normal" clears what came before. AddFile feeds a file line by line and puts the line
 * number in front of the first error.
 */
#include "script.h"

#include <algorithm>
#include <charconv>
#include <fstream>

#include "message_text.h"

namespace recorder_sim {

namespace {

constexpr std::size_t kTextSize = 64;

// Splits on blanks, tabs and '\r'. A token starting with '#' ends the line, but a '#' inside a
// token stays: "2 late=5 # c" gives "2" and "late=5".
std::vector<std::string_view> Tokens(std::string_view line)
{
    std::vector<std::string_view> tokens;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t\r", pos);
        if (start == std::string_view::npos || line[start] == '#') {
            break;
        }
        const std::size_t end = line.find_first_of(" \t\r", start);
        tokens.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        pos = end == std::string_view::npos ? line.size() : end;
    }
    return tokens;
}

// A whole decimal number within [low, high]; nothing else around it.
template <typename T>
bool Number(std::string_view text, long long low, long long high, T& out)
{
    long long value = 0;
    // Parsed as long long and checked against the bounds before narrowing, so a value outside them
    // fails instead of wrapping.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return false;
    }
    out = static_cast<T>(value);
    return true;
}

// A value or a range "LOW-HIGH" within [low, high], LOW not above HIGH.
bool ParseRange(std::string_view text, int low, int high, Range& out)
{
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        // A single value fills both ends, so Draw returns it without touching the generator.
        return Number(text, low, high, out.low) && Number(text, low, high, out.high);
    }
    // For example, "5-150" gives low 5 and high 150. "150-5" fails the order check, and "-5" fails
    // on its empty first part.
    return Number(text.substr(0, dash), low, high, out.low) && Number(text.substr(dash + 1), low, high, out.high) &&
           out.low <= out.high;
}

}  // namespace

void ReplySettings::Merge(const ReplySettings& later)
{
    // Settings that `later` leaves unset keep their earlier values.
    if (later.failure) failure = later.failure;
    if (later.result) result = later.result;
    // Text and token both set the reply Text: the later one wins.
    if (later.text) {
        text = later.text;
        token.reset();
    }
    // When one line sets both text and token, token ends up set and text cleared, whatever their
    // order on the line.
    if (later.token) {
        token = later.token;
        text.reset();
    }
    if (later.no_nul) no_nul = later.no_nul;
    if (later.no_reply) no_reply = later.no_reply;
    if (later.late_ms) late_ms = later.late_ms;
    if (later.body_size) body_size = later.body_size;
}

bool Script::AddLine(std::string_view text, std::string& error)
{
    const std::vector<std::string_view> tokens = Tokens(text);
    if (tokens.empty()) {
        return true;
    }
    // A lone selector is an error, not a no-op.
    if (tokens.size() == 1) {
        error = "no action after the selector";
        return false;
    }
    Line line;
    if (!ParseSelector(tokens[0], line, error)) {
        return false;
    }
    int shuffle = 0;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        if (!ParseAction(tokens[i], line, shuffle)) {
            error = "bad action \"" + std::string(tokens[i]) + "\"";
            return false;
        }
    }
    // Applied only after every action has parsed; the last line with shuffle= wins.
    if (shuffle > 0) {
        shuffle_ms_ = shuffle;
    }
    lines_.push_back(line);
    return true;
}

// "N", "N@K", "*" or "*@K".
bool Script::ParseSelector(std::string_view token, Line& line, std::string& error)
{
    std::string_view selector = token;
    if (const std::size_t at = selector.find('@'); at != std::string_view::npos) {
        // K must be 1 to 1000000, so "5@" and "5@0" fail.
        if (!Number(selector.substr(at + 1), 1, 1000000, line.occurrence)) {
            error = "bad occurrence in \"" + std::string(selector) + "\"";
            return false;
        }
        selector = selector.substr(0, at);
    }
    if (selector == "*") {
        line.any_command = true;
    } else if (!Number(selector, -2147483648LL, 2147483647LL, line.command)) {
        error = "bad selector \"" + std::string(token) + "\"";
        return false;
    }
    return true;
}

// One action into `line`; a shuffle= window into `shuffle`, which only a
// line for every request may set.
bool Script::ParseAction(std::string_view token, Line& line, int& shuffle)
{
    const std::size_t eq = token.find('=');
    const std::string_view name = token.substr(0, eq);
    const bool has_value = eq != std::string_view::npos;
    const std::string_view value = has_value ? token.substr(eq + 1) : std::string_view();
    ReplySettings& settings = line.settings;
    if (!has_value) {
        return ParseFlag(name, line);
    }
    if (name == "failure" || name == "result") {
        std::optional<Range>& flag = name == "failure" ? settings.failure : settings.result;
        flag = Range{};
        // "failure=3" becomes Range{3,3}; "failure=1-4" is drawn for each request.
        return ParseRange(value, 0, 255, *flag);
    }
    if (name == "state" || name == "text") {
        std::string bytes;
        // The 64-byte limit applies to the unescaped bytes, so "\x41" counts as one byte.
        const bool ok = Unescape(value, bytes) && bytes.size() <= kTextSize;
        settings.text = bytes;
        return ok;
    }
    if (name == "late") {
        settings.late_ms = Range{};
        return ParseRange(value, 0, 60000, *settings.late_ms);
    }
    if (name == "size") {
        settings.body_size = 0;
        // size=0 is allowed and gives an empty reply body.
        return Number(value, 0, static_cast<long long>(kMaxReplyBody), *settings.body_size);
    }
    if (name == "shuffle") {
        // Only a plain "*" line may set it; "3 shuffle=10" and "*@2 shuffle=10" are rejected.
        return line.any_command && line.occurrence == 0 && Number(value, 1, 10000, shuffle);
    }
    return false;
}

// An action without a value.
bool Script::ParseFlag(std::string_view name, Line& line)
{
    if (name == "normal") {
        // Wipes the actions written before it on the same line; actions after it on the line still
        // apply.
        line.reset = true;
        line.settings = {};
    } else if (name == "failure") {
        line.settings.failure = Range{1, 1};
    } else if (name == "result") {
        line.settings.result = Range{1, 1};
    } else if (name == "token") {
        line.settings.token = true;
    } else if (name == "nonul") {
        line.settings.no_nul = true;
    } else if (name == "noreply") {
        line.settings.no_reply = true;
    } else {
        return false;
    }
    return true;
}

bool Script::AddFile(const char* path, std::string& error)
{
    std::ifstream file(path);
    if (!file) {
        error = std::string("cannot read ") + path;
        return false;
    }
    std::string text;
    // Lines count from 1. Tokens treats '\r' as a blank, so CRLF files parse too.
    for (int number = 1; std::getline(file, text); ++number) {
        if (!AddLine(text, error)) {
            error = "line " + std::to_string(number) + ": " + error;
            return false;
        }
    }
    return true;
}

ReplySettings Script::SettingsFor(std::int32_t command, int nth_of_command, int nth_overall) const
{
    ReplySettings settings;
    for (const Line& line : lines_) {
        const bool command_matches = line.any_command || line.command == command;
        // "*@K" counts over all requests, while "N@K" counts among Command N. For the third
        // request overall that is the first with Command 5, "5@1" and "*@3" match but "*@1" does
        // not.
        const int nth = line.any_command ? nth_overall : nth_of_command;
        if (!command_matches || (line.occurrence != 0 && line.occurrence != nth)) {
            continue;
        }
        if (line.reset) {
            settings = {};
        }
        settings.Merge(line.settings);
    }
    return settings;
}

bool Script::delays() const
{
    // Only the high end is checked, so late=0-20 counts as delaying.
    return std::any_of(lines_.begin(), lines_.end(), [](const Line& line) { return line.settings.late_ms && line.settings.late_ms->high > 0; });
}

}  // namespace recorder_sim
