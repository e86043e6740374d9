/*
 * Formats printf-style text either into a caller's buffer or onto a stdio stream, with both entry
 * points driving the same parser, Format, over a Sink. Format copies literal runs, parses each
 * conversion's flags, width, precision and 'l', and hands the value to PutUnsigned, PutFixed or
 * PutField, all of which pad through PutField and write through the Sink. The Sink counts every
 * byte. It cuts text at the buffer's size or gathers it into 256-byte blocks for the stream, and
 * Finish must end every call so that the buffer is terminated or the last block written. PutFixed
 * renders %f with exact integer arithmetic on Wide.
 */
#include "format.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

// Where the text goes: a bounded buffer or a stream. Counts every byte of the
// text, also those that did not fit. Text for a stream is gathered first, so
// that a line of an unbuffered stream (standard error, read by the web
// server's log) goes out in one write, as the C library's printf does.
class Sink {
public:
    Sink(char* out, std::size_t size) : out_(out), size_(size) {}
    explicit Sink(std::FILE* stream) : stream_(stream) {}

    // For a stream, bytes go into gathered_ and a block is written each time it fills. For a
    // buffer, only what fits before the byte kept for the NUL is copied, yet length_ grows by the
    // whole text. Example: size 5, length_ 3, text "abc": room is 1, so "a" is copied and length_
    // becomes 6.
    void Put(std::string_view text)
    {
        if (stream_ != nullptr) {
            length_ += text.size();
            while (!text.empty()) {
                const std::size_t now = std::min(text.size(), gathered_.size() - used_);
                std::memcpy(gathered_.data() + used_, text.data(), now);
                used_ += now;
                text.remove_prefix(now);
                if (used_ == gathered_.size()) {
                    Flush();
                }
            }
            return;
        }
        // Also false when size_ is 0, so an empty buffer is never touched.
        if (length_ + 1 < size_) {
            const std::size_t room = size_ - 1 - length_;
            std::memcpy(out_ + length_, text.data(), text.size() < room ? text.size() : room);
        }
        length_ += text.size();
    }

    // Padding goes out in runs of at most 16 characters: a pad of 40 makes Put calls of 16, 16 and
    // 8.
    void Repeat(char c, std::size_t count)
    {
        const std::array<char, 16> run = [c] {
            std::array<char, 16> filled{};
            filled.fill(c);
            return filled;
        }();
        while (count > 0) {
            const std::size_t now = count < run.size() ? count : run.size();
            Put({run.data(), now});
            count -= now;
        }
    }

    // Terminates the buffer or writes what is gathered, and gives the result
    // of the call.
    int Finish(bool refused)
    {
        if (stream_ != nullptr) {
            Flush();
        } else if (size_ > 0) {
            // When the text was cut, length_ is size_ or more, and the NUL takes the last byte.
            out_[length_ < size_ ? length_ : size_ - 1] = '\0';
        }
        // A total beyond INT32_MAX cannot be returned as an int, so it gives -1 like a refusal.
        if (refused || failed_ || length_ > static_cast<std::size_t>(INT32_MAX)) {
            return -1;
        }
        return static_cast<int>(length_);
    }

private:
    void Flush()
    {
        // A short write marks the call failed, and the block is dropped either way.
        if (used_ > 0 && std::fwrite(gathered_.data(), 1, used_, stream_) != used_) {
            failed_ = true;
        }
        used_ = 0;
    }

    char* out_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_ = nullptr;
    std::array<char, 256> gathered_{};
    std::size_t used_ = 0;
    // Bytes of the whole text, including those that did not fit the buffer.
    std::size_t length_ = 0;
    bool failed_ = false;
};

// What a conversion asks of its field: the flags, width and precision.
struct FieldShape {
    bool left = false;
    bool zero = false;
    std::size_t width = 0;
    int precision = -1;  // none given
};

// `body` after `sign`, padded to the width: zeros between them for '0'
// (when `zero_allowed`), otherwise spaces before or after.
void PutField(Sink& sink, const FieldShape& shape, std::string_view sign, std::string_view body, bool zero_allowed)
{
    const std::size_t length = sign.size() + body.size();
    // Example: width 5, sign "-", body "42" gives a pad of 2: "-0042" with '0', "  -42" without,
    // "-42  " with '-'.
    const std::size_t pad = shape.width > length ? shape.width - length : 0;
    if (shape.left) {
        sink.Put(sign);
        sink.Put(body);
        sink.Repeat(' ', pad);
    } else if (shape.zero && zero_allowed) {
        sink.Put(sign);
        sink.Repeat('0', pad);
        sink.Put(body);
    } else {
        sink.Repeat(' ', pad);
        sink.Put(sign);
        sink.Put(body);
    }
}

void PutUnsigned(Sink& sink, const FieldShape& shape, std::string_view sign, unsigned long value, unsigned base)
{
    // Three characters per byte exceed the decimal digits an unsigned long can have.
    std::array<char, 3 * sizeof value> digits{};
    std::size_t at = digits.size();
    // The do-while writes one digit even for 0.
    do {
        digits[--at] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    PutField(sink, shape, sign, {digits.data() + at, digits.size() - at}, true);
}

// A non-negative integer of up to kWords 32-bit words, least significant
// first: wide enough for the largest double times 10^20.
class Wide {
public:
    static constexpr std::size_t kWords = 40;

    explicit Wide(std::uint64_t value)
    {
        words_[0] = static_cast<std::uint32_t>(value);
        words_[1] = static_cast<std::uint32_t>(value >> 32);
    }

    // A carry out of the top word is dropped, so callers must keep the product within kWords.
    void MultiplyBy(std::uint32_t factor)
    {
        std::uint64_t carry = 0;
        for (std::uint32_t& word : words_) {
            carry += static_cast<std::uint64_t>(word) * factor;
            word = static_cast<std::uint32_t>(carry);
            carry >>= 32;
        }
    }

    void Add(std::uint32_t value)
    {
        std::uint64_t carry = value;
        for (std::size_t i = 0; i < kWords && carry != 0; ++i) {
            carry += words_[i];
            words_[i] = static_cast<std::uint32_t>(carry);
            carry >>= 32;
        }
    }

    // Multiplies by 2^bits; the caller keeps the result within kWords.
    void ShiftLeft(std::size_t bits)
    {
        const std::size_t whole = bits / 32;
        const unsigned part = bits % 32;
        // Runs from the top word down, because each word reads a lower one that must not be
        // overwritten yet.
        for (std::size_t i = kWords; i-- > 0;) {
            std::uint32_t word = i >= whole ? words_[i - whole] << part : 0;
            // part != 0 avoids shifting a 32-bit word by 32, and i > whole keeps the index at zero
            // or above.
            if (part != 0 && i > whole) {
                word |= words_[i - whole - 1] >> (32 - part);
            }
            words_[i] = word;
        }
    }

    // Divides by 2^bits, rounding the exact quotient half to even.
    void ShiftRightRounded(std::size_t bits)
    {
        if (bits == 0) {
            return;
        }
        // half is the bit just below the cut, and below_half is any lower bit. Example: 6 >> 2 is
        // 1.5, with half set and below_half clear, so odd 1 rounds up to 2; 2 >> 2 is 0.5 and
        // stays at even 0.
        const bool half = Bit(bits - 1);
        bool below_half = false;
        for (std::size_t i = 0; i + 1 < bits && !below_half; ++i) {
            below_half = Bit(i);
        }
        const std::size_t whole = bits / 32;
        const unsigned part = bits % 32;
        for (std::size_t i = 0; i < kWords; ++i) {
            // Runs upward, the mirror of ShiftLeft, so each source word is read before it is
            // replaced.
            std::uint32_t word = i + whole < kWords ? words_[i + whole] >> part : 0;
            if (part != 0 && i + whole + 1 < kWords) {
                word |= words_[i + whole + 1] << (32 - part);
            }
            words_[i] = word;
        }
        if (half && (below_half || (words_[0] & 1) != 0)) {
            Add(1);
        }
    }

    // Divides by 10 and gives the remainder.
    unsigned DivideBy10()
    {
        std::uint64_t rest = 0;
        // Long division from the most significant word. rest stays below 10, so shifting it by 32
        // fits in 64 bits.
        for (std::size_t i = kWords; i-- > 0;) {
            rest = (rest << 32) | words_[i];
            words_[i] = static_cast<std::uint32_t>(rest / 10);
            rest %= 10;
        }
        return static_cast<unsigned>(rest);
    }

    bool IsZero() const
    {
        for (const std::uint32_t word : words_) {
            if (word != 0) {
                return false;
            }
        }
        return true;
    }

private:
    bool Bit(std::size_t index) const
    {
        // Bits past the top of the array read as zero.
        return index < 32 * kWords && ((words_[index / 32] >> (index % 32)) & 1) != 0;
    }

    std::array<std::uint32_t, kWords> words_{};
};

// Bounds both the multiplications by 10 and the size of PutFixed's text array.
constexpr int kMaxFixedPrecision = 20;

// %f of `value` with `precision` digits after the point, from the bits of the
// double alone (no floating-point arithmetic, none of the C library's).
void PutFixed(Sink& sink, const FieldShape& shape, double value, int precision)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const std::string_view sign = (bits >> 63) != 0 ? "-" : "";
    // binary64 layout: sign bit 63, an 11-bit exponent, a 52-bit fraction.
    const unsigned exponent = static_cast<unsigned>(bits >> 52) & 0x7ff;
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    if (exponent == 0x7ff) {
        // The sign is taken from bit 63 alone, so -0.0 prints "-0.000000". nan and inf are never
        // zero-padded.
        PutField(sink, shape, sign, mantissa != 0 ? "nan" : "inf", false);
        return;
    }
    // value = mantissa * 2^scale exactly.
    int scale = -1074;
    if (exponent != 0) {
        mantissa |= std::uint64_t{1} << 52;
        scale = static_cast<int>(exponent) - 1075;
    }
    // The digits of round(value * 10^precision), at least precision + 1 of them.
    Wide scaled(mantissa);
    // Scaling by 10^precision first lets ShiftRightRounded's single rounding decide the last
    // printed digit. Example: 2.5 at precision 0 is 5 * 2^-1 and rounds to even, giving "2".
    for (int i = 0; i < precision; ++i) {
        scaled.MultiplyBy(10);
    }
    if (scale >= 0) {
        scaled.ShiftLeft(static_cast<std::size_t>(scale));
    } else {
        scaled.ShiftRightRounded(static_cast<std::size_t>(-scale));
    }
    // 309 integer digits at most, the point and the fraction.
    std::array<char, 310 + 1 + kMaxFixedPrecision> text{};
    std::size_t at = text.size();
    int produced = 0;
    // Writes at least precision + 1 digits, so a fraction always has a leading integer digit.
    // Example: scaled 5 at precision 2 gives the digits 5, 0, then the point and 0, which reads
    // "0.05".
    while (produced <= precision || !scaled.IsZero()) {
        if (produced == precision && precision > 0) {
            text[--at] = '.';
        }
        text[--at] = static_cast<char>('0' + scaled.DivideBy10());
        ++produced;
    }
    PutField(sink, shape, sign, {text.data() + at, text.size() - at}, true);
}

int Format(Sink& sink, const char* format, va_list args)
{
    const char* at = format;
    while (*at != '\0') {
        // Each run of literal text up to the next '%' goes out in one Put.
        const char* percent = std::strchr(at, '%');
        if (percent == nullptr) {
            sink.Put(at);
            break;
        }
        sink.Put({at, static_cast<std::size_t>(percent - at)});
        at = percent + 1;

        FieldShape shape;
        // Flags may repeat and come in any order.
        for (;; ++at) {
            if (*at == '-') {
                shape.left = true;
            } else if (*at == '0') {
                shape.zero = true;
            } else {
                break;
            }
        }
        for (; *at >= '0' && *at <= '9'; ++at) {
            // Checked before each multiplication, which keeps widths and precisions below about a
            // million and away from overflow.
            if (shape.width > 100000) {
                return sink.Finish(true);
            }
            shape.width = shape.width * 10 + static_cast<std::size_t>(*at - '0');
        }
        if (*at == '.') {
            ++at;
            if (*at == '*') {
                ++at;
                // As in printf, '*' takes an int argument, and a negative one means no precision.
                const int given = va_arg(args, int);
                shape.precision = given < 0 ? -1 : given;
            } else {
                // A '.' without digits means precision 0.
                shape.precision = 0;
                for (; *at >= '0' && *at <= '9'; ++at) {
                    if (shape.precision > 100000) {
                        return sink.Finish(true);
                    }
                    shape.precision = shape.precision * 10 + (*at - '0');
                }
            }
        }
        const bool wide = *at == 'l';
        if (wide) {
            ++at;
        }
        // A '%' at the very end gives conversion NUL, which the default case refuses before at is
        // read again.
        const char conversion = *at++;
        const bool integer = conversion == 'd' || conversion == 'i' || conversion == 'u' || conversion == 'x';
        if ((integer && shape.precision >= 0) || (wide && (conversion == 'c' || conversion == 's'))) {
            return sink.Finish(true);
        }
        switch (conversion) {
        case 'd':
        case 'i': {
            const long value = wide ? va_arg(args, long) : va_arg(args, int);
            const unsigned long magnitude =
                value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
            PutUnsigned(sink, shape, value < 0 ? "-" : "", magnitude, 10);
            break;
        }
        case 'u':
        case 'x': {
            const unsigned long value = wide ? va_arg(args, unsigned long) : va_arg(args, unsigned);
            PutUnsigned(sink, shape, "", value, conversion == 'x' ? 16 : 10);
            break;
        }
        case 'c': {
            const char c = static_cast<char>(va_arg(args, int));
            // Characters and strings ignore '0' and pad with spaces.
            PutField(sink, shape, "", {&c, 1}, false);
            break;
        }
        case 's': {
            // A null string prints as "(null)", as from both C libraries.
            const char* given = va_arg(args, const char*);
            const char* text = given != nullptr ? given : "(null)";
            const std::size_t length = shape.precision < 0
                ? std::strlen(text)
                : strnlen(text, static_cast<std::size_t>(shape.precision));
            PutField(sink, shape, "", {text, length}, false);
            break;
        }
        case 'f': {
            // %lf arrives here too, because 'l' is let through for 'f'.
            const int precision = shape.precision < 0 ? 6 : shape.precision;
            if (precision > kMaxFixedPrecision) {
                return sink.Finish(true);
            }
            PutFixed(sink, shape, va_arg(args, double), precision);
            break;
        }
        case '%':
            // %% accepts no flags, width, precision or 'l'.
            if (wide || shape.left || shape.zero || shape.width != 0 || shape.precision >= 0) {
                return sink.Finish(true);
            }
            sink.Put("%");
            break;
        default:
            return sink.Finish(true);
        }
    }
    return sink.Finish(false);
}

}  // namespace

int recorder::FormatText(char* out, std::size_t size, const char* format, ...)
{
    Sink sink(out, size);
    va_list args;
    va_start(args, format);
    // Format returns only through Finish, so the buffer is terminated on refusal as well.
    const int result = Format(sink, format, args);
    va_end(args);
    return result;
}

int recorder::PrintText(std::FILE* stream, const char* format, ...)
{
    Sink sink(stream);
    va_list args;
    va_start(args, format);
    // The stream's gathered text is written by Finish before the count returns.
    const int result = Format(sink, format, args);
    va_end(args);
    return result;
}
