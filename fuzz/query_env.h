// QUERY_STRING for one fuzzed request, set without growing the process.
//
// setenv keeps every distinct value it was ever given (the C library cannot
// know whether an old one is still referenced), so millions of fuzzed queries
// grow the fuzzer until it runs out of memory. Here the environment points
// into one buffer of ours instead, rewritten for each request.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz_support {

// Sets QUERY_STRING to `query`, or removes it for nullopt.
inline void SetQueryString(std::optional<std::string_view> query)
{
    static std::string entry;
    if (!query) {
        unsetenv("QUERY_STRING");
        return;
    }
    // Taken out first: putenv below must not find the old pointer while
    // `entry` is being rewritten under it.
    unsetenv("QUERY_STRING");
    entry.assign("QUERY_STRING=").append(*query);
    putenv(entry.data());
}

}  // namespace fuzz_support
