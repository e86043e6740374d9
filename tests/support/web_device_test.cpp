// The matcher that decides the HTTP end-to-end tests, on hand-made responses
// in the shapes the three servers send.
#include <gtest/gtest.h>

#include <string>

#include "web_device.h"

namespace {

using web_device::IsCgiAnswer;

// The cases separate what a server may add to the program's output (its own header lines, CRLF
// line ends, a Content-Length that matches) from any change to the status line, the program's
// header or its body, each of which must fail.
TEST(CgiAnswerTest, AcceptsWhatTheServerAddsAndNothingElse)
{
    // The body after the empty line, "recording stop\n0", is 16 bytes, so the case giving
    // Content-Length 16 matches and the one giving 15 does not.
    constexpr char kOutput[] = "Content-type: text/html\n\nrecording stop\n0";
    struct Case {
        const char* name;
        std::string response;
        bool matches;
    };
    const Case cases[] = {
        {"passed through after the status line", "HTTP/1.1 200 OK\r\nContent-type: text/html\n\nrecording stop\n0",
         true},
        {"server's own lines and CRLF",
         "HTTP/1.1 200 OK\r\nContent-type: text/html\r\nContent-Length: 16\r\nDate: Sun, 13 Dec 2026\r\n\r\n"
         "recording stop\n0",
         true},
        {"Content-Length not the body's", "HTTP/1.1 200 OK\r\nContent-type: text/html\r\nContent-Length: 15\r\n\r\n"
                                          "recording stop\n0",
         false},
        {"another status line", "HTTP/1.0 200 OK\r\nContent-type: text/html\n\nrecording stop\n0", false},
        {"program's header line missing", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\n\nrecording stop\n0", false},
        {"program's header line in the body", "HTTP/1.1 200 OK\r\n\r\nContent-type: text/html\n\nrecording stop\n0",
         false},
        {"a byte after the digit", "HTTP/1.1 200 OK\r\nContent-type: text/html\n\nrecording stop\n0\n", false},
        {"a line without a colon ahead of the header",
         "HTTP/1.1 200 OK\r\n\tlinkcycle\t\nContent-type: text/html\n\nrecording stop\n0", false},
        {"no end of header", "HTTP/1.1 200 OK\r\nContent-type: text/html\n", false},
    };
    for (const Case& c : cases) {
        // Every case fails on the same source line, so the trace adds the case's name to any
        // failure message.
        SCOPED_TRACE(c.name);
        // Only pass or fail is compared; the AssertionResult's message is not checked.
        EXPECT_EQ(static_cast<bool>(IsCgiAnswer(c.response, "HTTP/1.1 200 OK", kOutput)), c.matches);
    }
}

}  // namespace
