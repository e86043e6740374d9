/*
 * Writes the file in binary, replacing any old contents. The failed ASSERT_TRUE returns only from
 * WriteFile, so the caller goes on after a failed write.
 */
#include "harness_internal.h"

#include <gtest/gtest.h>

#include <fstream>

namespace device_harness::harness_detail {

void WriteFile(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

}  // namespace device_harness::harness_detail
