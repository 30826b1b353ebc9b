// What healthy listings cost: n listings of one folder at once (n = 1, 8, 16, 32, 64), each on a
// thread of its own calling Actions::ListFolder, so that the figures are the listings' own, whatever
// runs the views. Folders:
//   folder:0   /usr/lib/x86_64-linux-gnu (skipped where the host has none)
//   folder:1   a folder of 10 text files of 10 MiB each, made on the disk once and kept there
//              (/var/tmp/listing-cost-bench-big)
// Counters: the wall time (the benchmark's own), `cpu_s` (the program's user and system time),
// `faults` (minor page faults), `peak_MB` (the resident memory's peak while they run, over what the
// program held before), `threads` (the most the program ran at once) and `entries` (of the last
// listing, to see that all were listed whole).
// Made to run against other builds of the same listing: it uses Actions::ListFolder alone. Run
// interleaved with such a build, a repetition of each in turn, to tell the difference from noise:
//   listing_cost_bench [--benchmark_filter=...] [--benchmark_repetitions=...]
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "actions/file_views.h"

namespace {

constexpr std::size_t kBigFiles = 10;
constexpr std::size_t kBigFileBytes = 10u << 20;
constexpr const char* kLibraries = "/usr/lib/x86_64-linux-gnu";

std::string BigFilesPath()
{
    return "/var/tmp/listing-cost-bench-big";
}

// The folder of big text files, made where an earlier run did not leave it whole (kept for the
// runs of other builds).
const std::string& BigFilesFolder()
{
    static const std::string folder = [] {
        const std::string path = BigFilesPath();
        bool whole = true;
        for (std::size_t i = 0; i < kBigFiles && whole; ++i) {
            std::error_code error;
            const auto size = std::filesystem::file_size(path + "/log-" + std::to_string(i) + ".txt", error);
            whole = !error && size >= kBigFileBytes;
        }
        if (whole)
            return path;
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        std::string line;
        for (std::size_t i = 0; i < kBigFiles; ++i) {
            std::ofstream file(path + "/log-" + std::to_string(i) + ".txt");
            std::size_t written = 0;
            for (std::size_t n = 0; written < kBigFileBytes; ++n) {
                line = "Dec 17 11:" + std::to_string(n % 60) + " host agent[" + std::to_string(n) +
                    "]: an entry of a big log, line " + std::to_string(n) + "\n";
                file << line;
                written += line.size();
            }
        }
        return path;
    }();
    return folder;
}

// A field of /proc/self/status (kB for the memory's, a count for Threads).
long Status(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

double CpuSeconds(const rusage& usage)
{
    const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void Listings(benchmark::State& state)
{
    std::string folder;
    if (state.range(0) == 0) {
        if (!std::filesystem::is_directory(kLibraries)) {
            state.SkipWithError("no /usr/lib/x86_64-linux-gnu here");
            return;
        }
        folder = kLibraries;
    } else {
        folder = BigFilesFolder();
    }
    const auto count = static_cast<std::size_t>(state.range(1));
    // Once before, so that each run finds the files in the page cache alike.
    benchmark::DoNotOptimize(Actions::ListFolder(folder));
    double cpu = 0;
    double faults = 0;
    double peak = 0;
    long threads = 0;
    std::size_t entries = 0;
    for (auto _ : state) {
        // The peak counts from here (the kernel sets it to what is resident now).
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = Status("VmRSS");
        std::atomic<bool> done{false};
        std::atomic<long> mostThreads{0};
        std::thread counting([&] {
            while (!done) {
                const long now = Status("Threads");
                if (now > mostThreads)
                    mostThreads = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        rusage start{};
        ::getrusage(RUSAGE_SELF, &start);
        std::vector<std::thread> listings;
        std::vector<std::size_t> listed(count, 0);
        for (std::size_t i = 0; i < count; ++i) {
            listings.emplace_back([&folder, &listed, i] {
                const auto items = Actions::ListFolder(folder);
                listed[i] = items ? items->size() : 0;
            });
        }
        for (std::thread& listing : listings)
            listing.join();
        rusage end{};
        ::getrusage(RUSAGE_SELF, &end);
        done = true;
        counting.join();
        cpu = CpuSeconds(end) - CpuSeconds(start);
        faults = static_cast<double>(end.ru_minflt - start.ru_minflt);
        peak = static_cast<double>(Status("VmHWM") - before) / 1000;
        // Less the counting thread itself.
        threads = mostThreads - 1;
        entries = listed.back();
    }
    state.counters["cpu_s"] = cpu;
    state.counters["faults"] = faults;
    state.counters["peak_MB"] = peak;
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(Listings)
    ->ArgNames({"folder", "n"})
    ->ArgsProduct({{0, 1}, {1, 8, 16, 32, 64}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
