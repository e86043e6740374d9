#include "tree.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "device_paths.h"
#include "files.h"
#include "sandbox_paths.h"

namespace devbox {

namespace {

namespace fs = std::filesystem;

// BuildTree covers each root (/opt and /mnt with an empty tmpfs, /tmp with the state's tmp
// folder), so only what is kept from them stays visible.
constexpr const char* kMaskedRoots[] = {"/tmp", "/mnt", "/opt"};

// A program started without PATH runs its shell commands through the
// shell's built-in search path, and mini_httpd gives its CGI programs a fixed
// one: both begin with one of these (dash: /usr/local/sbin:/usr/local/bin:...,
// mini_httpd: /usr/local/bin:/usr/ucb:...). The stand-ins hide the host's
// folders there, so such a program still finds them before the system's
// commands. A folder the host lacks is left alone: creating it would change
// the host.
constexpr const char* kDefaultSearchFolders[] = {"/usr/local/sbin", "/usr/local/bin"};

std::optional<std::string> MaskedRootOf(const std::string& path)
{
    for (const char* root : kMaskedRoots) {
        const std::string_view r = root;
        // Matches only paths strictly below a root: "/tmp/a" gives "/tmp", while "/tmp" itself and
        // "/tmpx/a" give nothing.
        if (path.size() > r.size() && path.compare(0, r.size(), r) == 0 && path[r.size()] == '/') {
            return std::string(r);
        }
    }
    return std::nullopt;
}

bool Mount(const char* source, const char* target, const char* type, unsigned long flags, const char* data = nullptr)
{
    if (mount(source, target, type, flags, data) != 0) {
        std::fprintf(stderr, "devbox: mount %s on %s: %s\n", source ? source : "-", target, std::strerror(errno));
        return false;
    }
    return true;
}

bool BindFd(int fd, const std::string& target)
{
    // The mount follows the /proc/self/fd link to the folder opened earlier, even when its path
    // has been covered since.
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    return Mount(source.c_str(), target.c_str(), nullptr, MS_BIND);
}

int OpenDir(const std::string& path)
{
    // O_PATH opens the folder only as a handle for BindFd; O_CLOEXEC keeps it out of programs
    // started later.
    const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        PrintErrno(path.c_str());
    }
    return fd;
}

// An empty PCM WAV file: the stand-in player only needs the file to exist.
std::string EmptyWav()
{
    // The explicit length of 44 is needed because the literal holds NUL bytes that would otherwise
    // end the string.
    std::string wav("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x40\x1f\0\0\x01\0\x08\0data\0\0\0\0", 44);
    return wav;
}

std::string FolderOf(const char* path)
{
    return fs::path(path).parent_path().string();
}

}  // namespace

std::vector<Kept> FindKept(const Options& options)
{
    std::vector<std::string> wanted;
    std::string compiled = DEVBOX_KEEP_DIRS;
    // Splits the colon list and skips empty pieces: "a::b:" yields "a" and "b". min turns npos
    // into the size, so the last piece is still taken.
    for (std::size_t start = 0; start <= compiled.size();) {
        const std::size_t colon = std::min(compiled.find(':', start), compiled.size());
        if (colon > start) {
            wanted.push_back(compiled.substr(start, colon - start));
        }
        start = colon + 1;
    }
    wanted.insert(wanted.end(), options.keep.begin(), options.keep.end());
    if (std::strchr(options.command[0], '/') != nullptr) {
        wanted.push_back(fs::path(options.command[0]).parent_path().string());
    }

    std::vector<std::string> resolved;
    for (const std::string& path : wanted) {
        std::error_code error;
        // Paths that do not exist, or that resolve outside the masked roots, drop out here; an
        // empty folder name stands for the current one.
        const fs::path real = fs::canonical(path.empty() ? "." : path, error);
        if (!error && MaskedRootOf(real.string())) {
            resolved.push_back(real.string());
        }
    }
    std::vector<Kept> kept;
    for (const std::string& path : resolved) {
        bool inside_other = false;
        for (const std::string& other : resolved) {
            // A path below another kept path is dropped, since binding the outer one brings it
            // along: of /tmp/a and /tmp/a/b only /tmp/a stays.
            inside_other = inside_other || (other != path && path.compare(0, other.size() + 1, other + "/") == 0);
        }
        bool duplicate = false;
        for (const Kept& k : kept) {
            duplicate = duplicate || k.path == path;
        }
        if (inside_other || duplicate) {
            continue;
        }
        kept.push_back({path, -1});
    }
    return kept;
}

bool BuildTree(const Options& options, std::vector<Kept> kept)
{
    // Nothing mounted from here on may propagate to the host.
    if (!Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE)) {
        return false;
    }
    // Opened before anything is mounted over them, and in this mount
    // namespace: a bind mount's source must belong to it.
    for (Kept& k : kept) {
        k.fd = OpenDir(k.path);
        if (k.fd < 0) {
            return false;
        }
    }
    const std::string in_state = options.state + "/";
    // Like the kept folders, these are opened before any root is covered, as they may lie beneath
    // one.
    const int state_fd = OpenDir(options.state);
    const int mmc_fd = OpenDir(in_state + kCardFolder);
    const int tmp_fd = OpenDir(in_state + kTmpFolder);
    const int bin_fd = OpenDir(options.standins);
    if (state_fd < 0 || mmc_fd < 0 || tmp_fd < 0 || bin_fd < 0) {
        return false;
    }
    constexpr unsigned long kTmpfs = MS_NOSUID | MS_NODEV;
    if (!Mount("devbox", "/opt", "tmpfs", kTmpfs, "mode=755") || !Mount("devbox", "/mnt", "tmpfs", kTmpfs, "mode=755") ||
        !BindFd(tmp_fd, "/tmp")) {
        return false;
    }
    if (!MakeDirs(device::kCardDir) || !BindFd(mmc_fd, device::kCardDir)) {
        return false;
    }
    if (!MakeDirs(kInsideState) || !MakeDirs(kInsideBin) || !MakeDirs(kInsideRun) || !BindFd(state_fd, kInsideState) ||
        !BindFd(bin_fd, kInsideBin)) {
        return false;
    }
    if (!MakeDirs(FolderOf(device::kHostapdConf)) || !MakeDirs(FolderOf(device::kSoundSuccess)) ||
        !MakeDirs(FolderOf(device::kSoundFailure)) ||
        !WriteFile(device::kHostapdConf,
                   "# access point configuration of the sandboxed device\ninterface=wlan0\nssid=recorder\nchannel=6\n") ||
        !WriteFile(device::kSoundSuccess, EmptyWav()) || !WriteFile(device::kSoundFailure, EmptyWav())) {
        return false;
    }
    for (const char* folder : kDefaultSearchFolders) {
        if (access(folder, F_OK) == 0 && !BindFd(bin_fd, folder)) {
            return false;
        }
    }
    // MakeDirs runs on the covered roots, so a mount point under /tmp is created inside the
    // state's tmp folder.
    for (const Kept& k : kept) {
        if (!MakeDirs(k.path) || !BindFd(k.fd, k.path)) {
            return false;
        }
    }
    for (const int fd : {state_fd, mmc_fd, tmp_fd, bin_fd}) {
        close(fd);
    }
    for (const Kept& k : kept) {
        close(k.fd);
    }
    // Replaces /proc last, after every BindFd has gone through /proc/self/fd.
    return Mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
}

void RemoveKeptMountPoints(const Options& options, const std::vector<Kept>& kept)
{
    const fs::path tmp = fs::path(options.state) / kTmpFolder;
    for (const Kept& k : kept) {
        // Only /tmp maps to a folder of the state; a nullopt also compares unequal and is skipped.
        if (MaskedRootOf(k.path) != "/tmp") {
            continue;
        }
        // For /tmp/a/b the loop removes <state>/kTmpFolder/a/b, then a, and stops at the tmp
        // folder itself or at the first folder rmdir refuses, such as one that is not empty.
        fs::path inside = tmp / fs::path(k.path).lexically_relative("/tmp");
        while (inside != tmp && inside.has_parent_path() && rmdir(inside.c_str()) == 0) {
            inside = inside.parent_path();
        }
    }
}

}  // namespace devbox
