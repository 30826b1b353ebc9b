// The collection pass over fake collectors, a recording registration, a settable clock and
// thread starts run by hand.
#include "monitoring/data_collection.h"

#include <syslog.h>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "monitoring_fakes.h"

namespace {

using namespace MonitoringTest;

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
            started.push_back(std::move(body));
            return true;
        };
        env.now = [this] { return now; };
        return DataCollector(env, figures.View());
    }
    // Runs the bodies started so far, as their threads would.
    void RunStarted()
    {
        std::vector<std::function<void()>> bodies;
        bodies.swap(started);
        for (auto& body : bodies)
            body();
    }

    FakeSource source;
    bool withSource = true;
    Figures figures;
    std::vector<InterfacePairs> registered;
    bool registerSucceeds = true;
    bool threadsStart = true;
    std::vector<std::function<void()>> started;
    std::time_t now = 1000000;
};

TEST_F(CollectionTest, WithoutDataSourceNothingHappens)
{
    withSource = false;
    DataCollector collector = Make();
    collector.everyPassWatchers.push_back({"service_watcher_thread", [] {}});
    collector.Collect();
    EXPECT_FALSE(figures.firstCollected);
    EXPECT_TRUE(started.empty());
}

TEST_F(CollectionTest, SamplesGoIntoCappedHistories)
{
    DataCollector collector = Make();
    source.Hardware().memory = Data::MemoryData{4000, 1000, 0, 0};
    for (int i = 0; i < 51; ++i) {
        source.Hardware().cpu = static_cast<float>(i) + 0.9f;
        collector.Collect();
    }
    EXPECT_TRUE(figures.firstCollected);
    EXPECT_EQ(figures.currentCpu, 50);
    ASSERT_EQ(figures.cpu.size(), 50u);
    EXPECT_EQ(figures.cpu.front(), 1);
    EXPECT_EQ(figures.cpuDay.size(), 51u);
    EXPECT_EQ(figures.cpuDay.front(), 0);
    EXPECT_EQ(figures.memory.back(), 75);
    EXPECT_EQ(figures.freeDay.back(), 25);
    EXPECT_EQ(figures.freeMemory, 1000u);
    EXPECT_EQ(figures.totalMemory, 4000u);

    // Halves round away from zero; no sample appends nothing.
    source.Hardware().memory = Data::MemoryData{1000, 125, 0, 0};
    source.Hardware().cpu.reset();
    collector.Collect();
    EXPECT_EQ(figures.freeDay.back(), 13);
    EXPECT_EQ(figures.memory.back(), 87);
    EXPECT_EQ(figures.cpuDay.size(), 51u);
    source.Hardware().memory = Data::MemoryData{0, 0, 0, 0};
    collector.Collect();
    EXPECT_EQ(figures.freeDay.size(), 52u);

    std::vector<int> day(kDayHistorySize, 1);
    push_capped(day, 2, kDayHistorySize);
    EXPECT_EQ(day.size(), kDayHistorySize);
    EXPECT_EQ(day.back(), 2);
}

TEST_F(CollectionTest, InterfacesAreRegisteredWhenTheirPairsChange)
{
    DataCollector collector = Make();
    FakeNetwork& network = source.Network();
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
    EXPECT_EQ(figures.key, "");
    registerSucceeds = true;
    collector.Collect();
    ASSERT_EQ(registered.size(), 2u);
    EXPECT_EQ(registered[1], (InterfacePairs{{"00:11:22:33:44:55", "10.0.0.5"}, {"66:77:88:99:aa:bb", "192.168.1.2"}}));
    EXPECT_EQ(figures.key, "00:11:22:33:44:55-10.0.0.5-66:77:88:99:aa:bb-192.168.1.2");
    EXPECT_EQ(figures.broadcast, (std::vector<std::string>{"10.0.0.255", "10.1.0.255", "10.9.0.255", "10.0.0.255"}));
    collector.Collect();
    EXPECT_EQ(registered.size(), 2u);

    // The last qualifying adapter went: the empty list is registered.
    network.adapters = std::vector<Data::NetworkInterfaceData>{Adapter("v6", {{"fe80::1", true}})};
    collector.Collect();
    ASSERT_EQ(registered.size(), 3u);
    EXPECT_TRUE(registered[2].empty());
    EXPECT_EQ(figures.key, "");
    EXPECT_TRUE(figures.broadcast.empty());
}

TEST_F(CollectionTest, TrafficHistoriesFollowTheInterfaces)
{
    DataCollector collector = Make();
    source.Network().traffic = std::vector<Data::InterfaceTrafficData>{{"eth0", 10, 20}, {"eth1", 1, 2}};
    for (int i = 0; i < 55; ++i)
        collector.Collect();
    EXPECT_EQ(figures.sent["eth0"].size(), 50u);
    EXPECT_EQ(figures.sent["eth0"].back(), 20.0);
    EXPECT_EQ(figures.received["eth1"].back(), 1.0);
    source.Network().traffic = std::vector<Data::InterfaceTrafficData>{{"eth1", 3, 4}};
    collector.Collect();
    EXPECT_EQ(figures.sent.count("eth0"), 0u);
    EXPECT_EQ(figures.received.count("eth0"), 0u);
    EXPECT_EQ(figures.sent["eth1"].size(), 50u);
    // No rates yet: the histories stay.
    source.Network().traffic.reset();
    collector.Collect();
    EXPECT_EQ(figures.sent.size(), 1u);
}

TEST_F(CollectionTest, PeriodicWatchersStartByFlagAndPeriod)
{
    DataCollector collector = Make();
    int everyPass = 0, runs = 0;
    bool haveTargets = false;
    collector.everyPassWatchers.push_back({"service_watcher_thread", [&] { ++everyPass; }});
    collector.everyPassWatchers.push_back({"ping_watcher_thread", [&] { ++everyPass; }});
    auto watcher = std::make_shared<PeriodicWatcher>("certificate_watcher_thread", std::chrono::seconds(150),
                                                     [&] { return haveTargets; }, [&] { ++runs; });
    collector.periodicWatchers.push_back(watcher);

    // An empty list starts nothing and leaves the flag clear.
    collector.Collect();
    EXPECT_EQ(started.size(), 2u);
    EXPECT_FALSE(watcher->running);
    RunStarted();
    EXPECT_EQ(everyPass, 2);

    // A target added after the first pass: started at once, its last run being long ago.
    haveTargets = true;
    collector.Collect();
    EXPECT_TRUE(watcher->running);
    EXPECT_EQ(started.size(), 3u);
    // Still running when the period is over: not started again.
    now += 1000;
    collector.Collect();
    EXPECT_EQ(started.size(), 5u);
    RunStarted();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(watcher->running);
    EXPECT_EQ(watcher->lastRun, now);

    // The period runs from the end of the last run.
    now += 149;
    collector.Collect();
    EXPECT_FALSE(watcher->running);
    EXPECT_EQ(started.size(), 2u);
    now += 1;
    collector.Collect();
    EXPECT_TRUE(watcher->running);
    RunStarted();
    EXPECT_EQ(runs, 2);

    // A thread that did not start leaves the flag clear, so the next due pass tries again.
    now += 150;
    threadsStart = false;
    Support::ClearLog();
    collector.Collect();
    EXPECT_FALSE(watcher->running);
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Could not start certificate_watcher_thread"));
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Could not start service_watcher_thread"));
    threadsStart = true;
    collector.Collect();
    EXPECT_TRUE(watcher->running);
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
    WorkerPacing pacing;
    pacing.running = [&] { return pauses.size() < 3; };
    pacing.now = [this] { return now; };
    pacing.debug = [] { return true; };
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

}  // namespace
