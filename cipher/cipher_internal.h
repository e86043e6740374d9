// Shared inside the cipher library, not published: the byte order of the
// word packing, block helpers, and the per-mode decryption Final functions
// (external linkage, called through the AES_DecFinal dispatcher).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "aes_modes.h"

namespace cipher_detail {

// Four bytes as a little-endian word, whatever the host's byte order.
[[gnu::always_inline]] inline std::uint32_t load_le32(const std::uint8_t* p)
{
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) {
        w = __builtin_bswap32(w);
    }
    return w;
}

[[gnu::always_inline]] inline void store_le32(std::uint8_t* p, std::uint32_t w)
{
    if constexpr (std::endian::native == std::endian::big) {
        w = __builtin_bswap32(w);
    }
    std::memcpy(p, &w, sizeof w);
}

// dst = a XOR b over one 16-byte block; any of the three may be the same.
[[gnu::always_inline]] inline void xor_block(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b)
{
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&a1, a + 8, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&b1, b + 8, 8);
    a0 ^= b0;
    a1 ^= b1;
    std::memcpy(dst, &a0, 8);
    std::memcpy(dst + 8, &a1, 8);
}

[[gnu::always_inline]] inline void copy_block(std::uint8_t* dst, const std::uint8_t* src)
{
    std::memcpy(dst, src, AES_BLOCK_LEN);
}

}  // namespace cipher_detail

// Per-mode decryption Final functions; same contract as AES_DecFinal for
// their own mode (the dispatcher has already checked Mode).
std::int32_t ECB_DecFinal(AesAlgInfo* AlgInfo, std::uint8_t* Out, std::uint32_t* OutLen);
std::int32_t CBC_DecFinal(AesAlgInfo* AlgInfo, std::uint8_t* Out, std::uint32_t* OutLen);
std::int32_t OFB_DecFinal(AesAlgInfo* AlgInfo, std::uint8_t* Out, std::uint32_t* OutLen);
std::int32_t CFB_DecFinal(AesAlgInfo* AlgInfo, std::uint8_t* Out, std::uint32_t* OutLen);
