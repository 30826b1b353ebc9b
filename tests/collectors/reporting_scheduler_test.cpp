// The reporting scheduler with a timer fired by hand, and once with the real timer.
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "collectors/data_factory.h"
#include "collectors/reporting.h"
#include "protobuf/reporting/CoreReportData.pb.h"
#include "support/data_fakes.h"
#include "support/fakes.h"
#include "support/log_capture.h"

namespace ReportingTest {
namespace {

namespace Messages = Zarn::Monitor::Types::Reporting::Data;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<int> Types(const std::vector<Data::ModuleReportData>& reports)
{
    std::vector<int> types;
    for (const Data::ModuleReportData& report : reports)
        types.push_back(report.moduleType);
    return types;
}

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Support::ClearLog();
        factory.makePackageManager = [answers = packages] { return std::make_unique<Fake::PackageManager>(answers); };
        packages->installed = std::vector<Util::Package>{{"bash", "5.2"}};
        fakes.hardware.Set(40.0f);
        fakes.network.traffic = std::vector<Data::InterfaceTrafficData>{{"eth0", 100, 10}};
        Data::NetworkInterfaceData eth0;
        eth0.name = "eth0";
        eth0.isUp = true;
        fakes.network.adapters = std::vector<Data::NetworkInterfaceData>{eth0};
        Data::DriveData root;
        root.device = "/dev/sda1";
        root.totalBytes = 100;
        fakes.drives.drives = std::vector<Data::DriveData>{root};
        Data::UserData alice;
        alice.name = "alice";
        fakes.os.users = std::vector<Data::UserData>{alice};
    }
    void Make()
    {
        reporting = dataFactory.CreateReporting(factory, source, seconds(300), seconds(1800));
        ASSERT_NE(reporting, nullptr);
        timer = factory.lastTimer;
    }
    bool Fire() { return Fake::Timer(timer).Fire(); }

    Fake::UtilFactory factory;
    Fake::DataSource source;
    Fake::AllCollectors fakes{source};
    Data::DataFactory dataFactory;
    std::shared_ptr<Fake::PackageManager::State> packages = std::make_shared<Fake::PackageManager::State>();
    std::unique_ptr<Data::IReporting> reporting;
    std::shared_ptr<Fake::Timer::State> timer;
};

TEST_F(SchedulerTest, FirstRunWaitsForTheFirstCollectionThenCollectsEveryPeriod)
{
    Make();
    reporting->StartPeriodicalCollection();
    EXPECT_TRUE(timer->armed);
    EXPECT_FALSE(timer->periodic);
    EXPECT_EQ(timer->interval, milliseconds(300000));

    std::vector<Data::ModuleReportData> out{{9, "kept"}};
    EXPECT_EQ(reporting->GetAllReportData(out), 1);
    EXPECT_EQ(reporting->GetReportData({0}, out), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, "kept");

    ASSERT_TRUE(Fire());
    EXPECT_TRUE(Support::Logged(LOG_INFO, "First reporting data collection finished"));
    EXPECT_TRUE(timer->armed);
    EXPECT_TRUE(timer->periodic);
    EXPECT_EQ(timer->interval, milliseconds(1800000));
    EXPECT_FALSE(factory.files->files["/var/vexholm/data/stats1.vxh"].empty());
    EXPECT_FALSE(factory.files->files["/var/vexholm/data/stats3.vxh"].empty());
    EXPECT_EQ(factory.files->files.size(), 2u);

    EXPECT_EQ(reporting->GetAllReportData(out), 0);
    EXPECT_EQ(Types(out), (std::vector<int>{0, 1, 2, 3, 4, 5, 7}));

    // Later ticks keep the periodic arming and fold into the aggregate.
    fakes.hardware.Set(10.0f);
    ASSERT_TRUE(Fire());
    EXPECT_TRUE(timer->periodic);
    EXPECT_EQ(timer->starts, 2);
    ASSERT_EQ(reporting->GetReportData({0, 0}, out), 0);  // Core once
    ASSERT_EQ(Types(out), (std::vector<int>{0}));
    Messages::CoreReportData core;
    ASSERT_TRUE(core.ParseFromString(out[0].data));
    EXPECT_EQ(core.cpuusage().min(), 10);
    EXPECT_EQ(core.cpuusage().max(), 40);

    for (const std::vector<int>& filter : {std::vector<int>{6}, std::vector<int>{8}}) {
        out = {{9, "kept"}};
        EXPECT_EQ(reporting->GetReportData(filter, out), 2);
        EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(reporting->GetReportData({3, 1}, out), 0);
    EXPECT_EQ(Types(out), (std::vector<int>{1, 3}));
}

TEST_F(SchedulerTest, StoredDataGivesReportsAtOnceAndTheFirstTickAfterAPeriod)
{
    Messages::CoreReportData stored;
    stored.mutable_cpuusage()->set_min(1);
    stored.mutable_cpuusage()->set_max(9);
    stored.mutable_cpuusage()->set_average(5);
    factory.files->files["/var/vexholm/data/stats1.vxh"] = stored.SerializeAsString();
    Make();
    reporting->StartPeriodicalCollection();
    EXPECT_TRUE(Support::Logged(LOG_INFO, "Loaded report data stored locally from the previous session"));
    EXPECT_TRUE(timer->periodic);
    EXPECT_EQ(timer->interval, milliseconds(1800000));

    std::vector<Data::ModuleReportData> out;
    ASSERT_EQ(reporting->GetReportData({0, 2}, out), 0);
    ASSERT_EQ(Types(out), (std::vector<int>{0}));  // Network has nothing stored yet
    EXPECT_EQ(out[0].data, stored.SerializeAsString());

    ASSERT_TRUE(Fire());
    EXPECT_FALSE(Support::Logged(LOG_INFO, "First reporting data collection finished"));
    EXPECT_EQ(timer->starts, 1);
    ASSERT_EQ(reporting->GetReportData({0}, out), 0);
    Messages::CoreReportData folded;
    ASSERT_TRUE(folded.ParseFromString(out[0].data));
    EXPECT_EQ(folded.cpuusage().max(), 40);
    EXPECT_EQ(folded.cpuusage().min(), 1);
}

TEST_F(SchedulerTest, FailedCoreUpdateStillEndsTheWait)
{
    fakes.hardware.Set(std::nullopt);
    Make();
    reporting->StartPeriodicalCollection();
    ASSERT_TRUE(Fire());
    EXPECT_TRUE(Support::Logged(LOG_WARNING, "Failed to collect periodical reporting data for module 1"));
    EXPECT_FALSE(Support::Logged(LOG_WARNING, "Failed to collect periodical reporting data for module 3"));
    EXPECT_TRUE(timer->periodic);
    std::vector<Data::ModuleReportData> out;
    EXPECT_EQ(reporting->GetReportData({0}, out), 2);
    EXPECT_EQ(reporting->GetAllReportData(out), 0);
    EXPECT_EQ(Types(out), (std::vector<int>{1, 2, 3, 4, 5, 7}));

    fakes.hardware.Set(55.0f);
    ASSERT_TRUE(Fire());
    EXPECT_EQ(reporting->GetReportData({0}, out), 0);
}

TEST_F(SchedulerTest, StopEndsTheScheduleAndReportsStillAnswer)
{
    Make();
    reporting->StartPeriodicalCollection();
    ASSERT_TRUE(Fire());
    reporting->Stop();
    EXPECT_FALSE(timer->armed);
    EXPECT_FALSE(Fire());
    std::vector<Data::ModuleReportData> out;
    EXPECT_EQ(reporting->GetAllReportData(out), 0);
    EXPECT_EQ(out.size(), 7u);

    // Stopped before the first tick: requests keep saying "too early".
    factory.files->files.clear();
    Make();
    reporting->StartPeriodicalCollection();
    reporting->Stop();
    EXPECT_FALSE(Fire());
    EXPECT_EQ(reporting->GetAllReportData(out), 1);
}

TEST_F(SchedulerTest, ReportsRaceTicks)
{
    Make();
    reporting->StartPeriodicalCollection();
    ASSERT_TRUE(Fire());
    // Each side goes on until both have done 50 rounds, so that they overlap.
    std::atomic<int> fires{0};
    std::atomic<int> answers{0};
    std::thread ticks([&] {
        while (fires < 50 || answers < 50) {
            Fire();
            ++fires;
        }
    });
    while (fires < 50 || answers < 50) {
        std::vector<Data::ModuleReportData> out;
        EXPECT_EQ(reporting->GetReportData({0, 2}, out), 0);
        EXPECT_EQ(Types(out), (std::vector<int>{0, 2}));
        ++answers;
    }
    ticks.join();
}

// A hardware collector that counts the collections asking it for a figure.
class CountingHardware : public Data::IHardwareCollector {
public:
    void Stop() noexcept override {}
    std::optional<float> GetCpuUsage() override
    {
        std::lock_guard lock(mutex);
        ++calls;
        changed.notify_all();
        return 25.0f;
    }
    std::optional<Data::MemoryData> GetMemoryData() override { return Data::MemoryData{100, 50, 0, 0}; }
    bool WaitFor(int count, seconds limit)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return calls >= count; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
};

// Fakes of every collector, the hardware one counting.
class HardwareOnlySource : public Fake::DataSource {
public:
    HardwareOnlySource()
    {
        Use<Fake::DriveCollector>();
        Use<Fake::NetworkCollector>();
        Use<Fake::OsCollector>();
        Use<Fake::SystemCollector>();
    }
    CountingHardware& Counting() { return counting; }
    CountingHardware& counting = Use<CountingHardware>();
};

// The fakes, but the platform's own timer.
class RealTimerFactory : public Fake::UtilFactory {
public:
    std::unique_ptr<Util::ITimer> CreateTimer() noexcept override { return std::make_unique<Util::Timer>(); }
};

TEST(SchedulerRealTimer, FirstTickRearmsItselfAndTicksKeepComing)
{
    RealTimerFactory factory;
    HardwareOnlySource source;
    Data::DataFactory dataFactory;
    auto reporting = dataFactory.CreateReporting(factory, source, seconds(1), seconds(1));
    ASSERT_NE(reporting, nullptr);
    reporting->StartPeriodicalCollection();
    EXPECT_TRUE(source.Counting().WaitFor(3, seconds(60)));
    reporting->Stop();
    std::vector<Data::ModuleReportData> out;
    EXPECT_EQ(reporting->GetReportData({0}, out), 0);
    const int after = [&] {
        std::lock_guard lock(source.Counting().mutex);
        return source.Counting().calls;
    }();
    EXPECT_FALSE(source.Counting().WaitFor(after + 1, seconds(2)));  // stopped for good
}

}  // namespace
}  // namespace ReportingTest
