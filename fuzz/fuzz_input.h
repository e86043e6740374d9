// What every fuzz target uses: a small reader over its input bytes, front to
// back, so that seed files can be written by hand (fixed-size fields first,
// the free-form rest last), the check that ends the run on a finding, and
// the set-up a target asks for before its first input.
#pragma once

#include <errno.h>  // program_invocation_short_name

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz_support {

// A finding: unless `ok`, prints "<fuzzer>: <what>" (and the input text that
// shows it, when given) on standard error and aborts, which libFuzzer
// reports with the input that led there.
inline void Check(bool ok, const char* what, std::string_view text = {})
{
    if (ok) {
        return;
    }
    if (text.data() == nullptr) {
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
    } else {
        std::fprintf(stderr, "%s: %s for \"%.*s\"\n", program_invocation_short_name, what,
                     static_cast<int>(text.size()), text.data());
    }
    std::abort();
}

class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // The next byte, or 0 once the input is used up.
    std::uint8_t Byte()
    {
        return pos_ < size_ ? data_[pos_++] : 0;
    }

    // The next two bytes, little-endian.
    std::uint16_t Word()
    {
        const std::uint16_t low = Byte();
        return static_cast<std::uint16_t>(low | (Byte() << 8));
    }

    // Up to `count` further bytes (fewer at the end of the input).
    std::string Bytes(std::size_t count)
    {
        const std::size_t take = count < size_ - pos_ ? count : size_ - pos_;
        std::string out(reinterpret_cast<const char*>(data_ + pos_), take);
        pos_ += take;
        return out;
    }

    std::string Rest()
    {
        return Bytes(size_ - pos_);
    }

    std::size_t Remaining() const
    {
        return size_ - pos_;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// The opening of the inputs that change one character of a real token:
// flags byte, position (2 bytes, little-endian), XOR byte.
struct TokenChange {
    std::uint8_t flags;
    std::uint16_t position;
    std::uint8_t flip;

    explicit TokenChange(InputReader& input) : flags(input.Byte()), position(input.Word()), flip(input.Byte()) {}

    // XORs the character at `position`, counted round the token, with `flip`.
    void ApplyTo(std::string& token) const
    {
        if (!token.empty()) {
            char& changed = token[position % token.size()];
            changed = static_cast<char>(changed ^ flip);
        }
    }
};

// Sends standard output to /dev/null, for targets whose code under test
// prints a line on every refusal: the run's own output stays readable.
inline void SilenceStandardOutput()
{
    Check(std::freopen("/dev/null", "w", stdout) != nullptr, "cannot silence standard output");
}

// Text up to its first NUL: what reaches a program through the environment.
inline std::string UpToNul(const std::string& bytes)
{
    return bytes.substr(0, bytes.find('\0'));
}

}  // namespace fuzz_support

// Defines the target's LLVMFuzzerInitialize, which libFuzzer calls once,
// before the first input and while the process has one thread: it runs
// `setup`, a function without arguments (SilenceStandardOutput,
// EnterPrivateDevice).
#define FUZZ_INITIALIZE(setup)                              \
    extern "C" int LLVMFuzzerInitialize(int*, char***)      \
    {                                                       \
        setup();                                            \
        return 0;                                           \
    }
