// Reading a file whole, as the device tools, the test harness, the fuzzers
// and the benchmarks all need it: regular files and /proc files alike (these
// report no size, so the file is read to its end, not by its size).
#pragma once

#include <filesystem>
#include <string>

namespace emulation_common {

// Every byte of the file at `path`, NUL bytes included; "" when it cannot be
// opened (an empty file reads the same: callers that must tell the two apart
// check for the file first).
std::string ReadFile(const std::filesystem::path& path);

}  // namespace emulation_common
