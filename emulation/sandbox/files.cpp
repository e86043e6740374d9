/*
 * File helpers that report their own failures on standard error.
 */
#include "files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace devbox {

void PrintErrno(const char* what)
{
    std::fprintf(stderr, "devbox: %s: %s\n", what, std::strerror(errno));
}

bool WriteFile(const std::string& path, std::string_view text, int flags)
{
    // O_CLOEXEC keeps the descriptor out of the programs the sandbox later runs with exec.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) {
        PrintErrno(path.c_str());
        return false;
    }
    // A single write is made; any short or failed write returns false. The file is closed either
    // way.
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

bool MakeDirs(const std::string& path)
{
    std::error_code error;
    // If the path already exists as a directory, this counts as success.
    std::filesystem::create_directories(path, error);
    if (error) {
        std::fprintf(stderr, "devbox: cannot create %s: %s\n", path.c_str(), error.message().c_str());
        return false;
    }
    return true;
}

}  // namespace devbox
