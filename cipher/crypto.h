// String encryption utilities: whole-buffer AES-256-CBC with the library's
// built-in key, an all-zero vector and PKCS #7 padding; a lower-case
// hexadecimal transport form; a key triple "a|b|c" packed into one token;
// and two self-tests that print a round-trip report.
//
// Ownership: every buffer is the caller's; each call keys its own context on
// the stack. Process-wide state: the cipher tables (aes.h) and one 2048-byte
// scratch area shared by the two hex conversions, so single-threaded use
// only. Not constant-time (aes.h). Failures print one line
// "Crypto error(<code name>) :: <message>\n" on standard output and return
// the status: a CTR_ code from the cipher, or -1 (empty name) for bad
// arguments and for input too large for the fixed working areas, which is
// refused before anything is written.
//
// Sizes: encrypting n bytes gives 16 * (n / 16 + 1) bytes; hex doubles that.
#pragma once

#include <cstdint>

// Encrypts InLen bytes of In into Out: ciphertext, then a NUL that *OutLen
// (out) does not count. Out needs 16 * (InLen / 16 + 1) + 1 bytes. Returns 0,
// -1 (null pointer or negative length) or the failing cipher step's code.
std::int32_t crypto_encrypt(const unsigned char* In, std::int32_t InLen, unsigned char* Out, std::int32_t* OutLen);

// Decrypts InLen bytes into Out: plaintext, then a NUL; *OutLen = plaintext
// length. Out needs InLen bytes, and at least 1 (the last block is written
// whole, padding included, before the NUL goes after the plaintext; an empty
// input still gets its NUL). Returns 0, -1, or
// CTR_CIPHER_LEN_ERROR / CTR_PAD_CHECK_ERROR for damaged or foreign input,
// *OutLen then untouched.
std::int32_t crypto_decrypt(const unsigned char* In, std::int32_t InLen, unsigned char* Out, std::int32_t* OutLen);

// Converts the first Count bytes of Buf in place into two lower-case hex
// digits each plus a NUL (Buf needs 2 * Count + 1 bytes). Returns 2 * Count;
// 0 (empty string) when Count <= 0; -1 when Count exceeds 1023, the scratch
// limit, leaving Buf untouched.
std::int32_t crypto_bin2hex(unsigned char* Buf, std::int32_t Count);

// Converts the first Count hex characters of Buf in place into bytes plus a
// NUL; returns the byte count, Count / 2 rounded up (0 when Count <= 0), or
// -1 when Count exceeds 4096, leaving Buf untouched. Never reads past Count.
// Upper case is accepted. Deliberate policy for malformed text: each pair
// gives the value of its leading hex digits (none: 0), so "f" at an odd end
// and "fz" both give 0x0F, and "zf" gives 0.
std::int32_t crypto_hex2bin(unsigned char* Buf, std::int32_t Count);

// crypto_encrypt, then on success the hex form in place in Out (which needs
// 2 * ciphertext length + 1 bytes); *OutLen = number of hex characters.
// Input over 1007 bytes (ciphertext over 1023) is refused with -1.
std::int32_t crypto_encrypt_hexa(const unsigned char* In, std::int32_t InLen, unsigned char* Out, std::int32_t* OutLen);

// Converts the InLen hex characters of In in place to bytes (In keeps the
// binary ciphertext afterwards), then crypto_decrypt of them into Out.
// Returns as crypto_decrypt, or -1 when InLen exceeds 4096.
std::int32_t crypto_decrypt_hexa(unsigned char* In, std::int32_t InLen, unsigned char* Out, std::int32_t* OutLen);

// Joins A, B and C (in) as "A|B|C" and encrypts the join to hex in Out, as
// crypto_encrypt_hexa. A and B must not contain '|'; C may. Returns 0; -1
// for a null string or a join over 1007 characters, nothing written.
std::int32_t crypto_encrypt_key(const char* A, const char* B, const char* C, char* Out, std::int32_t* OutLen);

// Decrypts a token of crypto_encrypt_key (Hex, InLen characters; overwritten
// as by crypto_decrypt_hexa) and splits the text at its first two '|' into A,
// B and C (out; each needs its field plus a NUL; C keeps any further '|').
// Missing separators leave the trailing fields empty. On failure the three
// outputs are empty strings. Returns 0, -1, or the decryption's code.
std::int32_t crypto_decrypt_key(char* Hex, std::int32_t InLen, char* A, char* B, char* C);

// Prints a round-trip report of Text (binary and hex form) with the verdict
// lines "Valild OK" / "Valild NOT OK". Texts over 1007 characters are
// refused with one error line.
void test(const char* Text);

// Prints a round-trip report of the key triple A|B|C and its verdict. A field
// of 256 characters or more, or a triple whose third field would come back
// that long (a '|' inside A or B moves the split), is refused with one error
// line.
void test_key(const char* A, const char* B, const char* C);
