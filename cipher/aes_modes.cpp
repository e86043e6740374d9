#include "aes_modes.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "cipher_internal.h"

using cipher_detail::copy_block;
using cipher_detail::xor_block;

namespace {

constexpr std::uint32_t kBlock = AES_BLOCK_LEN;

enum class Direction { Encrypt, Decrypt };

// The frame shared by all eight per-mode Update functions; `step` turns one
// 16-byte input block into one output block (never the same address).
template <Direction D, typename Step>
std::int32_t update_frame(AesAlgInfo* ctx, const std::uint8_t* in, std::uint32_t len, std::uint8_t* out,
                          std::uint32_t* outLen, Step step)
{
    const std::uint32_t held = ctx->PendingLen;
    // A context that was never started, or a length whose total wraps,
    // would send the copies below past Pending.
    if (held > kBlock || len > std::numeric_limits<std::uint32_t>::max() - kBlock) {
        return CTR_FATAL_ERROR;
    }
    const std::uint32_t total = held + len;
    *outLen = total;

    // Decryption keeps a complete last block back for Final's padding check.
    const bool holdBack = D == Direction::Encrypt ? total < kBlock : total <= kBlock;
    if (holdBack) {
        std::copy_n(in, len, ctx->Pending.data() + held);
        ctx->PendingLen = total;
        *outLen = 0;
        return 0;
    }
    if (in == out) {
        return CTR_FATAL_ERROR;
    }

    const std::uint32_t fill = kBlock - held;
    std::copy_n(in, fill, ctx->Pending.data() + held);
    step(ctx, ctx->Pending.data(), out);
    in += fill;
    out += kBlock;
    std::uint32_t rest = len - fill;
    while (D == Direction::Encrypt ? rest >= kBlock : rest > kBlock) {
        step(ctx, in, out);
        in += kBlock;
        out += kBlock;
        rest -= kBlock;
    }
    std::copy_n(in, rest, ctx->Pending.data());
    ctx->PendingLen = rest;
    *outLen = total - rest;
    return 0;
}

void ecb_encrypt_block(AesAlgInfo* ctx, const std::uint8_t* in, std::uint8_t* out)
{
    copy_block(out, in);
    AES_Encrypt(&ctx->KeySchedule, out);
}

void ecb_decrypt_block(AesAlgInfo* ctx, const std::uint8_t* in, std::uint8_t* out)
{
    copy_block(out, in);
    AES_Decrypt(&ctx->KeySchedule, out);
}

void cbc_encrypt_block(AesAlgInfo* ctx, const std::uint8_t* in, std::uint8_t* out)
{
    xor_block(out, in, ctx->ChainBlock.data());
    AES_Encrypt(&ctx->KeySchedule, out);
    copy_block(ctx->ChainBlock.data(), out);
}

void cbc_decrypt_block(AesAlgInfo* ctx, const std::uint8_t* in, std::uint8_t* out)
{
    // in may be Pending, which the caller overwrites later: keep the
    // ciphertext block for the chain before anything else.
    std::uint8_t cipher[kBlock];
    copy_block(cipher, in);
    copy_block(out, in);
    AES_Decrypt(&ctx->KeySchedule, out);
    xor_block(out, out, ctx->ChainBlock.data());
    copy_block(ctx->ChainBlock.data(), cipher);
}

void ofb_block(AesAlgInfo* ctx, const std::uint8_t* in, std::uint8_t* out)
{
    AES_Encrypt(&ctx->KeySchedule, ctx->ChainBlock.data());
    xor_block(out, in, ctx->ChainBlock.data());
}

void cfb_encrypt_block(AesAlgInfo* ctx, const std::uint8_t* in, std::uint8_t* out)
{
    AES_Encrypt(&ctx->KeySchedule, ctx->ChainBlock.data());
    xor_block(ctx->ChainBlock.data(), ctx->ChainBlock.data(), in);
    copy_block(out, ctx->ChainBlock.data());
}

void cfb_decrypt_block(AesAlgInfo* ctx, const std::uint8_t* in, std::uint8_t* out)
{
    AES_Encrypt(&ctx->KeySchedule, ctx->ChainBlock.data());
    xor_block(out, ctx->ChainBlock.data(), in);
    copy_block(ctx->ChainBlock.data(), in);
}

// Pads buf, which holds n bytes, to a whole block. Returns the pad count
// (0-16) or an error code (every value above 16 is one).
std::uint32_t PaddSet(std::uint8_t* buf, std::uint32_t n, std::uint32_t blockLen, std::uint32_t padding)
{
    if (n > blockLen) {
        return CTR_FATAL_ERROR;
    }
    switch (padding) {
    case PAD_NONE:
        return n == 0 ? 0 : CTR_DATA_LEN_ERROR;
    case PAD_PKCS7: {
        const std::uint32_t k = blockLen - n;
        std::fill_n(buf + n, k, static_cast<std::uint8_t>(k));
        return k;
    }
    default:
        return CTR_FATAL_ERROR;
    }
}

// Number of padding bytes that end the decrypted block (0-16), or an error.
std::uint32_t PaddCheck(const std::uint8_t* block, std::uint32_t blockLen, std::uint32_t padding)
{
    switch (padding) {
    case PAD_NONE:
        return 0;
    case PAD_PKCS7: {
        const std::uint32_t v = block[blockLen - 1];
        if (v == 0 || v > blockLen) {
            return CTR_PAD_CHECK_ERROR;
        }
        for (std::uint32_t i = 1; i <= v; ++i) {
            if (block[blockLen - i] != v) {
                return CTR_PAD_CHECK_ERROR;
            }
        }
        return v;
    }
    default:
        return CTR_FATAL_ERROR;
    }
}

std::int32_t ECB_EncUpdate(AesAlgInfo* ctx, const std::uint8_t* in, std::uint32_t len, std::uint8_t* out, std::uint32_t* outLen)
{
    return update_frame<Direction::Encrypt>(ctx, in, len, out, outLen, ecb_encrypt_block);
}

std::int32_t ECB_DecUpdate(AesAlgInfo* ctx, const std::uint8_t* in, std::uint32_t len, std::uint8_t* out, std::uint32_t* outLen)
{
    return update_frame<Direction::Decrypt>(ctx, in, len, out, outLen, ecb_decrypt_block);
}

std::int32_t CBC_EncUpdate(AesAlgInfo* ctx, const std::uint8_t* in, std::uint32_t len, std::uint8_t* out, std::uint32_t* outLen)
{
    return update_frame<Direction::Encrypt>(ctx, in, len, out, outLen, cbc_encrypt_block);
}

std::int32_t CBC_DecUpdate(AesAlgInfo* ctx, const std::uint8_t* in, std::uint32_t len, std::uint8_t* out, std::uint32_t* outLen)
{
    return update_frame<Direction::Decrypt>(ctx, in, len, out, outLen, cbc_decrypt_block);
}

std::int32_t OFB_EncUpdate(AesAlgInfo* ctx, const std::uint8_t* in, std::uint32_t len, std::uint8_t* out, std::uint32_t* outLen)
{
    return update_frame<Direction::Encrypt>(ctx, in, len, out, outLen, ofb_block);
}

std::int32_t OFB_DecUpdate(AesAlgInfo* ctx, const std::uint8_t* in, std::uint32_t len, std::uint8_t* out, std::uint32_t* outLen)
{
    return update_frame<Direction::Decrypt>(ctx, in, len, out, outLen, ofb_block);
}

std::int32_t CFB_EncUpdate(AesAlgInfo* ctx, const std::uint8_t* in, std::uint32_t len, std::uint8_t* out, std::uint32_t* outLen)
{
    return update_frame<Direction::Encrypt>(ctx, in, len, out, outLen, cfb_encrypt_block);
}

std::int32_t CFB_DecUpdate(AesAlgInfo* ctx, const std::uint8_t* in, std::uint32_t len, std::uint8_t* out, std::uint32_t* outLen)
{
    return update_frame<Direction::Decrypt>(ctx, in, len, out, outLen, cfb_decrypt_block);
}

template <typename Step>
std::int32_t padded_enc_final(AesAlgInfo* ctx, std::uint8_t* out, std::uint32_t* outLen, Step step)
{
    const std::uint32_t k = PaddSet(ctx->Pending.data(), ctx->PendingLen, kBlock, ctx->Padding);
    if (k > kBlock) {
        return static_cast<std::int32_t>(k);
    }
    if (k == 0) {
        *outLen = 0;
        return 0;
    }
    step(ctx, ctx->Pending.data(), out);
    *outLen = kBlock;
    return 0;
}

std::int32_t ECB_EncFinal(AesAlgInfo* ctx, std::uint8_t* out, std::uint32_t* outLen)
{
    return padded_enc_final(ctx, out, outLen, ecb_encrypt_block);
}

std::int32_t CBC_EncFinal(AesAlgInfo* ctx, std::uint8_t* out, std::uint32_t* outLen)
{
    return padded_enc_final(ctx, out, outLen, cbc_encrypt_block);
}

// The keystream block is advanced even when nothing is held.
std::int32_t OFB_EncFinal(AesAlgInfo* ctx, std::uint8_t* out, std::uint32_t* outLen)
{
    const std::uint32_t n = ctx->PendingLen;
    if (n > kBlock) {
        return CTR_FATAL_ERROR;
    }
    AES_Encrypt(&ctx->KeySchedule, ctx->ChainBlock.data());
    for (std::uint32_t i = 0; i < n; ++i) {
        out[i] = ctx->Pending[i] ^ ctx->ChainBlock[i];
    }
    *outLen = n;
    return 0;
}

// Both directions: the held bytes are XORed with E(x). Bytes of Pending past
// PendingLen only reach the part of the feedback block that is not written.
std::int32_t CFB_EncFinal(AesAlgInfo* ctx, std::uint8_t* out, std::uint32_t* outLen)
{
    const std::uint32_t n = ctx->PendingLen;
    if (n > kBlock) {
        return CTR_FATAL_ERROR;
    }
    AES_Encrypt(&ctx->KeySchedule, ctx->ChainBlock.data());
    xor_block(ctx->ChainBlock.data(), ctx->ChainBlock.data(), ctx->Pending.data());
    std::copy_n(ctx->ChainBlock.data(), n, out);
    *outLen = n;
    return 0;
}

template <typename Step>
std::int32_t padded_dec_final(AesAlgInfo* ctx, std::uint8_t* out, std::uint32_t* outLen, Step step)
{
    if (ctx->PendingLen == 0) {
        *outLen = 0;
        return 0;
    }
    *outLen = kBlock;
    if (ctx->PendingLen != kBlock) {
        return CTR_CIPHER_LEN_ERROR;
    }
    step(ctx, ctx->Pending.data(), out);
    const std::uint32_t k = PaddCheck(out, kBlock, ctx->Padding);
    if (k > kBlock) {
        // Deliberately left as is: the decrypted block, padding included,
        // stays in the output area and the count says 16.
        return static_cast<std::int32_t>(k);
    }
    *outLen = kBlock - k;
    return 0;
}

}  // namespace

std::int32_t ECB_DecFinal(AesAlgInfo* AlgInfo, std::uint8_t* Out, std::uint32_t* OutLen)
{
    return padded_dec_final(AlgInfo, Out, OutLen, ecb_decrypt_block);
}

std::int32_t CBC_DecFinal(AesAlgInfo* AlgInfo, std::uint8_t* Out, std::uint32_t* OutLen)
{
    return padded_dec_final(AlgInfo, Out, OutLen, cbc_decrypt_block);
}

std::int32_t OFB_DecFinal(AesAlgInfo* AlgInfo, std::uint8_t* Out, std::uint32_t* OutLen)
{
    return OFB_EncFinal(AlgInfo, Out, OutLen);
}

std::int32_t CFB_DecFinal(AesAlgInfo* AlgInfo, std::uint8_t* Out, std::uint32_t* OutLen)
{
    return CFB_EncFinal(AlgInfo, Out, OutLen);
}

void AES_SetAlgInfo(std::uint32_t Mode, std::uint32_t Padding, const std::uint8_t* InitVector, AesAlgInfo* AlgInfo)
{
    AlgInfo->Mode = Mode;
    AlgInfo->Padding = Padding;
    if (InitVector != nullptr) {
        std::copy_n(InitVector, kBlock, AlgInfo->InitVector.data());
    } else {
        AlgInfo->InitVector.fill(0);
    }
}

std::int32_t AES_EncInit(AesAlgInfo* AlgInfo)
{
    AlgInfo->PendingLen = 0;
    if (AlgInfo->Mode != MODE_ECB) {
        AlgInfo->ChainBlock = AlgInfo->InitVector;
    }
    return 0;
}

std::int32_t AES_DecInit(AesAlgInfo* AlgInfo)
{
    return AES_EncInit(AlgInfo);
}

std::int32_t AES_EncUpdate(AesAlgInfo* AlgInfo, const std::uint8_t* In, std::uint32_t InLen, std::uint8_t* Out, std::uint32_t* OutLen)
{
    switch (AlgInfo->Mode) {
    case MODE_ECB:
        return ECB_EncUpdate(AlgInfo, In, InLen, Out, OutLen);
    case MODE_CBC:
        return CBC_EncUpdate(AlgInfo, In, InLen, Out, OutLen);
    case MODE_OFB:
        return OFB_EncUpdate(AlgInfo, In, InLen, Out, OutLen);
    case MODE_CFB:
        return CFB_EncUpdate(AlgInfo, In, InLen, Out, OutLen);
    default:
        return CTR_FATAL_ERROR;
    }
}

std::int32_t AES_DecUpdate(AesAlgInfo* AlgInfo, const std::uint8_t* In, std::uint32_t InLen, std::uint8_t* Out, std::uint32_t* OutLen)
{
    switch (AlgInfo->Mode) {
    case MODE_ECB:
        return ECB_DecUpdate(AlgInfo, In, InLen, Out, OutLen);
    case MODE_CBC:
        return CBC_DecUpdate(AlgInfo, In, InLen, Out, OutLen);
    case MODE_OFB:
        return OFB_DecUpdate(AlgInfo, In, InLen, Out, OutLen);
    case MODE_CFB:
        return CFB_DecUpdate(AlgInfo, In, InLen, Out, OutLen);
    default:
        return CTR_FATAL_ERROR;
    }
}

std::int32_t AES_EncFinal(AesAlgInfo* AlgInfo, std::uint8_t* Out, std::uint32_t* OutLen)
{
    switch (AlgInfo->Mode) {
    case MODE_ECB:
        return ECB_EncFinal(AlgInfo, Out, OutLen);
    case MODE_CBC:
        return CBC_EncFinal(AlgInfo, Out, OutLen);
    case MODE_OFB:
        return OFB_EncFinal(AlgInfo, Out, OutLen);
    case MODE_CFB:
        return CFB_EncFinal(AlgInfo, Out, OutLen);
    default:
        return CTR_FATAL_ERROR;
    }
}

std::int32_t AES_DecFinal(AesAlgInfo* AlgInfo, std::uint8_t* Out, std::uint32_t* OutLen)
{
    switch (AlgInfo->Mode) {
    case MODE_ECB:
        return ECB_DecFinal(AlgInfo, Out, OutLen);
    case MODE_CBC:
        return CBC_DecFinal(AlgInfo, Out, OutLen);
    case MODE_OFB:
        return OFB_DecFinal(AlgInfo, Out, OutLen);
    case MODE_CFB:
        return CFB_DecFinal(AlgInfo, Out, OutLen);
    default:
        return CTR_FATAL_ERROR;
    }
}
