// Cached collectors, the data source and the data factory.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "collectors/cached_collector.h"
#include "collectors/data_factory.h"
#include "collectors/data_source.h"
#include "support/collector_fakes.h"
#include "support/fakes.h"

namespace {

using namespace std::chrono_literals;
using Data::CachedHardwareCollector;
using Data::CachedNetworkCollector;
using Data::CachedSystemCollector;

// Collectors with set answers that count their calls; answers may be changed between refreshes.
struct Answers {
    std::mutex mutex;
    std::condition_variable called;
    int memoryCalls = 0;
    int stops = 0;
    std::optional<Data::MemoryData> memory;
    std::optional<std::vector<Data::NetworkInterfaceData>> adapters;
    std::optional<Data::SystemData> system;
    std::optional<Data::ProcessorData> processor;
    std::optional<Data::BiosData> bios;
    std::optional<std::string> machine = "armv7l";
    int machineCalls = 0;
    bool processorThrows = false;
    bool blockMemory = false;  // a refresh waits inside GetMemoryData until cleared
    bool insideMemory = false;

    // Waits until the condition holds; false after a minute, so a broken schedule fails instead of hanging.
    template <typename Condition>
    bool WaitFor(Condition condition) {
        std::unique_lock lock(mutex);
        return called.wait_for(lock, std::chrono::minutes(1), condition);
    }
};

class FakeHardware : public Data::IHardwareCollector {
public:
    explicit FakeHardware(std::shared_ptr<Answers> answers) : answers(std::move(answers)) {}
    void Stop() noexcept override {
        std::lock_guard lock(answers->mutex);
        ++answers->stops;
    }
    std::optional<float> GetCpuUsage() override { return 12.5f; }
    std::optional<Data::MemoryData> GetMemoryData() override {
        std::unique_lock lock(answers->mutex);
        ++answers->memoryCalls;
        answers->insideMemory = true;
        answers->called.notify_all();
        answers->called.wait(lock, [&] { return !answers->blockMemory; });
        answers->insideMemory = false;
        return answers->memory;
    }
    std::shared_ptr<Answers> answers;
};

class FakeNetwork : public Data::INetworkCollector {
public:
    explicit FakeNetwork(std::shared_ptr<Answers> answers) : answers(std::move(answers)) {}
    void Stop() noexcept override {
        std::lock_guard lock(answers->mutex);
        ++answers->stops;
    }
    std::optional<std::string> GetMacAddress(const std::string& name) override { return "mac-of-" + name; }
    std::optional<std::vector<Data::NetworkInterfaceData>> GetAdapterList() override {
        std::lock_guard lock(answers->mutex);
        return answers->adapters;
    }
    std::optional<std::vector<Data::InterfaceTrafficData>> GetInterfacesTraffic() override {
        return std::vector<Data::InterfaceTrafficData>{{"eth0", 1, 2}};
    }
    std::shared_ptr<Answers> answers;
};

class FakeSystem : public Data::ISystemCollector {
public:
    explicit FakeSystem(std::shared_ptr<Answers> answers) : answers(std::move(answers)) {}
    void Stop() noexcept override {
        std::lock_guard lock(answers->mutex);
        ++answers->stops;
    }
    std::optional<std::string> GetHostname() override { return "host"; }
    std::optional<std::string> GetMachine() override {
        std::lock_guard lock(answers->mutex);
        ++answers->machineCalls;
        return answers->machine;
    }
    std::optional<std::string> GetArchitecture() override { return "armhf"; }
    std::optional<Data::SystemData> GetSystemData() override {
        std::lock_guard lock(answers->mutex);
        return answers->system;
    }
    std::optional<Data::ProcessorData> GetProcessorData() override {
        std::lock_guard lock(answers->mutex);
        if (answers->processorThrows) throw std::runtime_error("processor");
        return answers->processor;
    }
    std::optional<Data::BiosData> GetBiosData() override {
        std::lock_guard lock(answers->mutex);
        return answers->bios;
    }
    std::shared_ptr<Answers> answers;
};

Data::MemoryData Memory(std::uint64_t total) {
    Data::MemoryData memory;
    memory.total = total;
    memory.available = total / 2;
    return memory;
}

// Runs a hand timer's callback as its worker would.
bool Fire(const std::shared_ptr<Fake::Timer::State>& timer) { return Fake::Timer(timer).Fire(); }

class CachedCollectorTest : public ::testing::Test {
protected:
    Fake::UtilFactory factory;
    std::shared_ptr<Answers> answers = std::make_shared<Answers>();
};

TEST_F(CachedCollectorTest, FirstRefreshAtOnceThenEveryPeriod) {
    std::unique_ptr<Data::IHardwareCollector> hardware = std::make_unique<FakeHardware>(answers);
    std::unique_ptr<Data::INetworkCollector> network = std::make_unique<FakeNetwork>(answers);
    std::unique_ptr<Data::ISystemCollector> system = std::make_unique<FakeSystem>(answers);
    answers->memory = Memory(1000);
    answers->adapters = std::vector<Data::NetworkInterfaceData>(2);
    answers->system = Data::SystemData{};
    answers->system->hostName = "board";

    CachedHardwareCollector cachedHardware(hardware, factory);
    CachedNetworkCollector cachedNetwork(network, factory);
    CachedSystemCollector cachedSystem(system, factory);
    ASSERT_EQ(factory.timers.size(), 3u);
    const std::vector<std::chrono::milliseconds> periods{60s, 120s, 300s};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& timer = factory.timers[i];
        EXPECT_FALSE(timer->periodic);
        EXPECT_EQ(timer->interval, 0ms);
    }
    // Before the first refresh: nothing cached yet.
    EXPECT_EQ(cachedHardware.GetMemoryData(), std::nullopt);
    EXPECT_EQ(cachedNetwork.GetAdapterList(), std::nullopt);
    EXPECT_EQ(cachedSystem.GetSystemData(), std::nullopt);

    for (std::size_t i = 0; i < 3; ++i) {
        const auto& timer = factory.timers[i];
        ASSERT_TRUE(Fire(timer));
        EXPECT_TRUE(timer->armed) << "the refresh goes on after the first one";
        EXPECT_TRUE(timer->periodic);
        EXPECT_EQ(timer->interval, periods[i]);
    }
    EXPECT_EQ(cachedHardware.GetMemoryData()->total, 1000u);
    EXPECT_EQ(cachedNetwork.GetAdapterList()->size(), 2u);
    EXPECT_EQ(cachedSystem.GetSystemData()->hostName, "board");
    EXPECT_EQ(cachedSystem.GetProcessorData(), std::nullopt);

    // A later empty answer empties the cache; a changed one replaces it.
    answers->memory.reset();
    answers->adapters->resize(3);
    ASSERT_TRUE(Fire(factory.timers[0]));
    ASSERT_TRUE(Fire(factory.timers[1]));
    EXPECT_EQ(cachedHardware.GetMemoryData(), std::nullopt);
    EXPECT_EQ(cachedNetwork.GetAdapterList()->size(), 3u);
    EXPECT_EQ(answers->memoryCalls, 2);
}

TEST_F(CachedCollectorTest, StopEmptiesCachedAnswersButForwardsTheRest) {
    std::unique_ptr<Data::IHardwareCollector> hardware = std::make_unique<FakeHardware>(answers);
    std::unique_ptr<Data::INetworkCollector> network = std::make_unique<FakeNetwork>(answers);
    std::unique_ptr<Data::ISystemCollector> system = std::make_unique<FakeSystem>(answers);
    answers->memory = Memory(1000);
    answers->adapters = std::vector<Data::NetworkInterfaceData>(1);
    answers->bios = Data::BiosData{};
    CachedHardwareCollector cachedHardware(hardware, factory);
    CachedNetworkCollector cachedNetwork(network, factory);
    CachedSystemCollector cachedSystem(system, factory);
    for (const auto& timer : factory.timers) ASSERT_TRUE(Fire(timer));

    Data::IStoppableCollector& asCollector = cachedHardware;  // the collector interface's Stop
    asCollector.Stop();
    cachedNetwork.Stop();
    cachedSystem.Stop();
    for (const auto& timer : factory.timers) EXPECT_FALSE(timer->armed);
    EXPECT_EQ(answers->stops, 0) << "the wrapped collectors keep running";

    EXPECT_EQ(cachedHardware.GetMemoryData(), std::nullopt);
    EXPECT_EQ(cachedNetwork.GetAdapterList(), std::nullopt);
    EXPECT_EQ(cachedSystem.GetBiosData(), std::nullopt);
    EXPECT_EQ(cachedHardware.GetCpuUsage(), 12.5f);
    EXPECT_EQ(cachedNetwork.GetMacAddress("eth0"), "mac-of-eth0");
    EXPECT_EQ(cachedNetwork.GetInterfacesTraffic()->size(), 1u);
    EXPECT_EQ(cachedSystem.GetHostname(), "host");
    EXPECT_EQ(cachedSystem.GetMachine(), "armv7l");
    EXPECT_EQ(cachedSystem.GetArchitecture(), "armhf");

    cachedHardware.StartCollection();  // running again: the cache is readable, refreshed every period
    EXPECT_EQ(cachedHardware.GetMemoryData()->total, 1000u);
    EXPECT_TRUE(factory.timers[0]->periodic);
    EXPECT_EQ(factory.timers[0]->interval, 60s);
}

TEST_F(CachedCollectorTest, ThrowingCollectionKeepsTheRecordsNotYetReplaced) {
    std::unique_ptr<Data::ISystemCollector> system = std::make_unique<FakeSystem>(answers);
    answers->system = Data::SystemData{};
    answers->processor = Data::ProcessorData{};
    answers->bios = Data::BiosData{};
    answers->bios->name = "old";
    CachedSystemCollector cached(system, factory);
    ASSERT_TRUE(Fire(factory.lastTimer));

    answers->system.reset();
    answers->processorThrows = true;
    answers->bios->name = "new";
    ASSERT_TRUE(Fire(factory.lastTimer));
    EXPECT_EQ(cached.GetSystemData(), std::nullopt);  // replaced before the throw
    EXPECT_TRUE(cached.GetProcessorData().has_value());
    EXPECT_EQ(cached.GetBiosData()->name, "old");
    EXPECT_TRUE(factory.lastTimer->armed);  // the schedule goes on

    answers->processorThrows = false;
    ASSERT_TRUE(Fire(factory.lastTimer));
    EXPECT_EQ(cached.GetBiosData()->name, "new");
}

TEST_F(CachedCollectorTest, MachineKeepsItsFirstAnswer) {
    std::unique_ptr<Data::ISystemCollector> system = std::make_unique<FakeSystem>(answers);
    answers->machine.reset();
    CachedSystemCollector cached(system, factory);
    EXPECT_EQ(cached.GetMachine(), std::nullopt);  // no answer yet: asked again next time
    answers->machine = "aarch64";
    EXPECT_EQ(cached.GetMachine(), "aarch64");
    answers->machine = "x86_64";
    EXPECT_EQ(cached.GetMachine(), "aarch64");
    cached.Stop();
    EXPECT_EQ(cached.GetMachine(), "aarch64");
    EXPECT_EQ(answers->machineCalls, 2);
}

TEST_F(CachedCollectorTest, WithoutACollectorNothingIsCached) {
    std::unique_ptr<Data::IHardwareCollector> none;
    std::unique_ptr<Data::ISystemCollector> noSystem;
    CachedHardwareCollector cached(none, factory);
    CachedSystemCollector cachedSystem(noSystem, factory);
    for (const auto& timer : factory.timers) ASSERT_TRUE(Fire(timer));
    EXPECT_EQ(cached.GetMemoryData(), std::nullopt);
    EXPECT_EQ(cached.GetCpuUsage(), std::nullopt);
    EXPECT_EQ(cachedSystem.GetHostname(), std::nullopt);
    EXPECT_EQ(cachedSystem.GetSystemData(), std::nullopt);
}

TEST_F(CachedCollectorTest, NoTimerNoWrapper) {
    struct NoTimers : Fake::UtilFactory {
        std::unique_ptr<Util::ITimer> CreateTimer() noexcept override { return nullptr; }
    } noTimers;
    std::unique_ptr<Data::IHardwareCollector> hardware = std::make_unique<FakeHardware>(answers);
    EXPECT_THROW(CachedHardwareCollector(hardware, noTimers), std::runtime_error);
}

// Real timers with short periods.
TEST(CachedCollectorRealTimer, RefreshRepeatsAfterTheFirstRun) {
    auto answers = std::make_shared<Answers>();
    answers->memory = Memory(4096);
    std::unique_ptr<Data::IHardwareCollector> hardware = std::make_unique<FakeHardware>(answers);
    Util::UtilFactory real;
    {
        CachedHardwareCollector cached(hardware, real, 5ms);
        // The first refresh and at least three more.
        ASSERT_TRUE(answers->WaitFor([&] { return answers->memoryCalls >= 4; }));
        EXPECT_EQ(cached.GetMemoryData()->total, 4096u);
    }  // destroyed while refreshing: the refresh stops before the cache goes
    std::lock_guard lock(answers->mutex);
    const int calls = answers->memoryCalls;
    EXPECT_GE(calls, 4);
}

TEST(CachedCollectorRealTimer, StopDuringTheFirstRefreshEndsTheSchedule) {
    auto answers = std::make_shared<Answers>();
    answers->memory = Memory(4096);
    answers->blockMemory = true;
    std::unique_ptr<Data::IHardwareCollector> hardware = std::make_unique<FakeHardware>(answers);
    Util::UtilFactory real;
    CachedHardwareCollector cached(hardware, real, 1ms);
    ASSERT_TRUE(answers->WaitFor([&] { return answers->insideMemory; }));

    std::thread stopper([&] { cached.Stop(); });  // waits for the refresh in progress
    {
        std::lock_guard lock(answers->mutex);
        answers->blockMemory = false;
    }
    answers->called.notify_all();
    stopper.join();

    // Stopped, not deadlocked; the timer has joined its worker, so no refresh comes after this.
    EXPECT_EQ(cached.GetMemoryData(), std::nullopt);
    std::lock_guard lock(answers->mutex);
    EXPECT_GE(answers->memoryCalls, 1);
}

// A data factory that hands out the fakes and records what it was asked for.
class FakeDataFactory : public Data::IDataFactory {
public:
    explicit FakeDataFactory(std::shared_ptr<Answers> answers) : answers(std::move(answers)) {}
    std::vector<std::string> calls;
    bool giveDmiReader = true;
    Data::IDmiDecode* dmiGiven = nullptr;

    std::unique_ptr<Data::IProcesses> CreateProcesses(Util::IUtilFactory&) noexcept override { return nullptr; }
    std::unique_ptr<Data::IServices> CreateServices(Util::IUtilFactory&) noexcept override { return nullptr; }
    std::unique_ptr<Data::IDataSource> CreateDataSource(Util::IUtilFactory&, const std::chrono::seconds&) noexcept override {
        return nullptr;
    }
    std::unique_ptr<Data::IReporting> CreateReporting(Util::IUtilFactory&, Data::IDataSource&, const std::chrono::seconds&,
                                                      const std::chrono::seconds&) noexcept override {
        return nullptr;
    }
    std::unique_ptr<Data::IReportingModule> CreateReportingModule(Data::ReportingModuleType, Util::IUtilFactory&,
                                                                  Data::IDataSource&) noexcept override {
        return nullptr;
    }
    std::unique_ptr<Data::IDmiDecode> CreateDmiDecode(Util::IUtilFactory&) noexcept override {
        calls.push_back("dmi");
        if (!giveDmiReader) return nullptr;
        auto dmi = std::make_unique<CollectorTest::FakeDmiDecode>();
        dmi->smbiosVersion = "3.0.0";
        return dmi;
    }
    std::unique_ptr<Data::IDriveCollector> CreateDriveCollector(Util::IUtilFactory&) noexcept override {
        calls.push_back("drive");
        return nullptr;
    }
    std::unique_ptr<Data::IHardwareCollector> CreateHardwareCollector(Util::IUtilFactory&, const std::chrono::seconds& interval) noexcept override {
        calls.push_back("hardware " + std::to_string(interval.count()));
        return std::make_unique<FakeHardware>(answers);
    }
    std::unique_ptr<Data::INetworkCollector> CreateNetworkCollector(Util::IUtilFactory&, const std::chrono::seconds& interval) noexcept override {
        calls.push_back("network " + std::to_string(interval.count()));
        return std::make_unique<FakeNetwork>(answers);
    }
    std::unique_ptr<Data::IOsCollector> CreateOsCollector(Util::IUtilFactory&) noexcept override {
        calls.push_back("os");
        return nullptr;
    }
    std::unique_ptr<Data::ISystemCollector> CreateSystemCollector(Data::IDmiDecode& dmi, Util::IUtilFactory&) noexcept override {
        calls.push_back("system");
        dmiGiven = &dmi;
        return std::make_unique<FakeSystem>(answers);
    }

private:
    std::shared_ptr<Answers> answers;
};

TEST(DataSource, OwnsTheCollectorsAndHandsOutTheCachedOnes) {
    auto answers = std::make_shared<Answers>();
    answers->memory = Memory(2048);
    FakeDataFactory dataFactory(answers);
    Fake::UtilFactory factory;
    Data::DataSource source(dataFactory, factory, 10s);
    EXPECT_EQ(dataFactory.calls, (std::vector<std::string>{"dmi", "drive", "hardware 10", "network 10", "os", "system"}));
    ASSERT_NE(dataFactory.dmiGiven, nullptr);
    EXPECT_EQ(dataFactory.dmiGiven->GetSmbiosVersion(), "3.0.0");  // the reader the factory made

    EXPECT_NE(dynamic_cast<CachedHardwareCollector*>(source.GetHardwareCollector()), nullptr);
    EXPECT_NE(dynamic_cast<CachedNetworkCollector*>(source.GetNetworkCollector()), nullptr);
    EXPECT_NE(dynamic_cast<CachedSystemCollector*>(source.GetSystemCollector()), nullptr);
    EXPECT_EQ(source.GetDriveCollector(), nullptr);
    EXPECT_EQ(source.GetOsCollector(), nullptr);

    for (const auto& timer : factory.timers) ASSERT_TRUE(Fire(timer));
    EXPECT_EQ(source.GetHardwareCollector()->GetMemoryData()->total, 2048u);

    source.Stop();
    EXPECT_EQ(answers->stops, 3);  // the hardware, network and system collectors behind the wrappers
    for (const auto& timer : factory.timers) EXPECT_FALSE(timer->armed);
    EXPECT_EQ(source.GetHardwareCollector()->GetMemoryData(), std::nullopt);
    EXPECT_EQ(source.GetHardwareCollector()->GetCpuUsage(), 12.5f);
}

// The drive collector keeps a worker for network mounts: the source's Stop ends it, before shutdown
// waits for the background threads.
TEST(DataSource, StopAlsoStopsTheDriveCollector) {
    struct Drives : Data::IDriveCollector {
        std::shared_ptr<int> stops;
        std::optional<std::vector<Data::DriveData>> GetDrivesList() const noexcept override { return std::nullopt; }
        void Stop() noexcept override { ++*stops; }
    };
    struct Factory : FakeDataFactory {
        using FakeDataFactory::FakeDataFactory;
        std::shared_ptr<int> stops = std::make_shared<int>(0);
        std::unique_ptr<Data::IDriveCollector> CreateDriveCollector(Util::IUtilFactory&) noexcept override {
            auto drives = std::make_unique<Drives>();
            drives->stops = stops;
            return drives;
        }
    };
    Factory dataFactory(std::make_shared<Answers>());
    Fake::UtilFactory factory;
    Data::DataSource source(dataFactory, factory, 10s);
    source.Stop();
    EXPECT_EQ(*dataFactory.stops, 1);
}

TEST(DataSource, WithoutADmiReaderTheSystemCollectorGetsOneThatAnswersNothing) {
    auto answers = std::make_shared<Answers>();
    FakeDataFactory dataFactory(answers);
    dataFactory.giveDmiReader = false;
    Fake::UtilFactory factory;
    Data::DataSource source(dataFactory, factory, 10s);
    ASSERT_NE(dataFactory.dmiGiven, nullptr);
    EXPECT_EQ(dataFactory.dmiGiven->GetRecord(Data::DmiType::System), std::nullopt);
    EXPECT_EQ(dataFactory.dmiGiven->GetSmbiosVersion(), std::nullopt);
    EXPECT_TRUE(dataFactory.dmiGiven->GetRecordHandles(Data::DmiType::Processor).empty());
    EXPECT_NE(source.GetSystemCollector(), nullptr);
}

// The real collectors through the data factory, with refresh timers fired by hand.
class RealWithHandTimers : public CollectorTest::RealFactory {
public:
    std::vector<std::shared_ptr<Fake::Timer::State>> timers;
    std::unique_ptr<Util::ITimer> CreateTimer() noexcept override {
        timers.push_back(std::make_shared<Fake::Timer::State>());
        return std::make_unique<Fake::Timer>(timers.back());
    }
};

TEST(DataFactory, MakesAWorkingDataSource) {
    Data::DataFactory dataFactory;
    RealWithHandTimers factory;
    auto source = dataFactory.CreateDataSource(factory, 10s);
    ASSERT_NE(source, nullptr);
    for (const auto& timer : factory.timers) Fire(timer);  // sampling steps and first refreshes

    const auto memory = source->GetHardwareCollector()->GetMemoryData();
    ASSERT_TRUE(memory.has_value());
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    unsigned long long kilobytes = 0;
    meminfo >> key >> kilobytes;
    EXPECT_EQ(memory->total, kilobytes * 1024);
    EXPECT_TRUE(source->GetNetworkCollector()->GetAdapterList().has_value());
    const auto system = source->GetSystemCollector()->GetSystemData();
    ASSERT_TRUE(system.has_value());
    EXPECT_EQ(system->hostName, CollectorTest::Shell("hostname --fqdn").value_or(system->hostName));
    ASSERT_NE(source->GetDriveCollector(), nullptr);
    EXPECT_TRUE(source->GetDriveCollector()->GetDrivesList().has_value());
    ASSERT_NE(source->GetOsCollector(), nullptr);
    source->Stop();

    EXPECT_NE(dataFactory.CreateProcesses(factory), nullptr);
    EXPECT_NE(dataFactory.CreateServices(factory), nullptr);
}

TEST(DataFactory, FailedConstructionGivesAnEmptyPointer) {
    Data::DataFactory dataFactory;
    Fake::UtilFactory factory;
    EXPECT_EQ(dataFactory.CreateNetworkCollector(factory, 0s), nullptr);  // the constructor throws

    struct NoTimers : Fake::UtilFactory {
        std::unique_ptr<Util::ITimer> CreateTimer() noexcept override { return nullptr; }
    } noTimers;
    EXPECT_EQ(dataFactory.CreateDataSource(noTimers, 10s), nullptr);  // a wrapper cannot be made
}

}  // namespace
