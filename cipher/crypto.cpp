#include "crypto.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "aes_modes.h"
#include "format.h"

namespace {

// The one configuration of every utility call.
constexpr std::uint32_t ModeType = MODE_CBC;
constexpr std::uint32_t PadType = PAD_PKCS7;

// The built-in AES-256 key.
constexpr std::array<std::uint8_t, 32> UserKey = {
    0x1b, 0xf4, 0x9c, 0x96, 0xc8, 0x9d, 0x45, 0xe1, 0xc2, 0x00, 0x7f, 0x89, 0xd2, 0xe0, 0x96, 0x9e,
    0x81, 0x75, 0x94, 0x52, 0x69, 0x87, 0x71, 0x73, 0x85, 0x16, 0x41, 0x83, 0x68, 0x89, 0x38, 0x33,
};
constexpr std::uint32_t UKLen = UserKey.size();

// Scratch area of the two hex conversions; its size sets their limits.
std::array<std::uint8_t, 2048> TempData;

// Largest binary input of crypto_bin2hex (two digits per byte and a NUL in
// TempData), and largest hex input of crypto_hex2bin.
constexpr std::int32_t kMaxBinToHex = 1023;
constexpr std::int32_t kMaxHexToBin = 4096;
// Largest message whose ciphertext (16 * (n / 16 + 1) bytes) still fits
// crypto_bin2hex: 1008 bytes of ciphertext.
constexpr std::int32_t kMaxHexaInput = 1007;

struct ErrorEntry {
    std::int32_t Code;
    char Name[32];
};

// Printable names of the cipher result codes; code 0 ends the table.
constexpr ErrorEntry ErrorMessage[] = {
    {CTR_FATAL_ERROR, "CTR_FATAL_ERROR"},                // bad mode/padding id, same in/out area
    {CTR_INVALID_USERKEYLEN, "CTR_INVALID_USERKEYLEN"},  // key not 16, 24 or 32 bytes
    {CTR_PAD_CHECK_ERROR, "CTR_PAD_CHECK_ERROR"},        // last block's padding is not PKCS #7
    {CTR_DATA_LEN_ERROR, "CTR_DATA_LEN_ERROR"},          // unpadded plaintext not whole blocks
    {CTR_CIPHER_LEN_ERROR, "CTR_CIPHER_LEN_ERROR"},      // ciphertext not whole blocks
    {0, ""},                                             // end of table
};

constexpr char kHyphenLine[] = "--------------------------------";

// Prints the error line for `code` (empty name when not listed) and returns
// the code unchanged.
std::int32_t Error(std::int32_t code, const char* message)
{
    const ErrorEntry* entry = ErrorMessage;
    while (entry->Code != 0 && entry->Code != code) {
        ++entry;
    }
    recorder::PrintText(stdout, "Crypto error(%s) :: %s\n", entry->Name, message);
    return code;
}

// direction 0 encrypts, any other value decrypts. Output room: see
// crypto_encrypt / crypto_decrypt.
std::int32_t GeneralTest(int direction, std::uint32_t mode, std::uint32_t padding, const unsigned char* in,
                         std::int32_t inLen, unsigned char* out, std::int32_t* outLen)
{
    // A negative length would reach the cipher as a length near 4 GiB.
    if (in == nullptr || out == nullptr || outLen == nullptr || inLen < 0) {
        return Error(-1, "invalid params");
    }
    out[0] = '\0';
    std::uint32_t p = 0;

    AesAlgInfo info{};
    AES_SetAlgInfo(mode, padding, nullptr, &info);

    const auto len = static_cast<std::uint32_t>(inLen);
    // Before each Update and Final the count holds the room announced to the
    // cipher, which overwrites it with what it wrote and sets no limit by it.
    constexpr std::uint32_t kAnnouncedRoom = 1024;
    std::uint32_t produced = 0;
    std::int32_t status = 0;
    if (direction == 0) {
        status = AES_EncKeySchedule(UserKey.data(), UKLen, &info);
        if (status != 0) {
            return Error(status, "AES_EncKeySchedule() returns.");
        }
        status = AES_EncInit(&info);
        if (status != 0) {
            return Error(status, "AES_EncInit() returns.");
        }
        if (len != 0) {
            produced = kAnnouncedRoom;
            status = AES_EncUpdate(&info, in, len, out + p, &produced);
            if (status != 0) {
                return Error(status, "AES_EncUpdate() returns.");
            }
            p += produced;
        }
        produced = kAnnouncedRoom;
        status = AES_EncFinal(&info, out + p, &produced);
        if (status != 0) {
            return Error(status, "AES_EncFinal() returns.");
        }
        p += produced;
    } else {
        // OFB and CFB run the forward cipher in both directions. Another
        // mode gets no schedule; Update and Final then refuse the mode.
        if (mode == MODE_ECB || mode == MODE_CBC) {
            status = AES_DecKeySchedule(UserKey.data(), UKLen, &info);
        } else if (mode == MODE_OFB || mode == MODE_CFB) {
            status = AES_EncKeySchedule(UserKey.data(), UKLen, &info);
        }
        if (status != 0) {
            return Error(status, "AES_DecKeySchedule() returns.");
        }
        status = AES_DecInit(&info);
        if (status != 0) {
            return Error(status, "AES_DecInit() returns.");
        }
        if (len != 0) {
            produced = kAnnouncedRoom;
            status = AES_DecUpdate(&info, in, len, out + p, &produced);
            if (status != 0) {
                return Error(status, "AES_DecUpdate() returns.");
            }
            p += produced;
        }
        produced = kAnnouncedRoom;
        status = AES_DecFinal(&info, out + p, &produced);
        if (status != 0) {
            return Error(status, "AES_DecFinal() returns.");
        }
        p += produced;
    }
    out[p] = '\0';
    *outLen = static_cast<std::int32_t>(p);
    return 0;
}

// Value of a hex digit, or -1.
int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

unsigned char* as_bytes(char* s)
{
    return reinterpret_cast<unsigned char*>(s);
}

const unsigned char* as_bytes(const char* s)
{
    return reinterpret_cast<const unsigned char*>(s);
}

void copy_field(std::string_view field, char* out)
{
    std::copy(field.begin(), field.end(), out);
    out[field.size()] = '\0';
}

}  // namespace

std::int32_t crypto_encrypt(const unsigned char* In, std::int32_t InLen, unsigned char* Out, std::int32_t* OutLen)
{
    return GeneralTest(0, ModeType, PadType, In, InLen, Out, OutLen);
}

std::int32_t crypto_decrypt(const unsigned char* In, std::int32_t InLen, unsigned char* Out, std::int32_t* OutLen)
{
    return GeneralTest(1, ModeType, PadType, In, InLen, Out, OutLen);
}

std::int32_t crypto_bin2hex(unsigned char* Buf, std::int32_t Count)
{
    if (Buf == nullptr) {
        return Error(-1, "invalid params");
    }
    if (Count <= 0) {
        Buf[0] = '\0';
        return 0;
    }
    if (Count > kMaxBinToHex) {
        return Error(-1, "crypto_bin2hex() input too long.");
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto n = static_cast<std::size_t>(Count);
    for (std::size_t i = 0; i < n; ++i) {
        TempData[2 * i] = static_cast<std::uint8_t>(kDigits[Buf[i] >> 4]);
        TempData[2 * i + 1] = static_cast<std::uint8_t>(kDigits[Buf[i] & 0x0F]);
    }
    std::copy_n(TempData.begin(), 2 * n, Buf);
    Buf[2 * n] = '\0';
    return 2 * Count;
}

std::int32_t crypto_hex2bin(unsigned char* Buf, std::int32_t Count)
{
    if (Buf == nullptr) {
        return Error(-1, "invalid params");
    }
    if (Count <= 0) {
        Buf[0] = '\0';
        return 0;
    }
    if (Count > kMaxHexToBin) {
        return Error(-1, "crypto_hex2bin() input too long.");
    }
    const auto count = static_cast<std::size_t>(Count);
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < count; pos += 2) {
        // The pair's leading hex digits, never a character at or past Count.
        unsigned value = 0;
        for (std::size_t j = pos; j < pos + 2 && j < count; ++j) {
            const int digit = hex_value(Buf[j]);
            if (digit < 0) {
                break;
            }
            value = value * 16 + static_cast<unsigned>(digit);
        }
        TempData[n++] = static_cast<std::uint8_t>(value);
    }
    std::copy_n(TempData.begin(), n, Buf);
    Buf[n] = '\0';
    return static_cast<std::int32_t>(n);
}

std::int32_t crypto_encrypt_hexa(const unsigned char* In, std::int32_t InLen, unsigned char* Out, std::int32_t* OutLen)
{
    if (InLen > kMaxHexaInput) {
        return Error(-1, "crypto_encrypt_hexa() input too long.");
    }
    const std::int32_t status = crypto_encrypt(In, InLen, Out, OutLen);
    if (status != 0) {
        return status;
    }
    *OutLen = crypto_bin2hex(Out, *OutLen);
    return 0;
}

std::int32_t crypto_decrypt_hexa(unsigned char* In, std::int32_t InLen, unsigned char* Out, std::int32_t* OutLen)
{
    const std::int32_t bytes = crypto_hex2bin(In, InLen);
    if (bytes < 0) {
        return bytes;
    }
    return crypto_decrypt(In, bytes, Out, OutLen);
}

std::int32_t crypto_encrypt_key(const char* A, const char* B, const char* C, char* Out, std::int32_t* OutLen)
{
    if (A == nullptr || B == nullptr || C == nullptr || Out == nullptr || OutLen == nullptr) {
        return Error(-1, "invalid params");
    }
    std::array<char, 1024> joined{};
    const int len = recorder::FormatText(joined.data(), joined.size(), "%s|%s|%s", A, B, C);
    if (len < 0 || len > kMaxHexaInput) {
        return Error(-1, "crypto_encrypt_key() key too long.");
    }
    return crypto_encrypt_hexa(as_bytes(joined.data()), len, as_bytes(Out), OutLen);
}

std::int32_t crypto_decrypt_key(char* Hex, std::int32_t InLen, char* A, char* B, char* C)
{
    if (Hex == nullptr || A == nullptr || B == nullptr || C == nullptr) {
        return Error(-1, "invalid params");
    }
    A[0] = '\0';
    B[0] = '\0';
    C[0] = '\0';
    // Holds the largest ciphertext that crypto_hex2bin accepts (4096 digits).
    std::array<unsigned char, 2048> plain{};
    std::int32_t plainLen = 0;
    const std::int32_t status = crypto_decrypt_hexa(as_bytes(Hex), InLen, plain.data(), &plainLen);
    if (status != 0) {
        return status;
    }

    // Only the text up to its NUL is split; the rest of the last block
    // (padding bytes) is never a field.
    const char* text = reinterpret_cast<const char*>(plain.data());
    std::string_view rest(text, strnlen(text, static_cast<std::size_t>(plainLen)));
    std::string_view fields[3];
    for (int i = 0; i < 2; ++i) {
        const std::size_t bar = rest.find('|');
        if (bar == std::string_view::npos) {
            fields[i] = rest;
            rest = {};
            break;
        }
        fields[i] = rest.substr(0, bar);
        rest.remove_prefix(bar + 1);
    }
    if (!rest.empty()) {
        fields[2] = rest;
    }
    copy_field(fields[0], A);
    copy_field(fields[1], B);
    copy_field(fields[2], C);
    return 0;
}

void test(const char* Text)
{
    if (Text == nullptr) {
        Error(-1, "invalid params");
        return;
    }
    const std::size_t textLen = std::strlen(Text);
    if (textLen > static_cast<std::size_t>(kMaxHexaInput)) {
        Error(-1, "test() text too long.");
        return;
    }
    const auto len = static_cast<std::int32_t>(textLen);
    // The statuses are deliberately not examined: the verdict lines are the
    // check. Zeroed buffers keep every printed text terminated.
    std::array<unsigned char, 2048> cipher{};
    std::array<unsigned char, 2048> plain{};
    std::int32_t cipherLen = 2048;
    std::int32_t plainLen = 2048;

    recorder::PrintText(stdout, "%s\n", kHyphenLine);
    recorder::PrintText(stdout, "test=%s\n", Text);

    crypto_encrypt(as_bytes(Text), len, cipher.data(), &cipherLen);
    recorder::PrintText(stdout, "crypto_encrypt(%03d)=", cipherLen);
    for (std::int32_t i = 0; i < cipherLen && i < static_cast<std::int32_t>(cipher.size()); ++i) {
        recorder::PrintText(stdout, "%02x ", cipher[i]);
    }
    recorder::PrintText(stdout, "\n");
    crypto_decrypt(cipher.data(), cipherLen, plain.data(), &plainLen);
    recorder::PrintText(stdout, "crypto_decrypt(%03d)=%s\n", plainLen, reinterpret_cast<const char*>(plain.data()));
    recorder::PrintText(stdout, "Valild %s\n", std::strcmp(reinterpret_cast<const char*>(plain.data()), Text) == 0 ? "OK" : "NOT OK");

    crypto_encrypt_hexa(as_bytes(Text), len, cipher.data(), &cipherLen);
    recorder::PrintText(stdout, "crypto_encrypt_hexa(%03d)=%s\n", cipherLen, reinterpret_cast<const char*>(cipher.data()));
    crypto_decrypt_hexa(cipher.data(), cipherLen, plain.data(), &plainLen);
    recorder::PrintText(stdout, "crypto_decrypt_hexa(%03d)=%s\n", plainLen, reinterpret_cast<const char*>(plain.data()));
    recorder::PrintText(stdout, "Valild %s\n", std::strcmp(reinterpret_cast<const char*>(plain.data()), Text) == 0 ? "OK" : "NOT OK");
}

void test_key(const char* A, const char* B, const char* C)
{
    if (A == nullptr || B == nullptr || C == nullptr) {
        Error(-1, "invalid params");
        return;
    }
    constexpr std::size_t kFieldSize = 256;
    if (std::strlen(A) >= kFieldSize || std::strlen(B) >= kFieldSize || std::strlen(C) >= kFieldSize) {
        Error(-1, "test_key() key too long.");
        return;
    }
    // The first two fields come back cut at a '|', each within A or B; the
    // third comes back as all of the join after its second '|', which a '|'
    // inside A or B makes longer than C.
    std::array<char, 3 * kFieldSize> joined{};
    recorder::FormatText(joined.data(), joined.size(), "%s|%s|%s", A, B, C);
    std::string_view third(joined.data());
    for (int bar = 0; bar < 2; ++bar) {
        third.remove_prefix(third.find('|') + 1);
    }
    if (third.size() >= kFieldSize) {
        Error(-1, "test_key() key too long.");
        return;
    }
    std::array<char, 2048> token{};
    std::array<char, kFieldSize> a{};
    std::array<char, kFieldSize> b{};
    std::array<char, kFieldSize> c{};
    std::int32_t tokenLen = 2048;

    recorder::PrintText(stdout, "%s\n", kHyphenLine);
    recorder::PrintText(stdout, "test_key=%s|%s|%s\n", A, B, C);
    crypto_encrypt_key(A, B, C, token.data(), &tokenLen);
    recorder::PrintText(stdout, "crypto_encrypt_key(%03d)=%s\n", tokenLen, token.data());
    crypto_decrypt_key(token.data(), tokenLen, a.data(), b.data(), c.data());
    recorder::PrintText(stdout, "crypto_decrypt_key=%s|%s|%s\n", a.data(), b.data(), c.data());
    const bool same = std::strcmp(a.data(), A) == 0 && std::strcmp(b.data(), B) == 0 && std::strcmp(c.data(), C) == 0;
    recorder::PrintText(stdout, "Valild %s\n", same ? "OK" : "NOT OK");
}
