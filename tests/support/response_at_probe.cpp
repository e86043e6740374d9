// Preloaded into cardkeep (LD_PRELOAD) with its standard output sent to a
// regular file: when the program first creates a private queue, the first
// step of the failure exit's sweep, copies what that file holds by then to
// the file named in RECORDER_RESPONSE_AT_PROBE. A test then sees whether the
// whole response had left before the sweep began. Every msgget goes to the
// kernel unchanged.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace {

bool copied = false;

// Standard output is open for writing only: it is read through a second
// opening of the same file.
void CopyStandardOutput(const char* path)
{
    const int in = open("/proc/self/fd/1", O_RDONLY | O_CLOEXEC);
    const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::array<char, 4096> buffer;
    for (ssize_t n; in >= 0 && out >= 0 && (n = read(in, buffer.data(), buffer.size())) > 0;) {
        if (write(out, buffer.data(), static_cast<size_t>(n)) != n) {
            break;
        }
    }
    for (const int fd : {in, out}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

}  // namespace

extern "C" int msgget(key_t key, int flags) noexcept
{
    const char* path = std::getenv("RECORDER_RESPONSE_AT_PROBE");
    if (key == IPC_PRIVATE && path != nullptr && !copied) {
        copied = true;
        CopyStandardOutput(path);
    }
    return static_cast<int>(syscall(SYS_msgget, key, flags));
}
