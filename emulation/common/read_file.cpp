/*
 * Reads a whole file in 4096-byte chunks until fread returns nothing; a file that cannot be opened
 * yields an empty string.
 */
#include "read_file.h"

#include <cstdio>

namespace emulation_common {

std::string ReadFile(const std::filesystem::path& path)
{
    std::string text;
    // The e flag opens it close-on-exec.
    if (std::FILE* file = std::fopen(path.c_str(), "rbe")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            text.append(buffer, got);
        }
        std::fclose(file);
    }
    return text;
}

}  // namespace emulation_common
