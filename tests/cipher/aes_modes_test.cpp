#include "aes_modes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "aes_test_support.h"

namespace {

using aes_test::Bytes;
using aes_test::from_hex;
using aes_test::kGuard;
using aes_test::kJunkLength;
using aes_test::kModes;
using aes_test::make_context;
using aes_test::ModeName;
using aes_test::StreamResult;
using aes_test::stream;
using aes_test::stream_whole;
using test_support::Hex;

// Every record of the NIST known-answer and multi-block files, each run in
// both directions through Init/Update/Final.
TEST(AesModes, NistKnownAnswerAndMultiBlockRecords)
{
    const char* kTests[] = {"kat/%sGFSbox%d.rsp", "kat/%sKeySbox%d.rsp", "kat/%sVarKey%d.rsp", "kat/%sVarTxt%d.rsp", "mmt/%sMMT%d.rsp"};
    for (const ModeName& m : kModes) {
        for (const char* pattern : kTests) {
            for (const int bits : {128, 192, 256}) {
                char name[64];
                std::snprintf(name, sizeof name, pattern, m.name, bits);
                SCOPED_TRACE(name);
                const auto records = aes_test::read_rsp(name);
                std::size_t sections[2] = {0, 0};
                for (const auto& rec : records) {
                    SCOPED_TRACE(testing::Message() << (rec.encrypt ? "ENCRYPT" : "DECRYPT") << " COUNT " << rec.count);
                    ++sections[rec.encrypt ? 0 : 1];
                    ASSERT_EQ(rec.key.size() * 8, static_cast<std::size_t>(bits));
                    ASSERT_EQ(rec.plaintext.size(), rec.ciphertext.size());
                    ASSERT_FALSE(rec.plaintext.empty());
                    const std::uint32_t len = static_cast<std::uint32_t>(rec.plaintext.size());

                    const StreamResult enc = stream_whole(true, m.mode, PAD_NONE, rec.key, rec.iv, rec.plaintext);
                    ASSERT_EQ(enc.status, 0);
                    EXPECT_EQ(Hex(enc.out), Hex(rec.ciphertext));
                    EXPECT_EQ(enc.updateTotal, len);
                    EXPECT_EQ(enc.finalCount, 0u);

                    const StreamResult dec = stream_whole(false, m.mode, PAD_NONE, rec.key, rec.iv, rec.ciphertext);
                    ASSERT_EQ(dec.status, 0);
                    EXPECT_EQ(Hex(dec.out), Hex(rec.plaintext));
                    EXPECT_EQ(dec.updateTotal, len - 16);
                    EXPECT_EQ(dec.finalCount, 16u);
                }
                EXPECT_GT(sections[0], 0u) << "no [ENCRYPT] records read from " << aes_test::vector_path(name);
                EXPECT_GT(sections[1], 0u) << "no [DECRYPT] records read from " << aes_test::vector_path(name);
            }
        }
    }
}

std::uint32_t mode_by_name(const std::string& name)
{
    for (const ModeName& m : kModes) {
        if (name == m.name) {
            return m.mode;
        }
    }
    return 0;
}

// The four-block examples: one Update writes 64 bytes encrypting and 48
// decrypting, Final 0 and 16. Any split of the message, and feeding it byte
// by byte, gives the same bytes and the same totals.
TEST(AesModes, Sp80038aExamplesAtEverySplit)
{
    const auto rows = aes_test::read_table("sp800-38a.txt");
    ASSERT_EQ(rows.size(), 24u) << "examples read from " << aes_test::vector_path("sp800-38a.txt");
    for (const auto& row : rows) {
        SCOPED_TRACE(row[0]);
        const std::uint32_t mode = mode_by_name(row[1]);
        ASSERT_NE(mode, 0u);
        const bool encrypt = row[3] == "encrypt";
        const Bytes key = from_hex(row[4]);
        const Bytes iv = row[5] == "-" ? Bytes{} : from_hex(row[5]);
        const Bytes plain = from_hex(row[6]);
        const Bytes cipher = from_hex(row[7]);
        const Bytes& input = encrypt ? plain : cipher;
        const Bytes& expected = encrypt ? cipher : plain;

        std::vector<std::vector<std::size_t>> splits;
        for (std::size_t cut = 0; cut <= input.size(); ++cut) {
            splits.push_back({cut, input.size() - cut});
        }
        splits.push_back(std::vector<std::size_t>(input.size(), 1));
        splits.push_back({3, 29, 0, 32});
        for (const auto& pieces : splits) {
            SCOPED_TRACE(testing::Message() << "first piece " << pieces[0] << " of " << pieces.size());
            const StreamResult r = stream(encrypt, mode, PAD_NONE, key, iv, input, pieces);
            ASSERT_EQ(r.status, 0);
            EXPECT_EQ(Hex(r.out), Hex(expected));
            EXPECT_EQ(r.updateTotal, encrypt ? 64u : 48u);
            EXPECT_EQ(r.finalCount, encrypt ? 0u : 16u);
        }
    }
}

// Byte counts of Update and Final for one-piece messages of the edge
// lengths, and the round trip back.
TEST(AesModes, UpdateAndFinalCounts)
{
    struct Case {
        std::uint32_t mode;
        std::uint32_t padding;
        std::size_t len;
        std::uint32_t encUpdate, encFinal, decUpdate, decFinal;
    };
    const Case cases[] = {
        {.mode = MODE_ECB, .padding = PAD_PKCS7, .len = 0, .encUpdate = 0, .encFinal = 16, .decUpdate = 0, .decFinal = 0},
        {.mode = MODE_CBC, .padding = PAD_PKCS7, .len = 0, .encUpdate = 0, .encFinal = 16, .decUpdate = 0, .decFinal = 0},
        {.mode = MODE_CBC, .padding = PAD_PKCS7, .len = 15, .encUpdate = 0, .encFinal = 16, .decUpdate = 0, .decFinal = 15},
        {.mode = MODE_ECB, .padding = PAD_PKCS7, .len = 16, .encUpdate = 16, .encFinal = 16, .decUpdate = 16, .decFinal = 0},
        {.mode = MODE_CBC, .padding = PAD_PKCS7, .len = 16, .encUpdate = 16, .encFinal = 16, .decUpdate = 16, .decFinal = 0},
        {.mode = MODE_CBC, .padding = PAD_PKCS7, .len = 17, .encUpdate = 16, .encFinal = 16, .decUpdate = 16, .decFinal = 1},
        {.mode = MODE_ECB, .padding = PAD_PKCS7, .len = 31, .encUpdate = 16, .encFinal = 16, .decUpdate = 16, .decFinal = 15},
        {.mode = MODE_CBC, .padding = PAD_NONE, .len = 32, .encUpdate = 32, .encFinal = 0, .decUpdate = 16, .decFinal = 16},
        {.mode = MODE_ECB, .padding = PAD_NONE, .len = 0, .encUpdate = 0, .encFinal = 0, .decUpdate = 0, .decFinal = 0},
        {.mode = MODE_OFB, .padding = PAD_PKCS7, .len = 5, .encUpdate = 0, .encFinal = 5, .decUpdate = 0, .decFinal = 5},
        {.mode = MODE_CFB, .padding = PAD_NONE, .len = 5, .encUpdate = 0, .encFinal = 5, .decUpdate = 0, .decFinal = 5},
        {.mode = MODE_OFB, .padding = PAD_NONE, .len = 16, .encUpdate = 16, .encFinal = 0, .decUpdate = 0, .decFinal = 16},
        {.mode = MODE_CFB, .padding = PAD_PKCS7, .len = 16, .encUpdate = 16, .encFinal = 0, .decUpdate = 0, .decFinal = 16},
        {.mode = MODE_CFB, .padding = 9, .len = 21, .encUpdate = 16, .encFinal = 5, .decUpdate = 16, .decFinal = 5},
        {.mode = MODE_OFB, .padding = PAD_NONE, .len = 0, .encUpdate = 0, .encFinal = 0, .decUpdate = 0, .decFinal = 0},
    };
    const Bytes key(16, 0x2b);
    const Bytes iv(16, 0x0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " padding " << c.padding << " length " << c.len);
        Bytes plain(c.len);
        std::iota(plain.begin(), plain.end(), std::uint8_t{1});
        const StreamResult enc = stream_whole(true, c.mode, c.padding, key, iv, plain);
        ASSERT_EQ(enc.status, 0);
        EXPECT_EQ(enc.updateTotal, c.encUpdate);
        EXPECT_EQ(enc.finalCount, c.encFinal);
        const StreamResult dec = stream_whole(false, c.mode, c.padding, key, iv, enc.out);
        ASSERT_EQ(dec.status, 0);
        EXPECT_EQ(dec.updateTotal, c.decUpdate);
        EXPECT_EQ(dec.finalCount, c.decFinal);
        EXPECT_EQ(Hex(dec.out), Hex(plain));
    }
}

TEST(AesModes, PaddingBlockAndMissingVector)
{
    const Bytes key(32, 0x42);
    // An empty message pads to sixteen 0x10 bytes, which decrypt back whole.
    const StreamResult enc = stream_whole(true, MODE_ECB, PAD_PKCS7, key, {}, {});
    ASSERT_EQ(enc.status, 0);
    const StreamResult raw = stream_whole(false, MODE_ECB, PAD_NONE, key, {}, enc.out);
    EXPECT_EQ(Hex(raw.out), "10101010101010101010101010101010");
    // No vector given: all zero, so CBC's first block is ECB's.
    const Bytes plain(32, 0x61);
    const StreamResult cbc = stream_whole(true, MODE_CBC, PAD_NONE, key, {}, plain);
    const StreamResult ecb = stream_whole(true, MODE_ECB, PAD_NONE, key, {}, plain);
    EXPECT_EQ(Hex(cbc.out).substr(0, 32), Hex(ecb.out).substr(0, 32));
    EXPECT_NE(Hex(cbc.out).substr(32), Hex(ecb.out).substr(32));
}

// The failure table: each case names the call that fails, its code, the
// output length it leaves and whether the context and the output area stay
// as they were.
TEST(AesModes, FailureTable)
{
    const Bytes key(16, 0x01);
    enum class Call { EncUpdate, DecUpdate, EncFinal, DecFinal };
    struct Case {
        const char* name;
        std::uint32_t mode;
        std::uint32_t padding;
        Call call;
        Bytes prefix = {};      // fed by a successful Update before the call
        Bytes input = {};       // Update calls only
        bool sameArea = false;  // Update with input == output
        std::int32_t expected;
        std::uint32_t outLen;   // kJunkLength: untouched
        bool contextKept;
        std::string left = {};  // output area afterwards, as hex; empty: untouched
    };
    // A ciphertext block whose decryption is fifteen or fewer 0x41 bytes and
    // then the given tail (ECB, and CBC with a zero vector, decrypt one block
    // the same way).
    auto plain_ending = [](const std::string& tailHex) {
        std::string hex;
        while (hex.size() + tailHex.size() < 32) {
            hex += "41";
        }
        return hex + tailHex;
    };
    auto cipher_of = [&](const std::string& plainHex) { return stream_whole(true, MODE_ECB, PAD_NONE, key, {}, from_hex(plainHex)).out; };
    const Bytes b16(16, 0x33), b20(20, 0x33), b5(5, 0x33);
    const Case cases[] = {
        {.name = "mode 0 EncUpdate", .mode = 0, .padding = PAD_PKCS7, .call = Call::EncUpdate, .input = b20,
         .expected = CTR_FATAL_ERROR, .outLen = kJunkLength, .contextKept = true},
        {.name = "mode 5 DecUpdate", .mode = 5, .padding = PAD_PKCS7, .call = Call::DecUpdate, .input = b20,
         .expected = CTR_FATAL_ERROR, .outLen = kJunkLength, .contextKept = true},
        {.name = "mode 0 EncFinal", .mode = 0, .padding = PAD_PKCS7, .call = Call::EncFinal, .prefix = b5,
         .expected = CTR_FATAL_ERROR, .outLen = kJunkLength, .contextKept = true},
        {.name = "mode 5 DecFinal", .mode = 5, .padding = PAD_PKCS7, .call = Call::DecFinal, .prefix = b16,
         .expected = CTR_FATAL_ERROR, .outLen = kJunkLength, .contextKept = true},
        {.name = "same area, encrypting a block", .mode = MODE_CBC, .padding = PAD_PKCS7, .call = Call::EncUpdate, .prefix = b5, .input = Bytes(11, 1), .sameArea = true,
         .expected = CTR_FATAL_ERROR, .outLen = 16, .contextKept = true},
        {.name = "same area, decrypting past a block", .mode = MODE_OFB, .padding = PAD_NONE, .call = Call::DecUpdate, .prefix = b16, .input = Bytes(1, 1), .sameArea = true,
         .expected = CTR_FATAL_ERROR, .outLen = 17, .contextKept = true},
        {.name = "same area, encryption only buffers", .mode = MODE_ECB, .padding = PAD_NONE, .call = Call::EncUpdate, .prefix = b5, .input = Bytes(10, 1), .sameArea = true,
         .expected = 0, .outLen = 0, .contextKept = false},
        {.name = "same area, decryption only buffers", .mode = MODE_CFB, .padding = PAD_NONE, .call = Call::DecUpdate, .prefix = b5, .input = Bytes(11, 1), .sameArea = true,
         .expected = 0, .outLen = 0, .contextKept = false},
        {.name = "unpadded partial block", .mode = MODE_CBC, .padding = PAD_NONE, .call = Call::EncFinal, .prefix = b20,
         .expected = CTR_DATA_LEN_ERROR, .outLen = kJunkLength, .contextKept = true},
        {.name = "padding id 3 encrypting", .mode = MODE_ECB, .padding = 3, .call = Call::EncFinal, .prefix = b5,
         .expected = CTR_FATAL_ERROR, .outLen = kJunkLength, .contextKept = true},
        {.name = "short ciphertext", .mode = MODE_ECB, .padding = PAD_PKCS7, .call = Call::DecFinal, .prefix = b5,
         .expected = CTR_CIPHER_LEN_ERROR, .outLen = 16, .contextKept = true},
        {.name = "ciphertext of 20 bytes", .mode = MODE_CBC, .padding = PAD_NONE, .call = Call::DecFinal, .prefix = b20,
         .expected = CTR_CIPHER_LEN_ERROR, .outLen = 16, .contextKept = true},
        {.name = "last byte 0", .mode = MODE_ECB, .padding = PAD_PKCS7, .call = Call::DecFinal, .prefix = cipher_of(plain_ending("00")),
         .expected = CTR_PAD_CHECK_ERROR, .outLen = 16, .contextKept = true, .left = plain_ending("00")},
        {.name = "last byte 17", .mode = MODE_CBC, .padding = PAD_PKCS7, .call = Call::DecFinal, .prefix = cipher_of(plain_ending("11")),
         .expected = CTR_PAD_CHECK_ERROR, .outLen = 16, .contextKept = false, .left = plain_ending("11")},
        {.name = "last byte 255", .mode = MODE_ECB, .padding = PAD_PKCS7, .call = Call::DecFinal, .prefix = cipher_of(plain_ending("ff")),
         .expected = CTR_PAD_CHECK_ERROR, .outLen = 16, .contextKept = true, .left = plain_ending("ff")},
        {.name = "3 after a differing byte", .mode = MODE_ECB, .padding = PAD_PKCS7, .call = Call::DecFinal, .prefix = cipher_of(plain_ending("0403")),
         .expected = CTR_PAD_CHECK_ERROR, .outLen = 16, .contextKept = true, .left = plain_ending("0403")},
        {.name = "3 with the third from last differing", .mode = MODE_CBC, .padding = PAD_PKCS7, .call = Call::DecFinal, .prefix = cipher_of(plain_ending("040303")),
         .expected = CTR_PAD_CHECK_ERROR, .outLen = 16, .contextKept = false, .left = plain_ending("040303")},
        {.name = "padding id 3 decrypting", .mode = MODE_ECB, .padding = 3, .call = Call::DecFinal, .prefix = cipher_of(plain_ending("01")),
         .expected = CTR_FATAL_ERROR, .outLen = 16, .contextKept = true, .left = plain_ending("01")},
        {.name = "sixteen padding bytes", .mode = MODE_CBC, .padding = PAD_PKCS7, .call = Call::DecFinal, .prefix = cipher_of("10101010101010101010101010101010"),
         .expected = 0, .outLen = 0, .contextKept = false, .left = "10101010101010101010101010101010"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool encrypt = c.call == Call::EncUpdate || c.call == Call::EncFinal;
        AesAlgInfo info = make_context(encrypt, c.mode, c.padding, key, {});
        std::array<std::uint8_t, 64> out;
        out.fill(kGuard);
        std::uint32_t n = kJunkLength;
        if (!c.prefix.empty()) {
            const auto update = encrypt ? AES_EncUpdate : AES_DecUpdate;
            const std::uint32_t mode = info.Mode;
            info.Mode = MODE_ECB;  // lets the bad-mode cases hold bytes too
            ASSERT_EQ(update(&info, c.prefix.data(), static_cast<std::uint32_t>(c.prefix.size()), out.data(), &n), 0);
            info.Mode = mode;
            out.fill(kGuard);
            n = kJunkLength;
        }
        // Update calls read their input from the output area itself when
        // sameArea is set, otherwise from a separate copy.
        std::copy(c.input.begin(), c.input.end(), out.begin());
        const std::array<std::uint8_t, 64> outBefore = out;
        const AesAlgInfo before = info;
        std::int32_t status = 0;
        switch (c.call) {
        case Call::EncUpdate:
        case Call::DecUpdate: {
            const std::uint8_t* in = c.sameArea ? out.data() : c.input.data();
            status = (c.call == Call::EncUpdate ? AES_EncUpdate : AES_DecUpdate)(&info, in, static_cast<std::uint32_t>(c.input.size()), out.data(), &n);
            break;
        }
        case Call::EncFinal:
            status = AES_EncFinal(&info, out.data(), &n);
            break;
        case Call::DecFinal:
            status = AES_DecFinal(&info, out.data(), &n);
            break;
        }
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(n, c.outLen);
        if (c.contextKept) {
            EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << "context changed";
        }
        if (c.mode == MODE_CBC && c.call == Call::DecFinal && !c.left.empty()) {
            EXPECT_EQ(Hex(info.ChainBlock.data(), 16), Hex(info.Pending.data(), 16)) << "chain not advanced";
        }
        if (c.left.empty()) {
            EXPECT_EQ(Hex(out.data(), out.size()), Hex(outBefore.data(), outBefore.size())) << "output area written";
        } else {
            EXPECT_EQ(Hex(out.data(), 16), c.left);
            for (std::size_t i = 16; i < out.size(); ++i) {
                EXPECT_EQ(out[i], kGuard) << "written past one block at " << i;
            }
        }
    }
}

}  // namespace
