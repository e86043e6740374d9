// OpenSSL's libcrypto as the black-box oracle of the cipher modes, through its
// public EVP interface only: the mode test against it and the modes fuzzer
// ask it the same questions here.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "aes_modes.h"

namespace openssl_oracle {

using Bytes = std::vector<std::uint8_t>;

// OpenSSL's cipher for one of the library's modes (MODE_ECB to MODE_CFB; CFB
// with 128-bit feedback, as the library's) and a key of 16, 24 or 32 bytes.
// Another mode is taken as CFB, another key length as 32.
inline const EVP_CIPHER* Cipher(std::uint32_t mode, std::size_t key_length)
{
    const int k = key_length == 16 ? 0 : key_length == 24 ? 1 : 2;
    switch (mode) {
    case MODE_ECB:
        return k == 0 ? EVP_aes_128_ecb() : k == 1 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    case MODE_CBC:
        return k == 0 ? EVP_aes_128_cbc() : k == 1 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    case MODE_OFB:
        return k == 0 ? EVP_aes_128_ofb() : k == 1 ? EVP_aes_192_ofb() : EVP_aes_256_ofb();
    default:
        return k == 0 ? EVP_aes_128_cfb128() : k == 1 ? EVP_aes_192_cfb128() : EVP_aes_256_cfb128();
    }
}

// One whole message through OpenSSL in one Update and a Final: `iv` is 16
// bytes (ECB ignores it), `padding` PAD_PKCS7 or none. The bytes it gives,
// or nullopt when it refuses the message (a length or a padding it does not
// take). Without a cipher context there is no answer: the process aborts.
inline std::optional<Bytes> Run(bool encrypt, std::uint32_t mode, std::uint32_t padding, const Bytes& key,
                                const std::uint8_t* iv, const Bytes& input)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        std::fputs("openssl oracle: no cipher context\n", stderr);
        std::abort();
    }
    const std::uint8_t nothing = 0;
    Bytes out(input.size() + 32);
    int length = 0;
    int tail = 0;
    const bool ok =
        EVP_CipherInit_ex(ctx, Cipher(mode, key.size()), nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, padding == PAD_PKCS7 ? 1 : 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &length, input.empty() ? &nothing : input.data(),
                         static_cast<int>(input.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + length, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(length + tail));
    return out;
}

}  // namespace openssl_oracle
