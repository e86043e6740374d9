// Cost of the file-list request's listing (the three families "rec", "pmr"
// and "evt" with the suffix "mp4", without the request's fixed 100 ms pause)
// against the same listing done by shell pipelines, as a shell CGI would,
// on generated cards of 100, 1,000 and 10,000 recordings. Each card also
// holds a ".dat" companion per recording and other files (pictures, logs, a
// folder, near-miss names), created in shuffled order.
//
//   library   PrintFileInFolder three times, in this process
//   process   the same in a freshly spawned process (what a request pays
//             for starting, minus the pause)
//   find      find -maxdepth 1 -name 'P*mp4' -printf '%f,%s\n' | sort -r
//   ls+stat   ls -1 | grep '^P.*mp4$' | sort -r | xargs stat -c '%n,%s'
//
// Peers run in shuffled turns, 5 repetitions each, summed up by medians.
// Before timing, every peer's output is checked byte for byte against the
// library's; a mismatch stops the run. The table at the end gives the ratios
// against the faster shell pipeline and the cost per recording.
//
// Build and run (not part of ctest):
//   cmake -S . -B build/bench -DRECORDER_BUILD_BENCH=ON
//   cmake --build build/bench --target bench_listing
//   build/bench/bench/listing/bench_listing [--card-root=DIR] [benchmark flags]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib_card.h"
#include "read_file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using emulation_common::ReadFile;

constexpr const char* kFamilies[] = {"rec", "pmr", "evt"};
constexpr int kCardSizes[] = {100, 1000, 10000};

fs::path g_card_root;
std::map<int, fs::path> g_cards;

void ListWithLibrary(const char* dir)
{
    for (const char* family : kFamilies) {
        PrintFileInFolder(family, "mp4", dir);
    }
    std::fflush(stdout);
}

void MakeFile(const fs::path& path, off_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, size) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    close(fd);
}

// A card of `recordings` recordings spread over the three families, named
// by their start time as the recorder names them.
fs::path Card(int recordings)
{
    if (auto found = g_cards.find(recordings); found != g_cards.end()) {
        return found->second;
    }
    const fs::path dir = g_card_root / ("card-" + std::to_string(recordings));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::mt19937 random(static_cast<unsigned>(recordings));
    std::vector<std::pair<std::string, off_t>> files;
    for (int i = 0; i < recordings; ++i) {
        const int t = 1700000 + i * 37;  // minutes, spread over months
        char base[48];
        std::snprintf(base, sizeof base, "%s-%04d%02d%02d-%02d%02d%02d", kFamilies[i % 3], 2026, 1 + (t / 43200) % 12,
                      1 + (t / 1440) % 28, (t / 60) % 24, t % 60, i % 60);
        files.emplace_back(std::string(base) + ".mp4", static_cast<off_t>(random() % (512u << 20)));
        files.emplace_back(std::string(base) + ".dat", static_cast<off_t>(random() % 4096));
        if (i % 10 == 0) {
            files.emplace_back(std::string(base) + ".jpg", static_cast<off_t>(random() % 200000));
        }
    }
    for (const char* other : {"log.txt", "REC-upper.mp4", "rec-partial.mp4.part", "evt.mp", "settings.ini"}) {
        files.emplace_back(other, 100);
    }
    std::shuffle(files.begin(), files.end(), random);
    for (const auto& [name, size] : files) {
        MakeFile(dir / name, size);
    }
    fs::create_directory(dir / "DCIM");
    g_cards.emplace(recordings, dir);
    return dir;
}

// Runs argv with standard output sent to `output`; exits on failure.
void Spawn(const std::vector<std::string>& args, const char* output)
{
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid
        || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args.back().c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
}

const std::string kFindScript =
    "cd \"$1\" && for p in rec pmr evt; do "
    "find . -maxdepth 1 -name \"$p*mp4\" -printf '%f,%s\\n' | LC_ALL=C sort -r; done";
const std::string kLsScript =
    "cd \"$1\" && for p in rec pmr evt; do "
    "ls -1 | grep \"^$p.*mp4\\$\" | LC_ALL=C sort -r | xargs -r stat -c '%n,%s'; done";

std::vector<std::string> ShellArgs(const std::string& script, const fs::path& dir)
{
    return {"/bin/sh", "-c", script, "sh", dir.string()};
}

std::vector<std::string> ProcessArgs(const fs::path& dir)
{
    return {fs::read_symlink("/proc/self/exe").string(), "--list", dir.string()};
}

// Every peer must print exactly what the library prints.
void CheckSameOutput(int recordings)
{
    const fs::path dir = Card(recordings);
    const fs::path expected_file = g_card_root / "expected.txt";
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int out = open(expected_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    close(out);
    ListWithLibrary(dir.c_str());
    dup2(saved, STDOUT_FILENO);
    close(saved);
    const std::string expected = ReadFile(expected_file);

    const std::pair<const char*, std::vector<std::string>> peers[] = {
        {"process", ProcessArgs(dir)},
        {"find", ShellArgs(kFindScript, dir)},
        {"ls+stat", ShellArgs(kLsScript, dir)},
    };
    const fs::path actual_file = g_card_root / "actual.txt";
    for (const auto& [name, args] : peers) {
        Spawn(args, actual_file.c_str());
        if (ReadFile(actual_file) != expected) {
            std::fprintf(stderr, "%s prints a different listing for %d recordings\n", name, recordings);
            std::exit(1);
        }
    }
    const auto lines = std::count(expected.begin(), expected.end(), '\n');
    std::fprintf(stderr, "card of %d recordings: %ld listing lines, identical for every peer\n", recordings,
                 static_cast<long>(lines));
}

void BM_Library(benchmark::State& state)
{
    const fs::path dir = Card(static_cast<int>(state.range(0)));
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    for (auto _ : state) {
        ListWithLibrary(dir.c_str());
    }
    dup2(saved, STDOUT_FILENO);
    close(saved);
}

void BM_Process(benchmark::State& state)
{
    const std::vector<std::string> args = ProcessArgs(Card(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        Spawn(args, "/dev/null");
    }
}

void BM_ShellFind(benchmark::State& state)
{
    const std::vector<std::string> args = ShellArgs(kFindScript, Card(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        Spawn(args, "/dev/null");
    }
}

void BM_ShellLsStat(benchmark::State& state)
{
    const std::vector<std::string> args = ShellArgs(kLsScript, Card(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        Spawn(args, "/dev/null");
    }
}

void Sizes(benchmark::internal::Benchmark* bench)
{
    for (const int size : kCardSizes) {
        bench->Arg(size);
    }
    bench->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Library)->Apply(Sizes);
BENCHMARK(BM_Process)->Apply(Sizes);
BENCHMARK(BM_ShellFind)->Apply(Sizes);
BENCHMARK(BM_ShellLsStat)->Apply(Sizes);

// Keeps each run's time per iteration (microseconds) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        // The median of the repetitions when there are several.
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((run.run_type != Run::RT_Iteration && !median) || run.error_occurred) {
                continue;
            }
            const std::string name = run.run_name.function_name;
            const int size = std::stoi(run.run_name.args);
            if (median || medians_[name].count(size) == 0) {
                times_[name][size] = run.GetAdjustedRealTime();
            }
            if (median) {
                medians_[name].insert(size);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintSummary() const
    {
        std::printf("\n%9s %12s %12s %12s %12s %10s %10s %12s\n", "files", "library us", "process us", "find us",
                    "ls+stat us", "lib/shell", "proc/shell", "library ns/f");
        for (const int size : kCardSizes) {
            const double library = Time("BM_Library", size);
            const double process = Time("BM_Process", size);
            const double find = Time("BM_ShellFind", size);
            const double ls = Time("BM_ShellLsStat", size);
            const double shell = std::min(find, ls);
            if (library <= 0 || process <= 0 || shell <= 0) {
                continue;  // filtered out of this run
            }
            std::printf("%9d %12.1f %12.1f %12.1f %12.1f %9.3fx %9.3fx %12.1f\n", size, library, process, find, ls,
                        library / shell, process / shell, library * 1000.0 / size);
        }
        std::printf("lib/shell and proc/shell: against the faster shell pipeline; target at 10000: <= 0.45x\n");
    }

private:
    double Time(const std::string& name, int size) const
    {
        const auto by_name = times_.find(name);
        if (by_name == times_.end()) {
            return 0;
        }
        const auto by_size = by_name->second.find(size);
        return by_size == by_name->second.end() ? 0 : by_size->second;
    }

    std::map<std::string, std::map<int, double>> times_;
    std::map<std::string, std::set<int>> medians_;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--list") == 0) {
        ListWithLibrary(argv[2]);
        return 0;
    }
    // Peers are measured in shuffled turns and summed up by their medians,
    // so load that comes and goes on the machine hits them alike. Flags
    // given on the command line come later and win.
    std::vector<char*> args{argv[0]};
    std::string defaults[] = {"--benchmark_enable_random_interleaving=true", "--benchmark_repetitions=5",
                              "--benchmark_min_time=0.1", "--benchmark_report_aggregates_only=true"};
    for (std::string& flag : defaults) {
        args.push_back(flag.data());
    }
    args.insert(args.end(), argv + 1, argv + argc);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    g_card_root = fs::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--card-root=", 0) == 0) {
            g_card_root = arg.substr(12);
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    g_card_root /= "listing-bench-" + std::to_string(getpid());
    fs::create_directories(g_card_root);
    for (const int size : kCardSizes) {
        CheckSameOutput(size);
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    fs::remove_all(g_card_root);
    return 0;
}
