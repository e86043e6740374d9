/*
 * Tests the streaming Init/Update/Final interface across ECB, CBC, OFB and CFB. It uses NIST
 * known-answer records, SP 800-38A examples at every split of the input, the byte counts Update
 * and Final report, PKCS#7 padding, the all-zero default vector, and a table of failures with the
 * state each one leaves. Shared helpers build contexts (make_context) and drive whole messages
 * (stream, stream_whole), returning status, output, the sum of Update counts and Final's count.
 * Decryption holds its last block, whole or partial, back for Final. Lengths start at kJunkLength
 * so that an untouched length shows.
 */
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
    // Each pattern takes the mode name, then the key size in bits; for example CBC and 128 turn
    // the first one into "kat/CBCGFSbox128.rsp".
    const char* kTests[] = {"kat/%sGFSbox%d.rsp", "kat/%sKeySbox%d.rsp", "kat/%sVarKey%d.rsp", "kat/%sVarTxt%d.rsp", "mmt/%sMMT%d.rsp"};
    for (const ModeName& m : kModes) {
        for (const char* pattern : kTests) {
            for (const int bits : {128, 192, 256}) {
                char name[64];
                std::snprintf(name, sizeof name, pattern, m.name, bits);
                SCOPED_TRACE(name);
                const auto records = aes_test::read_rsp(name);
                // Encryption and decryption records are counted separately, so a file whose
                // section fails to parse fails the test instead of passing with nothing checked.
                std::size_t sections[2] = {0, 0};
                for (const auto& rec : records) {
                    SCOPED_TRACE(testing::Message() << (rec.encrypt ? "ENCRYPT" : "DECRYPT") << " COUNT " << rec.count);
                    ++sections[rec.encrypt ? 0 : 1];
                    ASSERT_EQ(rec.key.size() * 8, static_cast<std::size_t>(bits));
                    ASSERT_EQ(rec.plaintext.size(), rec.ciphertext.size());
                    // The len - 16 below would wrap around for an empty record.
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
                    // Even unpadded, decryption keeps the last block for Final, so Update reports
                    // len - 16 and Final reports 16.
                    EXPECT_EQ(dec.updateTotal, len - 16);
                    EXPECT_EQ(dec.finalCount, 16u);
                }
                EXPECT_GT(sections[0], 0u) << "no [ENCRYPT] records read from " << aes_test::vector_path(name);
                EXPECT_GT(sections[1], 0u) << "no [DECRYPT] records read from " << aes_test::vector_path(name);
            }
        }
    }
}

// Returns 0 for a name not in kModes, which the caller asserts against.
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
        // A "-" in the vector column is passed on as an empty vector.
        const Bytes iv = row[5] == "-" ? Bytes{} : from_hex(row[5]);
        const Bytes plain = from_hex(row[6]);
        const Bytes cipher = from_hex(row[7]);
        const Bytes& input = encrypt ? plain : cipher;
        const Bytes& expected = encrypt ? cipher : plain;

        // Every two-piece cut from 0 to 64 bytes, including an empty first or last piece, then 64
        // single bytes, then an uneven split that includes an empty piece (3+29+0+32 = 64).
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
            // The totals do not depend on the split: over the whole message Update writes all four
            // blocks when encrypting, and all but the held last one when decrypting.
            EXPECT_EQ(r.updateTotal, encrypt ? 64u : 48u);
            EXPECT_EQ(r.finalCount, encrypt ? 0u : 16u);
        }
    }
}

// OFB's Final moves the keystream on by a block even when nothing is held.
// The published example gives the keystream independently of this library:
// block i is p_i XOR c_i. After three whole blocks ChainBlock is the fourth;
// after an empty message, in either direction, the first.
TEST(AesModes, OfbFinalAdvancesTheKeystreamWithNothingHeld)
{
    int examples = 0;
    for (const auto& row : aes_test::read_table("sp800-38a.txt")) {
        if (row[1] != "OFB" || row[3] != "encrypt") {
            continue;
        }
        SCOPED_TRACE(row[0]);
        ++examples;
        const Bytes key = from_hex(row[4]);
        const Bytes iv = from_hex(row[5]);
        const Bytes plain = from_hex(row[6]);
        const Bytes cipher = from_hex(row[7]);
        // Keystream block i comes from the published example alone, as plaintext XOR ciphertext
        // over bytes 16i to 16i+15.
        auto keystream = [&](std::size_t block) {
            Bytes k(16);
            for (std::size_t i = 0; i < 16; ++i) {
                k[i] = plain[16 * block + i] ^ cipher[16 * block + i];
            }
            return Hex(k);
        };

        AesAlgInfo info = make_context(true, MODE_OFB, PAD_NONE, key, iv);
        Bytes out(64, kGuard);
        std::uint32_t n = kJunkLength;
        // Only three of the four blocks go in, so Final holds nothing, yet it must still move
        // ChainBlock from the third keystream block to the fourth.
        ASSERT_EQ(AES_EncUpdate(&info, plain.data(), 48, out.data(), &n), 0);
        ASSERT_EQ(n, 48u);
        n = kJunkLength;
        EXPECT_EQ(AES_EncFinal(&info, out.data() + 48, &n), 0);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(Hex(info.ChainBlock.data(), 16), keystream(3));

        // Each Final runs on a fresh context with nothing fed, and must leave ChainBlock at
        // keystream block 0, one step past the vector.
        const struct {
            const char* name;
            bool encrypt;
            std::int32_t (*final)(AesAlgInfo*, std::uint8_t*, std::uint32_t*);
        } finals[] = {{"AES_EncFinal", true, AES_EncFinal}, {"AES_DecFinal", false, AES_DecFinal},
                      {"OFB_DecFinal", false, OFB_DecFinal}};
        for (const auto& f : finals) {
            SCOPED_TRACE(f.name);
            AesAlgInfo empty = make_context(f.encrypt, MODE_OFB, PAD_NONE, key, iv);
            n = kJunkLength;
            EXPECT_EQ(f.final(&empty, out.data(), &n), 0);
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(Hex(empty.ChainBlock.data(), 16), keystream(0));
        }
    }
    EXPECT_EQ(examples, 3) << "OFB examples read from " << aes_test::vector_path("sp800-38a.txt");
}

// Each mode's decryption Final, called directly, finishes a message as
// AES_DecFinal does, without looking at Mode.
TEST(AesModes, PerModeDecryptionFinalsFinishTheirOwnMode)
{
    const struct {
        std::uint32_t mode;
        std::int32_t (*final)(AesAlgInfo*, std::uint8_t*, std::uint32_t*);
    } finals[] = {{MODE_ECB, ECB_DecFinal}, {MODE_CBC, CBC_DecFinal}, {MODE_OFB, OFB_DecFinal}, {MODE_CFB, CFB_DecFinal}};
    const Bytes key(16, 0x5a);
    const Bytes iv(16, 0x3c);
    // 21 bytes is one whole block and five over. In ECB and CBC that pads to a 32-byte ciphertext,
    // and in OFB and CFB it leaves a 5-byte tail for Final.
    Bytes plain(21);
    std::iota(plain.begin(), plain.end(), std::uint8_t{7});
    for (const auto& f : finals) {
        SCOPED_TRACE(testing::Message() << "mode " << f.mode);
        const StreamResult enc = stream_whole(true, f.mode, PAD_PKCS7, key, iv, plain);
        ASSERT_EQ(enc.status, 0);
        AesAlgInfo info = make_context(false, f.mode, PAD_PKCS7, key, iv);
        Bytes out(enc.out.size() + 16, kGuard);
        std::uint32_t updated = kJunkLength;
        ASSERT_EQ(AES_DecUpdate(&info, enc.out.data(), static_cast<std::uint32_t>(enc.out.size()), out.data(), &updated), 0);
        // Zeroing Mode shows the per-mode final does not consult it to choose how to finish.
        info.Mode = 0;
        std::uint32_t finished = kJunkLength;
        // Final writes straight after the bytes Update produced, and out is then cut to the total.
        EXPECT_EQ(f.final(&info, out.data() + updated, &finished), 0);
        out.resize(updated + finished);
        EXPECT_EQ(Hex(out), Hex(plain));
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
    // Worked rows: CBC with PKCS7 and 17 bytes encrypts one block in Update and pads the remaining
    // byte to a 16-byte Final. The 32-byte ciphertext then decrypts to 16 bytes in Update and 1 in
    // Final. OFB and CFB write the same counts under PKCS7, PAD_NONE or id 9, so the padding
    // setting has no effect on them.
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
    // Decrypting unpadded leaves the padding block in the output, where it can be checked byte by
    // byte.
    const StreamResult raw = stream_whole(false, MODE_ECB, PAD_NONE, key, {}, enc.out);
    EXPECT_EQ(Hex(raw.out), "10101010101010101010101010101010");
    // No vector given: all zero, so CBC's first block is ECB's.
    const Bytes plain(32, 0x61);
    const StreamResult cbc = stream_whole(true, MODE_CBC, PAD_NONE, key, {}, plain);
    const StreamResult ecb = stream_whole(true, MODE_ECB, PAD_NONE, key, {}, plain);
    EXPECT_EQ(Hex(cbc.out).substr(0, 32), Hex(ecb.out).substr(0, 32));
    // The second blocks differ because CBC XORs the first ciphertext block into the second
    // plaintext block.
    EXPECT_NE(Hex(cbc.out).substr(32), Hex(ecb.out).substr(32));
}

// The failure table: each case names the call that fails, its code, the
// output length it leaves and whether the context and the output area stay
// as they were.
TEST(AesModes, FailureTable)
{
    const Bytes key(16, 0x01);
    // Names which of the four calls a case makes after the optional prefix.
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
    // Encrypting as ECB with no vector lets the same ciphertext serve the ECB cases and the CBC
    // cases, whose context has a zero vector.
    auto cipher_of = [&](const std::string& plainHex) { return stream_whole(true, MODE_ECB, PAD_NONE, key, {}, from_hex(plainHex)).out; };
    const Bytes b16(16, 0x33), b20(20, 0x33), b5(5, 0x33);
    // Worked numbers: 5 held bytes plus 11 new ones make 16, a block to be written over its own
    // input, so the call fails with outLen 16 while the context and area stay unchanged. 5 plus 10
    // makes only 15 bytes, which are buffered and succeed. Padding failures write the decrypted
    // block (outLen 16) before failing, and the CBC ones also advance the chain.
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
        // Every case uses a zero vector, so ECB and CBC decrypt a single block to the same bytes.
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
            // The prefix's output and length are cleared, so only the call under test can touch
            // them.
            out.fill(kGuard);
            n = kJunkLength;
        }
        // Update calls read their input from the output area itself when
        // sameArea is set, otherwise from a separate copy.
        std::copy(c.input.begin(), c.input.end(), out.begin());
        // Snapshots of the area and the context; cases marked contextKept or with empty left are
        // compared against these.
        const std::array<std::uint8_t, 64> outBefore = out;
        const AesAlgInfo before = info;
        std::int32_t status = 0;
        switch (c.call) {
        case Call::EncUpdate:
        case Call::DecUpdate: {
            // With sameArea the call reads from the same bytes it writes to.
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
        // A CBC decryption Final that wrote a block must set ChainBlock to the ciphertext it held
        // in Pending, even when the padding check then fails.
        if (c.mode == MODE_CBC && c.call == Call::DecFinal && !c.left.empty()) {
            EXPECT_EQ(Hex(info.ChainBlock.data(), 16), Hex(info.Pending.data(), 16)) << "chain not advanced";
        }
        if (c.left.empty()) {
            EXPECT_EQ(Hex(out.data(), out.size()), Hex(outBefore.data(), outBefore.size())) << "output area written";
        } else {
            // Only the first block may be written; every byte after it must still be the guard.
            EXPECT_EQ(Hex(out.data(), 16), c.left);
            for (std::size_t i = 16; i < out.size(); ++i) {
                EXPECT_EQ(out[i], kGuard) << "written past one block at " << i;
            }
        }
    }
}

}  // namespace
