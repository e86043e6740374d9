// The access key file's record as the tests write it: 804 bytes, three
// 256-byte key slots at fixed offsets. Written out here rather than taken
// from the key check's own header, which is under test.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace test_support {

inline constexpr std::size_t kKeyRecordSize = 804;
inline constexpr std::size_t kKeySlotSize = 256;
inline constexpr std::size_t kKeySlotOffsets[] = {36, 292, 548};

// An 804-byte key record of zero bytes with the keys copied into the slots.
// A key of 256 characters fills its slot with no terminating NUL; longer keys
// are cut at 256. For a short file take a prefix (KeyRecord("k").substr(0,
// 803)), for a long one append to it.
inline std::string KeyRecord(std::string_view slot1, std::string_view slot2 = {}, std::string_view slot3 = {})
{
    std::string record(kKeyRecordSize, '\0');
    const std::string_view keys[] = {slot1, slot2, slot3};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string_view key = keys[i].substr(0, kKeySlotSize);
        record.replace(kKeySlotOffsets[i], key.size(), key);
    }
    return record;
}

}  // namespace test_support
