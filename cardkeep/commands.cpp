#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fixed_places.h"
#include "format.h"
#include "lib_card.h"
#include "lib_parser.h"
#include "lib_queue.h"
#include "lib_shell.h"
#include "lib_validate.h"

int nMessageQueue_Send = -1;
int nMessageQueue_Receive = -1;
int g_pid = 0;

namespace {

constexpr useconds_t kReplyPause = 100000;  // the service's fixed time to answer
// Room for the card folder, a slash and any parameter value.
constexpr std::size_t kPathSize = recorder::kParamFieldSize + sizeof(fixed_places::kCardDir) + 1;
// Dropping the card's folder and its slash from the state text leaves the
// recording's name.
constexpr std::size_t kCardPrefixLength = std::string_view(fixed_places::kCardDir).size() + 1;
constexpr std::string_view kCompanionExtension = ".dat";

RecorderMessage NewRequest(std::int32_t command)
{
    RecorderMessage message;
    std::memset(&message, 0, sizeof message);
    message.mtype = g_pid;
    message.Command = command;
    return message;
}

void SetText(RecorderMessage& message, std::string_view text)
{
    const std::size_t length = std::min(text.size(), recorder::kRecorderTextSize - 1);
    std::memcpy(message.Text, text.data(), length);
    message.Text[length] = '\0';
}

// The reply's text; a text that fills all 64 bytes without a NUL ends there.
std::string_view ReplyText(const RecorderMessage& message)
{
    return {message.Text, strnlen(message.Text, recorder::kRecorderTextSize)};
}

std::string_view RecordingState(std::string_view text)
{
    if (text == "null" || text == "stop") {
        return text;
    }
    return text.size() > kCardPrefixLength ? text.substr(kCardPrefixLength) : std::string_view{};
}

bool IsLetterOrDigit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "name.ext" -> "name.dat" for an extension of three letters or digits; any
// other shape ("rec..ab", "rec.m_4", "abcdefgh") has no companion.
bool CompanionName(std::string_view name, std::array<char, kPathSize>& companion)
{
    constexpr std::size_t kDotAndExtension = 4;
    if (name.size() <= kDotAndExtension || name[name.size() - kDotAndExtension] != '.') {
        return false;
    }
    const std::string_view extension = name.substr(name.size() - kDotAndExtension + 1);
    if (!std::all_of(extension.begin(), extension.end(), IsLetterOrDigit)) {
        return false;
    }
    const std::string_view base = name.substr(0, name.size() - kDotAndExtension);
    recorder::FormatText(companion.data(), companion.size(), "%.*s%.*s", static_cast<int>(base.size()), base.data(),
                  static_cast<int>(kCompanionExtension.size()), kCompanionExtension.data());
    return true;
}

void RemoveFromCard(const char* name)
{
    std::array<char, 2 * kPathSize> command{};
    recorder::FormatText(command.data(), command.size(), "rm -rf %s/%s", fixed_places::kCardDir, name);
    recorder::RunShell(command.data());
}

// Whether the entry at `path` is gone. lstat, so that a link left behind is
// found even when its target went with the companion; any failure but
// "no such entry" leaves the removal unconfirmed, which counts as not gone.
bool GoneFromCard(const char* path)
{
    struct stat info;
    return lstat(path, &info) != 0 && errno == ENOENT;
}

// Writes the card's pending changes to it, so that a removal answered as done
// survives a power cut. 0, or -1 when the card reports that it could not be
// written (EIO). syncfs flushes the card's file system alone; where it cannot
// be used (a kernel older than 2.6.39: ENOSYS; a card folder the program may
// not open for reading), sync() stands in: it flushes every file system and
// waits for it, but reports nothing.
int FlushCard()
{
    const int card = open(fixed_places::kCardDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (card < 0) {
        sync();
        return 0;
    }
    int result = syncfs(card);
    if (result != 0 && errno == ENOSYS) {
        sync();
        result = 0;
    }
    close(card);
    return result;
}

}  // namespace

namespace recorder {

void WithdrawOwnMessages()
{
    // The request queue first, so that a request left there is not answered
    // in between into a reply that would be taken as this one's.
    DiscardMessages(nMessageQueue_Send, g_pid);
    DiscardMessages(nMessageQueue_Receive, g_pid);
}

int ExchangeWithRecorder(RecorderMessage& message)
{
    WithdrawOwnMessages();
    if (SendMsg(nMessageQueue_Send, &message) != 0) {
        return 4;
    }
    usleep(kReplyPause);
    if (ReceiveMsg(nMessageQueue_Receive, &message, g_pid) < 0) {
        return 4;
    }
    return 0;
}

}  // namespace recorder

int get_filelist()
{
    RecorderMessage message = NewRequest(recorder::kCmdState);
    if (const int code = recorder::ExchangeWithRecorder(message); code != 0) {
        return code;
    }
    if (message.FailureFlag == 1) {
        return 5;
    }
    const std::string_view state = RecordingState(ReplyText(message));
    recorder::PrintText(stdout, "recording %.*s\n", static_cast<int>(state.size()), state.data());
    // The bare folder of a card that did not mount is no card, not an empty one.
    if (recorder::CardFolderAbsent(fixed_places::kCardDir)) {
        return 6;
    }
    if (PrintFileInFolder("rec", "mp4", fixed_places::kCardDir) == -1) {
        return 6;
    }
    // The other families are listed even when one of them could not be read
    // whole, so that the answer holds everything readable; it then ends in 6.
    bool whole = true;
    for (const char* family : {"pmr", "evt"}) {
        if (PrintFileInFolder(family, "mp4", fixed_places::kCardDir) == -1) {
            whole = false;
        }
    }
    return whole ? 0 : 6;
}

int delete_file()
{
    std::array<char, recorder::kParamFieldSize> name{};
    if (SearchValue("file", name.data(), pHead) != 1 || recorder::CheckFileName(name.data()) != 0) {
        return 3;
    }

    std::array<char, kPathSize> path{};
    recorder::FormatText(path.data(), path.size(), "%s/%s", fixed_places::kCardDir, name.data());
    struct stat info;
    if (stat(path.data(), &info) != 0) {
        return 7;
    }

    // The recording goes first, and its companion only once the recording is
    // known to be gone: a recording the card keeps keeps its companion too.
    // The removals' exit statuses are deliberately not examined; the card is.
    RemoveFromCard(name.data());
    if (!GoneFromCard(path.data())) {
        return 8;
    }
    std::array<char, kPathSize> companion{};
    if (CompanionName(name.data(), companion)) {
        RemoveFromCard(companion.data());
        std::array<char, 2 * kPathSize> companion_path{};
        recorder::FormatText(companion_path.data(), companion_path.size(), "%s/%s", fixed_places::kCardDir, companion.data());
        if (!GoneFromCard(companion_path.data())) {
            recorder::PrintText(stderr, "cardkeep: %s is gone, its companion %s is not\n", name.data(), companion.data());
        }
    }
    // Made durable before the service hears of it. A card that cannot be
    // flushed still has the recording gone from view, so the service is told,
    // but the deletion is not answered as done.
    const bool flushed = FlushCard() == 0;

    RecorderMessage message = NewRequest(recorder::kCmdDelete);
    SetText(message, name.data());
    if (const int code = recorder::ExchangeWithRecorder(message); code != 0) {
        return code;
    }
    if (message.FailureFlag == 1 || !flushed) {
        return 8;
    }
    return message.ResultFlag == 1 ? 7 : 0;
}

int format_sd()
{
    RecorderMessage message = NewRequest(recorder::kCmdFormat);
    if (const int code = recorder::ExchangeWithRecorder(message); code != 0) {
        return code;
    }
    return message.FailureFlag == 1 ? 8 : 0;
}

int recording_ctrl(int on)
{
    RecorderMessage message = NewRequest(recorder::kCmdRecording);
    message.ResultFlag = static_cast<std::uint8_t>(on & 0xFF);
    if (const int code = recorder::ExchangeWithRecorder(message); code != 0) {
        return code;
    }
    return message.FailureFlag == 1 ? 8 : 0;
}

int SendTime(const char* time)
{
    RecorderMessage message = NewRequest(recorder::kCmdSetTime);
    SetText(message, time);
    if (const int code = recorder::ExchangeWithRecorder(message); code != 0) {
        return code;
    }
    // FailureFlag is deliberately not read: only ResultFlag says the clock is set.
    return message.ResultFlag == 1 ? 0 : 6;
}
