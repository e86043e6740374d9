// Reading a file whole: every byte, past the reader's own chunk size, and
// nothing for a file that is not there.
#include "read_file.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using emulation_common::ReadFile;

TEST(ReadFileTest, ReadsEveryByteOrNothing)
{
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("read_file_test." + std::to_string(getpid()));
    // NUL bytes inside, and longer than one read.
    std::string bytes(10000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7);
    }
    std::ofstream(file, std::ios::binary) << bytes;
    EXPECT_EQ(ReadFile(file), bytes);
    std::filesystem::remove(file);

    EXPECT_EQ(ReadFile(file), "");
}

}  // namespace
