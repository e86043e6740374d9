/*
 * Tests the AES block core, meaning the encryption and decryption key schedules and the
 * single-block transforms, against the FIPS-197 examples and against guard patterns. Contexts
 * start filled with a known byte, so a memcmp against a copy shows exactly which bytes a call
 * wrote. transform_unaligned puts each block at an odd address between guard bytes, so unaligned
 * access that gives wrong output, or writes past the 16 bytes, show up. The tests also fix how
 * many round-key words each schedule writes and what happens when KeyWords holds a value no
 * schedule produces.
 */
#include "aes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "aes_modes.h"
#include "aes_test_support.h"

namespace {

using aes_test::Bytes;
using aes_test::from_hex;
using test_support::Hex;

// Fill value around the block; any guard byte that differs afterwards was written by the block
// function.
constexpr std::uint8_t kGuard = 0xCC;

// Every byte of the returned context is pattern, padding included, so a later memcmp against a
// copy can tell written bytes from untouched ones.
AesAlgInfo filled_context(std::uint8_t pattern)
{
    AesAlgInfo info;
    std::memset(&info, pattern, sizeof info);
    return info;
}

// Runs the block function on a copy of `block` placed at an odd address,
// with guard bytes on both sides, and returns the 16 bytes it leaves.
Bytes transform_unaligned(void (*fn)(const AesKeySchedule*, std::uint8_t*), const AesKeySchedule& ks, const Bytes& block)
{
    // One leading guard byte puts the block at an odd offset, then come the 16 block bytes and 8
    // trailing guards.
    std::array<std::uint8_t, 1 + 16 + 8> area;
    area.fill(kGuard);
    std::memcpy(area.data() + 1, block.data(), 16);
    fn(&ks, area.data() + 1);
    EXPECT_EQ(area[0], kGuard);
    for (std::size_t i = 17; i < area.size(); ++i) {
        EXPECT_EQ(area[i], kGuard) << "byte after the block: " << i;
    }
    return Bytes(area.begin() + 1, area.begin() + 17);
}

TEST(AesCore, Fips197ExamplesFromUnalignedKeysAndBlocks)
{
    const auto rows = aes_test::read_table("fips197-appendix-c.txt");
    ASSERT_EQ(rows.size(), 3u) << "no examples read from " << aes_test::vector_path("fips197-appendix-c.txt");
    for (const auto& row : rows) {
        SCOPED_TRACE(row[0]);
        const Bytes key = from_hex(row[2]);
        const Bytes plain = from_hex(row[3]);
        const Bytes cipher = from_hex(row[4]);
        // The key also sits at offset 1 of a zeroed 33-byte area, which holds the longest key, 32
        // bytes, at an odd address.
        std::array<std::uint8_t, 33> keyArea{};
        std::memcpy(keyArea.data() + 1, key.data(), key.size());

        AesAlgInfo info = filled_context(0);
        ASSERT_EQ(AES_EncKeySchedule(keyArea.data() + 1, static_cast<std::uint32_t>(key.size()), &info), 0);
        // KeyWords counts 32-bit words, so a 16-byte key gives 4, 24 gives 6 and 32 gives 8.
        EXPECT_EQ(info.KeySchedule.KeyWords, key.size() / 4);
        EXPECT_EQ(Hex(transform_unaligned(AES_Encrypt, info.KeySchedule, plain)), Hex(cipher));

        // The decryption schedule is built into the same context, over the encryption one, before
        // the block is decrypted.
        ASSERT_EQ(AES_DecKeySchedule(keyArea.data() + 1, static_cast<std::uint32_t>(key.size()), &info), 0);
        EXPECT_EQ(Hex(transform_unaligned(AES_Decrypt, info.KeySchedule, cipher)), Hex(plain));
    }
}

// Each listed length other than 16, 24 or 32 must return CTR_INVALID_USERKEYLEN and leave every
// byte of the 0xA5-filled context as it was, in both directions.
TEST(AesCore, BadKeyLengthLeavesTheRecordUntouched)
{
    const std::array<std::uint8_t, 64> key{};
    for (const std::uint32_t len : {0u, 1u, 15u, 17u, 20u, 31u, 33u, 64u}) {
        for (const bool decrypt : {false, true}) {
            SCOPED_TRACE(testing::Message() << "length " << len << (decrypt ? " decryption" : " encryption"));
            AesAlgInfo info = filled_context(0xA5);
            const AesAlgInfo before = info;
            const std::int32_t status = decrypt ? AES_DecKeySchedule(key.data(), len, &info) : AES_EncKeySchedule(key.data(), len, &info);
            EXPECT_EQ(status, CTR_INVALID_USERKEYLEN);
            EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
        }
    }
}

// The schedules write KeyWords and a known number of round-key words, and
// nothing else of the context.
TEST(AesCore, SchedulesWriteOnlyTheirRoundKeyWords)
{
    struct Case {
        std::uint32_t keyLen;
        bool decrypt;
        std::size_t wordsWritten;
    };
    // Decryption writes 44, 52 and 60 words, four per round key. Encryption writes 54 and 64 for
    // 24- and 32-byte keys, and the test pins those exact counts.
    const Case cases[] = {
        {16, false, 44}, {24, false, 54}, {32, false, 64}, {16, true, 44}, {24, true, 52}, {32, true, 60},
    };
    std::array<std::uint8_t, 32> key;
    // Key bytes run 0x01, 0x12, 0x23, 0x34 and on (0x11*i+1 truncated to 8 bits), which gives the
    // 0x34231201 expected for RoundKeys[0] below.
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(0x11 * i + 1);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.keyLen << (c.decrypt ? " decryption" : " encryption"));
        AesAlgInfo info = filled_context(0x5A);
        const AesAlgInfo before = info;
        ASSERT_EQ(c.decrypt ? AES_DecKeySchedule(key.data(), c.keyLen, &info) : AES_EncKeySchedule(key.data(), c.keyLen, &info), 0);
        EXPECT_EQ(info.KeySchedule.KeyWords, c.keyLen / 4);
        EXPECT_EQ(std::memcmp(&info, &before, offsetof(AesAlgInfo, KeySchedule)), 0) << "members before KeySchedule";
        // The last word the schedule should write must differ from the 0x5A fill, and every word
        // after it must still equal the fill.
        EXPECT_NE(info.KeySchedule.RoundKeys[c.wordsWritten - 1], before.KeySchedule.RoundKeys[c.wordsWritten - 1]);
        for (std::size_t i = c.wordsWritten; i < info.KeySchedule.RoundKeys.size(); ++i) {
            EXPECT_EQ(info.KeySchedule.RoundKeys[i], before.KeySchedule.RoundKeys[i]) << "word " << i;
        }
        if (!c.decrypt) {
            // The user key opens the encryption order, packed little-endian.
            EXPECT_EQ(info.KeySchedule.RoundKeys[0], 0x34231201u);
        }
    }
}

// For KeyWords values no schedule produces, both transforms give the input XOR RoundKeys[0..3]
// read little-endian: ff^00=ff, ff^01=fe, and so on up to 00^0f=0f. That is exactly the expected
// hex, so no round runs.
TEST(AesCore, UnknownKeyWordsRunsNoRound)
{
    const std::array<std::uint8_t, 16> key{};
    AesAlgInfo info = filled_context(0);
    ASSERT_EQ(AES_EncKeySchedule(key.data(), 16, &info), 0);  // builds the tables
    for (const std::uint32_t keyWords : {0u, 5u, 7u, 9u}) {
        SCOPED_TRACE(keyWords);
        info.KeySchedule.KeyWords = keyWords;
        info.KeySchedule.RoundKeys[0] = 0x03020100;
        info.KeySchedule.RoundKeys[1] = 0x07060504;
        info.KeySchedule.RoundKeys[2] = 0x0b0a0908;
        info.KeySchedule.RoundKeys[3] = 0x0f0e0d0c;
        const Bytes block = from_hex("ffffffffffffffff0000000000000000");
        EXPECT_EQ(Hex(transform_unaligned(AES_Encrypt, info.KeySchedule, block)), "fffefdfcfbfaf9f808090a0b0c0d0e0f");
        EXPECT_EQ(Hex(transform_unaligned(AES_Decrypt, info.KeySchedule, block)), "fffefdfcfbfaf9f808090a0b0c0d0e0f");
    }
}

}  // namespace
