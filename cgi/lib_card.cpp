#include "lib_card.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

class NameFilter {
public:
    NameFilter(const char* prefix, const char* suffix) : prefix_(prefix), suffix_(suffix) {}

    // starts_with also refuses a name shorter than the prefix.
    bool Matches(std::string_view name) const
    {
        return name.size() >= suffix_.size() && name.starts_with(prefix_) && name.ends_with(suffix_);
    }

private:
    std::string_view prefix_;
    std::string_view suffix_;
};

// Calls `visit(name, length)` for every matching entry of `dir`, in directory
// order. False when reading the folder fails part way, which counts as a
// folder that cannot be scanned.
template <typename Visit>
bool ForEachMatch(DIR* dir, const NameFilter& filter, Visit visit)
{
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            return errno == 0;
        }
        const std::string_view name(entry->d_name);
        if (filter.Matches(name)) {
            visit(name);
        }
    }
}

// The matching names of one scan, kept NUL-terminated in one block so a card
// of thousands of recordings costs a handful of allocations.
class NameList {
public:
    void Add(std::string_view name)
    {
        offsets_.push_back(text_.size());
        text_.append(name);
        text_.push_back('\0');
    }

    // Descending byte order: alphasort's order in the POSIX locale, which
    // these programs never change, visited from the last entry to the first.
    void SortDescending()
    {
        const char* base = text_.data();
        std::sort(offsets_.begin(), offsets_.end(), [base](std::size_t a, std::size_t b) {
            return std::strcmp(base + a, base + b) > 0;
        });
    }

    template <typename Visit>
    void ForEach(Visit visit) const
    {
        for (const std::size_t offset : offsets_) {
            visit(text_.c_str() + offset);
        }
    }

private:
    std::string text_;
    std::vector<std::size_t> offsets_;
};

// Prints "<name>,<size>\n", the same bytes as "%s," then "%d\n" would give
// for sizes below 2^31, and the full value above.
void PrintListLine(const char* name, std::int64_t size)
{
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), size).ptr;
    std::fputs(name, stdout);
    std::fputc(',', stdout);
    std::fwrite(digits.data(), 1, static_cast<std::size_t>(end - digits.data()), stdout);
    std::fputc('\n', stdout);
}

constexpr double kGiB = 1073741824.0;

struct SpaceFigures {
    double total;
    double used;
    double free;
};

// Products in floating point so large cards cannot overflow. Free counts
// every free block (f_bfree), the superuser's reserve included.
SpaceFigures ComputeSpace(const struct statfs& fs)
{
    const double block = static_cast<double>(fs.f_bsize);
    const double total = block * static_cast<double>(fs.f_blocks) / kGiB;
    const double free = block * static_cast<double>(fs.f_bfree) / kGiB;
    return {total, total - free, free};
}

}  // namespace

int PrintFileInFolder(const char* prefix, const char* suffix, const char* directory)
{
    DirHandle dir(opendir(directory));
    if (!dir) {
        return -1;
    }
    const NameFilter filter(prefix, suffix);
    NameList names;
    if (!ForEachMatch(dir.get(), filter, [&names](std::string_view name) { names.Add(name); })) {
        return -1;
    }
    names.SortDescending();
    // Sizes come from the scanned folder itself, through its open descriptor.
    const int dir_fd = dirfd(dir.get());
    names.ForEach([dir_fd](const char* name) {
        struct stat info {};
        if (fstatat(dir_fd, name, &info, 0) != 0) {
            return;  // vanished since the scan: left out rather than given a made-up size
        }
        PrintListLine(name, static_cast<std::int64_t>(info.st_size));
    });
    return 0;
}

int GetFileCount(const char* prefix, const char* suffix, const char* directory)
{
    DirHandle dir(opendir(directory));
    if (!dir) {
        return 0;
    }
    int count = 0;
    if (!ForEachMatch(dir.get(), NameFilter(prefix, suffix), [&count](std::string_view) { ++count; })) {
        return 0;
    }
    return count;
}

int PrintDiskSpace(const char* path)
{
    struct statfs fs {};
    if (statfs(path, &fs) != 0) {
        return -1;
    }
    const SpaceFigures space = ComputeSpace(fs);
    std::printf("TotalSpace = %.2lf\n", space.total);
    std::printf("UsedSpace = %.2lf\n", space.used);
    std::printf("FreeSpace = %.2lf\n", space.free);
    return 0;
}

double GetDiskSpace(const char* path)
{
    struct statfs fs {};
    if (statfs(path, &fs) != 0) {
        return -1.0;
    }
    return ComputeSpace(fs).total;
}
