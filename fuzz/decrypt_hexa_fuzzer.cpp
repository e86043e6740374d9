// crypto_decrypt_hexa on hostile hex text: foreign bytes, and real tokens
// with one character changed. Output goes to a buffer of exactly the size
// the contract asks for (the ciphertext's length). Whatever decrypts must be
// the one plaintext that encrypts back to exactly that ciphertext.
//
// Input: flags byte; position (2 bytes, little-endian); XOR byte; the rest.
//   flags bit 0   the rest is a plaintext: decrypt its token (made with
//                 crypto_encrypt_hexa), with the character at `position`
//                 XORed with the XOR byte
//   otherwise     the rest is the hex text itself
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

std::string Token(const std::string& plain)
{
    std::vector<unsigned char> out(2 * (16 * (plain.size() / 16 + 1)) + 1);
    std::int32_t length = 0;
    const std::int32_t status = crypto_encrypt_hexa(reinterpret_cast<const unsigned char*>(plain.data()),
                                                    static_cast<std::int32_t>(plain.size()), out.data(), &length);
    Check(status == 0, "encrypting a plaintext failed");
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(length));
}

}  // namespace

FUZZ_INITIALIZE(fuzz_support::SilenceStandardOutput)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_support::InputReader input(data, size);
    const fuzz_support::TokenChange change(input);
    std::string plain;
    std::string hex;
    if (change.flags & 1) {
        plain = input.Bytes(1007);
        hex = Token(plain);
        change.ApplyTo(hex);
    } else {
        hex = input.Rest();
    }
    const auto count = static_cast<std::int32_t>(hex.size());
    const std::size_t bytes = (hex.size() + 1) / 2;

    std::vector<unsigned char> in(hex.begin(), hex.end());
    in.push_back('\0');
    std::vector<unsigned char> out(bytes > 0 ? bytes : 1, 0xa5);
    std::int32_t length = -7;
    const std::int32_t status = crypto_decrypt_hexa(in.data(), count, out.data(), &length);

    if (count > 4096) {
        Check(status == -1 && length == -7, "over-long hex text accepted");
        return 0;
    }
    if (bytes == 0) {
        Check(status == 0 && length == 0 && out[0] == '\0', "empty text");
        return 0;
    }
    if (bytes % 16 != 0) {
        Check(status == CTR_CIPHER_LEN_ERROR && length == -7, "partial block accepted");
        return 0;
    }
    if (status != 0) {
        Check(status == CTR_PAD_CHECK_ERROR && length == -7, "unexpected status");
        Check(!(change.flags & 1) || change.flip != 0, "an unchanged token did not decrypt");
        return 0;
    }
    Check(length >= 0 && static_cast<std::size_t>(length) < bytes, "plaintext length");
    Check(out[static_cast<std::size_t>(length)] == '\0', "no NUL after the plaintext");
    if ((change.flags & 1) && change.flip == 0) {
        Check(std::memcmp(out.data(), plain.data(), plain.size()) == 0 && plain.size() == std::size_t(length),
              "round trip changed the plaintext");
    }
    // The input buffer now holds the binary ciphertext: the plaintext must
    // encrypt to exactly it (CBC with a fixed key and vector, PKCS #7).
    std::vector<unsigned char> again(bytes + 17);
    std::int32_t again_length = 0;
    Check(crypto_encrypt(out.data(), length, again.data(), &again_length) == 0, "re-encryption failed");
    Check(static_cast<std::size_t>(again_length) == bytes && std::memcmp(again.data(), in.data(), bytes) == 0,
          "plaintext does not encrypt back to its ciphertext");
    return 0;
}
