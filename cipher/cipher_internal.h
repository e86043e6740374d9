// Shared inside the cipher library, not published: the byte order of the
// word packing, the round tables and the unrolled rounds (inlined into the
// mode loops so that a chained block stays in registers).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "aes.h"

namespace cipher_detail {

// Four sub-tables [n][x]; one array so that a single base register reaches
// all four.
using RoundTable = std::array<std::array<std::uint32_t, 256>, 4>;

// Zero until the first key schedule fills them (aes_core.cpp); never written
// afterwards. Forward and inverse round tables, forward and inverse
// last-round tables.
extern RoundTable ft_tab;
extern RoundTable it_tab;
extern RoundTable fl_tab;
extern RoundTable il_tab;

// A block as four little-endian words: w0 is bytes 0-3 (column 0).
struct State {
    std::uint32_t w0, w1, w2, w3;
};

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

[[gnu::always_inline]] inline State load_block(const std::uint8_t* p)
{
    return {load_le32(p), load_le32(p + 4), load_le32(p + 8), load_le32(p + 12)};
}

[[gnu::always_inline]] inline void store_block(std::uint8_t* p, const State& s)
{
    store_le32(p, s.w0);
    store_le32(p + 4, s.w1);
    store_le32(p + 8, s.w2);
    store_le32(p + 12, s.w3);
}

[[gnu::always_inline]] inline State operator^(const State& a, const State& b)
{
    return {a.w0 ^ b.w0, a.w1 ^ b.w1, a.w2 ^ b.w2, a.w3 ^ b.w3};
}

[[gnu::always_inline]] inline std::size_t byte_of(std::uint32_t w, unsigned n)
{
    return (w >> (8 * n)) & 0xFF;
}

// What the rounds are shaped for. On 32-bit ARM a rotation is free as an
// operand of the XOR that consumes it, and 14 registers are free: one block's
// state, the next state, the table and key pointers and two temporaries fit;
// a second block's state does not.
#if defined(__arm__)
inline constexpr bool kRotateIsFree = true;
inline constexpr bool kFewRegisters = true;
#else
inline constexpr bool kRotateIsFree = false;
inline constexpr bool kFewRegisters = false;
#endif

// Entry x of sub-table n. Every sub-table is sub-table 0 rotated left by 8n
// bits (gen_tabs builds all four tables so). Where a rotation is free, only
// sub-table 0 is read: one base register serves every lookup and no address
// is computed per sub-table, which leaves registers for the state. Elsewhere
// a rotation costs an instruction, and the four sub-tables are read instead.
[[gnu::always_inline]] inline std::uint32_t lookup(const RoundTable& T, unsigned n, std::uint32_t w, unsigned byte)
{
    if constexpr (kRotateIsFree) {
        return std::rotl(T[0][byte_of(w, byte)], static_cast<int>(8 * n));
    } else {
        return T[n][byte_of(w, byte)];
    }
}

// One column of a round: sub-table n looks up byte n of word a, b, c or d.
// Where registers are few, the column ends in a fence: its word passes
// through an empty volatile asm, which emits nothing, must find the word
// complete, and is not moved across by GCC's instruction scheduler. Without
// it, GCC's scheduling before register allocation, which it runs on 32-bit
// ARM, starts the table loads of all four columns at once; the loaded words
// outnumber the registers and go to the stack and back, some 60 extra loads
// and stores per block.
[[gnu::always_inline]] inline std::uint32_t column(const RoundTable& T, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                                   std::uint32_t d, std::uint32_t k)
{
    std::uint32_t t = (lookup(T, 0, a, 0) ^ lookup(T, 1, b, 1)) ^ (lookup(T, 2, c, 2) ^ lookup(T, 3, d, 3)) ^ k;
    if constexpr (kFewRegisters) {
        asm volatile("" : "+r"(t));
    }
    return t;
}

// One round, forward: the row shift is folded into which word feeds each
// sub-table (s[n], s[n+1], s[n+2], s[n+3]). A braced list computes the
// columns in order, one after the other between the fences.
[[gnu::always_inline]] inline State fwd_round(const RoundTable& T, const std::uint32_t* k, const State& s)
{
    return {column(T, s.w0, s.w1, s.w2, s.w3, k[0]), column(T, s.w1, s.w2, s.w3, s.w0, k[1]),
            column(T, s.w2, s.w3, s.w0, s.w1, k[2]), column(T, s.w3, s.w0, s.w1, s.w2, k[3])};
}

// Inverse row shift: s[n], s[n+3], s[n+2], s[n+1].
[[gnu::always_inline]] inline State inv_round(const RoundTable& T, const std::uint32_t* k, const State& s)
{
    return {column(T, s.w0, s.w3, s.w2, s.w1, k[0]), column(T, s.w1, s.w0, s.w3, s.w2, k[1]),
            column(T, s.w2, s.w1, s.w0, s.w3, k[2]), column(T, s.w3, s.w2, s.w1, s.w0, k[3])};
}

// The whole cipher on a state, rounds written out and entered by KeyWords:
// 8 runs two extra rounds and continues into the path of 6, 6 two more into
// the common path of 4. Deliberately, any other KeyWords runs no round: the
// result is the input XORed with the first round key.
template <State (*Round)(const RoundTable&, const std::uint32_t*, const State&)>
[[gnu::always_inline]] inline State run_rounds(const RoundTable& full, const RoundTable& last, const AesKeySchedule& ks, State s)
{
    const std::uint32_t* k = ks.RoundKeys.data();
    s = s ^ State{k[0], k[1], k[2], k[3]};
    switch (ks.KeyWords) {
    case 8:
        s = Round(full, k + 4, s);
        s = Round(full, k + 8, s);
        k += 8;
        [[fallthrough]];
    case 6:
        s = Round(full, k + 4, s);
        s = Round(full, k + 8, s);
        k += 8;
        [[fallthrough]];
    case 4:
        s = Round(full, k + 4, s);
        s = Round(full, k + 8, s);
        s = Round(full, k + 12, s);
        s = Round(full, k + 16, s);
        s = Round(full, k + 20, s);
        s = Round(full, k + 24, s);
        s = Round(full, k + 28, s);
        s = Round(full, k + 32, s);
        s = Round(full, k + 36, s);
        s = Round(last, k + 40, s);
        break;
    default:
        break;
    }
    return s;
}

// Forward cipher (encryption-order schedule) and inverse cipher
// (decryption-order schedule) of one block held as words.
[[gnu::always_inline]] inline State encrypt_state(const AesKeySchedule& ks, const State& s)
{
    return run_rounds<fwd_round>(ft_tab, fl_tab, ks, s);
}

[[gnu::always_inline]] inline State decrypt_state(const AesKeySchedule& ks, const State& s)
{
    return run_rounds<inv_round>(it_tab, il_tab, ks, s);
}

// Two independent blocks at once, round by round: the two dependency chains
// interleave, so a core that would otherwise wait on one block's table loads
// works on the other. For the modes whose blocks do not depend on each other.
template <State (*Round)(const RoundTable&, const std::uint32_t*, const State&)>
[[gnu::always_inline]] inline void run_rounds2(const RoundTable& full, const RoundTable& last, const AesKeySchedule& ks, State& a,
                                               State& b)
{
    const std::uint32_t* k = ks.RoundKeys.data();
    auto both = [&](const RoundTable& T, const std::uint32_t* rk) __attribute__((always_inline)) {
        a = Round(T, rk, a);
        b = Round(T, rk, b);
    };
    const State k0{k[0], k[1], k[2], k[3]};
    a = a ^ k0;
    b = b ^ k0;
    switch (ks.KeyWords) {
    case 8:
        both(full, k + 4);
        both(full, k + 8);
        k += 8;
        [[fallthrough]];
    case 6:
        both(full, k + 4);
        both(full, k + 8);
        k += 8;
        [[fallthrough]];
    case 4:
        both(full, k + 4);
        both(full, k + 8);
        both(full, k + 12);
        both(full, k + 16);
        both(full, k + 20);
        both(full, k + 24);
        both(full, k + 28);
        both(full, k + 32);
        both(full, k + 36);
        both(last, k + 40);
        break;
    default:
        break;
    }
}

[[gnu::always_inline]] inline void encrypt_state2(const AesKeySchedule& ks, State& a, State& b)
{
    run_rounds2<fwd_round>(ft_tab, fl_tab, ks, a, b);
}

[[gnu::always_inline]] inline void decrypt_state2(const AesKeySchedule& ks, State& a, State& b)
{
    run_rounds2<inv_round>(it_tab, il_tab, ks, a, b);
}

// The same, not inlined: for the once-per-message blocks of Final.
State encrypt_state_call(const AesKeySchedule& ks, const State& s);
State decrypt_state_call(const AesKeySchedule& ks, const State& s);

}  // namespace cipher_detail
