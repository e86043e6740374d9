// crypto_decrypt_key on hostile tokens. Each field buffer holds exactly as
// many bytes as the ciphertext (the most any field plus its NUL can need).
// A token that decrypts must split into fields that join back to its text,
// and a token of crypto_encrypt_key must give back its three strings.
//
// Input: flags byte; position (2 bytes, little-endian); XOR byte; the rest.
//   flags bit 0   the rest is "A\0B\0C": decrypt crypto_encrypt_key's token
//                 for it, with the character at `position` XORed
//   otherwise     the rest is the token itself
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aes.h"
#include "crypto.h"
#include "fuzz_input.h"

namespace {

using fuzz_support::Check;

// The text a token decrypts to, up to its NUL; false when it does not.
bool DecryptedText(const std::string& hex, std::string& text)
{
    std::vector<unsigned char> in(hex.begin(), hex.end());
    in.push_back('\0');
    std::vector<unsigned char> out(hex.size() / 2 + 2);
    std::int32_t length = 0;
    if (crypto_decrypt_hexa(in.data(), static_cast<std::int32_t>(hex.size()), out.data(), &length) != 0) {
        return false;
    }
    text = std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(length));
    text = text.substr(0, text.find('\0'));
    return true;
}

}  // namespace

FUZZ_INITIALIZE(fuzz_support::SilenceStandardOutput)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_support::InputReader input(data, size);
    const fuzz_support::TokenChange change(input);
    std::string fields[3];
    std::string hex;
    bool from_triple = false;
    if (change.flags & 1) {
        const std::string rest = input.Rest();
        std::size_t start = 0;
        for (int i = 0; i < 3; ++i) {
            const std::size_t end = i < 2 ? rest.find('\0', start) : std::string::npos;
            fields[i] = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
            fields[i] = fields[i].substr(0, fields[i].find('\0'));
            start = end == std::string::npos ? rest.size() : end + 1;
        }
        std::vector<char> token(2100);
        std::int32_t length = 0;
        if (crypto_encrypt_key(fields[0].c_str(), fields[1].c_str(), fields[2].c_str(), token.data(), &length) != 0) {
            Check(fields[0].size() + fields[1].size() + fields[2].size() + 2 > 1007, "short triple refused");
            return 0;
        }
        hex.assign(token.data(), static_cast<std::size_t>(length));
        change.ApplyTo(hex);
        from_triple = change.flip == 0;
    } else {
        hex = input.Rest();
    }

    const std::size_t bytes = (hex.size() + 1) / 2;
    const std::size_t room = bytes > 0 ? bytes : 1;
    std::vector<char> a(room, '\x5a');
    std::vector<char> b(room, '\x5a');
    std::vector<char> c(room, '\x5a');
    std::vector<char> in(hex.begin(), hex.end());
    in.push_back('\0');
    const std::int32_t status = crypto_decrypt_key(in.data(), static_cast<std::int32_t>(hex.size()), a.data(),
                                                   b.data(), c.data());
    std::string text;
    const bool decrypts = hex.size() <= 4096 && DecryptedText(hex, text);
    Check((status == 0) == decrypts, "status differs from crypto_decrypt_hexa");
    if (status != 0) {
        Check(a[0] == '\0' && b[0] == '\0' && c[0] == '\0', "outputs not emptied on failure");
        return 0;
    }
    const std::string got_a(a.data());
    const std::string got_b(b.data());
    const std::string got_c(c.data());
    Check(got_a.find('|') == std::string::npos && got_b.find('|') == std::string::npos, "'|' in field a or b");
    const std::size_t bars = static_cast<std::size_t>(std::count(text.begin(), text.end(), '|'));
    if (bars >= 2) {
        Check(got_a + "|" + got_b + "|" + got_c == text, "fields do not join back to the text");
    } else {
        Check(got_c.empty() && (bars == 1 ? got_a + "|" + got_b : got_a) == text, "short text split wrongly");
    }
    if (from_triple && fields[0].find('|') == std::string::npos && fields[1].find('|') == std::string::npos) {
        Check(got_a == fields[0] && got_b == fields[1] && got_c == fields[2], "key triple did not round-trip");
    }
    return 0;
}
