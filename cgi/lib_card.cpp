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
#include <cstdlib>
#include <limits>
#include <string_view>
#include <type_traits>

#include "cgi_internal.h"
#include "format.h"

namespace {

class NameFilter {
public:
    NameFilter(const char* prefix, const char* suffix) : prefix_(prefix), suffix_(suffix) {}

    // starts_with also refuses a name shorter than the prefix.
    bool Matches(std::string_view name) const
    {
        return name.size() >= suffix_.size() && name.starts_with(prefix_) && name.ends_with(suffix_) &&
               Showable(name);
    }

private:
    // A control byte (a line end above all) would split the name's list line
    // or forge others, and '<' or '>' would be read as markup by a browser
    // opening the listing, which is sent as text/html. The recorder never
    // writes such names, so they are not offered. Bytes from 0x80 on are kept.
    static bool Showable(std::string_view name)
    {
        return std::none_of(name.begin(), name.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7f || c == '<' || c == '>';
        });
    }

    std::string_view prefix_;
    std::string_view suffix_;
};

// Calls `visit(name)` for every matching entry of `dir`, in directory order,
// until `visit` returns false (having set errno). False then, and when
// reading the folder fails part way, which counts as a folder that cannot be
// scanned.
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
        if (filter.Matches(name) && !visit(name)) {
            return false;
        }
    }
}

// Storage for trivially copyable items that grows with realloc and reports a
// failed growth to its caller, where the shipped programs' operator new would
// abort and take the response printed so far with it.
template <typename T>
class GrowingBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    GrowingBuffer() = default;
    GrowingBuffer(const GrowingBuffer&) = delete;
    GrowingBuffer& operator=(const GrowingBuffer&) = delete;
    ~GrowingBuffer() { std::free(data_); }

    // False, with the contents unchanged, when there is no memory for more.
    bool Append(const T* items, std::size_t count)
    {
        if (count > capacity_ - size_ && !Reserve(count)) {
            return false;
        }
        std::memcpy(data_ + size_, items, count * sizeof(T));
        size_ += count;
        return true;
    }

    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    bool Reserve(std::size_t more)
    {
        constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max() / sizeof(T);
        if (more > kMost - size_) {
            return false;
        }
        // Doubling keeps a card of thousands of names to a handful of calls.
        std::size_t capacity = capacity_ > kMost / 2 ? kMost : std::max<std::size_t>(2 * capacity_, 64);
        capacity = std::max(capacity, size_ + more);
        void* grown = std::realloc(data_, capacity * sizeof(T));
        if (grown == nullptr) {
            return false;
        }
        data_ = static_cast<T*>(grown);
        capacity_ = capacity;
        return true;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The matching names of one scan, kept NUL-terminated in one block so a card
// of thousands of recordings costs a handful of allocations.
class NameList {
public:
    // False when memory ran out; the list is then incomplete and unusable.
    bool Add(std::string_view name)
    {
        const std::size_t offset = text_.size();
        constexpr char kEnd = '\0';
        return offsets_.Append(&offset, 1) && text_.Append(name.data(), name.size()) && text_.Append(&kEnd, 1);
    }

    // Descending byte order: alphasort's order in the POSIX locale, which
    // these programs never change, reversed.
    void SortDescending()
    {
        const char* base = text_.data();
        std::sort(offsets_.begin(), offsets_.end(), [base](std::size_t a, std::size_t b) {
            return std::strcmp(base + a, base + b) > 0;
        });
    }

    template <typename Visit>
    void ForEach(Visit visit)
    {
        for (const std::size_t offset : offsets_) {
            visit(text_.data() + offset);
        }
    }

private:
    GrowingBuffer<char> text_;
    GrowingBuffer<std::size_t> offsets_;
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

// PrintFileInFolder's work: 0, or the errno value of the failure. A folder
// that cannot be scanned prints nothing; an entry whose size cannot be read
// is left out and the others are printed, the cause of the first such entry
// coming back.
int PrintMatches(const char* prefix, const char* suffix, const char* directory)
{
    cgi_detail::DirHandle dir(opendir(directory));
    if (!dir) {
        return errno;
    }
    const NameFilter filter(prefix, suffix);
    NameList names;
    const auto keep = [&names](std::string_view name) {
        if (names.Add(name)) {
            return true;
        }
        errno = ENOMEM;
        return false;
    };
    if (!ForEachMatch(dir.get(), filter, keep)) {
        return errno;
    }
    names.SortDescending();
    // Sizes come from the scanned folder itself, through its open descriptor.
    const int dir_fd = dirfd(dir.get());
    int unread = 0;
    names.ForEach([dir_fd, &unread](const char* name) {
        struct stat info {};
        if (fstatat(dir_fd, name, &info, 0) != 0) {
            // Gone since the scan: truly not on the card. Any other failure
            // (EIO on a failing card) hides a recording that may well be
            // there, which the caller must be told.
            if (errno != ENOENT && unread == 0) {
                unread = errno;
            }
            return;
        }
        PrintListLine(name, static_cast<std::int64_t>(info.st_size));
    });
    return unread;
}

}  // namespace

cgi_detail::SpaceFigures cgi_detail::ComputeSpace(const struct statfs& fs)
{
    constexpr double kGiB = 1073741824.0;
    const double block = static_cast<double>(fs.f_bsize);
    const double total = block * static_cast<double>(fs.f_blocks) / kGiB;
    const double free = block * static_cast<double>(fs.f_bfree) / kGiB;
    return {total, total - free, free};
}

int PrintFileInFolder(const char* prefix, const char* suffix, const char* directory)
{
    // The cause is set only once the folder and the names are released, whose
    // release might otherwise overwrite it.
    const int cause = PrintMatches(prefix, suffix, directory);
    if (cause != 0) {
        errno = cause;
        return -1;
    }
    return 0;
}

int GetFileCount(const char* prefix, const char* suffix, const char* directory)
{
    cgi_detail::DirHandle dir(opendir(directory));
    if (!dir) {
        return 0;
    }
    int count = 0;
    if (!ForEachMatch(dir.get(), NameFilter(prefix, suffix), [&count](std::string_view) {
            ++count;
            return true;
        })) {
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
    const cgi_detail::SpaceFigures space = cgi_detail::ComputeSpace(fs);
    recorder::PrintText(stdout, "TotalSpace = %.2lf\n", space.total);
    recorder::PrintText(stdout, "UsedSpace = %.2lf\n", space.used);
    recorder::PrintText(stdout, "FreeSpace = %.2lf\n", space.free);
    return 0;
}

bool recorder::CardFolderAbsent(const char* directory)
{
    cgi_detail::DirHandle dir(opendir(directory));
    if (!dir) {
        return false;  // the scan that follows says so
    }
    struct stat here {};
    struct stat parent {};
    if (fstat(dirfd(dir.get()), &here) != 0 || fstatat(dirfd(dir.get()), "..", &parent, 0) != 0) {
        return false;
    }
    // A mounted file system has a device of its own; the root is its own parent.
    if (here.st_dev != parent.st_dev || here.st_ino == parent.st_ino) {
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr) {
            return errno == 0;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            return false;  // recordings kept on the device's own storage
        }
    }
}

double GetDiskSpace(const char* path)
{
    struct statfs fs {};
    if (statfs(path, &fs) != 0) {
        return -1.0;
    }
    return cgi_detail::ComputeSpace(fs).total;
}
