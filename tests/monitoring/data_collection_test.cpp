// The collection pass over fake collectors, a recording registration and a settable clock; the
// watchers' runs on real counted threads.
#include "monitoring/data_collection.h"

#include <syslog.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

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
        return std::chrono::steady_clock::time_point(std::chrono::seconds(now.load()));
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
    std::atomic<long long> now{1000000};  // the monotonic clock, in seconds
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
    port_results.Replace({{port, false}});
    const auto idle = [&] {
        for (const auto& watcher : collector.watchers) {
            if (watcher->running)
                return false;
        }
        return true;
    };
    for (int pass = 0; pass < 12; ++pass) {
        collector.Collect();
        now += 5;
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
        now += 5;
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
    now += 1000;
    collector.Collect();
    ASSERT_TRUE(finish());
    EXPECT_EQ(runsSoFar(), 1);
    EXPECT_EQ(watcher->lastRun.load(), Now());

    // The period runs from the end of the last run.
    now += 149;
    collector.Collect();
    EXPECT_FALSE(watcher->running);
    now += 1;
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

TEST(WorkerPacing, Pauses)
{
    EXPECT_EQ(collection_pause(0), 5);
    EXPECT_EQ(collection_pause(1), 4);
    EXPECT_EQ(collection_pause(4.9), 1);
    EXPECT_EQ(collection_pause(5), 5);
    EXPECT_EQ(collection_pause(7), 5);
    EXPECT_EQ(alert_pause(0), 15);
    EXPECT_EQ(alert_pause(14), 1);
    EXPECT_EQ(alert_pause(15), 0);
    EXPECT_EQ(alert_pause(40), 0);
}

TEST_F(CollectionTest, LoopRunsPassesUntilStopped)
{
    DataCollector collector = Make();
    std::vector<int> pauses;
    const Support::TestConfiguration debugOn;
    WorkerPacing pacing;
    pacing.running = [&] { return pauses.size() < 3; };
    pacing.now = [this] { return Now(); };
    pacing.wallTime = [] { return std::time_t{1700000000}; };
    pacing.sleep = [&](int seconds) {
        pauses.push_back(seconds);
        return pauses.size() < 2;
    };
    now = 0;
    Support::ClearLog();
    run_collection_loop(collector, pacing);
    EXPECT_EQ(pauses, (std::vector<int>{5, 5}));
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
    const long long start = now;
    std::time_t wall = kWallStart;
    int passes = 0;
    source.Use<TimedHardware>([&] {
        now += 2;
        wall += 2 + (passes == 3 ? -kDay : passes == 7 ? 2 * kDay : 0);
        ++passes;
    });
    std::vector<long long> runs;  // seconds since the start, on the monotonic clock
    auto watcher = std::make_shared<Watcher>(
        "port_watcher_thread", std::chrono::seconds(15), [] { return true; }, [&] { runs.push_back(now - start); },
        [] {});
    DataCollector collector = Make();
    collector.watchers = {watcher};
    const Support::TestConfiguration debugOn;
    std::vector<int> pauses;
    WorkerPacing pacing;
    pacing.running = [&] { return pauses.size() < 12; };
    pacing.now = [this] { return Now(); };
    pacing.wallTime = [&] { return wall; };
    pacing.sleep = [&](int seconds) {
        EXPECT_TRUE(WaitUntil([&] { return !watcher->running; }));
        pauses.push_back(seconds);
        now += seconds;
        wall += seconds;
        return true;
    };
    Support::ClearLog();
    run_collection_loop(collector, pacing);
    collector.StopWatchers();
    EXPECT_TRUE(threads.WaitIdle(std::chrono::seconds(30)));

    EXPECT_EQ(pauses, std::vector<int>(12, 3));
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

}  // namespace
