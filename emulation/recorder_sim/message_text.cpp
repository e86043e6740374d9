/*
 * Converts recorder queue messages to and from text. DecodeMessage copies a raw body into a zeroed
 * RecorderMessage. EscapedText keeps the printable ASCII of its Text field and writes every other
 * byte as \xNN. Unescape undoes that escaping for script text, and the hex helpers serve both
 * directions.
 */
#include "message_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace recorder_sim {

namespace {

// The received body starts at Command's offset, since mtype is passed separately.
constexpr std::size_t kBodyOffset = offsetof(RecorderMessage, Command);

}  // namespace

RecorderMessage DecodeMessage(long mtype, const unsigned char* body, std::size_t size)
{
    RecorderMessage message{};
    message.mtype = mtype;
    // Longer bodies are cut at kMsgBodySize; shorter ones leave the rest zero, so a 10-byte body
    // zeroes everything after it.
    std::memcpy(reinterpret_cast<unsigned char*>(&message) + kBodyOffset, body,
                std::min(size, recorder::kMsgBodySize));
    return message;
}

std::string EscapedText(const RecorderMessage& message)
{
    std::string text;
    for (std::size_t i = 0; i < recorder::kRecorderTextSize && message.Text[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(message.Text[i]);
        // Quote and backslash are escaped as well: '"' becomes \x22.
        if (c >= 0x20 && c <= 0x7e && c != '"' && c != '\\') {
            text += static_cast<char>(c);
        } else {
            std::array<char, 8> escaped{};
            std::snprintf(escaped.data(), escaped.size(), "\\x%02x", c);
            text += escaped.data();
        }
    }
    return text;
}

bool Unescape(std::string_view text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
            continue;
        }
        // Exactly two hex digits must follow: a trailing \x4, or a backslash before any other
        // character, fails.
        if (i + 3 < text.size() && text[i + 1] == 'x' && HexDigit(text[i + 2]) >= 0 && HexDigit(text[i + 3]) >= 0) {
            out += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
            i += 3;
            continue;
        }
        return false;
    }
    return true;
}

int HexDigit(char c)
{
    static constexpr std::string_view kDigits = "0123456789abcdef";
    const std::size_t at = kDigits.find(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

void AppendHex(std::string& out, const unsigned char* bytes, std::size_t size)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first: byte 0xa5 appends "a5".
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0f];
    }
}

}  // namespace recorder_sim
