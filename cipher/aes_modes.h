// Streaming block modes over AES: ECB, CBC, OFB and CFB (128-bit feedback),
// with PKCS #7 or no padding, in the pattern SetAlgInfo, key schedule, Init,
// Update any number of times, Final.
//
// Ownership: the AesAlgInfo context is the caller's (a local is fine) and
// holds the whole state of one message; nothing is allocated and there are
// no globals beyond the cipher tables of aes.h. A context serves one message
// at a time and may be restarted with Init. Not constant-time (see aes.h);
// the PKCS #7 check reports bad padding by its result, a padding oracle to
// anyone who can submit ciphertexts and see that result.
//
// Output room: the caller provides it; the output area's size is never
// tested. With T = PendingLen before the call + input length, an encryption
// Update writes T rounded down to a multiple of 16 bytes (0 when T < 16), a
// decryption Update T - r, r = T mod 16 or 16 when that is 0 (0 when
// T <= 16); ECB/CBC Final writes 0 or 16 bytes, OFB/CFB Final PendingLen.
// Encryption holds back 0-15 bytes, decryption 1-16, until the next call.
#pragma once

#include <array>
#include <cstdint>

#include "aes.h"

inline constexpr std::uint32_t MODE_ECB = 1;
inline constexpr std::uint32_t MODE_CBC = 2;
inline constexpr std::uint32_t MODE_OFB = 3;  // output feedback, 128-bit
inline constexpr std::uint32_t MODE_CFB = 4;  // cipher feedback, 128-bit segments

inline constexpr std::uint32_t PAD_NONE = 1;   // ECB/CBC data must be whole blocks
inline constexpr std::uint32_t PAD_PKCS7 = 2;  // 1-16 bytes of value k added

// The streaming context. Members in this order; the key schedule functions
// write only KeySchedule, everything else belongs to the mode functions.
struct AesAlgInfo {
    std::uint32_t Mode;                              // MODE_*, stored unchecked
    std::uint32_t Padding;                           // PAD_*, stored unchecked
    std::array<std::uint8_t, 16> InitVector;         // all zero when none given
    std::array<std::uint8_t, 16> ChainBlock;         // feedback block (not ECB)
    std::array<std::uint8_t, 16> Pending;            // bytes carried between calls
    std::uint32_t PendingLen;                        // valid bytes in Pending, 0-16
    AesKeySchedule KeySchedule;
};

// Stores Mode and Padding as given (validated only later, by Update and
// Final) and copies 16 bytes from InitVector (in, may be null: all zero).
// Touches no other member.
void AES_SetAlgInfo(std::uint32_t Mode, std::uint32_t Padding, const std::uint8_t* InitVector, AesAlgInfo* AlgInfo);

// Start a message: PendingLen = 0 and, unless Mode is MODE_ECB, ChainBlock =
// InitVector. Both directions are the same operation. Always return 0.
std::int32_t AES_EncInit(AesAlgInfo* AlgInfo);
std::int32_t AES_DecInit(AesAlgInfo* AlgInfo);

// Feed InLen bytes of the message (In, any alignment) and write every block
// that is complete (see the header note) to Out; *OutLen (out, its value on
// entry ignored) receives the count written. Results: 0; CTR_FATAL_ERROR when
// Mode is not 1-4 (nothing touched), when In == Out and the call would write
// (context unchanged, *OutLen = T), or when the context is not in a started
// state (PendingLen above 16) or T would not fit 32 bits (nothing touched).
// Areas that overlap at different addresses give unspecified bytes.
std::int32_t AES_EncUpdate(AesAlgInfo* AlgInfo, const std::uint8_t* In, std::uint32_t InLen, std::uint8_t* Out, std::uint32_t* OutLen);
std::int32_t AES_DecUpdate(AesAlgInfo* AlgInfo, const std::uint8_t* In, std::uint32_t InLen, std::uint8_t* Out, std::uint32_t* OutLen);

// Finish an encryption: ECB/CBC pad the held bytes (PKCS #7) to a block and
// write it, or with PAD_NONE write nothing when nothing is held; OFB/CFB
// encipher the held bytes. *OutLen (out) receives the count. Results: 0;
// CTR_DATA_LEN_ERROR (PAD_NONE with bytes held) or CTR_FATAL_ERROR (Padding
// not 1-2, Mode not 1-4, PendingLen above 16), nothing written and *OutLen
// untouched. OFB/CFB ignore Padding. Does not restart the context.
std::int32_t AES_EncFinal(AesAlgInfo* AlgInfo, std::uint8_t* Out, std::uint32_t* OutLen);

// Finish a decryption. ECB/CBC: nothing held gives 0 bytes and success;
// otherwise the held block is decrypted whole into Out (16 bytes of room)
// and *OutLen = 16 minus the padding removed. Results: 0; CTR_CIPHER_LEN_ERROR
// (held bytes not a whole block; nothing written, *OutLen = 16);
// CTR_PAD_CHECK_ERROR (bad PKCS #7 padding) or CTR_FATAL_ERROR (Padding not
// 1-2), with the decrypted block left in Out and *OutLen = 16; CTR_FATAL_ERROR
// for Mode not 1-4, nothing touched. OFB/CFB write the held 0-16 bytes.
std::int32_t AES_DecFinal(AesAlgInfo* AlgInfo, std::uint8_t* Out, std::uint32_t* OutLen);

// The per-mode decryption Finals that AES_DecFinal dispatches to, callable
// directly (the other per-mode functions are internal). Same arguments and
// results as AES_DecFinal for that mode, except that Mode is not read: each
// finishes as its own mode whatever the context says, so the caller makes
// sure the context was set up for it. ECB/CBC need the decryption key
// schedule, OFB/CFB the encryption one (neither is checked). OFB and CFB
// advance ChainBlock by one block even with nothing held, write PendingLen
// bytes and give CTR_FATAL_ERROR only for PendingLen above 16 (nothing
// touched).
std::int32_t ECB_DecFinal(AesAlgInfo* AlgInfo, std::uint8_t* Out, std::uint32_t* OutLen);
std::int32_t CBC_DecFinal(AesAlgInfo* AlgInfo, std::uint8_t* Out, std::uint32_t* OutLen);
std::int32_t OFB_DecFinal(AesAlgInfo* AlgInfo, std::uint8_t* Out, std::uint32_t* OutLen);
std::int32_t CFB_DecFinal(AesAlgInfo* AlgInfo, std::uint8_t* Out, std::uint32_t* OutLen);
