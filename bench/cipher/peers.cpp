/*
 * Implements the workloads declared in peers.h. A State behind a pointer holds the chosen
 * implementation and operation plus one context per library, and the constructor keys only the
 * chosen library's context with a fixed key and IV. run() then dispatches on the implementation
 * and starts every mode message from that same IV, so repeated calls do identical work. Names and
 * parsing go through two string tables indexed by the enums' values, and any set-up failure aborts
 * the process.
 */
#include "peers.h"

#include <mbedtls/aes.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aes_modes.h"

// mbed TLS as Debian ships it picks AES-NI at run time through this exported
// probe, which its own code calls through the PLT. Answering "no" here (the
// benchmark exports this definition dynamically) keeps mbed TLS on its
// table-driven C path, the path it takes on the device's ARM cores.
extern "C" int mbedtls_aesni_has_support(unsigned int)
{
    return 0;
}

namespace cipher_bench {

namespace {

// Fixed key shared by every implementation, so outputs can be compared byte for byte; keyBits / 8
// of its bytes are passed to our key schedule, e.g. 16 for AES-128.
constexpr std::array<std::uint8_t, 32> kKey = {
    0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
    0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4,
};
// Restored at the start of each run() for mbed TLS and OpenSSL, and given to AES_SetAlgInfo for
// ours.
constexpr std::array<std::uint8_t, 16> kIv = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Indexed by the enum's integer value, so the order must follow Impl: Ours, MbedTls, OpenSsl.
constexpr const char* kImplNames[] = {"ours", "mbedtls", "openssl"};
// Indexed by Op's integer value; the order must match the enum, and parse_op's loop bound of 8
// must match this count.
constexpr const char* kOpNames[] = {"block-enc", "block-dec", "cbc-enc", "cbc-dec", "cfb-enc", "cfb-dec", "ofb-enc", "ofb-dec"};

bool is_decrypt(Op op)
{
    return op == Op::BlockDec || op == Op::CbcDec || op == Op::CfbDec || op == Op::OfbDec;
}

std::uint32_t our_mode(Op op)
{
    switch (op) {
    case Op::BlockEnc:
    case Op::BlockDec:
        return MODE_ECB;
    case Op::CbcEnc:
    case Op::CbcDec:
        return MODE_CBC;
    case Op::CfbEnc:
    case Op::CfbDec:
        return MODE_CFB;
    case Op::OfbEnc:
    case Op::OfbDec:
        return MODE_OFB;
    }
    // Reached only for a value outside the enum.
    return 0;
}

// Any key size other than 128 or 192 selects the 256-bit cipher, and every mode not matched above
// falls to OFB.
const EVP_CIPHER* evp_cipher(Op op, int bits)
{
    const bool b128 = bits == 128;
    const bool b192 = bits == 192;
    switch (our_mode(op)) {
    case MODE_ECB:
        return b128 ? EVP_aes_128_ecb() : b192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    case MODE_CBC:
        return b128 ? EVP_aes_128_cbc() : b192 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    case MODE_CFB:
        return b128 ? EVP_aes_128_cfb128() : b192 ? EVP_aes_192_cfb128() : EVP_aes_256_cfb128();
    default:
        return b128 ? EVP_aes_128_ofb() : b192 ? EVP_aes_192_ofb() : EVP_aes_256_ofb();
    }
}

void fail(const char* what)
{
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
    std::abort();
}

}  // namespace

// Only the member for `impl` is keyed; `evp` stays null for the other two implementations.
struct Workload::State {
    Impl impl;
    Op op;
    AesAlgInfo ours{};
    mbedtls_aes_context mbed{};
    EVP_CIPHER_CTX* evp = nullptr;
};

const char* impl_name(Impl impl)
{
    return kImplNames[static_cast<int>(impl)];
}

const char* op_name(Op op)
{
    return kOpNames[static_cast<int>(op)];
}

bool parse_impl(const std::string& s, Impl& impl)
{
    for (int i = 0; i < 3; ++i) {
        if (s == kImplNames[i]) {
            impl = static_cast<Impl>(i);
            return true;
        }
    }
    return false;
}

bool parse_op(const std::string& s, Op& op)
{
    for (int i = 0; i < 8; ++i) {
        if (s == kOpNames[i]) {
            op = static_cast<Op>(i);
            return true;
        }
    }
    return false;
}

Workload::Workload(Impl impl, Op op, int keyBits) : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.impl = impl;
    s.op = op;
    const bool decrypt = is_decrypt(op);
    // Bytes for our key schedule, e.g. 256 / 8 = 32; mbed TLS takes the bit count instead.
    const auto keyLen = static_cast<std::uint32_t>(keyBits / 8);
    // ECB and CBC decrypt with the inverse cipher; CFB and OFB run the
    // forward cipher in both directions.
    const bool inverse = decrypt && (op == Op::BlockDec || op == Op::CbcDec);
    switch (impl) {
    case Impl::Ours: {
        // PAD_NONE matches the other libraries, which also run without padding.
        AES_SetAlgInfo(our_mode(op), PAD_NONE, kIv.data(), &s.ours);
        const std::int32_t status = inverse ? AES_DecKeySchedule(kKey.data(), keyLen, &s.ours)
                                            : AES_EncKeySchedule(kKey.data(), keyLen, &s.ours);
        if (status != 0) {
            fail("key schedule");
        }
        break;
    }
    case Impl::MbedTls: {
        mbedtls_aes_init(&s.mbed);
        const int status = inverse ? mbedtls_aes_setkey_dec(&s.mbed, kKey.data(), static_cast<unsigned>(keyBits))
                                   : mbedtls_aes_setkey_enc(&s.mbed, kKey.data(), static_cast<unsigned>(keyBits));
        if (status != 0) {
            fail("mbedtls_aes_setkey");
        }
        break;
    }
    case Impl::OpenSsl:
        s.evp = EVP_CIPHER_CTX_new();
        // The last argument is OpenSSL's direction: 0 decrypts and 1 encrypts, including for CFB
        // and OFB.
        if (s.evp == nullptr || EVP_CipherInit_ex(s.evp, evp_cipher(op, keyBits), nullptr, kKey.data(), kIv.data(), decrypt ? 0 : 1) != 1) {
            fail("EVP_CipherInit_ex");
        }
        // With padding off, Final emits nothing extra, so a length that is a multiple of 16 comes
        // out the same size.
        EVP_CIPHER_CTX_set_padding(s.evp, 0);
        break;
    }
}

Workload::~Workload()
{
    // Only the mbed TLS context was initialised, so only it is freed.
    if (state_->impl == Impl::MbedTls) {
        mbedtls_aes_free(&state_->mbed);
    }
    EVP_CIPHER_CTX_free(state_->evp);
}

void Workload::run(const std::uint8_t* in, std::uint8_t* out, std::size_t len)
{
    State& s = *state_;
    const bool decrypt = is_decrypt(s.op);
    const bool block = s.op == Op::BlockEnc || s.op == Op::BlockDec;
    switch (s.impl) {
    case Impl::Ours: {
        if (block) {
            // In place on `out`, 16 bytes per call; len = 8192 gives 512 calls, and `in` is not
            // read.
            auto* fn = decrypt ? AES_Decrypt : AES_Encrypt;
            for (std::size_t i = 0; i < len; i += 16) {
                fn(&s.ours.KeySchedule, out + i);
            }
            return;
        }
        std::uint32_t n = 0;
        std::uint32_t m = 0;
        const auto len32 = static_cast<std::uint32_t>(len);
        if (decrypt) {
            AES_DecInit(&s.ours);
            // Update reports the bytes it wrote in n, and Final writes after them at out + n.
            AES_DecUpdate(&s.ours, in, len32, out, &n);
            AES_DecFinal(&s.ours, out + n, &m);
        } else {
            AES_EncInit(&s.ours);
            AES_EncUpdate(&s.ours, in, len32, out, &n);
            AES_EncFinal(&s.ours, out + n, &m);
        }
        return;
    }
    case Impl::MbedTls: {
        const int mode = decrypt ? MBEDTLS_AES_DECRYPT : MBEDTLS_AES_ENCRYPT;
        // mbed TLS advances the IV buffer as it goes, so a local copy keeps each run starting from
        // kIv.
        std::array<std::uint8_t, 16> iv = kIv;
        // CFB and OFB track their position within the current block here; 0 means starting on a
        // block boundary.
        std::size_t ivOff = 0;
        switch (s.op) {
        case Op::BlockEnc:
        case Op::BlockDec:
            for (std::size_t i = 0; i < len; i += 16) {
                mbedtls_aes_crypt_ecb(&s.mbed, mode, out + i, out + i);
            }
            break;
        case Op::CbcEnc:
        case Op::CbcDec:
            mbedtls_aes_crypt_cbc(&s.mbed, mode, len, iv.data(), in, out);
            break;
        case Op::CfbEnc:
        case Op::CfbDec:
            mbedtls_aes_crypt_cfb128(&s.mbed, mode, len, &ivOff, iv.data(), in, out);
            break;
        case Op::OfbEnc:
        case Op::OfbDec:
            // OFB has no direction argument because encryption and decryption are the same
            // operation.
            mbedtls_aes_crypt_ofb(&s.mbed, len, &ivOff, iv.data(), in, out);
            break;
        }
        return;
    }
    case Impl::OpenSsl: {
        int n = 0;
        int m = 0;
        // Block operations read from `out` so that they work in place, as the other two
        // implementations do.
        const std::uint8_t* src = block ? out : in;
        // Only the IV is reset; a null cipher and key keep the existing setup, and -1 keeps the
        // direction chosen in the constructor.
        EVP_CipherInit_ex(s.evp, nullptr, nullptr, nullptr, kIv.data(), -1);
        EVP_CipherUpdate(s.evp, out, &n, src, static_cast<int>(len));
        EVP_CipherFinal_ex(s.evp, out + n, &m);
        return;
    }
    }
}

}  // namespace cipher_bench
