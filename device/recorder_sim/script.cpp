/*
 * Parses the simulator's reply script and answers which reply settings apply to one request. Each
 * line is split into whitespace tokens: the first selects a command (or "*") and optionally an
 * occurrence, and the rest are actions that fill an optional-valued ReplySettings. Lines are
 * stored in the order they are added. SettingsFor walks every stored line that matches a request
 * and merges them in order, so later lines override earlier ones field by field and "normal"
 * restarts from defaults. The shuffle= window is kept on the Script itself, not on any line.
 */
#include "script.h"

#include <algorithm>
#include <charconv>
#include <fstream>

#include "message_text.h"

namespace recorder_sim {

namespace {

// Upper bound on the length of a state= or text= value, counted in bytes after unescaping.
constexpr std::size_t kTextSize = 64;

// Carriage return counts as whitespace, so CRLF files parse. A '#' ends the line only when it
// starts a token; "a#b" stays one token.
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
    // from_chars accepts no sign '+', no spaces and no empty text, so all of these fail. "12x"
    // fails too, because end must reach the end of the text.
    long long value = 0;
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
    // "5" gives the range 5-5, "3-7" gives 3-7, and "7-3" fails. The split is at the first dash,
    // so "-5" leaves an empty low part and is refused.
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        return Number(text, low, high, out.low) && Number(text, low, high, out.high);
    }
    return Number(text.substr(0, dash), low, high, out.low) && Number(text.substr(dash + 1), low, high, out.high) &&
           out.low <= out.high;
}

}  // namespace

void ReplySettings::Merge(const ReplySettings& later)
{
    // Only the fields that `later` sets override; a field it leaves unset keeps the earlier value.
    if (later.failure) failure = later.failure;
    if (later.result) result = later.result;
    // Text and token both set the reply Text: the later one wins.
    if (later.text) {
        text = later.text;
        token.reset();
    }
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
    // A blank or comment-only line is accepted and adds nothing.
    if (tokens.empty()) {
        return true;
    }
    if (tokens.size() == 1) {
        error = "no action after the selector";
        return false;
    }

    Line line;
    std::string_view selector = tokens[0];
    // "2@3" means the third request with Command 2. Without '@', occurrence stays 0, which
    // SettingsFor treats as every occurrence.
    if (const std::size_t at = selector.find('@'); at != std::string_view::npos) {
        if (!Number(selector.substr(at + 1), 1, 1000000, line.occurrence)) {
            error = "bad occurrence in \"" + std::string(selector) + "\"";
            return false;
        }
        selector = selector.substr(0, at);
    }
    if (selector == "*") {
        line.any_command = true;
    } else if (!Number(selector, -2147483648LL, 2147483647LL, line.command)) {
        error = "bad selector \"" + std::string(tokens[0]) + "\"";
        return false;
    }

    int shuffle = 0;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        const std::string_view token = tokens[i];
        const std::size_t eq = token.find('=');
        const std::string_view name = token.substr(0, eq);
        const bool has_value = eq != std::string_view::npos;
        const std::string_view value = has_value ? token.substr(eq + 1) : std::string_view();
        bool ok = true;
        // Drops the actions given earlier on this same line. Through `reset` it also discards what
        // earlier matching lines set, while actions after it on the line still apply: "2 state=x
        // normal late=5" leaves only late.
        if (name == "normal" && !has_value) {
            line.reset = true;
            line.settings = {};
        } else if (name == "failure" || name == "result") {
            // A bare failure or result means the range 1-1.
            Range flag{1, 1};
            ok = !has_value || ParseRange(value, 0, 255, flag);
            (name == "failure" ? line.settings.failure : line.settings.result) = flag;
        } else if ((name == "state" || name == "text") && has_value) {
            std::string bytes;
            ok = Unescape(value, bytes) && bytes.size() <= kTextSize;
            line.settings.text = bytes;
        } else if (name == "token" && !has_value) {
            line.settings.token = true;
        } else if (name == "nonul" && !has_value) {
            line.settings.no_nul = true;
        } else if (name == "noreply" && !has_value) {
            line.settings.no_reply = true;
        } else if (name == "late" && has_value) {
            Range ms;
            ok = ParseRange(value, 0, 60000, ms);
            line.settings.late_ms = ms;
        } else if (name == "size" && has_value) {
            std::size_t size = 0;
            ok = Number(value, 0, static_cast<long long>(kMaxReplyBody), size);
            line.settings.body_size = size;
        } else if (name == "shuffle" && has_value) {
            // Allowed only on a plain "*" selector. The value stays local until the whole line has
            // parsed.
            ok = line.any_command && line.occurrence == 0 && Number(value, 1, 10000, shuffle);
        } else {
            ok = false;
        }
        if (!ok) {
            error = "bad action \"" + std::string(token) + "\"";
            return false;
        }
    }
    // Because it is stored on the script, the last valid shuffle= anywhere wins. The line is still
    // stored, even if it holds nothing else.
    if (shuffle > 0) {
        shuffle_ms_ = shuffle;
    }
    lines_.push_back(line);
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
    // Stops at the first bad line, whose error is prefixed "line N: ". Lines read before it stay
    // in the script.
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
        // "*" lines count requests overall, while numbered lines count requests with that Command.
        // With "2 state=stop" then "*@4 normal", a fourth overall request with Command 2 first
        // gets "stop" and is then reset to defaults.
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
    // Counts any line, whether or not it would ever match. late=0 does not count, and shuffle= is
    // not considered.
    return std::any_of(lines_.begin(), lines_.end(), [](const Line& line) { return line.settings.late_ms && line.settings.late_ms->high > 0; });
}

}  // namespace recorder_sim
