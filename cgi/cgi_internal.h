// Shared inside the CGI support library, not published: owning handles for
// the C library's FILE and DIR streams, closed when the handle goes out of
// scope on every path.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <memory>

namespace cgi_detail {

struct StreamCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
    void operator()(DIR* dir) const { closedir(dir); }
};

using FileHandle = std::unique_ptr<std::FILE, StreamCloser>;
using DirHandle = std::unique_ptr<DIR, StreamCloser>;

}  // namespace cgi_detail
