// Small reader over a fuzzer's input bytes, front to back, so that seed files
// can be written by hand: fixed-size fields first, the free-form rest last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz_support {

class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // The next byte, or 0 once the input is used up.
    std::uint8_t Byte()
    {
        return pos_ < size_ ? data_[pos_++] : 0;
    }

    // The next two bytes, little-endian.
    std::uint16_t Word()
    {
        const std::uint16_t low = Byte();
        return static_cast<std::uint16_t>(low | (Byte() << 8));
    }

    // Up to `count` further bytes (fewer at the end of the input).
    std::string Bytes(std::size_t count)
    {
        const std::size_t take = count < size_ - pos_ ? count : size_ - pos_;
        std::string out(reinterpret_cast<const char*>(data_ + pos_), take);
        pos_ += take;
        return out;
    }

    std::string Rest()
    {
        return Bytes(size_ - pos_);
    }

    std::size_t Remaining() const
    {
        return size_ - pos_;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Text up to its first NUL: what reaches a program through the environment.
inline std::string UpToNul(const std::string& bytes)
{
    return bytes.substr(0, bytes.find('\0'));
}

}  // namespace fuzz_support
