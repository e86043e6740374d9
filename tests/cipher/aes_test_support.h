// Shared by the cipher tests: their own hex form, readers of the NIST
// vector files (read where they lie, at CIPHER_VECTOR_DIR), and a capture of
// standard output.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace aes_test {

using Bytes = std::vector<std::uint8_t>;

inline std::string to_hex(const std::uint8_t* p, std::size_t n)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

inline std::string to_hex(const Bytes& b)
{
    return to_hex(b.data(), b.size());
}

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

// Everything `body` prints on standard output (file descriptor 1).
inline std::string capture_stdout(const std::function<void()>& body)
{
    std::fflush(stdout);
    std::FILE* sink = std::tmpfile();
    const int saved = dup(1);
    dup2(fileno(sink), 1);
    body();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    std::rewind(sink);
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, sink)) > 0) {
        text.append(chunk, n);
    }
    std::fclose(sink);
    return text;
}

}  // namespace aes_test
