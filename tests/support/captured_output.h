// What a piece of code prints on one of the process's standard streams,
// caught at the file descriptor, so output written with printf, puts or a
// raw write(2) is all caught alike. The stream's stdio buffer is flushed
// before and after; the descriptor is restored afterwards. Needs no test
// framework, so that the fuzzers capture with it too.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace test_support {

// Runs `call` with file descriptor `fd` (STDOUT_FILENO or STDERR_FILENO)
// sent to a temporary file and returns every byte written to it. Without a
// temporary file nothing can be captured and nothing checked: the process
// says so on standard error and aborts, failing the test or fuzz run.
inline std::string CapturedOutput(int fd, const std::function<void()>& call)
{
    std::FILE* stream = fd == STDERR_FILENO ? stderr : stdout;
    std::fflush(stream);
    std::FILE* sink = std::tmpfile();
    if (sink == nullptr) {
        std::perror("no temporary file to capture the output");
        std::abort();
    }
    const int saved = dup(fd);
    dup2(fileno(sink), fd);
    call();
    std::fflush(stream);
    dup2(saved, fd);
    close(saved);
    std::string text;
    std::rewind(sink);
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, sink)) > 0;) {
        text.append(chunk, n);
    }
    std::fclose(sink);
    return text;
}

}  // namespace test_support
