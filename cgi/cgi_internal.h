// Shared inside the CGI support library, not published: owning handles for
// the C library's FILE and DIR streams, closed when the handle goes out of
// scope on every path; the card's space figures as a pure function of a
// statfs record, so that a test can hand it any file system.
#pragma once

#include <dirent.h>
#include <sys/statfs.h>

#include <cstdio>
#include <memory>

namespace cgi_detail {

struct StreamCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
    void operator()(DIR* dir) const { closedir(dir); }
};

using FileHandle = std::unique_ptr<std::FILE, StreamCloser>;
using DirHandle = std::unique_ptr<DIR, StreamCloser>;

// Space of a file system in units of 2^30 bytes.
struct SpaceFigures {
    double total;
    double used;
    double free;
};

// From `fs` (in): total = f_bsize * f_blocks, free = f_bsize * f_bfree (every
// free block, the superuser's reserve included, not f_bavail), used = total -
// free, each divided by 2^30. Products in floating point: no overflow.
SpaceFigures ComputeSpace(const struct statfs& fs);

}  // namespace cgi_detail
