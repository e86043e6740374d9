/*
 * Tests the crypto utility layer (binary and hex encryption, bin/hex conversion, the '|'-joined
 * key triple and the printing self-tests) against a reference computed through the mode layer.
 * Output buffers are pre-filled with a guard byte and length outputs with a junk value, so a write
 * past the result or a length set on failure shows up. Error paths are checked by capturing stdout
 * and comparing the exact single line printed. Every expected ciphertext comes from
 * reference_encrypt, so these tests lean on the mode layer's own vector tests.
 */
#include "crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "aes_modes.h"
#include "aes_test_support.h"

namespace {

using aes_test::Bytes;
using aes_test::capture_stdout;
using aes_test::from_hex;
using aes_test::to_hex;

// These shadow the header's constants; kJunkLength is signed and negative because the utility
// lengths are int32, so an untouched length differs from any count a call could report.
constexpr unsigned char kGuard = 0xCC;
constexpr std::int32_t kJunkLength = -12345;

// What every utility call must amount to: AES-256-CBC, zero vector, PKCS #7,
// under the library's built-in key, done through the mode layer (checked on
// its own against the NIST vectors). KnownAnswers pins the key itself.
Bytes reference_encrypt(const std::string& text)
{
    const Bytes key = from_hex("1bf49c96c89d45e1c2007f89d2e0969e81759452698771738516418368893833");
    // An empty iv makes make_context pass a null vector pointer to AES_SetAlgInfo; the whole text
    // goes through a single Update.
    const aes_test::StreamResult r = aes_test::stream_whole(true, MODE_CBC, PAD_PKCS7, key, {}, Bytes(text.begin(), text.end()));
    EXPECT_EQ(r.status, 0);
    return r.out;
}

std::string c_string(const unsigned char* p)
{
    // Reads up to the first zero byte, so comparing the result with an expected string also checks
    // where the utility put its terminator.
    return reinterpret_cast<const char*>(p);
}

const unsigned char* bytes_of(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

void expect_guard(const std::vector<unsigned char>& area, std::size_t from)
{
    // ASSERT_EQ here returns only from this helper, so the calling test goes on after the first
    // guard byte that was overwritten.
    for (std::size_t i = from; i < area.size(); ++i) {
        ASSERT_EQ(area[i], kGuard) << "written past the result at " << i;
    }
}

// Ciphertexts of the built-in configuration computed by OpenSSL
// (openssl enc -aes-256-cbc -K <key> -iv 0).
TEST(Crypto, KnownAnswers)
{
    struct Case {
        const char* text;
        const char* hex;
    };
    // Both texts are shorter than 16 bytes, so PKCS #7 pads each to one block and the answer is 32
    // hex digits.
    const Case cases[] = {{"abc", "0d373cfc889d7ed243210cff5b6c1f40"}, {"one|two|three", "3dd020b04331b6a83dafd541d44d72ac"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::array<unsigned char, 64> out{};
        std::int32_t len = kJunkLength;
        ASSERT_EQ(crypto_encrypt_hexa(bytes_of(c.text), static_cast<std::int32_t>(std::strlen(c.text)), out.data(), &len), 0);
        EXPECT_EQ(c_string(out.data()), c.hex);
        // Also holds the reference path to the same answers, so every later comparison against
        // reference_encrypt rests on these two ciphertexts.
        EXPECT_EQ(to_hex(reference_encrypt(c.text)), c.hex);
    }
}

// Binary and hex round trips over the message lengths that matter, with the
// ciphertext checked against the reference and guard bytes after each result.
TEST(Crypto, RoundTripsSizesAndHexForm)
{
    // 0 gives a block of pure padding; 15/16/17 and 31/32 sit on block edges; 1007 is the longest
    // text crypto_encrypt_hexa accepts (1008 is refused below).
    for (const std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1007u}) {
        SCOPED_TRACE(testing::Message() << n << " bytes");
        std::string text(n, 'x');
        for (std::size_t i = 0; i < n; ++i) {
            text[i] = static_cast<char>('a' + i % 26);
        }
        const Bytes expected = reference_encrypt(text);
        // PKCS #7 always adds 1 to 16 bytes: n = 15 gives 16, n = 16 gives 32, n = 0 gives 16.
        const std::size_t ctLen = 16 * (n / 16 + 1);
        ASSERT_EQ(expected.size(), ctLen);

        // Room for the hex form (2 * ctLen digits plus a terminator) with guard bytes after it,
        // since the same buffer is reused for the hex pass.
        std::vector<unsigned char> cipher(2 * ctLen + 16, kGuard);
        std::int32_t len = kJunkLength;
        ASSERT_EQ(crypto_encrypt(bytes_of(text), static_cast<std::int32_t>(n), cipher.data(), &len), 0);
        ASSERT_EQ(len, static_cast<std::int32_t>(ctLen));
        EXPECT_EQ(to_hex(cipher.data(), ctLen), to_hex(expected));
        // The binary call also writes a zero after the ciphertext, so the guard check starts one
        // byte later.
        EXPECT_EQ(cipher[ctLen], 0);
        expect_guard(cipher, ctLen + 1);

        std::vector<unsigned char> plain(ctLen + 16, kGuard);
        // len goes in by value as the ciphertext count and is overwritten through the pointer with
        // the plaintext count.
        ASSERT_EQ(crypto_decrypt(cipher.data(), len, plain.data(), &len), 0);
        EXPECT_EQ(len, static_cast<std::int32_t>(n));
        EXPECT_EQ(c_string(plain.data()), text);
        // The plaintext and its terminator take at most n + 1 <= ctLen bytes, so nothing from
        // ctLen on may change.
        expect_guard(plain, ctLen);

        std::fill(cipher.begin(), cipher.end(), kGuard);
        ASSERT_EQ(crypto_encrypt_hexa(bytes_of(text), static_cast<std::int32_t>(n), cipher.data(), &len), 0);
        ASSERT_EQ(len, static_cast<std::int32_t>(2 * ctLen));
        EXPECT_EQ(c_string(cipher.data()), to_hex(expected));
        expect_guard(cipher, 2 * ctLen + 1);

        std::fill(plain.begin(), plain.end(), kGuard);
        // The hex input is decoded in place into the caller's buffer before decryption, which is
        // why the binary ciphertext is found there afterwards.
        ASSERT_EQ(crypto_decrypt_hexa(cipher.data(), len, plain.data(), &len), 0);
        EXPECT_EQ(len, static_cast<std::int32_t>(n));
        EXPECT_EQ(c_string(plain.data()), text);
        // The hex buffer now holds the binary ciphertext.
        EXPECT_EQ(to_hex(cipher.data(), ctLen), to_hex(expected));
        // The zero written after the decoded bytes lands at ctLen.
        EXPECT_EQ(cipher[ctLen], 0);
    }
}

TEST(Crypto, Bin2HexGivesTwoDigitsForEveryByte)
{
    std::vector<unsigned char> buf(2 * 256 + 8, kGuard);
    Bytes all(256);
    for (int i = 0; i < 256; ++i) {
        buf[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    }
    // The conversion runs in place: 256 bytes at the front of buf become 512 digits, so the buffer
    // must hold 2 * count + 1 bytes.
    EXPECT_EQ(crypto_bin2hex(buf.data(), 256), 512);
    EXPECT_EQ(c_string(buf.data()), to_hex(all));
    // 512 digits plus the terminator at index 512; the guard starts after them.
    expect_guard(buf, 513);

    for (const std::int32_t count : {0, -5}) {
        buf[0] = 'q';
        // A zero or negative count converts nothing but still writes a terminator at the start.
        EXPECT_EQ(crypto_bin2hex(buf.data(), count), 0);
        EXPECT_EQ(buf[0], 0);
    }
}

// Malformed hex is converted by a fixed rule (each pair gives the value of
// its leading hex digits) and nothing at or past the count is read.
TEST(Crypto, Hex2BinPolicy)
{
    struct Case {
        const char* text;  // buffer contents; characters past count must not matter
        std::int32_t count;
        const char* bytes;  // expected, as hex
    };
    // Traces of the rule: "abcd" with count 3 gives ab and then 0c from the lone "c"; "zf" gives
    // 00 because its leading character is no digit; "0x1g" gives 00 from "0x" and 01 from "1g".
    const Case cases[] = {
        {"00ff7f", 6, "00ff7f"}, {"ABcd", 4, "abcd"}, {"abcd", 3, "ab0c"}, {"f5", 1, "0f"},
        {"fz", 2, "0f"},         {"zf", 2, "00"},     {"0x1g", 4, "0001"}, {" 1", 2, "00"},
        {"12", 0, ""},           {"12", -3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" count " << c.count);
        // Characters past the text stay 0xCC, which is no hex digit; "f5" with count 1 must give
        // 0f, showing that the '5' was not read.
        std::vector<unsigned char> buf(16, kGuard);
        std::memcpy(buf.data(), c.text, std::strlen(c.text));
        const std::int32_t n = crypto_hex2bin(buf.data(), c.count);
        const std::string expected = c.bytes;
        // The byte count is count / 2 rounded up and 0 for a count of zero or below.
        ASSERT_EQ(n, static_cast<std::int32_t>(expected.size() / 2));
        EXPECT_EQ(to_hex(buf.data(), static_cast<std::size_t>(n)), expected);
        EXPECT_EQ(buf[static_cast<std::size_t>(n)], 0);
    }
}

// Every utility refuses input that would not fit its fixed working area:
// one error line, status -1, the caller's buffers and length untouched.
TEST(Crypto, RefusesInputBeyondItsWorkingAreas)
{
    std::vector<unsigned char> in(5000, 'a');
    std::vector<unsigned char> out(5000, kGuard);
    std::int32_t len = kJunkLength;
    // 400 + 1 + 400 + 1 + 206 = 1008 joined characters, one over the limit; c206.c_str() + 1 below
    // gives the accepted 1007.
    const std::string a(400, 'a');
    const std::string b(400, 'b');
    const std::string c206(206, 'c');
    const std::string longText(1008, 't');
    struct Case {
        const char* name;
        // test and test_key return nothing, so their lambdas return -1 to share the status check.
        std::function<std::int32_t()> call;
        const char* line;
    };
    // Limits shown here: bin2hex refuses 1024 bytes, hex2bin 4097 digits, encrypt_hexa and the key
    // triple 1008 characters; decrypt_hexa fails inside hex2bin, whose line is printed.
    const Case cases[] = {
        {"bin2hex of 1024 bytes", [&] { return crypto_bin2hex(in.data(), 1024); }, "crypto_bin2hex() input too long."},
        {"hex2bin of 4097 digits", [&] { return crypto_hex2bin(in.data(), 4097); }, "crypto_hex2bin() input too long."},
        {"encrypt_hexa of 1008 bytes", [&] { return crypto_encrypt_hexa(in.data(), 1008, out.data(), &len); }, "crypto_encrypt_hexa() input too long."},
        {"decrypt_hexa of 4098 digits", [&] { return crypto_decrypt_hexa(in.data(), 4098, out.data(), &len); }, "crypto_hex2bin() input too long."},
        {"key triple of 1008 characters",
         [&] { return crypto_encrypt_key(a.c_str(), b.c_str(), c206.c_str(), reinterpret_cast<char*>(out.data()), &len); },
         "crypto_encrypt_key() key too long."},
        {"test of 1008 characters", [&] { test(longText.c_str()); return -1; }, "test() text too long."},
        {"test_key of 1008 characters", [&] { test_key(a.c_str(), b.c_str(), c206.c_str()); return -1; }, "test_key() key too long."},
        {"null input", [&] { return crypto_encrypt(nullptr, 3, out.data(), &len); }, "invalid params"},
        {"null length out", [&] { return crypto_decrypt(in.data(), 16, out.data(), nullptr); }, "invalid params"},
        {"negative length", [&] { return crypto_encrypt(in.data(), -1, out.data(), &len); }, "invalid params"},
        {"null key field", [&] { return crypto_encrypt_key("a", nullptr, "c", reinterpret_cast<char*>(out.data()), &len); }, "invalid params"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::int32_t status = 0;
        const std::string printed = capture_stdout([&] { status = k.call(); });
        EXPECT_EQ(status, -1);
        EXPECT_EQ(printed, std::string("Crypto error() :: ") + k.line + "\n");
        // len is shared by every case, so this proves no refused call wrote it.
        EXPECT_EQ(len, kJunkLength);
        expect_guard(out, 0);
        for (std::size_t i = 0; i < in.size(); ++i) {
            ASSERT_EQ(in[i], 'a') << "input changed at " << i;
        }
    }

    // The largest accepted sizes work.
    const std::string printed = capture_stdout([&] {
        // Converts the guard-filled out buffer in place, so it must come after the guard checks
        // above; 1023 bytes give 2046 digits.
        EXPECT_EQ(crypto_bin2hex(out.data(), 1023), 2046);
        EXPECT_EQ(crypto_hex2bin(in.data(), 4096), 2048);
        // 1007 bytes pad to 1008, which is 2016 hex digits; the 1007-character key triple gives
        // the same.
        EXPECT_EQ(crypto_encrypt_hexa(in.data(), 1007, out.data(), &len), 0);
        EXPECT_EQ(len, 2016);
        EXPECT_EQ(crypto_encrypt_key(a.c_str(), b.c_str(), c206.c_str() + 1, reinterpret_cast<char*>(out.data()), &len), 0);
        EXPECT_EQ(len, 2016);
    });
    EXPECT_EQ(printed, "");
}

// A rejected decryption prints one line naming the failing step and leaves
// the length out as it was.
TEST(Crypto, DecryptFailuresPrintOneLine)
{
    // Under PKCS #7 a last plaintext byte of 0 is bad padding.
    const Bytes zeros = reference_encrypt(std::string(16, '\0'));
    struct Case {
        const char* name;
        Bytes input;
        std::int32_t status;
        const char* line;
    };
    // The first ciphertext block alone decrypts under the zero vector to 16 zero bytes, whose last
    // byte fails the padding check.
    const Case cases[] = {
        {"20 bytes", Bytes(20, 7), 0x1005, "Crypto error(CTR_CIPHER_LEN_ERROR) :: AES_DecFinal() returns.\n"},
        {"bad padding", Bytes(zeros.begin(), zeros.begin() + 16), 0x1003, "Crypto error(CTR_PAD_CHECK_ERROR) :: AES_DecFinal() returns.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> out(64, kGuard);
        std::int32_t len = kJunkLength;
        std::int32_t status = 0;
        const std::string printed = capture_stdout(
            [&] { status = crypto_decrypt(c.input.data(), static_cast<std::int32_t>(c.input.size()), out.data(), &len); });
        // The mode layer's status is returned unchanged and its name appears in the printed line.
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(printed, c.line);
        EXPECT_EQ(len, kJunkLength);
    }

    std::array<unsigned char, 4> out{'x', 'x', 'x', 'x'};
    std::int32_t len = kJunkLength;
    const unsigned char none = 0;
    // An empty ciphertext is accepted: status 0, length 0, and only a terminator written.
    EXPECT_EQ(crypto_decrypt(&none, 0, out.data(), &len), 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(out[0], 0);
}

// Filled with 'Z' so that any write past a field's terminator can be seen.
struct Fields {
    std::array<char, 128> a, b, c;
    Fields()
    {
        a.fill('Z');
        b.fill('Z');
        c.fill('Z');
    }
};

TEST(Crypto, KeyTripleRoundTrips)
{
    struct Case {
        const char* a;
        const char* b;
        const char* c;
    };
    // Covers empty fields, a '|' inside the third field (the split uses only the first two), all
    // fields empty, and printf conversion characters that must come back as plain text.
    const Case cases[] = {{"one", "two", "three"}, {"a", "", "c"}, {"x", "y", "c|d|e"}, {"", "", ""}, {"%s%n", "x", "|"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.a << "|" << k.b << "|" << k.c);
        std::array<char, 256> token{};
        std::int32_t len = kJunkLength;
        ASSERT_EQ(crypto_encrypt_key(k.a, k.b, k.c, token.data(), &len), 0);
        const std::string joined = std::string(k.a) + "|" + k.b + "|" + k.c;
        EXPECT_EQ(std::string(token.data()), to_hex(reference_encrypt(joined)));
        // The reported length is the number of hex digits, without the terminator.
        EXPECT_EQ(len, static_cast<std::int32_t>(std::strlen(token.data())));

        Fields f;
        ASSERT_EQ(crypto_decrypt_key(token.data(), len, f.a.data(), f.b.data(), f.c.data()), 0);
        EXPECT_EQ(std::string(f.a.data()), k.a);
        EXPECT_EQ(std::string(f.b.data()), k.b);
        EXPECT_EQ(std::string(f.c.data()), k.c);
    }
}

// A decrypted text with fewer than two '|' leaves the missing fields empty:
// no padding byte and nothing past the plaintext becomes a field.
TEST(Crypto, KeyTextWithFewerSeparatorsGivesEmptyFields)
{
    struct Case {
        const char* text;
        const char* a;
        const char* b;
    };
    // "|" gives two empty fields and "onlyone" leaves both the second and third empty.
    const Case cases[] = {{"onlyone", "onlyone", ""}, {"first|second", "first", "second"}, {"", "", ""}, {"|", "", ""}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        std::array<char, 256> token{};
        const std::string hex = to_hex(reference_encrypt(k.text));
        std::memcpy(token.data(), hex.data(), hex.size());
        Fields f;
        ASSERT_EQ(crypto_decrypt_key(token.data(), static_cast<std::int32_t>(hex.size()), f.a.data(), f.b.data(), f.c.data()), 0);
        EXPECT_EQ(std::string(f.a.data()), k.a);
        EXPECT_EQ(std::string(f.b.data()), k.b);
        EXPECT_EQ(std::string(f.c.data()), "");
        // Only the terminator of the empty third field may be written.
        EXPECT_EQ(f.c[1], 'Z') << "more than the empty field written";
    }

    // A token that does not decrypt leaves all three empty.
    std::array<char, 64> bad{};
    // Eight digits decode to 4 bytes, not a whole block, so decryption fails with the length
    // error, yet all three fields are still set to empty.
    std::memcpy(bad.data(), "00112233", 8);
    Fields f;
    std::int32_t status = 0;
    const std::string printed = capture_stdout([&] { status = crypto_decrypt_key(bad.data(), 8, f.a.data(), f.b.data(), f.c.data()); });
    EXPECT_EQ(status, 0x1005);
    EXPECT_EQ(printed, "Crypto error(CTR_CIPHER_LEN_ERROR) :: AES_DecFinal() returns.\n");
    EXPECT_EQ(f.a[0], 0);
    EXPECT_EQ(f.b[0], 0);
    EXPECT_EQ(f.c[0], 0);
}

std::string spaced_hex(const Bytes& b)
{
    // Each byte is printed as two digits followed by a space, the layout of test()'s binary line.
    std::string s;
    for (const std::uint8_t x : b) {
        s += to_hex(&x, 1) + " ";
    }
    return s;
}

TEST(Crypto, SelfTestReportsAreExact)
{
    // The '%' characters must be printed literally and the empty text still yields one full
    // padding block.
    for (const std::string text : {"abc", "100%s%d done", ""}) {
        SCOPED_TRACE(text);
        const Bytes cipher = reference_encrypt(text);
        char lengths[64];
        // Lengths are printed zero-padded to three digits: "abc" encrypts to 16 bytes, giving
        // "(016)=", and 32 hex digits.
        std::snprintf(lengths, sizeof lengths, "(%03zu)=", cipher.size());
        char plainLen[16];
        std::snprintf(plainLen, sizeof plainLen, "(%03zu)=", text.size());
        char hexLen[16];
        std::snprintf(hexLen, sizeof hexLen, "(%03zu)=", 2 * cipher.size());
        const std::string expected = "--------------------------------\n"
                                     "test=" + text + "\n"
                                     "crypto_encrypt" + lengths + spaced_hex(cipher) + "\n"
                                     "crypto_decrypt" + plainLen + text + "\n"
                                     "Valild OK\n"
                                     "crypto_encrypt_hexa" + hexLen + to_hex(cipher) + "\n"
                                     "crypto_decrypt_hexa" + plainLen + text + "\n"
                                     "Valild OK\n";
        EXPECT_EQ(capture_stdout([&] { test(text.c_str()); }), expected);
    }
    EXPECT_NE(capture_stdout([] { test("abc"); }).find("crypto_encrypt(016)="), std::string::npos);

    // "one|two|three" is 13 bytes, so the token is one block, or 32 digits.
    const std::string token = to_hex(reference_encrypt("one|two|three"));
    EXPECT_EQ(capture_stdout([] { test_key("one", "two", "three"); }),
              "--------------------------------\n"
              "test_key=one|two|three\n"
              "crypto_encrypt_key(032)=" + token + "\n"
              "crypto_decrypt_key=one|two|three\n"
              "Valild OK\n");

    // A '|' inside the first field moves the split: the verdict says so.
    const std::string moved = capture_stdout([] { test_key("o|ne", "two", "x"); });
    // "o|ne|two|x" splits at its first two bars into "o", "ne" and "two|x", so the fields differ
    // from the input.
    EXPECT_NE(moved.find("crypto_decrypt_key=o|ne|two|x\nValild NOT OK\n"), std::string::npos) << moved;
}

// test_key decodes into 256-byte fields: every field, as given and as it
// comes back, must stay under 256 characters or the triple is refused.
TEST(Crypto, TestKeyRefusesFieldsThatWouldNotFitItsBuffers)
{
    const std::string f255(255, 'f');
    const std::string f256(256, 'f');
    const std::string b127(127, 'b');
    const std::string c127(127, 'c');
    // With the first field "|", the joined text is "||" + B + "|" + C: 127 + 1 + 127 = 255 is
    // accepted, while 127 + 1 + 128 = 256 is refused, so the limit is applied to the split that
    // decryption will give.
    const std::string c128(128, 'c');
    const struct {
        const char* name;
        std::string a, b, c;
        const char* verdict;  // nullptr: refused
    } cases[] = {
        {"three fields of 255", f255, f255, f255, "Valild OK\n"},
        {"first of 256", f256, "b", "c", nullptr},
        {"second of 256", "a", f256, "c", nullptr},
        {"third of 256", "a", "b", f256, nullptr},
        {"first of 300", std::string(300, 'a'), "b", "c", nullptr},
        // "||" + B + "|" + C: the third field comes back as B|C.
        {"bar moves 255 into the third", "|", b127, c127, "Valild NOT OK\n"},
        {"bar moves 256 into the third", "|", b127, c128, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string printed = capture_stdout([&] { test_key(k.a.c_str(), k.b.c_str(), k.c.c_str()); });
        if (k.verdict == nullptr) {
            // A refused triple prints only this line: no separator line and no encryption output.
            EXPECT_EQ(printed, "Crypto error() :: test_key() key too long.\n");
            continue;
        }
        const std::string decoded = "crypto_decrypt_key=" + k.a + "|" + k.b + "|" + k.c + "\n";
        // The decoded line must be followed directly by the verdict.
        EXPECT_NE(printed.find(decoded + k.verdict), std::string::npos) << printed;
    }
}

}  // namespace
