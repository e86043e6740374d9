#include "aes_modes.h"

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>

#include "cipher_internal.h"

using cipher_detail::load_block;
using cipher_detail::State;
using cipher_detail::store_block;

namespace {

constexpr std::uint32_t kBlock = recorder::kAesBlockLen;

enum class Direction { Encrypt, Decrypt };

using Cipher = State (*)(const AesKeySchedule&, const State&);
using CipherPair = void (*)(const AesKeySchedule&, State&, State&);

// Whether the modes whose blocks do not wait on each other run two blocks
// through the rounds together. Not where registers are few: two states do not
// fit beside each other, and the spills cost more than the interleaving gains.
constexpr bool kPairBlocks = !cipher_detail::kFewRegisters;

// The step protocol: the per-block work of one mode in one direction, as
// update_frame and one_block drive it. A step type S provides
//   S step(ctx)       made at the start of a call that writes output: takes
//                     the key schedule and loads the feedback block x from
//                     ChainBlock (ECB has none), which then stays in
//                     registers for the whole call;
//   step(in, out)     turns the 16-byte block at in into the 16 bytes at out
//                     and advances x; in and out are never the same address,
//                     and in is read whole before out is written;
//   S::kPairs         true when a block does not wait on the output of the
//                     block before it, so that two can share the rounds;
//   step.pair(in0, in1, out)
//                     only when kPairs: the blocks at in0 and in1 into out
//                     and out + 16, with the same bytes and the same x as two
//                     single steps;
//   step.finish(ctx)  puts x back into ChainBlock, once, after the call's
//                     last block.
// A step never touches Pending or PendingLen; they belong to the frame. The
// template argument C of each step is the block cipher: the inlined rounds
// in the Update loops, the out-of-line ones in Final.
template <typename S>
concept BlockStep = std::constructible_from<S, const AesAlgInfo*> &&
                    requires(S step, const std::uint8_t* in, std::uint8_t* out, AesAlgInfo* ctx) {
                        { S::kPairs } -> std::convertible_to<bool>;
                        step(in, out);
                        step.finish(ctx);
                    } && (!S::kPairs || requires(S step, const std::uint8_t* in, std::uint8_t* out) { step.pair(in, in, out); });

// One step type both ways: C is the block cipher of the direction, P the
// same cipher over two blocks at once.
template <Cipher C, CipherPair P>
struct EcbStepT {
    static constexpr bool kPairs = kPairBlocks;
    const AesKeySchedule& ks;
    explicit EcbStepT(const AesAlgInfo* ctx) : ks(ctx->KeySchedule) {}
    [[gnu::always_inline]] void operator()(const std::uint8_t* in, std::uint8_t* out) { store_block(out, C(ks, load_block(in))); }
    [[gnu::always_inline]] void pair(const std::uint8_t* in0, const std::uint8_t* in1, std::uint8_t* out)
    {
        State a = load_block(in0);
        State b = load_block(in1);
        P(ks, a, b);
        store_block(out, a);
        store_block(out + kBlock, b);
    }
    void finish(AesAlgInfo*) {}
};

// Feedback x: the last ciphertext block.
template <Cipher C>
struct CbcEncryptT {
    static constexpr bool kPairs = false;  // each block needs the one before
    const AesKeySchedule& ks;
    State x;
    explicit CbcEncryptT(const AesAlgInfo* ctx) : ks(ctx->KeySchedule), x(load_block(ctx->ChainBlock.data())) {}
    [[gnu::always_inline]] void operator()(const std::uint8_t* in, std::uint8_t* out)
    {
        x = C(ks, load_block(in) ^ x);
        store_block(out, x);
    }
    void finish(AesAlgInfo* ctx) { store_block(ctx->ChainBlock.data(), x); }
};

template <Cipher C>
struct CbcDecryptT {
    static constexpr bool kPairs = kPairBlocks;
    const AesKeySchedule& ks;
    State x;
    explicit CbcDecryptT(const AesAlgInfo* ctx) : ks(ctx->KeySchedule), x(load_block(ctx->ChainBlock.data())) {}
    [[gnu::always_inline]] void operator()(const std::uint8_t* in, std::uint8_t* out)
    {
        const State c = load_block(in);
        store_block(out, C(ks, c) ^ x);
        x = c;
    }
    [[gnu::always_inline]] void pair(const std::uint8_t* in0, const std::uint8_t* in1, std::uint8_t* out)
    {
        const State c0 = load_block(in0);
        const State c1 = load_block(in1);
        State a = c0;
        State b = c1;
        cipher_detail::decrypt_state2(ks, a, b);
        store_block(out, a ^ x);
        store_block(out + kBlock, b ^ c0);
        x = c1;
    }
    void finish(AesAlgInfo* ctx) { store_block(ctx->ChainBlock.data(), x); }
};

// Feedback x: the last keystream block. Same step both ways.
template <Cipher C>
struct OfbStepT {
    static constexpr bool kPairs = false;  // each block needs the one before
    const AesKeySchedule& ks;
    State x;
    explicit OfbStepT(const AesAlgInfo* ctx) : ks(ctx->KeySchedule), x(load_block(ctx->ChainBlock.data())) {}
    [[gnu::always_inline]] void operator()(const std::uint8_t* in, std::uint8_t* out)
    {
        x = C(ks, x);
        store_block(out, load_block(in) ^ x);
    }
    void finish(AesAlgInfo* ctx) { store_block(ctx->ChainBlock.data(), x); }
};

// Feedback x: the last ciphertext block; the forward cipher both ways.
template <Cipher C>
struct CfbEncryptT {
    static constexpr bool kPairs = false;  // each block needs the one before
    const AesKeySchedule& ks;
    State x;
    explicit CfbEncryptT(const AesAlgInfo* ctx) : ks(ctx->KeySchedule), x(load_block(ctx->ChainBlock.data())) {}
    [[gnu::always_inline]] void operator()(const std::uint8_t* in, std::uint8_t* out)
    {
        x = C(ks, x) ^ load_block(in);
        store_block(out, x);
    }
    void finish(AesAlgInfo* ctx) { store_block(ctx->ChainBlock.data(), x); }
};

template <Cipher C>
struct CfbDecryptT {
    static constexpr bool kPairs = kPairBlocks;
    const AesKeySchedule& ks;
    State x;
    explicit CfbDecryptT(const AesAlgInfo* ctx) : ks(ctx->KeySchedule), x(load_block(ctx->ChainBlock.data())) {}
    [[gnu::always_inline]] void operator()(const std::uint8_t* in, std::uint8_t* out)
    {
        const State c = load_block(in);
        store_block(out, C(ks, x) ^ c);
        x = c;
    }
    [[gnu::always_inline]] void pair(const std::uint8_t* in0, const std::uint8_t* in1, std::uint8_t* out)
    {
        const State c0 = load_block(in0);
        const State c1 = load_block(in1);
        State a = x;
        State b = c0;
        cipher_detail::encrypt_state2(ks, a, b);
        store_block(out, a ^ c0);
        store_block(out + kBlock, b ^ c1);
        x = c1;
    }
    void finish(AesAlgInfo* ctx) { store_block(ctx->ChainBlock.data(), x); }
};

using EcbEncrypt = EcbStepT<cipher_detail::encrypt_state, cipher_detail::encrypt_state2>;
using EcbDecrypt = EcbStepT<cipher_detail::decrypt_state, cipher_detail::decrypt_state2>;
using CbcEncrypt = CbcEncryptT<cipher_detail::encrypt_state>;
using CbcDecrypt = CbcDecryptT<cipher_detail::decrypt_state>;
using OfbStep = OfbStepT<cipher_detail::encrypt_state>;
using CfbEncrypt = CfbEncryptT<cipher_detail::encrypt_state>;
using CfbDecrypt = CfbDecryptT<cipher_detail::encrypt_state>;

// The frame shared by all eight per-mode Update functions.
template <Direction D, BlockStep Step>
std::int32_t update_frame(AesAlgInfo* ctx, const std::uint8_t* in, std::uint32_t len, std::uint8_t* out, std::uint32_t* outLen)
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

    // The first block is completed in Pending; the others go straight from
    // the input to the output.
    const std::uint32_t fill = kBlock - held;
    std::copy_n(in, fill, ctx->Pending.data() + held);
    in += fill;
    std::uint32_t rest = len - fill;
    // Input blocks written by this call after the one in Pending.
    const std::uint32_t blocks = D == Direction::Encrypt ? rest / kBlock : (rest == 0 ? 0 : (rest - 1) / kBlock);
    rest -= blocks * kBlock;
    // Blocks 0..blocks: block 0 is Pending, block i + 1 the input's block i
    // (at in + i * kBlock). src is block i.
    const std::uint8_t* src = ctx->Pending.data();
    Step step(ctx);
    std::uint32_t i = 0;
    if constexpr (Step::kPairs) {
        for (; i < blocks; i += 2) {
            step.pair(src, in + i * kBlock, out);
            out += 2 * kBlock;
            src = in + i * kBlock + kBlock;
        }
        if (i == blocks) {
            step(src, out);
        }
    } else {
        // One loop, so the rounds are inlined once.
        for (; i <= blocks; ++i) {
            step(src, out);
            out += kBlock;
            src = in + i * kBlock;
        }
    }
    in += blocks * kBlock;
    step.finish(ctx);
    std::copy_n(in, rest, ctx->Pending.data());
    ctx->PendingLen = rest;
    *outLen = total - rest;
    return 0;
}

// One block through a step, with the feedback block put back.
template <BlockStep Step>
void one_block(AesAlgInfo* ctx, const std::uint8_t* in, std::uint8_t* out)
{
    Step step(ctx);
    step(in, out);
    step.finish(ctx);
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
    return update_frame<Direction::Encrypt, EcbEncrypt>(ctx, in, len, out, outLen);
}

std::int32_t ECB_DecUpdate(AesAlgInfo* ctx, const std::uint8_t* in, std::uint32_t len, std::uint8_t* out, std::uint32_t* outLen)
{
    return update_frame<Direction::Decrypt, EcbDecrypt>(ctx, in, len, out, outLen);
}

std::int32_t CBC_EncUpdate(AesAlgInfo* ctx, const std::uint8_t* in, std::uint32_t len, std::uint8_t* out, std::uint32_t* outLen)
{
    return update_frame<Direction::Encrypt, CbcEncrypt>(ctx, in, len, out, outLen);
}

std::int32_t CBC_DecUpdate(AesAlgInfo* ctx, const std::uint8_t* in, std::uint32_t len, std::uint8_t* out, std::uint32_t* outLen)
{
    return update_frame<Direction::Decrypt, CbcDecrypt>(ctx, in, len, out, outLen);
}

std::int32_t OFB_EncUpdate(AesAlgInfo* ctx, const std::uint8_t* in, std::uint32_t len, std::uint8_t* out, std::uint32_t* outLen)
{
    return update_frame<Direction::Encrypt, OfbStep>(ctx, in, len, out, outLen);
}

std::int32_t OFB_DecUpdate(AesAlgInfo* ctx, const std::uint8_t* in, std::uint32_t len, std::uint8_t* out, std::uint32_t* outLen)
{
    return update_frame<Direction::Decrypt, OfbStep>(ctx, in, len, out, outLen);
}

std::int32_t CFB_EncUpdate(AesAlgInfo* ctx, const std::uint8_t* in, std::uint32_t len, std::uint8_t* out, std::uint32_t* outLen)
{
    return update_frame<Direction::Encrypt, CfbEncrypt>(ctx, in, len, out, outLen);
}

std::int32_t CFB_DecUpdate(AesAlgInfo* ctx, const std::uint8_t* in, std::uint32_t len, std::uint8_t* out, std::uint32_t* outLen)
{
    return update_frame<Direction::Decrypt, CfbDecrypt>(ctx, in, len, out, outLen);
}

template <typename Step>
std::int32_t padded_enc_final(AesAlgInfo* ctx, std::uint8_t* out, std::uint32_t* outLen)
{
    const std::uint32_t k = PaddSet(ctx->Pending.data(), ctx->PendingLen, kBlock, ctx->Padding);
    if (k > kBlock) {
        return static_cast<std::int32_t>(k);
    }
    if (k == 0) {
        *outLen = 0;
        return 0;
    }
    one_block<Step>(ctx, ctx->Pending.data(), out);
    *outLen = kBlock;
    return 0;
}

std::int32_t ECB_EncFinal(AesAlgInfo* ctx, std::uint8_t* out, std::uint32_t* outLen)
{
    return padded_enc_final<EcbStepT<cipher_detail::encrypt_state_call, cipher_detail::encrypt_state2>>(ctx, out, outLen);
}

std::int32_t CBC_EncFinal(AesAlgInfo* ctx, std::uint8_t* out, std::uint32_t* outLen)
{
    return padded_enc_final<CbcEncryptT<cipher_detail::encrypt_state_call>>(ctx, out, outLen);
}

// The keystream block is advanced even when nothing is held.
std::int32_t OFB_EncFinal(AesAlgInfo* ctx, std::uint8_t* out, std::uint32_t* outLen)
{
    const std::uint32_t n = ctx->PendingLen;
    if (n > kBlock) {
        return CTR_FATAL_ERROR;
    }
    store_block(ctx->ChainBlock.data(), cipher_detail::encrypt_state_call(ctx->KeySchedule, load_block(ctx->ChainBlock.data())));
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
    const State x = cipher_detail::encrypt_state_call(ctx->KeySchedule, load_block(ctx->ChainBlock.data())) ^ load_block(ctx->Pending.data());
    store_block(ctx->ChainBlock.data(), x);
    std::copy_n(ctx->ChainBlock.data(), n, out);
    *outLen = n;
    return 0;
}

template <typename Step>
std::int32_t padded_dec_final(AesAlgInfo* ctx, std::uint8_t* out, std::uint32_t* outLen)
{
    if (ctx->PendingLen == 0) {
        *outLen = 0;
        return 0;
    }
    *outLen = kBlock;
    if (ctx->PendingLen != kBlock) {
        return CTR_CIPHER_LEN_ERROR;
    }
    one_block<Step>(ctx, ctx->Pending.data(), out);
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
    return padded_dec_final<EcbStepT<cipher_detail::decrypt_state_call, cipher_detail::decrypt_state2>>(AlgInfo, Out, OutLen);
}

std::int32_t CBC_DecFinal(AesAlgInfo* AlgInfo, std::uint8_t* Out, std::uint32_t* OutLen)
{
    return padded_dec_final<CbcDecryptT<cipher_detail::decrypt_state_call>>(AlgInfo, Out, OutLen);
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
