// The views' times, each view run on a views slot as the daemon runs it:
//   OneListing       one listing of a folder of files of every kind (typed)
//   Burst            that listing 8 times at once against 8 times one after another; the counter
//                    `ratio` is the burst's time over the sequence's
//   HealthyBeside/slow:k
//                    healthy views of other file systems (a listing of a tmpfs folder, of /etc and
//                    of a folder of a healthy share, and a tmpfs file's content) asked while slow work
//                    runs on a share (the tests' FUSE file system): k = 0, 8 listings of a folder
//                    answering one request a second; k = 1, 40 of them (8 run, the rest wait); k = 2,
//                    8 listings of big files on a share answering each request in 0.4 s; k = 3, 16
//                    content views of a big file that gives each about 100 bytes a second; k = 4, 8
//                    listings of big files whose reads trickle, asked through a link in a folder of
//                    "/" (the views placed and moving on as the daemon's are); k = 5, the same through
//                    /proc/self/root. The counters are each healthy view's time (`tmpfs_s`, `etc_s`,
//                    `share_s`, `content_s`, and /proc/version's `proc_s`) and the slow views not yet
//                    ended when they were answered (`slow_left`); the slow work is stopped after a
//                    minute, so a view held by it shows as over 60 s.
//   ManyFileSystems/shares:n
//                    the same healthy views of the tmpfs, /etc and /proc while one listing of big files
//                    whose reads trickle runs on each of n shares (n = 32, 100), each placed as the
//                    daemon places it; `threads` counts the threads the program gained with them.
//   SmallBesideBigOnOneShare
//                    a small folder and a small file of a share answering each request in 0.4 s,
//                    alone and while a listing of a bigger folder of that share runs
//   TwoSlowListingsOfOneShare
//                    a slow listing of a share alone and two at once; `ratio` is the longer of the
//                    two's time over the lone one's
//   Memory/slow:k    the peak of the program's resident memory while views type big files, over
//                    what it held before (`peak_MB`, `before_MB`): k = 0, a listing of a folder of
//                    8 MiB files on each of 192 shares read at once, as many as views run at once;
//                    k = 1, 16 listings of such a folder on one share read at 4 MB/s in all (each
//                    of them typing for minutes), for 30 s
// The FUSE figures need root (a mount namespace of the program's own); without, they are skipped.
//   views_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "actions/actions_environment.h"
#include "actions/file_views.h"
#include "platform/background_threads.h"
#include "platform/file_system_allowance.h"
#include "platform/mount_gates.h"
#include "platform/stop_token.h"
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

// The place a view of the path takes first, as the daemon places it.
Util::BackgroundThreads::Place Place(const std::string& path, bool folder)
{
    const Util::Mount mount = Actions::ViewedMount(path, folder);
    return {Util::FileSystemOf(mount), mount.point};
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
            Util::BackgroundThreads::Lane::Views, Place(path, folder));
        if (admitted != Util::BackgroundThreads::Admission::Taken) {
            const std::lock_guard lock(mutex_);
            --pending_;
        }
    }
    // The view command's own body (nothing sent), placed where its path is written and moving on
    // where its calls go, as the daemon runs it; `ended` is called once the view has ended, wherever
    // it did, and the stop ends it.
    void RunView(const std::string& path, bool folder, const Util::StopToken& stop, std::function<void()> ended)
    {
        {
            const std::lock_guard lock(mutex_);
            ++pending_;
        }
        // Held by the view and by the rest of it wherever it moves on: the view ends with the last.
        const auto end = std::make_shared<ViewEnd>([this, ended = std::move(ended)] {
            if (ended)
                ended();
            const std::lock_guard lock(mutex_);
            --pending_;
            done_.notify_all();
        });
        Actions::Environment environment;
        environment.stop = &stop;
        environment.moveView = [end](const Util::Mount& to, std::function<void()> rest) {
            return Util::BackgroundThreads::MoveOn({Util::FileSystemOf(to), to.point}, std::move(rest));
        };
        lane_.Submit(
            [environment, path, folder] {
                if (folder)
                    Actions::get_folder_content_thread(environment, path);
                else
                    Actions::get_file_content_thread(environment, path);
            },
            Util::BackgroundThreads::Lane::Views, Place(path, folder));
    }
    void Wait()
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return pending_ == 0; });
    }

private:
    struct ViewEnd {
        std::function<void()> end;
        explicit ViewEnd(std::function<void()> call) : end(std::move(call)) { }
        ~ViewEnd() { end(); }
    };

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

// A tmpfs folder of files of every kind, a share (the tests' FUSE file system) that slow work is
// given to, and a healthy share beside it, each released: nothing held.
class Mounts {
public:
    Mounts() : share_(dir_ / "share"), healthyShare_(dir_ / "healthy-share")
    {
        std::filesystem::create_directories(tmpfs_);
        if (::mount("views-bench", tmpfs_.c_str(), "tmpfs", 0, "size=16m") != 0) {
            error_ = "no tmpfs";
            return;
        }
        tmpfsMounted_ = true;
        Support::FillWithKindsOfFiles(tmpfs_, 200);
        for (Support::FuseFiles* files : {&share_, &healthyShare_}) {
            if (const std::string error = files->Mount(); !error.empty()) {
                error_ = "no FUSE: " + error;
                return;
            }
            files->Release();
        }
    }
    ~Mounts()
    {
        share_.Unmount();
        healthyShare_.Unmount();
        if (tmpfsMounted_)
            ::umount2(tmpfs_.c_str(), MNT_DETACH);
    }
    Mounts(const Mounts&) = delete;
    Mounts& operator=(const Mounts&) = delete;

    // Empty when every mount is made, else why not.
    const std::string& Error() const { return error_; }
    // A folder of the program's own, on the file system of the temporary folder.
    const std::string& Folder() const { return dir_.Path(); }
    const std::string& Tmpfs() const { return tmpfs_; }
    Support::FuseFiles& Share() { return share_; }
    Support::FuseFiles& HealthyShare() { return healthyShare_; }

    // The share answers at once again.
    void Quicken()
    {
        share_.SetRequestDelay(std::chrono::milliseconds(0));
        share_.SetRequestLatency(std::chrono::milliseconds(0));
        share_.SetReadRate(0);
        share_.SetReadPiece(0);
    }

private:
    const Support::TempFolder dir_;
    const std::string tmpfs_ = dir_ / "tmpfs";
    Support::FuseFiles share_;
    Support::FuseFiles healthyShare_;
    bool tmpfsMounted_ = false;
    std::string error_;
};

// The mounts, or none (the run skipped, and why) where they cannot be made.
std::unique_ptr<Mounts> MakeMounts(benchmark::State& state)
{
    if (!own_mounts) {
        state.SkipWithError("needs root: the FUSE file systems are mounted in a mount namespace of its own");
        return nullptr;
    }
    auto mounts = std::make_unique<Mounts>();
    if (!mounts->Error().empty()) {
        state.SkipWithError(mounts->Error().c_str());
        return nullptr;
    }
    return mounts;
}

// Views asked at once, each timed from the moment they were asked to its answer; answered or not
// after the limit.
class TimedViews {
public:
    TimedViews(Views& views, std::size_t count) : views_(views), times_(count, -1.0) { }

    void Run(std::size_t index, const std::string& path, bool folder, std::function<void()> view)
    {
        views_.Run(path, folder, [this, index, view = std::move(view)] {
            view();
            const std::lock_guard lock(mutex_);
            times_[index] = Seconds(Clock::now() - start_);
            ++answered_;
            done_.notify_all();
        });
    }
    // Whether all were answered within the limit.
    bool WaitAll(Clock::duration limit)
    {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, limit, [this] { return answered_ == times_.size(); });
    }
    void WaitAll()
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return answered_ == times_.size(); });
    }
    // Seconds from the start to each view's answer, -1 for one not answered.
    double Time(std::size_t index)
    {
        const std::lock_guard lock(mutex_);
        return times_[index];
    }
    double Longest()
    {
        const std::lock_guard lock(mutex_);
        return *std::max_element(times_.begin(), times_.end());
    }

private:
    Views& views_;
    const Clock::time_point start_ = Clock::now();
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<double> times_;
    std::size_t answered_ = 0;
};

// Waits until the share has answered a few more requests: the slow work given to it has begun.
void WaitBegun(Support::FuseFiles& share)
{
    const std::size_t before = share.Answered();
    Support::WaitUntil([&] { return share.Answered() >= before + 2; }, std::chrono::minutes(2));
}

void Stop(const Util::UniqueFd& stop)
{
    const std::uint64_t one = 1;
    (void)!::write(stop.Get(), &one, sizeof one);
}

// A trickling share: each read of its big files gives 512 bytes, four a second.
void Trickle(Support::FuseFiles& share)
{
    share.SetReadPiece(512);
    share.SetReadRate(2048);
}

// The healthy views of HealthyBeside and ManyFileSystems, asked at once: a listing of the tmpfs
// folder, of /etc and of the healthy share's stuck/ (where there is one), and the content of a
// tmpfs file and of /proc/version. Each is timed from its request to its answer; `stopSlow` is
// called once all are answered, or after a minute, so that a view held by the slow work shows as
// over 60 s. The seconds each took (-1: none asked).
std::vector<double> TimeHealthyViews(Views& views, const std::string& tmpfs, const std::string& healthyShare,
                                     const std::function<void()>& stopSlow)
{
    const std::string tmpfsFile = tmpfs + "/f0";
    TimedViews healthy(views, healthyShare.empty() ? 4 : 5);
    std::size_t index = 0;
    healthy.Run(index++, tmpfs, true, [&] { benchmark::DoNotOptimize(Actions::ListFolder(tmpfs)); });
    healthy.Run(index++, "/etc", true, [&] { benchmark::DoNotOptimize(Actions::ListFolder("/etc")); });
    if (!healthyShare.empty())
        healthy.Run(index++, healthyShare, true, [&] { benchmark::DoNotOptimize(Actions::ListFolder(healthyShare)); });
    healthy.Run(index++, tmpfsFile, false,
                [&] { benchmark::DoNotOptimize(Actions::ReadFileWindow(tmpfsFile, Actions::kFileContentWindow)); });
    healthy.Run(index++, "/proc/version", false, [&] {
        benchmark::DoNotOptimize(Actions::ReadFileWindow("/proc/version", Actions::kFileContentWindow));
    });
    healthy.WaitAll(std::chrono::minutes(1));
    stopSlow();
    healthy.WaitAll();
    std::vector<double> times;
    for (std::size_t i = 0; i < index; ++i)
        times.push_back(healthy.Time(i));
    if (healthyShare.empty())
        times.insert(times.begin() + 2, -1.0);
    return times;
}

// Healthy views of other file systems asked while slow work runs on the share (see
// TimeHealthyViews).
void HealthyBeside(benchmark::State& state)
{
    const std::unique_ptr<Mounts> mounts = MakeMounts(state);
    if (!mounts)
        return;
    Support::FuseFiles& share = mounts->Share();
    const std::string tmpfs = mounts->Tmpfs();
    const std::string healthyShare = mounts->HealthyShare().Path("stuck");
    const std::string link = mounts->Folder() + "/nas";
    std::filesystem::create_symlink(share.Path("big"), link);
    const int kind = static_cast<int>(state.range(0));
    std::vector<double> times;
    double slowLeft = 0;
    for (auto _ : state) {
        const Util::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
        Util::StopToken placedStop;
        Views views;
        std::size_t slowViews = 0;
        std::atomic<std::size_t> slowDone{0};
        const auto slow = [&](const std::string& path, bool folder) {
            ++slowViews;
            views.Run(path, folder, [&stop, &slowDone, path, folder] {
                if (folder)
                    Actions::ListFolder(path, std::chrono::minutes(10), stop.Get());
                else
                    Actions::ReadFileWindow(path, Actions::kFileContentWindow, std::chrono::minutes(10), stop.Get());
                ++slowDone;
            });
        };
        if (kind <= 1) {
            // Listings of a folder of 40 folders on a share answering one request a second.
            share.SetRequestDelay(std::chrono::milliseconds(1000));
            for (std::size_t i = 0; i < (kind == 0 ? 8 : 40); ++i)
                slow(share.Path("many"), true);
        } else if (kind == 2) {
            // Listings of big files (typed) on a share answering each request in 0.4 s, many at once.
            share.SetRequestLatency(std::chrono::milliseconds(400));
            for (std::size_t i = 0; i < 8; ++i)
                slow(share.Path("big"), true);
        } else if (kind == 3) {
            // Content views of a big file that gives each of them about 100 bytes a second.
            share.SetReadPiece(100);
            share.SetReadRate(1600);
            for (std::size_t i = 0; i < 16; ++i)
                slow(share.Path("big/notes.log"), false);
        } else {
            // Listings of big files that trickle, through a link on "/" or through /proc/self/root.
            Trickle(share);
            const std::string path = kind == 4 ? link : "/proc/self/root" + share.Path("big");
            for (std::size_t i = 0; i < 8; ++i) {
                ++slowViews;
                views.RunView(path, true, placedStop, [&slowDone] { ++slowDone; });
            }
        }
        WaitBegun(share);
        times = TimeHealthyViews(views, tmpfs, healthyShare, [&] {
            slowLeft = static_cast<double>(slowViews - slowDone.load());
            Stop(stop);
            placedStop.Request();
            mounts->Quicken();
        });
        views.Wait();
    }
    state.counters["tmpfs_s"] = times[0];
    state.counters["etc_s"] = times[1];
    state.counters["share_s"] = times[2];
    state.counters["content_s"] = times[3];
    state.counters["proc_s"] = times[4];
    state.counters["slow_left"] = slowLeft;
}
BENCHMARK(HealthyBeside)
    ->ArgName("slow")
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The program's threads, as /proc/self/status counts them.
double OwnThreads()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0)
            return std::stod(line.substr(8));
    }
    return -1;
}

// The healthy views (see TimeHealthyViews) while one trickling listing of big files runs on each of
// n shares, each placed as the daemon places it. `threads`: the threads the program gained with the
// slow listings, their shares' servers apart.
void ManyFileSystems(benchmark::State& state)
{
    const std::unique_ptr<Mounts> mounts = MakeMounts(state);
    if (!mounts)
        return;
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<std::unique_ptr<Support::FuseFiles>> shares;
    for (std::size_t i = 0; i < count; ++i) {
        shares.push_back(std::make_unique<Support::FuseFiles>(mounts->Folder() + "/many" + std::to_string(i)));
        if (const std::string error = shares.back()->Mount(); !error.empty()) {
            state.SkipWithError(("no FUSE: " + error).c_str());
            return;
        }
        shares.back()->Release();
        Trickle(*shares.back());
    }
    std::vector<double> times;
    double threads = 0;
    for (auto _ : state) {
        Util::StopToken stop;
        Views views;
        const double before = OwnThreads();
        std::atomic<std::size_t> ended{0};
        for (const auto& share : shares)
            views.RunView(share->Path("big"), true, stop, [&ended] { ++ended; });
        for (const auto& share : shares)
            WaitBegun(*share);
        threads = OwnThreads() - before;
        times = TimeHealthyViews(views, mounts->Tmpfs(), "", [&] {
            stop.Request();
            for (const auto& share : shares) {
                share->SetReadPiece(0);
                share->SetReadRate(0);
            }
        });
        views.Wait();
    }
    state.counters["tmpfs_s"] = times[0];
    state.counters["etc_s"] = times[1];
    state.counters["content_s"] = times[3];
    state.counters["proc_s"] = times[4];
    state.counters["threads"] = threads;
}
BENCHMARK(ManyFileSystems)
    ->ArgName("shares")
    ->Arg(32)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Small views of the share (its 2-entry folder stuck/ and the file plain) alone, and asked while
// a listing of its 40 folders runs, the share answering each request in 0.4 s, many at once.
// Counters: each small view's time alone and beside the big listing, and the big listing's time.
void SmallBesideBigOnOneShare(benchmark::State& state)
{
    const std::unique_ptr<Mounts> mounts = MakeMounts(state);
    if (!mounts)
        return;
    Support::FuseFiles& share = mounts->Share();
    const std::string small = share.Path("stuck");
    const std::string file = share.Path("plain");
    const std::string big = share.Path("many");
    double alone[2] = {};
    double beside[2] = {};
    double bigTime = 0;
    for (auto _ : state) {
        share.SetRequestLatency(std::chrono::milliseconds(400));
        const auto smallViews = [&](Views& views) {
            auto timed = std::make_unique<TimedViews>(views, 2);
            timed->Run(0, small, true, [&] { benchmark::DoNotOptimize(Actions::ListFolder(small)); });
            timed->Run(1, file, false,
                       [&] { benchmark::DoNotOptimize(Actions::ReadFileWindow(file, Actions::kFileContentWindow)); });
            return timed;
        };
        {
            Views views;
            const auto timed = smallViews(views);
            timed->WaitAll();
            alone[0] = timed->Time(0);
            alone[1] = timed->Time(1);
            views.Wait();
        }
        Views views;
        TimedViews bigListing(views, 1);
        bigListing.Run(0, big, true, [&] { benchmark::DoNotOptimize(Actions::ListFolder(big)); });
        WaitBegun(share);
        const auto timed = smallViews(views);
        timed->WaitAll();
        beside[0] = timed->Time(0);
        beside[1] = timed->Time(1);
        bigListing.WaitAll();
        bigTime = bigListing.Time(0);
        views.Wait();
        mounts->Quicken();
    }
    state.counters["folder_alone_s"] = alone[0];
    state.counters["folder_beside_s"] = beside[0];
    state.counters["file_alone_s"] = alone[1];
    state.counters["file_beside_s"] = beside[1];
    state.counters["big_listing_s"] = bigTime;
}
BENCHMARK(SmallBesideBigOnOneShare)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Slow listings of one share (its 40 folders, each request answered in 0.2 s, many at once): one
// alone, then two at once. The counter `ratio` is the longer of the two's time over the lone one's.
void TwoSlowListingsOfOneShare(benchmark::State& state)
{
    const std::unique_ptr<Mounts> mounts = MakeMounts(state);
    if (!mounts)
        return;
    Support::FuseFiles& share = mounts->Share();
    const std::string folder = share.Path("many");
    double alone = 0;
    double together = 0;
    for (auto _ : state) {
        share.SetRequestLatency(std::chrono::milliseconds(200));
        Views views;
        {
            TimedViews one(views, 1);
            one.Run(0, folder, true, [&] { benchmark::DoNotOptimize(Actions::ListFolder(folder)); });
            one.WaitAll();
            alone = one.Time(0);
        }
        TimedViews two(views, 2);
        for (std::size_t i = 0; i < 2; ++i)
            two.Run(i, folder, true, [&] { benchmark::DoNotOptimize(Actions::ListFolder(folder)); });
        two.WaitAll();
        together = two.Longest();
        views.Wait();
        mounts->Quicken();
    }
    state.counters["alone_s"] = alone;
    state.counters["together_s"] = together;
    state.counters["ratio"] = together / alone;
}
BENCHMARK(TwoSlowListingsOfOneShare)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A field of /proc/self/status in kB (VmRSS, VmHWM).
long StatusKb(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

void Memory(benchmark::State& state)
{
    if (!own_mounts) {
        state.SkipWithError("needs root: the FUSE file systems are mounted in a mount namespace of its own");
        return;
    }
    const bool slow = state.range(0) == 1;
    const std::size_t listings = slow ? 16 : Util::kSharedAllowance.viewsRunning;
    const Support::TempFolder dir;
    std::vector<std::unique_ptr<Support::FuseFiles>> shares;
    for (std::size_t i = 0; i < (slow ? 1 : listings); ++i) {
        shares.push_back(std::make_unique<Support::FuseFiles>(dir / ("share" + std::to_string(i))));
        if (const std::string error = shares.back()->Mount(); !error.empty()) {
            state.SkipWithError(("no FUSE: " + error).c_str());
            return;
        }
        shares.back()->Release();
        if (slow)
            shares.back()->SetReadRate(4 * 1000 * 1000);
    }
    double peak = 0;
    double before = 0;
    for (auto _ : state) {
        // The peak counts from here (the kernel sets it to what is resident now).
        std::ofstream("/proc/self/clear_refs") << "5";
        before = StatusKb("VmRSS");
        const Util::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
        Views views;
        TimedViews timed(views, listings);
        for (std::size_t i = 0; i < listings; ++i) {
            const std::string folder = shares[i % shares.size()]->Path("big");
            timed.Run(i, folder, true, [&stop, folder] {
                benchmark::DoNotOptimize(Actions::ListFolder(folder, std::chrono::minutes(10), stop.Get()));
            });
        }
        if (slow) {
            timed.WaitAll(std::chrono::seconds(30));
            Stop(stop);
            shares.front()->SetReadRate(0);
        }
        timed.WaitAll();
        views.Wait();
        peak = StatusKb("VmHWM") - before;
    }
    state.counters["before_MB"] = before / 1000;
    state.counters["peak_MB"] = peak / 1000;
}
BENCHMARK(Memory)->ArgName("slow")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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
