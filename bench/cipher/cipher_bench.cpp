// Throughput of this library's AES against its peers, measured in one run:
//   ours           AES_Encrypt / AES_Decrypt per block; the Init/Update/Final
//                  layer for CBC, CFB and OFB messages of 8 KiB
//   mbedtls        mbed TLS, table-driven C (its AES-NI probe answered "no")
//   openssl-table  OpenSSL EVP with AES-NI and the SIMD paths masked off by
//                  OPENSSL_ia32cap (read once at start-up, so it runs in a
//                  child process of this benchmark with that variable set)
//   openssl-aesni  OpenSSL EVP as it comes: the hardware limit
// After the usual Google Benchmark output, a table gives bytes per second
// and the ratios of ours to each peer. Flags are Google Benchmark's and are
// passed on to the child; --benchmark_repetitions=N makes the table use the
// medians.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "peers.h"

extern char** environ;

namespace {

using cipher_bench::Impl;
using cipher_bench::Op;
using cipher_bench::Workload;

constexpr std::size_t kMessage = 8192;
constexpr char kChildVar[] = "CIPHER_BENCH_TABLE_PEER";
// Masks AES-NI, PCLMULQDQ and SSSE3: without SSSE3 OpenSSL would take its
// vector-permute AES instead of the table path.
constexpr char kTablePathCaps[] = "OPENSSL_ia32cap=~0x200020200000000";

constexpr Op kOps[] = {Op::BlockEnc, Op::BlockDec, Op::CbcEnc, Op::CbcDec, Op::CfbEnc, Op::CfbDec, Op::OfbEnc, Op::OfbDec};
constexpr int kKeyBits[] = {128, 256};

std::string bench_name(Op op, int bits, const char* peer)
{
    return std::string(cipher_bench::op_name(op)) + "/aes" + std::to_string(bits) + "/" + peer;
}

void register_workload(Impl impl, Op op, int bits, const char* peer)
{
    benchmark::RegisterBenchmark(bench_name(op, bits, peer).c_str(), [impl, op, bits](benchmark::State& state) {
        Workload work(impl, op, bits);
        std::vector<std::uint8_t> in(kMessage);
        std::vector<std::uint8_t> out(kMessage);
        for (std::size_t i = 0; i < kMessage; ++i) {
            in[i] = static_cast<std::uint8_t>(i * 13 + 5);
        }
        out = in;
        for (auto _ : state) {
            work.run(in.data(), out.data(), kMessage);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kMessage));
    });
}

// Bytes per second by benchmark name; a median replaces single runs.
using Rates = std::map<std::string, double>;

void note_run(const benchmark::BenchmarkReporter::Run& run, Rates& rates)
{
    if (run.error_occurred) {
        return;
    }
    const auto it = run.counters.find("bytes_per_second");
    if (it == run.counters.end()) {
        return;
    }
    if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate) {
        if (run.aggregate_name == "median") {
            rates[run.run_name.str()] = it->second.value;
        }
        return;
    }
    if (rates.find(run.run_name.str() + "#median") == rates.end()) {
        rates[run.run_name.str()] = it->second.value;
    }
}

class CapturingConsole : public benchmark::ConsoleReporter {
public:
    explicit CapturingConsole(Rates& rates) : rates_(rates) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            note_run(run, rates_);
        }
    }

private:
    Rates& rates_;
};

// The child's reporter: "name<TAB>bytes per second" lines for the parent.
class LineReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            note_run(run, rates_);
        }
    }
    void Finalize() override
    {
        for (const auto& [name, rate] : rates_) {
            std::printf("%s\t%.6e\n", name.c_str(), rate);
        }
        std::fflush(stdout);
    }

private:
    Rates rates_;
};

// Runs this program again with the table-path mask and reads its rates.
bool measure_table_peer(char** argv, Rates& rates)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    std::vector<std::string> envStrings = {kTablePathCaps, std::string(kChildVar) + "=1"};
    std::vector<char*> env;
    for (std::string& s : envStrings) {
        env.push_back(s.data());
    }
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "OPENSSL_ia32cap=", 16) != 0) {
            env.push_back(*e);
        }
    }
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return false;
    }
    std::FILE* in = fdopen(fds[0], "r");
    char line[512];
    while (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
        char* tab = std::strchr(line, '\t');
        if (tab != nullptr) {
            *tab = '\0';
            rates[line] = std::strtod(tab + 1, nullptr);
        }
    }
    if (in != nullptr) {
        std::fclose(in);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double rate_of(const Rates& rates, Op op, int bits, const char* peer)
{
    const auto it = rates.find(bench_name(op, bits, peer));
    return it == rates.end() ? 0.0 : it->second;
}

void print_ratio_table(const Rates& rates)
{
    std::printf("\nThroughput in MB/s (10^6 bytes) and ratio ours / peer\n");
    std::printf("%-10s %-7s %9s %9s %9s %9s %10s %10s %10s\n", "operation", "key", "ours", "mbedtls", "ossl-tab", "ossl-ni",
                "/mbedtls", "/ossl-tab", "/ossl-ni");
    for (const Op op : kOps) {
        for (const int bits : kKeyBits) {
            const double ours = rate_of(rates, op, bits, "ours");
            const double mbed = rate_of(rates, op, bits, "mbedtls");
            const double table = rate_of(rates, op, bits, "openssl-table");
            const double ni = rate_of(rates, op, bits, "openssl-aesni");
            auto ratio = [ours](double peer) { return peer > 0 ? ours / peer : 0.0; };
            std::printf("%-10s aes%-4d %9.1f %9.1f %9.1f %9.1f %10.2f %10.2f %10.3f\n", cipher_bench::op_name(op), bits, ours / 1e6,
                        mbed / 1e6, table / 1e6, ni / 1e6, ratio(mbed), ratio(table), ratio(ni));
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const bool child = std::getenv(kChildVar) != nullptr;
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);

    Rates rates;
    if (!child) {
        std::fprintf(stderr, "measuring openssl-table in a child process (%s)...\n", kTablePathCaps);
        if (!measure_table_peer(args.data(), rates)) {
            std::fprintf(stderr, "the openssl-table child failed; its column stays empty\n");
        }
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    for (const Op op : kOps) {
        for (const int bits : kKeyBits) {
            if (child) {
                register_workload(Impl::OpenSsl, op, bits, "openssl-table");
            } else {
                register_workload(Impl::Ours, op, bits, "ours");
                register_workload(Impl::MbedTls, op, bits, "mbedtls");
                register_workload(Impl::OpenSsl, op, bits, "openssl-aesni");
            }
        }
    }
    if (child) {
        LineReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        return 0;
    }
    CapturingConsole console(rates);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    print_ratio_table(rates);
    return 0;
}
