// linkcycle: restarts the Wi-Fi access point daemon for an authorised
// request and signals the outcome with a sound on the device. The client gets
// the response header only; the outcome is heard on the device and shows in
// the exit status.

#include <array>
#include <cstdio>
#include <cstdlib>

#include "fixed_places.h"
#include "format.h"
#include "lib_auth.h"
#include "lib_html.h"
#include "lib_parser.h"
#include "lib_proc.h"
#include "lib_shell.h"

namespace {

// "killall" runs at most this many times; after the last one the lookup's
// result is deliberately ignored and the restart is given up.
constexpr int kMaxAttempts = 11;

void PlaySound(const char* wav)
{
    std::array<char, 100> command{};
    recorder::FormatText(command.data(), command.size(), "aplay %s", wav);
    recorder::RunShell(command.data());
}

}  // namespace

int main()
{
    StartHtml();
    InitList();

    switch (check_key()) {
    case 0:
        break;
    case 3:
        ReleaseList(pHead);
        return -1;
    default:  // 1 (no readable key file) or 2 (no QUERY_STRING)
        return 0;
    }

    std::array<char, 100> command{};
    int attempts = 0;
    int pid = 0;
    // The header leaves before the first diagnostic line: a server that sends
    // standard error to the client as well (mini_httpd) would otherwise put
    // the line ahead of the header and break the response.
    std::fflush(stdout);
    std::fputs("\tlinkcycle\t\n", stderr);

    for (;;) {
        ++attempts;
        recorder::RunShell("killall -9 hostapd");
        recorder::RunShell("sleep 1");
        pid = GetPid(fixed_places::kHostapdName);
        if (attempts >= kMaxAttempts) {
            for (int i = 0; i < attempts; ++i) {
                PlaySound(fixed_places::kSoundFailure);
            }
            ReleaseList(pHead);
            return -1;
        }
        if (pid == 0) {
            break;
        }
    }

    recorder::FormatText(command.data(), command.size(), "%s %s -B", fixed_places::kHostapdName, fixed_places::kHostapdConf);
    recorder::RunShell(command.data());
    recorder::RunShell("sleep 1");
    PlaySound(fixed_places::kSoundSuccess);
    ReleaseList(pHead);
    return 0;
}
