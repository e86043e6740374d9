// A whole cardkeep request, entry included (cardkeep/main.cpp compiled in
// with its main renamed), driven by a fuzzed query against scripted recorder
// replies that the pause queues at once, as a live service would answer
// during it. Runs on a private card, /tmp and queues (private_device.h). The
// pause takes no time and the shell is not started: removals are checked and
// carried out here.
//
// Input: flags byte; then one or two replies, each a size (2 bytes,
// little-endian, at most 400) and that many body bytes (zero-padded when the
// input ends); the rest is QUERY_STRING (up to its first NUL).
//   flags bits 0-1  0: replies typed for this process; 1: no reply; 2: typed
//                   for another process; 3: one for another, then ours
//   flags bit 2     a second reply (for the format's second exchange)
//   flags bit 3     the request queue is full
//   flags bit 4     the card folder is missing
//   flags bit 5     no QUERY_STRING
//
// What must hold for every input: the header, then a body ending in one
// digit and nothing after it; exit status 0 exactly for digits 0 and 1; a
// body before the digit only for a listing, and then the state line and the
// card's recordings; nothing outside the card changes; at most the named
// file and its companion go, and only by a plain name; the requests left
// queued are well-formed; a failure takes back every message of its own.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "captured_output.h"
#include "fuzz_input.h"
#include "key_record.h"
#include "lib_parser.h"
#include "lib_shell.h"
#include "private_device.h"
#include "query_env.h"
#include "query_model.h"
#include "read_file.h"
#include "recorder_message.h"

int CardkeepMain();

namespace {

using emulation_common::ReadFile;
using fuzz_support::Check;

namespace fs = std::filesystem;

constexpr char kKey[] = "fz";
constexpr char kCard[] = "/mnt/mmc";
constexpr std::string_view kHeader = "Content-type: text/html\n\n";
// The card's recordings and neighbours, and their listing (descending name
// order within each family: rec, then pmr, then evt).
const std::map<std::string, std::string> kCardFiles = {
    {"rec-a.mp4", "abc"}, {"rec-a.dat", "x"}, {"rec-b.mp4", ""},    {"pmr-x.mp4", "12345"},
    {"evt-a.mp4", "e"},   {"notes.txt", "n"}, {"rec-c.jpg", "j"},
};
constexpr std::string_view kListing = "rec-b.mp4,0\nrec-a.mp4,3\npmr-x.mp4,5\nevt-a.mp4,1\n";
// Files outside the card that no request may touch.
const std::map<std::string, std::string> kOutside = {
    {"/mnt/outside.mp4", "o"}, {"/tmp/rec-a.mp4", "t"}, {"/tmp/Info.bin", ""},
};

std::vector<std::string> removed_names;

// The scripted replies: what the service answers to each exchange in turn
// (type and body of each message), and how many messages it has queued.
struct ReplyScript {
    int queue = -1;
    std::vector<std::vector<std::pair<long, std::string>>> exchanges;
    std::size_t next = 0;
    std::size_t queued = 0;
};
ReplyScript reply_script;

bool PlainName(std::string_view name)
{
    if (name.empty() || name.size() > 63 || name[0] == '.') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
               c == '_' || c == '-';
    });
}

void WriteFile(const std::string& path, const std::string& contents)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << contents;
    Check(file.good(), "cannot write a fixture file");
}

// Puts back the card and its surroundings as every run starts from them.
void ResetDevice(bool card_missing)
{
    std::error_code ignored;
    fs::remove_all(kCard, ignored);
    if (!card_missing) {
        Check(mkdir(kCard, 0755) == 0, "mkdir card");
        for (const auto& [name, contents] : kCardFiles) {
            WriteFile(std::string(kCard) + "/" + name, contents);
        }
    }
    for (const auto& [path, contents] : kOutside) {
        WriteFile(path, path == "/tmp/Info.bin" ? test_support::KeyRecord(kKey) : contents);
    }
}

struct Wire {
    long mtype;
    unsigned char body[512];
};

int Queue(int key)
{
    const int id = msgget(key, IPC_CREAT | 0666);
    Check(id >= 0, "msgget");
    return id;
}

// Every message on the queue, whatever its size, oldest first; the queue is
// empty afterwards.
std::vector<std::pair<long, std::size_t>> Drain(int queue, std::vector<std::vector<unsigned char>>* bodies = nullptr)
{
    std::vector<std::pair<long, std::size_t>> messages;
    Wire wire;
    for (;;) {
        const ssize_t size = msgrcv(queue, &wire, sizeof wire.body, 0, IPC_NOWAIT | MSG_NOERROR);
        if (size < 0) {
            return messages;
        }
        messages.emplace_back(wire.mtype, static_cast<std::size_t>(size));
        if (bodies != nullptr) {
            bodies->emplace_back(wire.body, wire.body + size);
        }
    }
}

void Send(int queue, long type, const std::string& body)
{
    Wire wire{};
    wire.mtype = type;
    std::memcpy(wire.body, body.data(), std::min(body.size(), sizeof wire.body));
    Check(msgsnd(queue, &wire, body.size(), IPC_NOWAIT) == 0, "cannot queue a reply");
}

void FillQueue(int queue)
{
    Wire wire{};
    wire.mtype = 1;
    while (msgsnd(queue, &wire, 76, IPC_NOWAIT) == 0) {
    }
}

// A request that this process left queued: 76 bytes of a known command,
// its text terminated, only its own fields set.
void CheckRequest(const std::vector<unsigned char>& body)
{
    Check(body.size() == 76, "request body is not 76 bytes");
    RecorderMessage message{};
    std::memcpy(&message.Command, body.data(), 76);
    const std::int32_t command = message.Command;
    Check(command == 1 || command == 2 || command == 5 || command == 7 || command == 8, "unknown command sent");
    Check(std::memchr(message.Text, '\0', sizeof message.Text) != nullptr, "request text without a NUL");
    const std::string_view text(message.Text);
    Check(text.empty() || command == 1 || command == 5, "text in a command that carries none");
    if (command == 1) {
        Check(PlainName(text), "deletion sent a name that is not plain");
    }
    if (command == 5) {
        Check(text.size() == 15, "time of another length sent");
    }
    Check(command == 8 || message.ResultFlag == 0, "result flag set in a request");
    Check(message.ResultFlag <= 1 && message.FailureFlag == 0, "flags of a request");
    for (std::size_t i = 4 + text.size(); i < 68; ++i) {
        Check(body[i] == 0, "bytes after the request text");
    }
    for (std::size_t i = 70; i < 76; ++i) {
        Check(body[i] == 0, "reserved bytes set");
    }
}

}  // namespace

// The shell seam, observed: only "rm -rf /mnt/mmc/<plain name>" may come
// here. The removal is done directly (the name is plain, so it is exactly
// the card entry), which keeps the fuzzer from starting a shell per input.
int recorder::RunShell(const char* command)
{
    constexpr std::string_view kPrefix = "rm -rf /mnt/mmc/";
    const std::string_view text(command);
    Check(text.substr(0, kPrefix.size()) == kPrefix, "unexpected shell command");
    const std::string_view name = text.substr(kPrefix.size());
    Check(PlainName(name), "shell command with a name that is not plain");
    removed_names.emplace_back(name);
    std::error_code ignored;
    fs::remove_all(fs::path(kCard) / std::string(name), ignored);
    return 0;
}

// The handlers' fixed pause, after each request is sent: the service's
// scripted answer to this exchange arrives, and no time passes.
extern "C" int usleep(useconds_t)
{
    if (reply_script.next < reply_script.exchanges.size()) {
        for (const auto& [type, body] : reply_script.exchanges[reply_script.next]) {
            Send(reply_script.queue, type, body);
            ++reply_script.queued;
        }
        ++reply_script.next;
    }
    return 0;
}

FUZZ_INITIALIZE(fuzz_support::EnterPrivateDevice)

namespace {

// One input, decoded (see the input's layout at the top).
struct Request {
    int routing = 0;  // flags bits 0-1
    std::vector<std::string> replies;
    bool queue_full = false;
    bool card_missing = false;
    std::optional<std::string> query;
};

Request Decode(const std::uint8_t* data, std::size_t size)
{
    fuzz_support::InputReader input(data, size);
    const std::uint8_t flags = input.Byte();
    Request request;
    request.routing = flags & 3;
    for (int i = 0; i < ((flags & 4) ? 2 : 1); ++i) {
        const std::size_t length = std::min<std::size_t>(input.Word(), 400);
        std::string body = input.Bytes(length);
        body.resize(length, '\0');
        request.replies.push_back(body);
    }
    request.queue_full = (flags & 8) != 0;
    request.card_missing = (flags & 16) != 0;
    const std::string query = fuzz_support::UpToNul(input.Rest());
    if (!(flags & 32)) {
        request.query = query;
    }
    return request;
}

// The queues as the request finds them: both empty, the service's replies
// scripted (routed as the request says), the request queue filled when asked.
struct Queues {
    int requests;
    int answers;
};

Queues PrepareQueues(const Request& request, long self)
{
    const Queues queues{Queue(1100), Queue(1200)};
    Drain(queues.requests);
    Drain(queues.answers);
    reply_script = ReplyScript{queues.answers, {}, 0, 0};
    for (const std::string& body : request.replies) {
        auto& exchange = reply_script.exchanges.emplace_back();
        if (request.routing == 2 || request.routing == 3) {
            exchange.emplace_back(self + 1, body);
        }
        if (request.routing == 0 || request.routing == 3) {
            exchange.emplace_back(self, body);
        }
    }
    if (request.queue_full) {
        FillQueue(queues.requests);
    }
    return queues;
}

// What the request answered: the header, then a body ending in the digit
// that the exit status and the key check agree with; text before the digit
// only in a listing, and then the card's recordings or digit 6 for a missing
// card. Returns the digit.
int CheckResponse(const Request& request, const std::string& out, int status, int authorised)
{
    Check(out.substr(0, kHeader.size()) == kHeader, "no header first");
    const std::string body = out.substr(std::min(out.size(), kHeader.size()));
    Check(!body.empty() && body.back() >= '0' && body.back() <= '8', "body does not end in a digit");
    const int digit = body.back() - '0';
    Check(status == (digit <= 1 ? 0 : -1), "exit status does not match the digit");
    // Refused by the key check: that digit, and no queue was even opened.
    Check(authorised == 0 || digit == authorised, "digit differs from the key check's result");
    const std::string text = body.substr(0, body.size() - 1);
    if (!text.empty()) {
        Check(digit == 0 || digit == 6, "text before a digit other than 0 or 6");
        Check(text.rfind("recording ", 0) == 0, "text that is not a listing");
        if (digit == 0) {
            Check(!request.card_missing && text.size() >= kListing.size() &&
                      text.compare(text.size() - kListing.size(), kListing.size(), kListing) == 0,
                  "listing does not end with the card's recordings");
        } else {
            Check(request.card_missing && text.back() == '\n', "digit 6 with a readable card");
        }
    }
    return digit;
}

// The card and its surroundings: at most the named file and its companion
// went, only after the request got that far; every other file is as it was.
void CheckCard(const Request& request, int digit)
{
    Check(removed_names.size() <= 2, "more than two removals");
    if (removed_names.size() == 2) {
        const std::string& first = removed_names[0];
        Check(first.size() > 4 && first[first.size() - 4] == '.' &&
                  std::all_of(first.end() - 3, first.end(),
                              [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }) &&
                  removed_names[1] == first.substr(0, first.size() - 4) + ".dat",
              "second removal is not the companion");
    }
    Check(removed_names.empty() || digit == 0 || digit == 4 || digit == 7 || digit == 8,
          "a removal in a request that ended before it");
    if (!request.card_missing) {
        for (const auto& [name, contents] : kCardFiles) {
            const bool named = std::find(removed_names.begin(), removed_names.end(), name) != removed_names.end();
            const std::string path = std::string(kCard) + "/" + name;
            Check(fs::exists(path) != named, "a card file was removed without being named, or kept although named");
            Check(named || ReadFile(path) == contents, "a card file changed");
        }
        const auto named = std::count_if(kCardFiles.begin(), kCardFiles.end(), [](const auto& file) {
            return std::find(removed_names.begin(), removed_names.end(), file.first) != removed_names.end();
        });
        Check(std::distance(fs::directory_iterator(kCard), fs::directory_iterator()) ==
                  static_cast<std::ptrdiff_t>(kCardFiles.size()) - named,
              "the card gained or lost other entries");
    } else {
        Check(!fs::exists(kCard), "the missing card folder was created");
    }
    for (const auto& [path, contents] : kOutside) {
        Check(ReadFile(path) == (path == "/tmp/Info.bin" ? test_support::KeyRecord(kKey) : contents), "a file outside the card changed");
    }
}

// The queues, emptied here: a failure takes back what it can of its own;
// what a success leaves are its own well-formed requests, which the service
// would have read; a refused request touches neither queue.
void CheckQueues(const Queues& queues, long self, int digit, int authorised)
{
    const std::size_t queued_replies = reply_script.queued;
    std::vector<std::vector<unsigned char>> sent_bodies;
    const auto sent = Drain(queues.requests, &sent_bodies);
    const auto left = Drain(queues.answers);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (sent[i].first != self) {
            continue;
        }
        Check(digit == 0, "a failed request left its request queued");
        CheckRequest(sent_bodies[i]);
    }
    if (authorised != 0) {
        const bool sent_own = std::any_of(sent.begin(), sent.end(), [self](const auto& m) { return m.first == self; });
        Check(!sent_own && left.size() == queued_replies, "a refused request touched the queues");
    } else if (digit != 0) {
        for (const auto& message : left) {
            Check(message.first != self, "a failed request left a reply of its own queued");
        }
    }
}

// The entry releases the pairs and the head sentinel except after digit 1;
// the tail sentinel lives until the process ends.
void ReleaseParameterList(int digit)
{
    if (digit == 1) {
        ReleaseList(pHead);
    }
    delete pTail;
    pHead = pTail = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Request request = Decode(data, size);
    ResetDevice(request.card_missing);
    const long self = getpid();
    const Queues queues = PrepareQueues(request, self);
    fuzz_support::SetQueryString(request.query);
    removed_names.clear();

    int status = 0;
    const std::string out = test_support::CapturedOutput(STDOUT_FILENO, [&status] { status = CardkeepMain(); });
    if (std::getenv("FUZZ_SHOW_RESPONSE") != nullptr) {
        std::fprintf(stderr, "response [%d]: %s\n", status, out.c_str() + std::min(out.size(), kHeader.size()));
    }

    const int authorised = fuzz_support::ModelCheckKey(test_support::KeyRecord(kKey), request.query);
    const int digit = CheckResponse(request, out, status, authorised);
    CheckCard(request, digit);
    CheckQueues(queues, self, digit, authorised);
    ReleaseParameterList(digit);
    return 0;
}
