/*
 * Checks request strings character by character, or field by field at fixed positions; each
 * function returns 0 or -1 and keeps no state. CheckFileName alone lies in namespace recorder.
 */
#include "lib_validate.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t kTimeLength = 15;
constexpr std::size_t kMaxFileName = 63;

bool IsAsciiAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int FieldValue(std::string_view field)
{
    // At most four characters go into a zeroed five-byte buffer, so atoi reads this field alone:
    // in "20240105", substr(4, 2) is "01" and gives 1.
    std::array<char, 5> text{};
    field.copy(text.data(), text.size() - 1);
    return std::atoi(text.data());
}

// Date fields must be non-zero; time fields may also be written "00".
bool DateFieldOk(std::string_view field)
{
    return FieldValue(field) != 0;
}

bool TimeFieldOk(std::string_view field)
{
    // A two-character field that reads as 0 passes only when written "00": "0x" fails.
    return FieldValue(field) != 0 || field == "00";
}

}  // namespace

int CheckTime(const char* text)
{
    // strnlen stops at 16, so a longer string measures 16 and fails the length test without being
    // read further.
    const std::string_view time(text, strnlen(text, kTimeLength + 1));
    if (time.size() != kTimeLength) {
        return -1;
    }
    // Position 9 (index 8) is the separator and is deliberately not examined.
    const bool ok = DateFieldOk(time.substr(0, 4)) && DateFieldOk(time.substr(4, 2)) &&
                    DateFieldOk(time.substr(6, 2)) && TimeFieldOk(time.substr(9, 2)) &&
                    TimeFieldOk(time.substr(11, 2)) && TimeFieldOk(time.substr(13, 2));
    return ok ? 0 : -1;
}

int CheckString(const char* text)
{
    for (const char* c = text; *c != '\0'; ++c) {
        if (!IsAsciiAlnum(*c)) {
            return -1;
        }
    }
    return 0;
}

int recorder::CheckFileName(const char* text)
{
    const std::string_view name(text, strnlen(text, kMaxFileName + 1));
    if (name.empty() || name.size() > kMaxFileName || name.front() == '.') {
        return -1;
    }
    for (const char c : name) {
        if (!IsAsciiAlnum(c) && c != '.' && c != '_' && c != '-') {
            return -1;
        }
    }
    return 0;
}
