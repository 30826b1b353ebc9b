// The collection pass over fake collectors, a recording registration and a settable clock; the
// watchers' runs on real counted threads.
#include "monitoring/data_collection.h"

#include <syslog.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "support/config_test_support.h"
#include "support/log_capture.h"
#include "monitoring/watchers.h"
#include "support/data_fakes.h"
#include "platform/background_threads.h"

namespace {

Data::NetworkInterfaceData Adapter(const std::string& name, std::vector<std::pair<std::string, bool>> addresses,
                                   const std::string& broadcast = "")
{
    Data::NetworkInterfaceData adapter;
    adapter.name = name;
    for (const auto& [address, ipv6] : addresses)
        adapter.addresses.push_back({address, ipv6, ipv6 ? "" : "255.255.255.0"});
    adapter.broadcast = broadcast;
    return adapter;
}

bool WaitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Threads of this process with the given name.
int ThreadsNamed(const std::string& name)
{
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        count += comm == name;
    }
    return count;
}

class CollectionTest : public ::testing::Test {
protected:
    DataCollector Make()
    {
        CollectionEnvironment env;
        env.dataSource = [this] { return withSource ? &source : nullptr; };
        env.registerInterfaces = [this](const InterfacePairs& pairs) {
            registered.push_back(pairs);
            return registerSucceeds;
        };
        env.startThread = [this](std::function<void()> body) {
            if (!threadsStart)
                return false;
            ++threadStarts;
            return threads.Start(std::move(body));
        };
        env.now = [this] { return Now(); };
        return DataCollector(env, figures);
    }

    std::chrono::steady_clock::time_point Now() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs.load()));
    }

    Util::BackgroundThreads threads;
    Fake::DataSource source;
    Fake::HardwareCollector& hardware = source.Use<Fake::HardwareCollector>();
    Fake::NetworkCollector& network = source.Use<Fake::NetworkCollector>();
    bool withSource = true;
    Monitoring::UsageFigures figures;
    std::vector<InterfacePairs> registered;
    bool registerSucceeds = true;
    std::atomic<bool> threadsStart{true};
    std::atomic<int> threadStarts{0};
    std::atomic<long long> nowMs{1000000000};  // the monotonic clock, in milliseconds
};

TEST_F(CollectionTest, WithoutDataSourceNothingHappens)
{
    withSource = false;
    DataCollector collector = Make();
    collector.watchers.push_back(std::make_shared<Watcher>(
        "service_watcher_thread", Watcher::kEveryPass, [] { return true; }, [] {}, [] {}));
    collector.Collect();
    EXPECT_FALSE(figures.FirstDataCollected());
    EXPECT_EQ(threadStarts, 0);
}

TEST_F(CollectionTest, SamplesGoIntoCappedHistories)
{
    DataCollector collector = Make();
    hardware.SetMemory(Data::MemoryData{4000, 1000, 0, 0});
    for (int i = 0; i < 51; ++i) {
        hardware.SetCpu(static_cast<float>(i) + 0.9f);
        collector.Collect();
    }
    EXPECT_TRUE(figures.FirstDataCollected());
    EXPECT_EQ(figures.CurrentCpu(), 50);
    ASSERT_EQ(figures.CpuHistory().size(), 50u);
    EXPECT_EQ(figures.CpuHistory().front(), 1);
    EXPECT_EQ(figures.CpuDayHistory().size(), 51u);
    EXPECT_EQ(figures.CpuDayHistory().front(), 0);
    EXPECT_EQ(figures.MemoryHistory().back(), 75);
    EXPECT_EQ(figures.FreeMemoryDay().freePercent.back(), 25);
    EXPECT_EQ(figures.CurrentMemory().available, 1000u);
    EXPECT_EQ(figures.CurrentMemory().total, 4000u);
    EXPECT_EQ(figures.FreeMemoryDay().total, 4000u);

    // Halves round away from zero; no sample appends nothing.
    hardware.SetMemory(Data::MemoryData{1000, 125, 0, 0});
    hardware.SetCpu(std::nullopt);
    collector.Collect();
    EXPECT_EQ(figures.FreeMemoryDay().freePercent.back(), 13);
    EXPECT_EQ(figures.MemoryHistory().back(), 87);
    EXPECT_EQ(figures.CpuDayHistory().size(), 51u);
    hardware.SetMemory(Data::MemoryData{0, 0, 0, 0});
    collector.Collect();
    EXPECT_EQ(figures.FreeMemoryDay().freePercent.size(), 52u);

    std::vector<int> day(kDayHistorySize, 1);
    push_capped(day, 2, kDayHistorySize);
    EXPECT_EQ(day.size(), kDayHistorySize);
    EXPECT_EQ(day.back(), 2);
}

TEST_F(CollectionTest, InterfacesAreRegisteredWhenTheirPairsChange)
{
    DataCollector collector = Make();
    network.macs = {{"eth0", "00:11:22:33:44:55"}, {"eth1", "66:77:88:99:aa:bb"}, {"v6", "01:01:01:01:01:01"}};
    // No qualifying adapter at start: nothing is sent.
    network.adapters = std::vector<Data::NetworkInterfaceData>{Adapter("v6", {{"fe80::1", true}})};
    collector.Collect();
    EXPECT_TRUE(registered.empty());

    network.adapters = std::vector<Data::NetworkInterfaceData>{
        Adapter("eth0", {{"fe80::2", true}, {"10.0.0.5", false}, {"10.0.0.6", false}}, "10.0.0.255"),
        Adapter("nomac", {{"10.1.0.5", false}}, "10.1.0.255"),
        Adapter("v6", {{"fe80::1", true}}),
        Adapter("empty", {}, "10.9.0.255"),
        Adapter("eth1", {{"192.168.1.2", false}}, "10.0.0.255"),
    };
    registerSucceeds = false;
    collector.Collect();
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(figures.RegisteredInterfacesKey(), "");
    registerSucceeds = true;
    collector.Collect();
    ASSERT_EQ(registered.size(), 2u);
    EXPECT_EQ(registered[1], (InterfacePairs{{"00:11:22:33:44:55", "10.0.0.5"}, {"66:77:88:99:aa:bb", "192.168.1.2"}}));
    EXPECT_EQ(figures.RegisteredInterfacesKey(), "00:11:22:33:44:55-10.0.0.5-66:77:88:99:aa:bb-192.168.1.2");
    EXPECT_EQ(figures.BroadcastAddresses(), (std::vector<std::string>{"10.0.0.255", "10.1.0.255", "10.9.0.255", "10.0.0.255"}));
    collector.Collect();
    EXPECT_EQ(registered.size(), 2u);

    // The last qualifying adapter went: the empty list is registered.
    network.adapters = std::vector<Data::NetworkInterfaceData>{Adapter("v6", {{"fe80::1", true}})};
    collector.Collect();
    ASSERT_EQ(registered.size(), 3u);
    EXPECT_TRUE(registered[2].empty());
    EXPECT_EQ(figures.RegisteredInterfacesKey(), "");
    EXPECT_TRUE(figures.BroadcastAddresses().empty());
}

TEST_F(CollectionTest, TrafficHistoriesFollowTheInterfaces)
{
    DataCollector collector = Make();
    network.traffic = std::vector<Data::InterfaceTrafficData>{{"eth0", 10, 20}, {"eth1", 1, 2}};
    for (int i = 0; i < 55; ++i)
        collector.Collect();
    EXPECT_EQ(figures.InterfaceTraffic("eth0").sent.size(), 50u);
    EXPECT_EQ(figures.InterfaceTraffic("eth0").sent.back(), 20.0);
    EXPECT_EQ(figures.InterfaceTraffic("eth1").received.back(), 1.0);
    network.traffic = std::vector<Data::InterfaceTrafficData>{{"eth1", 3, 4}};
    collector.Collect();
    EXPECT_TRUE(figures.InterfaceTraffic("eth0").sent.empty());
    EXPECT_TRUE(figures.InterfaceTraffic("eth0").received.empty());
    EXPECT_EQ(figures.InterfaceTraffic("eth1").sent.size(), 50u);
    // No rates yet: the histories stay.
    network.traffic.reset();
    collector.Collect();
    EXPECT_EQ(figures.InterfaceTraffic("eth1").sent.size(), 50u);
    EXPECT_EQ(figures.InterfaceTraffic("eth1").received.back(), 3.0);
}

// With nothing configured no pass starts a thread, and a watcher's results go at the first pass
// that finds its list empty; configured watchers each run on one long-lived worker.
TEST_F(CollectionTest, WatchersStartNoThreadForNothingAndOneWorkerEach)
{
    // Workers of earlier tests in this process have gone.
    ASSERT_TRUE(WaitUntil([] { return ThreadsNamed(kWatcherThreadName) == 0; }));
    MonitoredPort port;
    port.Number = 22;
    std::vector<MonitoredPort> ports;
    WatcherEnvironment probes;
    probes.ports = [&] { return ports; };
    probes.checkTcp = [](const std::string&, int) { return -5; };
    std::atomic<bool> pinging{false};
    std::atomic<int> pings{0};
    DataCollector collector = Make();
    collector.watchers = {
        std::make_shared<Watcher>("ping_watcher_thread", Watcher::kEveryPass, [&] { return pinging.load(); },
                                  [&] { ++pings; }, [] {}),
        std::make_shared<Watcher>("port_watcher_thread", std::chrono::seconds(15), [&] { return !ports.empty(); },
                                  [&] { run_port_watcher(probes); }, [] { port_results.Clear(); }),
    };
    port_results.Replace({{port, Watched<bool>{}}});
    const auto idle = [&] {
        for (const auto& watcher : collector.watchers) {
            if (watcher->running)
                return false;
        }
        return true;
    };
    for (int pass = 0; pass < 12; ++pass) {
        collector.Collect();
        nowMs += 5000;
    }
    EXPECT_EQ(threadStarts, 0);
    EXPECT_EQ(ThreadsNamed(kWatcherThreadName), 0);
    EXPECT_TRUE(port_results.Copy().empty());

    // Configured: one worker each over 12 passes; the port watcher runs every 15 s, the ping
    // watcher on every pass.
    pinging = true;
    ports = {port};
    for (int pass = 0; pass < 12; ++pass) {
        collector.Collect();
        ASSERT_TRUE(WaitUntil(idle));
        nowMs += 5000;
    }
    EXPECT_EQ(threadStarts, 2);
    EXPECT_EQ(ThreadsNamed(kWatcherThreadName), 2);
    EXPECT_EQ(pings, 12);
    EXPECT_EQ(port_results.Copy().size(), 1u);

    // The list emptied: the next pass replaces the table with an empty one.
    ports.clear();
    collector.Collect();
    EXPECT_TRUE(port_results.Copy().empty());

    collector.StopWatchers();
    EXPECT_TRUE(threads.WaitIdle(std::chrono::seconds(30)));
    EXPECT_TRUE(WaitUntil([] { return ThreadsNamed(kWatcherThreadName) == 0; }));
}

TEST_F(CollectionTest, PeriodicWatcherRunsByFlagAndPeriod)
{
    std::mutex mutex;
    std::condition_variable changed;
    int runs = 0;
    bool release = false;
    bool haveTargets = false;
    auto watcher = std::make_shared<Watcher>(
        "certificate_watcher_thread", std::chrono::seconds(150), [&] { return haveTargets; },
        [&] {
            std::unique_lock lock(mutex);
            ++runs;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            release = false;
        },
        [] {});
    const auto finish = [&] {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        changed.notify_all();
        return WaitUntil([&] { return !watcher->running; });
    };
    const auto runsSoFar = [&] {
        std::lock_guard lock(mutex);
        return runs;
    };
    DataCollector collector = Make();
    collector.watchers = {watcher};

    // An empty list starts nothing and leaves the flag clear.
    collector.Collect();
    EXPECT_FALSE(watcher->running);

    // A target added after the first pass: started at once, its last run being long ago.
    haveTargets = true;
    collector.Collect();
    EXPECT_TRUE(watcher->running);
    ASSERT_TRUE(WaitUntil([&] { return runsSoFar() == 1; }));
    // Still running when the period is over: not started again.
    nowMs += 1000000;
    collector.Collect();
    ASSERT_TRUE(finish());
    EXPECT_EQ(runsSoFar(), 1);
    EXPECT_EQ(watcher->lastRun.load(), Now());

    // The run was still running when the next pass started: the period runs from its end.
    nowMs += 149000;
    collector.Collect();
    EXPECT_FALSE(watcher->running);
    nowMs += 1000;
    collector.Collect();
    EXPECT_TRUE(watcher->running);
    ASSERT_TRUE(finish());
    EXPECT_EQ(runsSoFar(), 2);
    EXPECT_EQ(threadStarts, 1);
    collector.StopWatchers();
    EXPECT_TRUE(threads.WaitIdle(std::chrono::seconds(30)));
}

TEST_F(CollectionTest, WorkerThatCannotStartIsTriedAgainOnTheNextDuePass)
{
    auto watcher = std::make_shared<Watcher>("certificate_watcher_thread", std::chrono::seconds(150),
                                             [] { return true; }, [] {}, [] {});
    DataCollector collector = Make();
    collector.watchers = {watcher};
    threadsStart = false;
    Support::ClearLog();
    collector.Collect();
    EXPECT_FALSE(watcher->running);
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Could not start certificate_watcher_thread"));
    threadsStart = true;
    collector.Collect();
    ASSERT_TRUE(WaitUntil([&] { return watcher->lastRun.load() == Now(); }));
    EXPECT_EQ(threadStarts, 1);
}

TEST(WorkerPacing, PausesKeepThePeriodFromStartToStart)
{
    using std::chrono::milliseconds;
    struct Case {
        milliseconds elapsed, collection, alert;
    };
    const Case cases[] = {
        {milliseconds(0), milliseconds(5000), milliseconds(15000)},
        {milliseconds(900), milliseconds(4100), milliseconds(14100)},
        {milliseconds(4999), milliseconds(1), milliseconds(10001)},
        {milliseconds(5000), milliseconds(5000), milliseconds(10000)},
        {milliseconds(7000), milliseconds(5000), milliseconds(8000)},
        {milliseconds(14900), milliseconds(5000), milliseconds(100)},
        {milliseconds(15000), milliseconds(5000), milliseconds(0)},
        {milliseconds(40000), milliseconds(5000), milliseconds(0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(collection_pause(c.elapsed), c.collection) << c.elapsed.count();
        EXPECT_EQ(alert_pause(c.elapsed), c.alert) << c.elapsed.count();
    }
}

TEST_F(CollectionTest, LoopRunsPassesUntilStopped)
{
    DataCollector collector = Make();
    std::vector<std::chrono::steady_clock::duration> pauses;
    const Support::TestConfiguration debugOn;
    WorkerPacing pacing;
    pacing.running = [&] { return pauses.size() < 3; };
    pacing.now = [this] { return Now(); };
    pacing.wallTime = [] { return std::time_t{1700000000}; };
    pacing.sleep = [&](std::chrono::steady_clock::duration pause) {
        pauses.push_back(pause);
        return pauses.size() < 2;
    };
    nowMs = 0;
    Support::ClearLog();
    run_collection_loop(collector, pacing);
    EXPECT_EQ(pauses,
              (std::vector<std::chrono::steady_clock::duration>{std::chrono::seconds(5), std::chrono::seconds(5)}));
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Data collection took: 0s"));
}

// A processor reading that takes the pass's time: the test's step runs, then it answers.
class TimedHardware : public Fake::HardwareCollector {
public:
    explicit TimedHardware(std::function<void()> step) : step_(std::move(step)) { }
    std::optional<float> GetCpuUsage() override
    {
        step_();
        return Fake::HardwareCollector::GetCpuUsage();
    }

private:
    std::function<void()> step_;
};

// Passes of 2 s, the wall clock stepping a day back within the fourth and two days forward
// within the eighth: the pauses and a 15 s watcher's period follow the monotonic clock, the
// passes' start lines the wall clock.
TEST_F(CollectionTest, WallClockStepsMoveOnlyThePassesStartLines)
{
    constexpr std::time_t kDay = 24 * 60 * 60;
    constexpr std::time_t kWallStart = 1700000000;
    const long long start = nowMs;
    std::time_t wall = kWallStart;
    int passes = 0;
    source.Use<TimedHardware>([&] {
        nowMs += 2000;
        wall += 2 + (passes == 3 ? -kDay : passes == 7 ? 2 * kDay : 0);
        ++passes;
    });
    std::vector<long long> runs;  // seconds since the start, on the monotonic clock
    auto watcher = std::make_shared<Watcher>(
        "port_watcher_thread", std::chrono::seconds(15), [] { return true; },
        [&] { runs.push_back((nowMs - start) / 1000); }, [] {});
    DataCollector collector = Make();
    collector.watchers = {watcher};
    const Support::TestConfiguration debugOn;
    std::vector<long long> pauses;  // whole seconds
    WorkerPacing pacing;
    pacing.running = [&] { return pauses.size() < 12; };
    pacing.now = [this] { return Now(); };
    pacing.wallTime = [&] { return wall; };
    pacing.sleep = [&](std::chrono::steady_clock::duration pause) {
        EXPECT_TRUE(WaitUntil([&] { return !watcher->running; }));
        const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(pause).count();
        pauses.push_back(seconds);
        nowMs += seconds * 1000;
        wall += seconds;
        return true;
    };
    Support::ClearLog();
    run_collection_loop(collector, pacing);
    collector.StopWatchers();
    EXPECT_TRUE(threads.WaitIdle(std::chrono::seconds(30)));

    EXPECT_EQ(pauses, std::vector<long long>(12, 3));
    EXPECT_EQ(runs, (std::vector<long long>{2, 17, 32, 47}));
    std::vector<std::string> startLines, expectedLines;
    for (int pass = 0; pass < 12; ++pass)
        expectedLines.push_back(
            Support::LocalTimeText(kWallStart + 5 * pass - (pass > 3 ? kDay : 0) + (pass > 7 ? 2 * kDay : 0)));
    for (const Support::LogLine& line : Support::LoggedLines()) {
        if (line.text.rfind("Start collect data: ", 0) == 0)
            startLines.push_back(line.text.substr(20));
        else if (line.text.rfind("Data collection took: ", 0) == 0) {
            EXPECT_EQ(line.text, "Data collection took: 2s");
        }
    }
    EXPECT_EQ(startLines, expectedLines);
}

// The collection loop with one watcher over a fake monotonic clock: each pass's own work takes
// `passMs` (its watchers start at its end), each probe `probeMs`, and each pause ends a few
// milliseconds late or early. Records when the passes and the probes start, in milliseconds
// from the first pass.
class WatcherPeriodTest : public CollectionTest {
protected:
    struct Road {
        std::vector<long long> passes;
        std::vector<long long> probes;
        std::vector<long long> probeEnds;
    };

    Road Drive(std::chrono::seconds period, long long phaseMs, long long probeMs, long long passMs, long long horizonMs)
    {
        static const long long kJitterMs[] = {3, -4, 2, -3, 0, 4, -2};
        Road road;
        const long long start = 1000000000 + phaseMs;
        nowMs = start;
        std::mutex mutex;
        std::condition_variable changed;
        bool started = false;
        bool release = false;
        long long startedAt = 0;
        auto watcher = std::make_shared<Watcher>(
            "website_watcher_thread", period, [] { return true; },
            [&] {
                std::unique_lock lock(mutex);
                startedAt = nowMs;
                started = true;
                road.probes.push_back(startedAt - start);
                changed.notify_all();
                changed.wait(lock, [&] { return release; });
                release = false;
                started = false;
                road.probeEnds.push_back(nowMs - start);
            },
            [] {});
        // Moves the clock, ending on the way each probe whose time is over, in order.
        const auto advance = [&](long long to) {
            while (watcher->running) {
                std::unique_lock lock(mutex);
                ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return started; }));
                if (startedAt + probeMs > to)
                    break;
                nowMs = startedAt + probeMs;
                release = true;
                changed.notify_all();
                lock.unlock();
                ASSERT_TRUE(WaitUntil([&] { return !watcher->running; }));
            }
            nowMs = to;
        };
        passStep_ = [&] {
            road.passes.push_back(nowMs - start);
            advance(nowMs + passMs);
        };
        DataCollector collector = Make();
        collector.watchers = {watcher};
        std::size_t pauses = 0;
        WorkerPacing pacing;
        pacing.running = [&] { return nowMs - start < horizonMs; };
        pacing.now = [this] { return Now(); };
        pacing.wallTime = [] { return std::time_t{1700000000}; };
        pacing.sleep = [&](std::chrono::steady_clock::duration pause) {
            const long long jitter = kJitterMs[pauses++ % std::size(kJitterMs)];
            advance(nowMs + std::chrono::ceil<std::chrono::milliseconds>(pause).count() + jitter);
            return true;
        };
        run_collection_loop(collector, pacing);
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        changed.notify_all();
        collector.StopWatchers();
        EXPECT_TRUE(threads.WaitIdle(std::chrono::seconds(30)));
        passStep_ = [] {};
        return road;
    }

    void SetUp() override
    {
        CollectionTest::SetUp();
        source.Use<TimedHardware>([this] { passStep_(); });
    }

    std::function<void()> passStep_ = [] {};
};

// Every gap between neighbours is the expected one, to within the pauses' jitter.
::testing::AssertionResult GapsAre(const std::vector<long long>& times, long long expectedMs)
{
    if (times.size() < 3)
        return ::testing::AssertionFailure() << times.size() << " runs";
    for (std::size_t i = 1; i < times.size(); ++i) {
        if (std::llabs(times[i] - times[i - 1] - expectedMs) > 50)
            return ::testing::AssertionFailure() << "gap " << times[i] - times[i - 1] << " ms after " << times[i - 1];
    }
    return ::testing::AssertionSuccess();
}

// A run that ends within its pass keeps the watcher's period whatever the phase of the second,
// the probe's and the pass's lengths; a longer one counts its period from its end; the passes
// start 5 s apart, or the pass's length and 5 s after a pass of 5 s or more.
TEST_F(WatcherPeriodTest, WatchersAndPassesKeepTheirPeriods)
{
    struct Case {
        int period;
        long long probeMs, passMs;
        long long probeGapMs;
    };
    const Case cases[] = {
        {15, 0, 0, 15000},     {15, 300, 0, 15000},    {15, 900, 0, 15000},      {15, 7000, 0, 25000},
        {15, 0, 900, 15000},   {15, 300, 900, 15000},  {15, 900, 900, 15000},    {15, 7000, 900, 25000},
        {15, 0, 6000, 22000},  {15, 300, 6000, 22000}, {15, 900, 6000, 22000},   {15, 7000, 6000, 22000},
        {150, 300, 0, 150000}, {150, 7000, 0, 160000}, {150, 300, 6000, 154000}, {150, 7000, 6000, 165000},
    };
    for (const Case& c : cases) {
        for (const long long phaseMs : {0, 500, 950}) {
            SCOPED_TRACE(testing::Message() << c.period << " s period, probe " << c.probeMs << " ms, pass " << c.passMs
                                            << " ms, phase " << phaseMs << " ms");
            const Road road =
                Drive(std::chrono::seconds(c.period), phaseMs, c.probeMs, c.passMs, c.period == 15 ? 130000 : 340000);
            EXPECT_TRUE(GapsAre(road.passes, c.passMs < 5000 ? 5000 : c.passMs + 5000));
            EXPECT_TRUE(GapsAre(road.probes, c.probeGapMs));
            // The first probe starts at the end of the first pass's work.
            ASSERT_FALSE(road.probes.empty());
            EXPECT_EQ(road.probes.front(), c.passMs);
            // Never two at once.
            for (std::size_t i = 1; i < road.probes.size(); ++i)
                EXPECT_GE(road.probes[i], road.probeEnds.at(i - 1));
        }
    }
}

}  // namespace
