/*
 * Runs a web server inside a device sandbox with the programs cardkeep and linkcycle as CGI
 * programs, and gives tests ways to query it and check its answers. Start installs the programs
 * and picks a port. It then starts the sandbox with its services (the recorder simulator if asked
 * for, the web server, any extra ones) around a controller shell command. That command signals
 * readiness by creating "up" and waits for a "stop" file. Stop creates that file, after which the
 * controller records the message counts of queues 1100 and 1200, which QueueCount reads. Get
 * queries through curl and Fetch through a plain socket; the parsing helpers check what comes
 * back.
 */
#include "web_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness_internal.h"
#include "process.h"

extern char** environ;

namespace web_device {

namespace fs = std::filesystem;
using device_harness::harness_detail::WriteFile;
using device_harness::RunOptions;
using device_harness::RunResult;

namespace {

using devbox::kInsideState;
constexpr auto kStartTimeout = std::chrono::seconds(20);
// The number of ports Start tries, but only as long as each failure was a port already in use.
constexpr int kPortAttempts = 5;

// A port that nothing listens on right now. Another process may take it
// before the server binds it; Start() then tries another.
int FreePort()
{
    // Binding to port 0 makes the kernel choose an unused port, and getsockname shows which one.
    // The socket is closed before returning, so the port is free again for the server to bind. The
    // result is 0 when any step fails.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// Puts the program `name` into <www>/cgi-bin. A program built for another
// machine runs through its emulator: the server then starts a two-line launcher
// that hands the request's environment, unchanged, to the emulated program,
// the way the kernel's binfmt support would.
void InstallProgram(const fs::path& www, std::string_view name)
{
    const fs::path program = device_harness::ProgramPath(name);
    const fs::path cgi = www / "cgi-bin" / name;
    std::error_code error;
    if (device_harness::EmulatorPrefix().empty()) {
        fs::copy_file(program, cgi, fs::copy_options::overwrite_existing, error);
    } else {
        fs::create_directories(www / "emulated", error);
        fs::copy_file(program, www / "emulated" / name, fs::copy_options::overwrite_existing, error);
        // The launcher script runs inside the sandbox, so it names the copied program by the state
        // folder's path as seen from inside (kInsideState), not by the host path.
        const fs::path emulated = fs::path(kInsideState) / "www/emulated" / name;
        WriteFile(cgi, "#!/bin/sh\nexec " + device_harness::ShellCommand(device_harness::EmulatedCommand(emulated)) + "\n");
    }
    ASSERT_FALSE(error) << "cannot copy " << program << ": " << error.message();
    // rwxr-xr-x, so the web server can run the program whatever user it runs the CGI program as.
    fs::permissions(cgi, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

// Header lines up to the first empty one, line ends ("\n" or "\r\n")
// removed, and the body after it; `whole` is false when no empty line came.
struct HeadAndBody {
    std::vector<std::string_view> lines;
    std::string_view body;
    bool whole = false;
};

// Returns views into `text`, which must outlive the result. For example, "A: 1\r\nB:
// 2\r\n\r\nbody" gives the lines {"A: 1", "B: 2"} and the body "body". Text with no empty line
// leaves `whole` false and has no body.
HeadAndBody SplitAtEmptyLine(std::string_view text)
{
    HeadAndBody parts;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            break;
        }
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        at = end + 1;
        if (line.empty()) {
            parts.body = text.substr(at);
            parts.whole = true;
            break;
        }
        parts.lines.push_back(line);
    }
    return parts;
}

}  // namespace

// Makes bytes readable in a failure message: CR, LF, tab and backslash become two-character
// escapes, and other bytes outside 0x20..0x7e become \xNN. For example, "a\r\n" plus byte 0x01
// gives a\r\n\x01 written out.
std::string Escaped(std::string_view bytes)
{
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte > 0x7e) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// The body must be "recording <state>", then one "name,size" line per file, then a last line
// holding a single digit and no newline. For example, "recording on\na.mp4,10\n1" gives the state
// "on", the files {("a.mp4", 10)} and the digit '1'. A line without a comma, with an empty name or
// with a size that is not all digits rejects the whole listing.
std::optional<Listing> ParseListing(std::string_view body)
{
    constexpr std::string_view kState = "recording ";
    const std::size_t last_line = body.rfind('\n');
    if (body.substr(0, kState.size()) != kState || last_line == std::string_view::npos ||
        body.size() != last_line + 2 || !std::isdigit(static_cast<unsigned char>(body.back()))) {
        return std::nullopt;
    }
    Listing listing;
    listing.digit = body.back();
    std::size_t at = body.find('\n');
    listing.state = std::string(body.substr(kState.size(), at - kState.size()));
    while (at < last_line) {
        const std::size_t end = body.find('\n', at + 1);
        const std::string_view line = body.substr(at + 1, end - at - 1);
        const std::size_t comma = line.find(',');
        if (comma == std::string_view::npos || comma == 0 || comma + 1 == line.size() ||
            !std::all_of(line.begin() + static_cast<long>(comma) + 1, line.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        listing.files.emplace_back(std::string(line.substr(0, comma)),
                                   std::stoull(std::string(line.substr(comma + 1))));
        at = end;
    }
    return listing;
}

bool IsSimulatorRecording(std::string_view name)
{
    // rec-YYYYMMDD-hhmmss[-N].mp4
    constexpr std::string_view kShape = "rec-99999999-999999";
    // The name must be the pattern with each '9' standing for any digit, then an optional "-2" to
    // "-9", then ".mp4". So "rec-12345678-123456.mp4" and "rec-12345678-123456-3.mp4" match, while
    // a suffix of "-1" or "-10" does not.
    if (name.size() < kShape.size() + 4 || name.substr(name.size() - 4) != ".mp4") {
        return false;
    }
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = name[i] >= '0' && name[i] <= '9';
        if (kShape[i] == '9' ? !digit : name[i] != kShape[i]) {
            return false;
        }
    }
    const std::string_view rest = name.substr(kShape.size(), name.size() - kShape.size() - 4);
    return rest.empty() || (rest.size() == 2 && rest[0] == '-' && rest[1] >= '2' && rest[1] <= '9');
}

Fetched Fetch(int port, std::string_view target, std::chrono::seconds limit)
{
    Fetched fetched;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fetched.error = std::string("socket: ") + std::strerror(errno);
        return fetched;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // SO_RCVTIMEO limits each recv to `limit` seconds. When the time runs out, recv fails and that
    // failure is stored as the error, which ends the read.
    const timeval wait{static_cast<time_t>(limit.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fetched.error = std::string("connect: ") + std::strerror(errno);
        close(fd);
        return fetched;
    }
    const std::string request = "GET " + std::string(target) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        fetched.error = std::string("send: ") + std::strerror(errno);
    }
    char buffer[16384];
    // An HTTP/1.0 request lets the server close the connection after its answer, so recv returning
    // 0 marks the end of the response. A failed send skips the reading, and an interrupted recv is
    // retried.
    for (ssize_t got = 0; fetched.error.empty() && (got = recv(fd, buffer, sizeof buffer, 0)) != 0;) {
        if (got < 0 && errno != EINTR) {
            fetched.error = std::string("recv: ") + std::strerror(errno);
        } else if (got > 0) {
            fetched.response.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    return fetched;
}

// Any enum value not named in the switch falls through to the busybox traits.
const WebServerTraits& Traits(WebServer server)
{
    static constexpr WebServerTraits kBusybox = {"busybox", "HTTP/1.1 200 OK", nullptr, true, false};
    static constexpr WebServerTraits kLighttpd = {"lighttpd", "HTTP/1.1 200 OK", nullptr, true, false};
    // Answers in HTTP/1.0 whatever the client speaks; leaves QUERY_STRING
    // out for a URL without a query; sends the programs' standard error into
    // the response.
    static constexpr WebServerTraits kMiniHttpd = {"mini_httpd", "HTTP/1.0 200 OK", "nobody", false, true};
    switch (server) {
    case WebServer::kLighttpd:
        return kLighttpd;
    case WebServer::kMiniHttpd:
        return kMiniHttpd;
    case WebServer::kBusybox:
        break;
    }
    return kBusybox;
}

void PrintTo(WebServer server, std::ostream* out)
{
    *out << Traits(server).name;
}

testing::AssertionResult IsCgiAnswer(std::string_view response, std::string_view status_line,
                                     std::string_view program_output)
{
    const auto failure = [&](std::string_view what) {
        return testing::AssertionFailure() << what << "\n  response: " << Escaped(response)
                                           << "\n  status:   " << Escaped(status_line)
                                           << "\n  program:  " << Escaped(program_output);
    };
    // The status line must be the first header line exactly. Each of the program's header lines
    // must appear after it, in any order, and the server may add its own lines. The bodies must
    // match byte for byte. The program's output must itself contain the empty line, or the check
    // fails.
    const HeadAndBody got = SplitAtEmptyLine(response);
    const HeadAndBody wanted = SplitAtEmptyLine(program_output);
    if (!got.whole || !wanted.whole) {
        return failure("no empty line ends the header");
    }
    if (got.lines.empty() || got.lines.front() != status_line) {
        return failure("another status line");
    }
    for (const std::string_view line : wanted.lines) {
        if (std::find(got.lines.begin() + 1, got.lines.end(), line) == got.lines.end()) {
            return failure("the program's header line \"" + Escaped(line) + "\" is missing");
        }
    }
    constexpr std::string_view kLength = "content-length:";
    for (const std::string_view line : got.lines) {
        if (line != got.lines.front() && line.find(':') == std::string_view::npos) {
            return failure("a header line without a colon");
        }
        // The header name is compared without regard to case by lowering its first 15 bytes.
        // strtoull skips the spaces after the colon, so "Content-Length: 5" passes only with a
        // 5-byte body.
        std::string name(line.substr(0, kLength.size()));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name == kLength && std::strtoull(std::string(line.substr(kLength.size())).c_str(), nullptr, 10) !=
                                   got.body.size()) {
            return failure("Content-Length is not the body's size");
        }
    }
    if (got.body != wanted.body) {
        return failure("another body");
    }
    return testing::AssertionSuccess();
}

std::optional<std::string_view> ResponseBody(std::string_view response)
{
    const HeadAndBody parts = SplitAtEmptyLine(response);
    return parts.whole ? std::optional<std::string_view>(parts.body) : std::nullopt;
}

WebDevice::WebDevice(const device_harness::DeviceSandbox& box, WebDeviceOptions options)
    : box_(box), options_(std::move(options))
{
}

WebDevice::~WebDevice()
{
    Stop();
}

bool WebDevice::Start()
{
    const fs::path www = box_.StateDir() / "www";
    std::error_code error;
    fs::create_directories(www / "cgi-bin", error);
    EXPECT_FALSE(error) << "cannot create " << www << ": " << error.message();
    // The programs are copied on every Start, so a restarted device serves the current build.
    for (const char* name : {"cardkeep", "linkcycle"}) {
        InstallProgram(www, name);
    }
    // Each attempt asks for a fresh free port. A failure for any reason other than the port being
    // taken ends the attempts at once, since another port would not help.
    for (int attempt = 1; attempt <= kPortAttempts; ++attempt) {
        bool port_taken = false;
        if (StartOnce(FreePort(), port_taken)) {
            return true;
        }
        if (!port_taken) {
            break;
        }
    }
    ADD_FAILURE() << "the web server did not start; see the logs in " << box_.StateDir();
    return false;
}

bool WebDevice::StartOnce(int port, bool& port_taken)
{
    port_ = port;
    std::error_code error;
    // Markers and counts left from an earlier start are removed. A stale "up" would make this
    // start look ready at once, and a stale "stop" would end the controller as soon as it began.
    for (const char* stale : {"up", "stop", "queue-1100.count", "queue-1200.count"}) {
        fs::remove(box_.StateDir() / stale, error);
    }
    RunOptions options;
    options.hostapd_running = true;
    if (options_.simulator) {
        std::vector<std::string> words = {"--mode", options_.simulator_mode};
        words.insert(words.end(), options_.simulator_options.begin(), options_.simulator_options.end());
        options.services.push_back(device_harness::RecorderService(options_.simulator_rules, words));
    }
    options.services.push_back(device_harness::ShellCommand({HTTPD_SERVICE_PATH, "--server", traits().name,
                                                             std::to_string(port), std::string(kInsideState) + "/www"}));
    options.services.insert(options.services.end(), options_.services.begin(), options_.services.end());
    const std::string state = kInsideState;
    const std::string msgq = device_harness::ShellCommand({device_harness::MsgqPath()});
    // The controller creates "up", checks for "stop" every 20 ms and then writes the counts of
    // queues 1100 and 1200. It is the sandbox's command, so the services run only as long as it
    // does.
    const std::string controller = "touch " + state + "/up; while [ ! -e " + state +
                                   "/stop ]; do /bin/sleep 0.02; done; " + msgq + " count 1100 >" + state +
                                   "/queue-1100.count; " + msgq + " count 1200 >" + state + "/queue-1200.count";
    run_.emplace(box_.Start({"/bin/sh", "-c", controller}, options));

    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!fs::exists(box_.StateDir() / "up", error)) {
        if (!run_->Running() || std::chrono::steady_clock::now() >= deadline) {
            const RunResult result = run_->Stop();
            run_.reset();
            // Services are numbered in the order they were added. With the simulator first, the
            // web server is the second service and logs to service-2.log; otherwise it is the
            // first. Its log containing "in use" marks a port conflict, which is left for Start to
            // retry without a failure.
            const std::string httpd_log = box_.ReadStateFile(options_.simulator ? "service-2.log" : "service-1.log");
            port_taken = httpd_log.find("in use") != std::string::npos;
            if (!port_taken) {
                ADD_FAILURE() << "sandbox status " << result.status << "\nlauncher: " << result.err
                              << "\nweb server log: " << httpd_log;
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

RunResult WebDevice::Stop()
{
    RunResult result;
    if (!run_) {
        return result;
    }
    // Creating "stop" lets the controller write the queue counts and exit normally. A status other
    // than 0 is a test failure. Calls without a running sandbox, including the destructor's call
    // after an explicit Stop, return an empty result.
    WriteFile(box_.StateDir() / "stop", "");
    result = run_->Wait(std::chrono::seconds(20));
    run_.reset();
    EXPECT_EQ(result.status, 0) << "sandbox: " << result.err;
    return result;
}

std::string WebDevice::Url(std::string_view target) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

HttpResponse WebDevice::Get(std::string_view target) const
{
    HttpResponse response;
    const std::string url = Url(target);
    // -i puts the status line and headers before the body in the output. --noproxy "*" keeps proxy
    // variables from diverting the local request, and --max-time 10 bounds the whole fetch.
    const char* argv[] = {CURL_PATH, "-sS", "-i", "--noproxy", "*", "--max-time", "10", url.c_str(), nullptr};
    int out[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return response;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, CURL_PATH, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        ADD_FAILURE() << "cannot run curl: " << std::strerror(spawned);
        return response;
    }
    char buffer[4096];
    for (ssize_t got = 0; (got = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            break;
        }
        response.raw.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    response.curl_status = emulation_common::ExitStatus(status);
    return response;
}

std::optional<long> WebDevice::QueueCount(int key) const
{
    // The file is written only once Stop has ended the controller, and StartOnce removes it. An
    // empty read gives no count, and text that is not a number gives 0 from strtol.
    const std::string text = box_.ReadStateFile("queue-" + std::to_string(key) + ".count");
    if (text.empty()) {
        return std::nullopt;
    }
    return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace web_device
