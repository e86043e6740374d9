/*
 * Builds the process-wide AES tables on first use, expands keys for both directions and runs
 * single blocks. gen_tabs derives GF(2^8) logarithms, the S-box and its inverse, then the forward
 * and inverse round tables in four byte rotations. Both key schedules go through
 * RIJNDAEL_KeySchedule, which calls gen_tabs while tab_gen is 0; the decryption schedule then
 * reorders the round keys and passes the inner ones through InvMixColumns. The block functions
 * load a State, run cipher_detail's rounds and store the result back.
 */
#include "aes.h"

#include <array>
#include <cstdint>

#include "aes_modes.h"
#include "cipher_internal.h"

using cipher_detail::byte_of;
using cipher_detail::fl_tab;
using cipher_detail::ft_tab;
using cipher_detail::il_tab;
using cipher_detail::it_tab;
using cipher_detail::load_le32;

// The round tables: zero at process start, filled once by gen_tabs.
alignas(64) cipher_detail::RoundTable cipher_detail::ft_tab;
alignas(64) cipher_detail::RoundTable cipher_detail::it_tab;
alignas(64) cipher_detail::RoundTable cipher_detail::fl_tab;
alignas(64) cipher_detail::RoundTable cipher_detail::il_tab;

namespace {

using ByteTable = std::array<std::uint8_t, 256>;

// Zero at process start; filled once by gen_tabs.
std::uint32_t tab_gen;
ByteTable log_tab;
ByteTable pow_tab;
ByteTable sbx_tab;
ByteTable isb_tab;
std::array<std::uint32_t, 10> rco_tab;

constexpr std::uint32_t rotl32(std::uint32_t x, unsigned n)
{
    // Masking with 31 makes n = 0 return x instead of shifting by 32, which is undefined; gen_tabs
    // rotates lane 0 by 0.
    return (x << n) | (x >> ((32 - n) & 31));
}

constexpr std::uint32_t rotr32(std::uint32_t x, unsigned n)
{
    return (x >> n) | (x << ((32 - n) & 31));
}

constexpr std::uint8_t rotl8(std::uint8_t x, unsigned n)
{
    return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}

std::uint8_t gf_mul(std::uint8_t c, std::uint8_t b)
{
    if (b == 0) {
        return 0;
    }
    // Multiplies by adding logarithms: two logs sum to at most 508, and mod 255 folds that back
    // into pow_tab. Example: gf_mul(2, 0x80) gives 0x1B, which is 0x100 reduced by 0x11B.
    return pow_tab[(log_tab[c] + log_tab[b]) % 255];
}

constexpr std::uint32_t pack(std::uint32_t b0, std::uint32_t b1, std::uint32_t b2, std::uint32_t b3)
{
    return b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
}

void gen_tabs()
{
    // Powers and logarithms of the generator 3 in GF(2^8) mod 0x11B.
    unsigned p = 1;
    for (unsigned i = 0; i < 256; ++i) {
        pow_tab[i] = static_cast<std::uint8_t>(p);
        log_tab[p] = static_cast<std::uint8_t>(i);
        // p times 3, that is p XOR xtime(p): 1, 3, 5, 15 and so on; all 255 nonzero bytes appear
        // before p is 1 again.
        p ^= ((p << 1) & 0xFF) ^ ((p & 0x80) ? 0x1B : 0);
    }
    // The last pass wrote 255 for 3^255 = 1.
    log_tab[1] = 0;

    p = 1;
    for (unsigned i = 0; i < 10; ++i) {
        // rco_tab[i] is 2^i: 0x01 up to 0x80, then 0x1B and 0x36; only 16-byte keys use all ten.
        rco_tab[i] = p;
        p = ((p << 1) & 0xFF) ^ ((p & 0x80) ? 0x1B : 0);
    }

    for (unsigned x = 0; x < 256; ++x) {
        // The inverse is 3^(255 - log x): x = 1 reads pow_tab[255] = 1; 0 has no inverse and is
        // given 0.
        const std::uint8_t inv = x == 0 ? 0 : pow_tab[255 - log_tab[x]];
        const auto s = static_cast<std::uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
        sbx_tab[x] = s;
        isb_tab[s] = static_cast<std::uint8_t>(x);
    }

    for (unsigned x = 0; x < 256; ++x) {
        const std::uint8_t s = sbx_tab[x];
        const std::uint8_t v = isb_tab[x];
        // Byte lanes 0 to 3 of f hold the MixColumns column 2s, s, s, 3s, and those of i the
        // InvMixColumns column 14v, 9v, 13v, 11v; table n rotates them left by 8n bits, so that
        // each table serves one byte position.
        const std::uint32_t f = pack(gf_mul(0x02, s), s, s, gf_mul(0x03, s));
        const std::uint32_t i = pack(gf_mul(0x0E, v), gf_mul(0x09, v), gf_mul(0x0D, v), gf_mul(0x0B, v));
        for (unsigned n = 0; n < 4; ++n) {
            fl_tab[n][x] = static_cast<std::uint32_t>(s) << (8 * n);
            il_tab[n][x] = static_cast<std::uint32_t>(v) << (8 * n);
            ft_tab[n][x] = rotl32(f, 8 * n);
            it_tab[n][x] = rotl32(i, 8 * n);
        }
    }

    // Set last: a reader that sees 1 sees complete tables.
    tab_gen = 1;
}

std::uint32_t sub_word(std::uint32_t y)
{
    return fl_tab[0][byte_of(y, 0)] ^ fl_tab[1][byte_of(y, 1)] ^ fl_tab[2][byte_of(y, 2)] ^ fl_tab[3][byte_of(y, 3)];
}

// Writes the encryption order in whole groups of Nk words: 44, 54 or 64
// words for Nk = 4, 6, 8 (w must hold 64).
void RIJNDAEL_KeySchedule(const std::uint8_t* key, std::uint32_t nk, std::uint32_t* w)
{
    if (tab_gen == 0) {
        gen_tabs();
    }
    if (nk != 4 && nk != 6 && nk != 8) {
        return;
    }
    for (std::uint32_t j = 0; j < nk; ++j) {
        w[j] = load_le32(key + 4 * j);
    }
    // Ten, eight or seven groups give the Nk + 7 round keys and keep i within rco_tab's ten
    // entries.
    const std::uint32_t groups = nk == 4 ? 10 : nk == 6 ? 8 : 7;
    std::uint32_t t = w[nk - 1];
    for (std::uint32_t i = 0; i < groups; ++i) {
        // Right rotation of a little-endian word is RotWord.
        t = sub_word(rotr32(t, 8)) ^ rco_tab[i];
        for (std::uint32_t j = 0; j < nk; ++j) {
            // 32-byte keys also substitute the word halfway through each group.
            if (nk == 8 && j == 4) {
                t = sub_word(t);
            }
            t ^= w[nk * i + j];
            w[nk * i + nk + j] = t;
        }
    }
}

// InvMixColumns of one column, four byte lanes at once.
constexpr std::uint32_t inv_mix(std::uint32_t y)
{
    auto twice = [](std::uint32_t a) { return ((a & 0x7F7F7F7Fu) << 1) ^ (((a & 0x80808080u) >> 7) * 0x1B); };
    const std::uint32_t u = twice(y);
    const std::uint32_t v = twice(u);
    const std::uint32_t e = twice(v);
    const std::uint32_t t = e ^ y;
    // u, v, e and t are 2y, 4y, 8y and 9y, so lane 0 gets 14 (2^4^8) times its own byte, XOR 11
    // (2^9), 13 (4^9) and 9 times bytes 1, 2 and 3.
    return u ^ v ^ e ^ rotr32(u ^ t, 8) ^ rotr32(v ^ t, 16) ^ rotr32(t, 24);
}

bool key_words(std::uint32_t len, std::uint32_t& nk)
{
    if (len != 16 && len != 24 && len != 32) {
        return false;
    }
    nk = len / 4;
    return true;
}

}  // namespace

std::int32_t AES_EncKeySchedule(const std::uint8_t* UserKey, std::uint32_t UserKeyLen, AesAlgInfo* AlgInfo)
{
    std::uint32_t nk = 0;
    if (!key_words(UserKeyLen, nk)) {
        return CTR_INVALID_USERKEYLEN;
    }
    AesKeySchedule& ks = AlgInfo->KeySchedule;
    ks.KeyWords = nk;
    RIJNDAEL_KeySchedule(UserKey, nk, ks.RoundKeys.data());
    return 0;
}

std::int32_t AES_DecKeySchedule(const std::uint8_t* UserKey, std::uint32_t UserKeyLen, AesAlgInfo* AlgInfo)
{
    std::uint32_t nk = 0;
    if (!key_words(UserKeyLen, nk)) {
        return CTR_INVALID_USERKEYLEN;
    }
    AesKeySchedule& ks = AlgInfo->KeySchedule;
    ks.KeyWords = nk;

    std::array<std::uint32_t, 64> e{};
    RIJNDAEL_KeySchedule(UserKey, nk, e.data());

    const std::uint32_t last = 4 * (nk + 6);
    std::uint32_t* d = ks.RoundKeys.data();
    for (std::uint32_t j = 0; j < 4; ++j) {
        d[j] = e[last + j];
    }
    for (std::uint32_t i = 4; i < last; i += 4) {
        for (std::uint32_t j = 0; j < 4; ++j) {
            // Round keys come in reverse order, the inner ones through InvMixColumns as the
            // equivalent inverse cipher needs; for Nk = 4, d[4..7] comes from e[36..39].
            d[i + j] = inv_mix(e[last - i + j]);
        }
    }
    for (std::uint32_t j = 0; j < 4; ++j) {
        d[last + j] = e[j];
    }
    return 0;
}

cipher_detail::State cipher_detail::encrypt_state_call(const AesKeySchedule& ks, const State& s)
{
    // Out-of-line entry to the rounds: the Final functions of aes_modes.cpp use it, while its
    // Update loops inline encrypt_state.
    return encrypt_state(ks, s);
}

cipher_detail::State cipher_detail::decrypt_state_call(const AesKeySchedule& ks, const State& s)
{
    return decrypt_state(ks, s);
}

void AES_Encrypt(const AesKeySchedule* KeySchedule, std::uint8_t* Block)
{
    cipher_detail::store_block(Block, cipher_detail::encrypt_state(*KeySchedule, cipher_detail::load_block(Block)));
}

void AES_Decrypt(const AesKeySchedule* KeySchedule, std::uint8_t* Block)
{
    cipher_detail::store_block(Block, cipher_detail::decrypt_state(*KeySchedule, cipher_detail::load_block(Block)));
}
