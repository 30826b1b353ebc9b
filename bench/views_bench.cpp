// The views' times, each view run on a views slot as the daemon runs it:
//   OneListing       one listing of a folder of files of every kind (typed)
//   Burst            that listing 8 times at once against 8 times one after another; the counter
//                    `ratio` is the burst's time over the sequence's
//   HealthyBeside/k  a listing of a tmpfs folder asked while slow work runs on the tests' FUSE file
//                    system: k = 0, 8 listings of a folder answering one request a second; k = 1,
//                    8 listings of big files on a share answering each request in 0.4 s; k = 2, 16
//                    content views of a big file on that share. The counter `healthy_s` is the
//                    healthy listing's time, on the same views lane as the slow work; the slow work
//                    is stopped after a minute, so a healthy listing held by it shows as over 60 s.
// The FUSE figures need root (a mount namespace of the program's own); without, they are skipped.
//   views_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actions/file_views.h"
#include "platform/background_threads.h"
#include "platform/unique_fd.h"
#include "support/files.h"
#include "support/fuse_files.h"
#include "support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kKindsEntries = 2000;
constexpr std::size_t kBurst = 8;

// Whether the program has a mount namespace of its own, where it may mount.
bool own_mounts = false;

std::string KindsPath()
{
    return (std::filesystem::temp_directory_path() / "views-bench-kinds").string();
}

// The folder of files of every kind, made once.
const std::string& KindsFolder()
{
    static const std::string folder = [] {
        const std::string path = KindsPath();
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        Support::FillWithKindsOfFiles(path, kKindsEntries);
        return path;
    }();
    return folder;
}

// Views run on the views lane, each placed by the file system it views as the daemon places it;
// each call waits for those it started.
class Views {
public:
    void Run(const std::string& path, bool folder, std::function<void()> view)
    {
        {
            const std::lock_guard lock(mutex_);
            ++pending_;
        }
        const auto admitted = lane_.Submit(
            [this, view = std::move(view)] {
                view();
                const std::lock_guard lock(mutex_);
                --pending_;
                done_.notify_all();
            },
            Util::BackgroundThreads::Lane::Views, Actions::ViewedFileSystem(path, folder));
        if (admitted != Util::BackgroundThreads::Admission::Taken) {
            const std::lock_guard lock(mutex_);
            --pending_;
        }
    }
    void Wait()
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return pending_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t pending_ = 0;
    Util::BackgroundThreads lane_;
};

double Seconds(Clock::duration time)
{
    return std::chrono::duration<double>(time).count();
}

void OneListing(benchmark::State& state)
{
    const std::string& folder = KindsFolder();
    std::size_t entries = 0;
    for (auto _ : state) {
        const auto items = Actions::ListFolder(folder);
        entries = items ? items->size() : 0;
    }
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(OneListing)->Unit(benchmark::kMillisecond)->Iterations(3);

void Burst(benchmark::State& state)
{
    const std::string& folder = KindsFolder();
    double atOnce = 0;
    double inTurn = 0;
    for (auto _ : state) {
        Views views;
        Clock::time_point start = Clock::now();
        for (std::size_t i = 0; i < kBurst; ++i)
            views.Run(folder, true, [&] { benchmark::DoNotOptimize(Actions::ListFolder(folder)); });
        views.Wait();
        atOnce = Seconds(Clock::now() - start);
        start = Clock::now();
        for (std::size_t i = 0; i < kBurst; ++i) {
            views.Run(folder, true, [&] { benchmark::DoNotOptimize(Actions::ListFolder(folder)); });
            views.Wait();
        }
        inTurn = Seconds(Clock::now() - start);
    }
    state.counters["burst_s"] = atOnce;
    state.counters["one_after_another_s"] = inTurn;
    state.counters["ratio"] = atOnce / inTurn;
}
BENCHMARK(Burst)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void HealthyBeside(benchmark::State& state)
{
    if (!own_mounts) {
        state.SkipWithError("needs root: the FUSE file system is mounted in a mount namespace of its own");
        return;
    }
    const Support::TempFolder dir;
    const std::string healthy = dir / "tmpfs";
    std::filesystem::create_directories(healthy);
    if (::mount("views-bench", healthy.c_str(), "tmpfs", 0, "size=16m") != 0) {
        state.SkipWithError("no tmpfs");
        return;
    }
    Support::FillWithKindsOfFiles(healthy, 200);
    Support::FuseFiles share(dir / "share");
    if (const std::string error = share.Mount(); !error.empty()) {
        ::umount2(healthy.c_str(), MNT_DETACH);
        state.SkipWithError(("no FUSE: " + error).c_str());
        return;
    }
    share.Release();
    const Util::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    const int kind = static_cast<int>(state.range(0));
    double healthyTime = 0;
    for (auto _ : state) {
        Views slow;
        if (kind == 0) {
            share.SetRequestDelay(std::chrono::milliseconds(1000));
            for (std::size_t i = 0; i < 8; ++i)
                slow.Run(share.Path("many"), true,
                         [&] { Actions::ListFolder(share.Path("many"), std::chrono::minutes(10), stop.Get()); });
        } else {
            share.SetRequestLatency(std::chrono::milliseconds(400));
            for (std::size_t i = 0; i < (kind == 1 ? 8 : 16); ++i) {
                const std::string path = share.Path(kind == 1 ? "big" : "big/notes.log");
                slow.Run(path, kind == 1, [&] {
                    if (kind == 1)
                        Actions::ListFolder(share.Path("big"), std::chrono::minutes(10), stop.Get());
                    else
                        Actions::ReadFileWindow(share.Path("big/notes.log"), 1 << 20, std::chrono::minutes(10),
                                                stop.Get());
                });
            }
        }
        // The slow work has begun: its requests are answered, slowly.
        const std::size_t before = share.Answered();
        Support::WaitUntil([&] { return share.Answered() >= before + 2; }, std::chrono::minutes(2));
        const Clock::time_point start = Clock::now();
        std::promise<void> listed;
        std::future<void> answered = listed.get_future();
        slow.Run(healthy, true, [&] {
            benchmark::DoNotOptimize(Actions::ListFolder(healthy));
            listed.set_value();
        });
        answered.wait_for(std::chrono::minutes(1));
        const std::uint64_t one = 1;
        (void)!::write(stop.Get(), &one, sizeof one);
        share.SetRequestDelay(std::chrono::milliseconds(0));
        share.SetRequestLatency(std::chrono::milliseconds(0));
        answered.wait();
        healthyTime = Seconds(Clock::now() - start);
        slow.Wait();
    }
    state.counters["healthy_s"] = healthyTime;
    share.Unmount();
    ::umount2(healthy.c_str(), MNT_DETACH);
}
BENCHMARK(HealthyBeside)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    own_mounts = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(KindsPath());
    return 0;
}
