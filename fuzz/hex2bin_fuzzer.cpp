// crypto_hex2bin and crypto_bin2hex on any bytes. The hex text lies in a
// buffer of exactly its length plus a NUL, as a caller's string would; the
// conversion must stay inside it, give the stated byte for every pair, and
// round-trip through crypto_bin2hex.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "fuzz_input.h"

namespace {

using fuzz_support::Check;

// By position in the digit lists, not by character ranges as the code under
// test reads them.
int Digit(unsigned char c)
{
    static constexpr std::string_view kLower = "0123456789abcdef";
    static constexpr std::string_view kUpper = "0123456789ABCDEF";
    const std::size_t lower = kLower.find(static_cast<char>(c));
    const std::size_t upper = kUpper.find(static_cast<char>(c));
    const std::size_t at = lower != std::string_view::npos ? lower : upper;
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The stated policy: each pair gives the value of its leading hex digits
// (none: 0); an odd last character stands alone.
std::string ModelHexToBin(const std::string& text)
{
    std::string out;
    for (std::size_t pos = 0; pos < text.size(); pos += 2) {
        unsigned value = 0;
        for (std::size_t j = pos; j < pos + 2 && j < text.size(); ++j) {
            const int digit = Digit(static_cast<unsigned char>(text[j]));
            if (digit < 0) {
                break;
            }
            value = value * 16 + static_cast<unsigned>(digit);
        }
        out += static_cast<char>(value);
    }
    return out;
}

std::string ModelBinToHex(const std::string& bytes)
{
    std::string out;
    char digits[3];
    for (const char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
        out += digits;
    }
    return out;
}

}  // namespace

FUZZ_INITIALIZE(fuzz_support::SilenceStandardOutput)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto count = static_cast<std::int32_t>(size);

    std::vector<unsigned char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    const std::int32_t bytes = crypto_hex2bin(buffer.data(), count);
    if (count > 4096) {
        Check(bytes == -1, "over-long hex text accepted");
        Check(std::memcmp(buffer.data(), text.data(), text.size()) == 0, "refused text was changed");
        return 0;
    }
    const std::string want = ModelHexToBin(text);
    Check(bytes == static_cast<std::int32_t>(want.size()), "byte count");
    Check(std::memcmp(buffer.data(), want.data(), want.size()) == 0, "converted bytes");
    Check(buffer[want.size()] == '\0', "no NUL after the bytes");

    // And back: two lower-case digits per byte.
    std::vector<unsigned char> hex(want.begin(), want.end());
    hex.resize(2 * want.size() + 1, 0xa5);
    const std::int32_t digits = crypto_bin2hex(hex.data(), bytes);
    if (bytes > 1023) {
        Check(digits == -1, "over-long binary accepted");
        return 0;
    }
    const std::string expected_hex = ModelBinToHex(want);
    Check(digits == static_cast<std::int32_t>(expected_hex.size()), "digit count");
    Check(std::memcmp(hex.data(), expected_hex.data(), expected_hex.size()) == 0, "hex digits");
    Check(hex[expected_hex.size()] == '\0', "no NUL after the digits");
    return 0;
}
