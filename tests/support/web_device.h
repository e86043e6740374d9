// The device's web server for end-to-end tests over HTTP: in a device
// sandbox (device_harness), one of the web servers a device ships (BusyBox
// httpd, lighttpd, mini_httpd) serves the programs, unchanged, from
// <state>/www/cgi-bin on 127.0.0.1 only (emulation/webserver/httpd-service), with
// the recorder-service simulator in device mode and the hostapd stand-in
// running. Requests come from outside the sandbox, as a client's would.
//
// A WebDevice belongs to one DeviceSandbox, which must outlive it, and runs
// from Start() until Stop() or its destruction. The sandbox's command is a
// small controller that waits for Stop() and then records how many messages
// are left on the request and reply queues, which only something inside the
// sandbox's IPC namespace can see.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "device_harness.h"

namespace web_device {

// Escapes a byte string for failure messages: \r, \n, \t, \\ and \xNN for
// every other byte outside 0x20-0x7e, so both sides of a comparison show
// line ends and stray bytes.
std::string Escaped(std::string_view bytes);

// One GET as curl received it: every byte of the response (status line,
// header lines, empty line, body) and curl's exit status.
struct HttpResponse {
    std::string raw;
    int curl_status = -1;
};

// The web servers a device may ship.
enum class WebServer { kBusybox, kLighttpd, kMiniHttpd };

// What tells them apart, as far as the programs and their clients can see.
struct WebServerTraits {
    const char* name;         // httpd-service's --server, and a test's name suffix
    const char* status_line;  // of a CGI answer without "Status:", to an HTTP/1.1 client
    // Whom the programs run as when the server is started as root; nullptr
    // for the server's own user.
    const char* program_user;
    bool sets_empty_query;          // QUERY_STRING="" for a URL without '?'
    bool program_stderr_to_client;  // standard error joins the response, in write order
};
const WebServerTraits& Traits(WebServer server);
// Its name in test output.
void PrintTo(WebServer server, std::ostream* out);

// Checks one response to a CGI answer as the client got it: the status line,
// each header line of the program among the response's (the others are the
// server's own, such as Date; a Content-Length among them must give the
// body's size), and the program's body byte for byte. Header lines may end
// in "\n" or "\r\n".
testing::AssertionResult IsCgiAnswer(std::string_view response, std::string_view status_line,
                                     std::string_view program_output);

// The body of a response: what follows its first empty line; nullopt when
// there is none.
std::optional<std::string_view> ResponseBody(std::string_view response);

// The CGI header that both programs print first.
inline constexpr char kCgiHeader[] = "Content-type: text/html\n\n";

// A listing body as cardkeep prints it: "recording <state>\n", one
// "<name>,<size>\n" per file, then the digit.
struct Listing {
    std::string state;
    std::vector<std::pair<std::string, unsigned long long>> files;
    char digit = 0;
};

// Splits `body` into a Listing; nullopt unless every line has that shape
// (a name without ',' and a size of decimal digits) and one digit ends it.
std::optional<Listing> ParseListing(std::string_view body);

// The companion of a recording "<base>.mp4" on the card: "<base>.dat".
inline std::string Companion(std::string_view recording)
{
    return std::string(recording.substr(0, recording.size() - 4)) + ".dat";
}

// True for the name of a recording that the simulator starts:
// "rec-YYYYMMDD-hhmmss.mp4", or "...-N.mp4" when that name was taken.
bool IsSimulatorRecording(std::string_view name);

// One GET over a raw socket, for clients that send many requests at once
// (curl costs a process per request): the response as received, or the
// transport failure.
struct Fetched {
    std::string response;  // every byte up to the server's close
    std::string error;     // "connect: ...", "send: ...", "recv: ..." or empty
};

// GET `target` as HTTP/1.0 over a fresh connection to 127.0.0.1:`port` and
// read to the server's close; a read that waits longer than `limit` fails.
Fetched Fetch(int port, std::string_view target, std::chrono::seconds limit = std::chrono::seconds(10));

struct WebDeviceOptions {
    WebServer server = WebServer::kBusybox;
    // Rule lines for the simulator's script (see emulation/recorder_sim).
    std::vector<std::string> simulator_rules;
    // Start the recorder-service simulator at all.
    bool simulator = true;
    // Its mode ("device" plays the recorder on the card) and further words of
    // its command line (e.g. "--seed", "7"), given as they are.
    std::string simulator_mode = "device";
    std::vector<std::string> simulator_options;
    // Further sandbox services (devbox --service command lines), started
    // after the web server.
    std::vector<std::string> services;
};

class WebDevice {
public:
    explicit WebDevice(const device_harness::DeviceSandbox& box, WebDeviceOptions options = {});
    ~WebDevice();
    WebDevice(const WebDevice&) = delete;
    WebDevice& operator=(const WebDevice&) = delete;

    // Puts both programs into the web root (mode 0755), then starts the
    // sandbox on a free port and waits until the server listens. False, with
    // the cause recorded as a test failure, when it does not come up.
    bool Start();

    // Ends the controller, which records the queue counts, and waits for the
    // sandbox to end. Safe to call twice.
    device_harness::RunResult Stop();

    int port() const { return port_; }
    const WebServerTraits& traits() const { return Traits(options_.server); }
    const device_harness::DeviceSandbox& box() const { return box_; }

    // "http://127.0.0.1:<port><target>", target starting with '/'.
    std::string Url(std::string_view target) const;

    // GET `target` with curl (no proxy, 10 s limit).
    HttpResponse Get(std::string_view target) const;

    // Messages left on queue 1100 / 1200 when Stop() ran; nullopt when the
    // controller did not record them.
    std::optional<long> QueueCount(int key) const;

private:
    bool StartOnce(int port, bool& port_taken);

    const device_harness::DeviceSandbox& box_;
    WebDeviceOptions options_;
    std::optional<device_harness::BackgroundRun> run_;
    int port_ = 0;
};

}  // namespace web_device
