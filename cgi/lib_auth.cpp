#include "lib_auth.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cgi_internal.h"
#include "device_paths.h"
#include "format.h"
#include "lib_parser.h"
#include "lib_shell.h"

namespace {

std::string_view SlotText(const std::array<char, recorder::kKeyRecordSize>& record, std::size_t offset)
{
    const char* slot = record.data() + offset;
    return {slot, strnlen(slot, recorder::kKeySlotSize)};
}

}  // namespace

int check_key()
{
    std::array<char, recorder::kParamFieldSize> key{};
    std::array<char, recorder::kKeyRecordSize> record{};

    std::size_t got = 0;
    {
        cgi_detail::FileHandle file(std::fopen(device::kKeyFile, "rb"));
        if (!file) {
            return 1;
        }
        got = std::fread(record.data(), 1, record.size(), file.get());
    }
    if (got < record.size()) {
        // A half-written or truncated record: remove it, so that every later
        // request also fails until the writer puts a whole one in place.
        std::array<char, 64> command{};
        recorder::FormatText(command.data(), command.size(), "rm -rf %s", device::kKeyFile);
        recorder::RunShell(command.data());
        return 1;
    }

    const char* query = std::getenv("QUERY_STRING");
    if (query == nullptr) {
        return 2;
    }
    ParserString(query, pHead);
    if (SearchValue("key", key.data(), pHead) != 1) {
        return 3;
    }

    const std::string_view wanted(key.data());
    bool matched = false;
    for (const std::size_t offset : recorder::kKeySlotOffsets) {
        matched = (SlotText(record, offset) == wanted) || matched;
    }
    return matched ? 0 : 3;
}
