#include "lib_auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fixed_places.h"
#include "format.h"
#include "lib_parser.h"
#include "lib_shell.h"

namespace {

std::string_view SlotText(const std::array<char, recorder::kKeyRecordSize>& record, std::size_t offset)
{
    const char* slot = record.data() + offset;
    return {slot, strnlen(slot, recorder::kKeySlotSize)};
}

// Reads up to a whole record of the key file into `record` (out). The number
// of bytes read, or -1 when the file cannot be opened or is no regular file.
// Opened without blocking, so that a FIFO or a device at the key file's path
// cannot hold the request; only then is the kind of file looked at.
long ReadKeyRecord(std::array<char, recorder::kKeyRecordSize>& record)
{
    const int fd = open(fixed_places::kKeyFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    long got = -1;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        got = 0;
        while (got < static_cast<long>(record.size())) {
            const ssize_t n = read(fd, record.data() + got, record.size() - static_cast<std::size_t>(got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;  // end of file, or a read error: what came so far counts
            }
            got += n;
        }
    }
    close(fd);
    return got;
}

}  // namespace

int check_key()
{
    std::array<char, recorder::kParamFieldSize> key{};
    std::array<char, recorder::kKeyRecordSize> record{};

    const long got = ReadKeyRecord(record);
    if (got < 0) {
        return 1;
    }
    if (got < static_cast<long>(record.size())) {
        // A half-written or truncated record: remove it, so that every later
        // request also fails until the writer puts a whole one in place.
        std::array<char, 64> command{};
        recorder::FormatText(command.data(), command.size(), "rm -rf %s", fixed_places::kKeyFile);
        recorder::RunShell(command.data());
        return 1;
    }

    const char* query = std::getenv("QUERY_STRING");
    if (query == nullptr) {
        return 2;
    }
    ParserString(query, pHead);
    if (SearchValue("key", key.data(), pHead) != 1) {
        return 3;
    }

    const std::string_view wanted(key.data());
    bool matched = false;
    for (const std::size_t offset : recorder::kKeySlotOffsets) {
        matched = (SlotText(record, offset) == wanted) || matched;
    }
    return matched ? 0 : 3;
}
