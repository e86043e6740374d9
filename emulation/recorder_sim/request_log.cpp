/*
 * Writes and reads the request log's one-line format. LogLine decodes the body into a record and
 * spells each field after its tag, escaping the text and writing the reserved bytes and the whole
 * received body in hex. ParseLogLine walks the line with one cursor, `rest`. Each Take helper
 * checks its tag at the front, takes the value and moves past it and one blank, so the fields must
 * come in the written order. Any failed step ends the chain with nullopt. ParseLog splits a whole
 * log on '\n' and hands each line to ParseLogLine.
 */
#include "request_log.h"

#include <charconv>

#include "message_text.h"

namespace recorder_sim {

namespace {

// Reads "<tag><value>" at the front of `rest`, the value running to the next
// blank or the end (it may be empty), and moves past it and the blank.
bool Take(std::string_view& rest, std::string_view tag, std::string_view& value)
{
    if (rest.substr(0, tag.size()) != tag) {
        return false;
    }
    rest.remove_prefix(tag.size());
    const std::size_t end = rest.find(' ');
    value = rest.substr(0, end);
    // With no blank left, the whole remainder is the value and `rest` ends empty; otherwise the
    // blank goes too, so the next tag sits at the front.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return true;
}

template <typename Number>
bool TakeNumber(std::string_view& rest, std::string_view tag, Number& number)
{
    std::string_view value;
    if (!Take(rest, tag, value)) {
        return false;
    }
    // from_chars must consume the whole value, so "12x" fails, and so does an empty value, which
    // from_chars rejects.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    return error == std::errc() && end == value.data() + value.size();
}

bool TakeHex(std::string_view& rest, std::string_view tag, std::string& hex)
{
    std::string_view value;
    if (!Take(rest, tag, value)) {
        return false;
    }
    for (const char c : value) {
        if (HexDigit(c) < 0) {
            return false;
        }
    }
    hex = std::string(value);
    // Each byte takes two digits, so an odd count is malformed.
    return hex.size() % 2 == 0;
}

// text="..." up to its closing quote (the text holds no raw quote), escapes
// undone.
bool TakeText(std::string_view& rest, std::string& text)
{
    constexpr std::string_view kTag = "text=\"";
    if (rest.substr(0, kTag.size()) != kTag) {
        return false;
    }
    rest.remove_prefix(kTag.size());
    const std::size_t close = rest.find('"');
    // EscapedText writes '"' as \x22, so the first quote is the closing one; it must be followed
    // by the blank before result=.
    if (close == std::string_view::npos || rest.substr(close, 2) != "\" ") {
        return false;
    }
    const std::string_view escaped = rest.substr(0, close);
    rest.remove_prefix(close + 2);
    return Unescape(escaped, text);
}

}  // namespace

std::string LogLine(long mtype, const unsigned char* body, std::size_t size)
{
    const RecorderMessage message = DecodeMessage(mtype, body, size);
    std::string line = "mtype=" + std::to_string(message.mtype) + " command=" + std::to_string(message.Command) +
                       " text=\"" + EscapedText(message);
    line += "\" result=" + std::to_string(message.ResultFlag) + " failure=" + std::to_string(message.FailureFlag);
    line += " reserved=";
    // Both reserved arrays go into one run of digits, which the reader checks as 12 digits.
    AppendHex(line, message.Reserved1, sizeof message.Reserved1);
    AppendHex(line, message.Reserved2, sizeof message.Reserved2);
    line += " size=" + std::to_string(size) + " body=";
    // The body as received, not the decoded record, so a short body or bytes past the record show
    // exactly.
    AppendHex(line, body, size);
    line += '\n';
    return line;
}

std::optional<LoggedRequest> ParseLogLine(std::string_view line)
{
    LoggedRequest request;
    std::string_view rest = line;
    // The trailing-blank check matters because Take would otherwise accept "body=0a " and still
    // leave `rest` empty. The hex body must cover exactly `size` bytes, so size=3 needs six
    // digits, as in body=0a0b0c.
    if (!line.empty() && line.back() != ' ' && TakeNumber(rest, "mtype=", request.mtype) && TakeNumber(rest, "command=", request.command) &&
        TakeText(rest, request.text) && TakeNumber(rest, "result=", request.result) &&
        TakeNumber(rest, "failure=", request.failure) && TakeHex(rest, "reserved=", request.reserved) &&
        request.reserved.size() == 12 && TakeNumber(rest, "size=", request.size) &&
        TakeHex(rest, "body=", request.body) && rest.empty() && request.body.size() == 2 * request.size) {
        return request;
    }
    return std::nullopt;
}

std::vector<LoggedRequest> ParseLog(std::string_view log, std::vector<std::string>* unreadable)
{
    std::vector<LoggedRequest> requests;
    while (!log.empty()) {
        const std::size_t end = log.find('\n');
        const std::string_view line = log.substr(0, end);
        // A last line without '\n' is still read, and a final '\n' adds no empty line; an empty
        // line in the middle fails to parse and counts as unreadable.
        log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
        if (std::optional<LoggedRequest> request = ParseLogLine(line)) {
            requests.push_back(std::move(*request));
        } else if (unreadable != nullptr) {
            unreadable->emplace_back(line);
        }
    }
    return requests;
}

}  // namespace recorder_sim
