// AES block cipher (FIPS-197) with 128-, 192- and 256-bit keys, one 16-byte
// block at a time, in place.
//
// Ownership: an AesKeySchedule is plain caller-owned memory, normally the
// KeySchedule member of the caller's AesAlgInfo (aes_modes.h); nothing here
// allocates. The lookup tables are process-wide: computed in memory by the
// first key schedule that accepts its key length, never rebuilt or freed.
// The block functions assume that has happened. No locks: single-threaded use.
// Not constant-time: the round tables are indexed by key- and data-dependent
// bytes, so cache timing can reveal key material to a local observer.
// Bytes are packed into words little-endian on every host, so results are
// byte-identical on big-endian machines; keys and blocks may be unaligned.
#pragma once

#include <array>
#include <cstdint>

// Result codes of the cipher library; 0 is success.
inline constexpr std::int32_t CTR_FATAL_ERROR = 0x1001;
inline constexpr std::int32_t CTR_INVALID_USERKEYLEN = 0x1002;
inline constexpr std::int32_t CTR_PAD_CHECK_ERROR = 0x1003;
inline constexpr std::int32_t CTR_DATA_LEN_ERROR = 0x1004;
inline constexpr std::int32_t CTR_CIPHER_LEN_ERROR = 0x1005;

namespace recorder {
inline constexpr std::uint32_t kAesBlockLen = 16;
}  // namespace recorder

// The expanded key: 68 words. KeyWords is Nk, the key length in 32-bit words
// (4, 6 or 8; the round count is Nk + 6). RoundKeys holds four words per round
// key in the order the schedule's direction consumes them; the encryption
// expansion writes up to 64 words, the decryption order 44, 52 or 60.
struct AesKeySchedule {
    std::uint32_t KeyWords;
    std::array<std::uint32_t, 67> RoundKeys;
};

struct AesAlgInfo;  // aes_modes.h

// Expands the key into AlgInfo->KeySchedule in encryption order.
//   UserKey (in): UserKeyLen bytes, any alignment.  AlgInfo (updated): only
//   its KeySchedule member is written.
// Returns 0, or CTR_INVALID_USERKEYLEN when UserKeyLen is not 16, 24 or 32;
// the record is then untouched and the tables are not built by this call.
std::int32_t AES_EncKeySchedule(const std::uint8_t* UserKey, std::uint32_t UserKeyLen, AesAlgInfo* AlgInfo);

// As AES_EncKeySchedule, in decryption order (the equivalent inverse cipher):
// the schedule for AES_Decrypt. OFB and CFB decrypt with the encryption order.
std::int32_t AES_DecKeySchedule(const std::uint8_t* UserKey, std::uint32_t UserKeyLen, AesAlgInfo* AlgInfo);

// Replaces the 16 bytes at Block (updated, any alignment) by their encryption
// under an encryption-order schedule (in). KeyWords picks the round count and
// is not validated: a value other than 4, 6 or 8 runs no round and leaves the
// block XORed with RoundKeys[0..3]. Some key schedule must have been made in
// the process before the first call (the tables are not checked).
void AES_Encrypt(const AesKeySchedule* KeySchedule, std::uint8_t* Block);

// As AES_Encrypt, decrypting, with a schedule from AES_DecKeySchedule; an
// encryption-order schedule gives bytes that are not the plaintext.
void AES_Decrypt(const AesKeySchedule* KeySchedule, std::uint8_t* Block);
