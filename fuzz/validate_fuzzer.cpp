// CheckTime, CheckString and CheckFileName on any bytes, each compared with
// the rule it implements. The text lies in a buffer of exactly its length
// plus the NUL, so a read past the terminator is caught.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "lib_validate.h"

namespace {

using fuzz_support::Check;

// Explicit ASCII ranges, so no byte above 127 and no locale setting ever counts as a letter or
// digit.
bool AsciiAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// atoi of the field alone.
int FieldValue(std::string_view field)
{
    // Copied out so that atoi stops at the field's end instead of reading on into the next field;
    // "0012" gives 12.
    const std::string text(field);
    return std::atoi(text.c_str());
}

// Exactly 15 characters. The fields at 0 (four characters), 4 and 6 must read nonzero; those at 9,
// 11 and 13 may read zero only when written "00", so "0x" is refused. Character 8 is never
// checked.
int ModelCheckTime(std::string_view text)
{
    if (text.size() != 15) {
        return -1;
    }
    for (const std::size_t at : {0, 4, 6}) {
        if (FieldValue(text.substr(at, at == 0 ? 4 : 2)) == 0) {
            return -1;
        }
    }
    for (const std::size_t at : {9, 11, 13}) {
        const std::string_view field = text.substr(at, 2);
        if (FieldValue(field) == 0 && field != "00") {
            return -1;
        }
    }
    return 0;
}

// Every character must be an ASCII letter or digit; the empty text passes.
int ModelCheckString(std::string_view text)
{
    for (const char c : text) {
        if (!AsciiAlnum(c)) {
            return -1;
        }
    }
    return 0;
}

// 1 to 63 characters, no leading '.', and only letters, digits, '.', '_' and '-'.
int ModelCheckFileName(std::string_view text)
{
    if (text.empty() || text.size() > 63 || text[0] == '.') {
        return -1;
    }
    for (const char c : text) {
        if (!AsciiAlnum(c) && c != '.' && c != '_' && c != '-') {
            return -1;
        }
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The functions under test see the text only up to its first NUL.
    const std::string_view text = bytes.substr(0, bytes.find('\0'));
    // Heap buffer of exactly the text plus its NUL, so a sanitizer flags any read past the
    // terminator.
    const std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    std::memcpy(exact.get(), text.data(), text.size());
    exact[text.size()] = '\0';

    Check(CheckTime(exact.get()) == ModelCheckTime(text), "CheckTime differs from the rule", text);
    Check(CheckString(exact.get()) == ModelCheckString(text), "CheckString differs from the rule", text);
    Check(recorder::CheckFileName(exact.get()) == ModelCheckFileName(text), "CheckFileName differs from the rule", text);
    return 0;
}
