// Shared by the cipher tests: readers of the NIST vector files (read where
// they lie, at CIPHER_VECTOR_DIR) and a whole message streamed through the
// mode layer. Bytes are compared in the tests' hex form (hex.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "aes_modes.h"
#include "hex.h"

namespace aes_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes from_hex(const std::string& s)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string vector_path(const std::string& name)
{
    return std::string(CIPHER_VECTOR_DIR) + "/" + name;
}

// Non-comment, non-blank lines of a vector file, split at single spaces
// (the line format of the FIPS-197 and SP 800-38A files).
inline std::vector<std::vector<std::string>> read_table(const std::string& name)
{
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(vector_path(name));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::vector<std::string> row;
        std::string f;
        while (fields >> f) {
            row.push_back(f);
        }
        rows.push_back(row);
    }
    return rows;
}

// One record of a CAVP .rsp file.
struct RspRecord {
    bool encrypt = true;
    int count = -1;
    Bytes key, iv, plaintext, ciphertext;
};

inline std::vector<RspRecord> read_rsp(const std::string& name)
{
    std::vector<RspRecord> records;
    std::ifstream in(vector_path(name));
    std::string line;
    bool encrypt = true;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line == "[ENCRYPT]" || line == "[DECRYPT]") {
            encrypt = line == "[ENCRYPT]";
            continue;
        }
        const auto eq = line.find(" = ");
        if (eq == std::string::npos) {
            continue;
        }
        const std::string field = line.substr(0, eq);
        const std::string value = line.substr(eq + 3);
        if (field == "COUNT") {
            records.push_back({});
            records.back().encrypt = encrypt;
            records.back().count = std::stoi(value);
        } else if (!records.empty()) {
            RspRecord& r = records.back();
            if (field == "KEY") {
                r.key = from_hex(value);
            } else if (field == "IV") {
                r.iv = from_hex(value);
            } else if (field == "PLAINTEXT") {
                r.plaintext = from_hex(value);
            } else if (field == "CIPHERTEXT") {
                r.ciphertext = from_hex(value);
            }
        }
    }
    return records;
}

constexpr std::uint8_t kGuard = 0xCC;
// Put into every output length before a call: the value on entry must not
// matter.
constexpr std::uint32_t kJunkLength = 0xDEADBEEF;

inline bool forward_only(std::uint32_t mode)
{
    return mode == MODE_OFB || mode == MODE_CFB;
}

// A context set up as a caller of the library does it: vector, the key
// schedule the direction needs, Init.
inline AesAlgInfo make_context(bool encrypt, std::uint32_t mode, std::uint32_t padding, const Bytes& key, const Bytes& iv)
{
    AesAlgInfo info;
    std::memset(&info, 0x77, sizeof info);
    AES_SetAlgInfo(mode, padding, iv.empty() ? nullptr : iv.data(), &info);
    const auto keyLen = static_cast<std::uint32_t>(key.size());
    const std::int32_t status = encrypt || forward_only(mode) ? AES_EncKeySchedule(key.data(), keyLen, &info)
                                                              : AES_DecKeySchedule(key.data(), keyLen, &info);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(encrypt ? AES_EncInit(&info) : AES_DecInit(&info), 0);
    return info;
}

struct StreamResult {
    std::int32_t status = 0;
    Bytes out;
    std::uint32_t updateTotal = 0;  // sum of the Update counts
    std::uint32_t finalCount = 0;
};

// Streams `input` through Update in the given pieces (their sum is the
// input length), then Final; checks that nothing beyond the largest possible
// output was written.
inline StreamResult stream(bool encrypt, std::uint32_t mode, std::uint32_t padding, const Bytes& key, const Bytes& iv,
                    const Bytes& input, const std::vector<std::size_t>& pieces)
{
    AesAlgInfo info = make_context(encrypt, mode, padding, key, iv);
    const std::size_t room = input.size() + 16;
    Bytes area(room + 16, kGuard);
    StreamResult r;
    std::size_t at = 0;
    std::size_t written = 0;
    for (const std::size_t piece : pieces) {
        std::uint32_t n = kJunkLength;
        const auto update = encrypt ? AES_EncUpdate : AES_DecUpdate;
        r.status = update(&info, input.data() + at, static_cast<std::uint32_t>(piece), area.data() + written, &n);
        if (r.status != 0) {
            return r;
        }
        at += piece;
        written += n;
        r.updateTotal += n;
    }
    std::uint32_t n = kJunkLength;
    r.status = (encrypt ? AES_EncFinal : AES_DecFinal)(&info, area.data() + written, &n);
    if (r.status == 0) {
        r.finalCount = n;
        written += n;
        r.out.assign(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(written));
    }
    for (std::size_t i = room; i < area.size(); ++i) {
        EXPECT_EQ(area[i], kGuard) << "written past the room at " << i;
    }
    return r;
}

inline StreamResult stream_whole(bool encrypt, std::uint32_t mode, std::uint32_t padding, const Bytes& key, const Bytes& iv,
                          const Bytes& input)
{
    return stream(encrypt, mode, padding, key, iv, input, {input.size()});
}

struct ModeName {
    const char* name;
    std::uint32_t mode;
};
constexpr ModeName kModes[] = {{"ECB", MODE_ECB}, {"CBC", MODE_CBC}, {"OFB", MODE_OFB}, {"CFB128", MODE_CFB}};

}  // namespace aes_test
