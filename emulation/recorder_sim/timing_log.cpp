/*
 * Builds and reads the lines of the timing log. A record's request side comes from decoding the
 * request body with DecodeMessage, and its reply side from decoding the reply body under the same
 * mtype. TimingLine writes every field in a fixed order, and ParseTimingLine finds them again by
 * name, so the two must agree on the field names and on quoting the two text fields.
 */
#include "timing_log.h"

#include <charconv>
#include <ctime>

#include "message_text.h"

namespace recorder_sim {

namespace {

// The value after " name=" (or "name=" at the start), up to the next space
// or, for a quoted value, the closing quote. Escaped texts hold no raw '"'.
std::optional<std::string_view> Field(std::string_view line, std::string_view name)
{
    std::size_t at = 0;
    const std::string key = std::string(name) + "=";
    // A name at the very start matches directly. Elsewhere the search includes the leading space,
    // so looking for "text=" skips the "text=" inside "reply_text=", where a '_' comes before it.
    if (line.substr(0, key.size()) != key) {
        at = line.find(" " + key);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        // Step over the space so that `at` points at the name itself.
        ++at;
    }
    at += key.size();
    // A quoted value runs to the next quote, and an unclosed quote fails the field.
    if (at < line.size() && line[at] == '"') {
        const std::size_t end = line.find('"', at + 1);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        return line.substr(at + 1, end - at - 1);
    }
    // In the last field, find returns npos and substr clamps the length, so "depth=-1" at the end
    // yields "-1".
    return line.substr(at, line.find(' ', at) - at);
}

template <typename T>
bool Integer(std::optional<std::string_view> text, T& out)
{
    if (!text) {
        return false;
    }
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), out);
    // The whole text must be a number: "12x" parses 12 but stops short of the end, so it fails.
    // Empty text and values too large for T also fail.
    return ec == std::errc() && end == text->data() + text->size();
}

}  // namespace

TimingRecord RequestRecord(int seq, long mtype, const unsigned char* body, std::size_t size, long long arrival_ns)
{
    const RecorderMessage request = DecodeMessage(mtype, body, size);
    TimingRecord record;
    record.seq = seq;
    record.mtype = mtype;
    record.command = request.Command;
    record.text = EscapedText(request);
    // The request's ResultFlag is logged as "switch".
    record.switch_flag = request.ResultFlag;
    record.arrival_ns = arrival_ns;
    return record;
}

void SetReply(TimingRecord& record, const std::vector<unsigned char>& body, long long reply_ns, long depth)
{
    // The reply is decoded under the request's mtype, which is the type every reply of the service
    // carries.
    const RecorderMessage reply = DecodeMessage(record.mtype, body.data(), body.size());
    record.reply_ns = reply_ns;
    record.result = reply.ResultFlag;
    record.failure = reply.FailureFlag;
    record.reply_text = EscapedText(reply);
    record.depth = depth;
}

long long MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 2 s and 5 ns gives 2000000005.
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

std::string TimingLine(const TimingRecord& r)
{
    return "seq=" + std::to_string(r.seq) + " mtype=" + std::to_string(r.mtype) + " command=" +
           std::to_string(r.command) + " text=\"" + r.text + "\" switch=" + std::to_string(r.switch_flag) +
           " arrival=" + std::to_string(r.arrival_ns) +
           " reply=" + (r.reply_ns ? std::to_string(*r.reply_ns) : std::string("never")) +
           " result=" + std::to_string(r.result) + " failure=" + std::to_string(r.failure) + " reply_text=\"" +
           r.reply_text + "\" depth=" + std::to_string(r.depth) + "\n";
}

std::optional<TimingRecord> ParseTimingLine(std::string_view line)
{
    TimingRecord r;
    const std::optional<std::string_view> text = Field(line, "text");
    const std::optional<std::string_view> reply = Field(line, "reply");
    const std::optional<std::string_view> reply_text = Field(line, "reply_text");
    // Field order does not matter because each field is found by name. A line missing any field is
    // rejected. "reply" is only checked for presence here because it may hold "never".
    if (!Integer(Field(line, "seq"), r.seq) || !Integer(Field(line, "mtype"), r.mtype) ||
        !Integer(Field(line, "command"), r.command) || !text || !Integer(Field(line, "switch"), r.switch_flag) ||
        !Integer(Field(line, "arrival"), r.arrival_ns) || !reply || !Integer(Field(line, "result"), r.result) ||
        !Integer(Field(line, "failure"), r.failure) || !reply_text || !Integer(Field(line, "depth"), r.depth)) {
        return std::nullopt;
    }
    r.text = std::string(*text);
    r.reply_text = std::string(*reply_text);
    // "never" leaves reply_ns empty; any other value must be a whole number.
    if (*reply != "never") {
        long long ns = 0;
        if (!Integer(reply, ns)) {
            return std::nullopt;
        }
        r.reply_ns = ns;
    }
    return r;
}

}  // namespace recorder_sim
