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

#include "fixed_places.h"
#include "files.h"
#include "sandbox_paths.h"

namespace devbox {

namespace {

namespace fs = std::filesystem;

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
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    return Mount(source.c_str(), target.c_str(), nullptr, MS_BIND);
}

int OpenDir(const std::string& path)
{
    const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        PrintErrno(path.c_str());
    }
    return fd;
}

// An empty PCM WAV file: the stand-in player only needs the file to exist.
std::string EmptyWav()
{
    std::string wav("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x40\x1f\0\0\x01\0\x08\0data\0\0\0\0", 44);
    return wav;
}

std::string FolderOf(const char* path)
{
    return fs::path(path).parent_path().string();
}

// The state dir's folders and the stand-ins, each held open as the source
// of a bind mount; closed when it goes.
class SourceDirs {
public:
    explicit SourceDirs(const Options& options)
        : state(OpenDir(options.state)),
          mmc(OpenDir(options.state + "/" + kCardFolder)),
          tmp(OpenDir(options.state + "/" + kTmpFolder)),
          bin(OpenDir(options.standins))
    {
    }
    ~SourceDirs()
    {
        for (const int fd : {state, mmc, tmp, bin}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    SourceDirs(const SourceDirs&) = delete;
    SourceDirs& operator=(const SourceDirs&) = delete;

    bool open() const { return state >= 0 && mmc >= 0 && tmp >= 0 && bin >= 0; }

    const int state;
    const int mmc;
    const int tmp;
    const int bin;
};

bool OpenKept(std::vector<Kept>& kept)
{
    for (Kept& k : kept) {
        k.fd = OpenDir(k.path);
        if (k.fd < 0) {
            return false;
        }
    }
    return true;
}

void CloseKept(std::vector<Kept>& kept)
{
    for (Kept& k : kept) {
        if (k.fd >= 0) {
            close(k.fd);
            k.fd = -1;
        }
    }
}

// The device's roots: fresh /opt and /mnt, the state dir's tmp/ as /tmp and
// its mmc/ as the card.
bool MountDevicePaths(const SourceDirs& sources)
{
    constexpr unsigned long kTmpfs = MS_NOSUID | MS_NODEV;
    return Mount("devbox", "/opt", "tmpfs", kTmpfs, "mode=755") && Mount("devbox", "/mnt", "tmpfs", kTmpfs, "mode=755") &&
           BindFd(sources.tmp, "/tmp") && MakeDirs(fixed_places::kCardDir) && BindFd(sources.mmc, fixed_places::kCardDir);
}

// The sandbox's own places: the state dir, the stand-ins and the run folder.
bool MountSandboxPaths(const SourceDirs& sources)
{
    return MakeDirs(kInsideState) && MakeDirs(kInsideBin) && MakeDirs(kInsideRun) &&
           BindFd(sources.state, kInsideState) && BindFd(sources.bin, kInsideBin);
}

// The files the programs expect on the device: the access point's
// configuration and the two sounds.
bool WriteDeviceFiles()
{
    return MakeDirs(FolderOf(fixed_places::kHostapdConf)) && MakeDirs(FolderOf(fixed_places::kSoundSuccess)) &&
           MakeDirs(FolderOf(fixed_places::kSoundFailure)) &&
           WriteFile(fixed_places::kHostapdConf,
                     "# access point configuration of the sandboxed device\ninterface=wlan0\nssid=recorder\nchannel=6\n") &&
           WriteFile(fixed_places::kSoundSuccess, EmptyWav()) && WriteFile(fixed_places::kSoundFailure, EmptyWav());
}

bool BindStandinsOverSearchFolders(const SourceDirs& sources)
{
    return std::all_of(std::begin(kDefaultSearchFolders), std::end(kDefaultSearchFolders),
                       [&](const char* folder) { return access(folder, F_OK) != 0 || BindFd(sources.bin, folder); });
}

bool BindKept(const std::vector<Kept>& kept)
{
    return std::all_of(kept.begin(), kept.end(),
                       [](const Kept& k) { return MakeDirs(k.path) && BindFd(k.fd, k.path); });
}

}  // namespace

std::vector<Kept> FindKept(const Options& options)
{
    std::vector<std::string> wanted;
    std::string compiled = DEVBOX_KEEP_DIRS;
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
        const fs::path real = fs::canonical(path.empty() ? "." : path, error);
        if (!error && MaskedRootOf(real.string())) {
            resolved.push_back(real.string());
        }
    }
    std::vector<Kept> kept;
    for (const std::string& path : resolved) {
        bool inside_other = false;
        for (const std::string& other : resolved) {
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
    const SourceDirs sources(options);
    if (!OpenKept(kept) || !sources.open()) {
        CloseKept(kept);
        return false;
    }
    const bool built = MountDevicePaths(sources) && MountSandboxPaths(sources) && WriteDeviceFiles() &&
                       BindStandinsOverSearchFolders(sources) && BindKept(kept);
    CloseKept(kept);
    return built && Mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
}

void RemoveKeptMountPoints(const Options& options, const std::vector<Kept>& kept)
{
    const fs::path tmp = fs::path(options.state) / kTmpFolder;
    for (const Kept& k : kept) {
        if (MaskedRootOf(k.path) != "/tmp") {
            continue;
        }
        fs::path inside = tmp / fs::path(k.path).lexically_relative("/tmp");
        while (inside != tmp && inside.has_parent_path() && rmdir(inside.c_str()) == 0) {
            inside = inside.parent_path();
        }
    }
}

}  // namespace devbox
