#include "collectors/hardware_collector.h"

#include <gtest/gtest.h>

#include "support/collector_fakes.h"
#include "support/fakes.h"

namespace {

using Data::HardwareCollector;

class HardwareCollectorTest : public ::testing::Test {
protected:
    void SetStat(const std::string& cpuLine) {
        std::lock_guard lock(factory.files->mutex);
        factory.files->files["/proc/stat"] = cpuLine + "\ncpu0 1 2 3 4\nintr 12345 0 0\nbtime 1700000000\n";
    }
    void SetFile(const std::string& path, const std::string& text) {
        std::lock_guard lock(factory.files->mutex);
        factory.files->files[path] = text;
    }
    // One sampling step, as the timer's worker would run it.
    void Sample() { ASSERT_TRUE(Fake::Timer(factory.lastTimer).Fire()); }

    Fake::UtilFactory factory;
};

TEST_F(HardwareCollectorTest, UsageFromTwoSamplesOfTheAggregateLine) {
    SetStat("cpu  10 20 30 40 50 60");
    HardwareCollector collector(factory, std::chrono::seconds(10));
    EXPECT_EQ(factory.lastTimer->interval, std::chrono::milliseconds(10000));
    EXPECT_TRUE(factory.lastTimer->periodic);
    EXPECT_EQ(collector.GetCpuUsage(), std::nullopt);

    SetStat("cpu  20 20 30 50 50 60");  // busy 60 -> 70, total 100 -> 120
    Sample();
    EXPECT_EQ(collector.GetCpuUsage(), 50.0f);

    SetStat("cpu  20 20 30 60 50 60");  // busy unchanged, idle grew
    Sample();
    EXPECT_EQ(collector.GetCpuUsage(), 0.0f);

    Sample();  // same total: the last value stays
    EXPECT_EQ(collector.GetCpuUsage(), 0.0f);
}

TEST_F(HardwareCollectorTest, FailedReadingClearsUntilTwoGoodOnes) {
    SetStat("cpu  10 20 30 40");
    HardwareCollector collector(factory, std::chrono::seconds(10));
    SetStat("cpu  15 20 30 45");
    Sample();
    EXPECT_EQ(collector.GetCpuUsage(), 50.0f);

    SetFile("/proc/stat", "cpu0 1 2 3 4\ncpu1 1 2 3 4\n");  // per-processor lines only
    Sample();
    EXPECT_EQ(collector.GetCpuUsage(), std::nullopt);

    SetStat("cpu  20 20 30 50");
    Sample();
    EXPECT_EQ(collector.GetCpuUsage(), std::nullopt);
    SetStat("cpu  30 20 30 50");
    Sample();
    EXPECT_EQ(collector.GetCpuUsage(), 100.0f);
}

TEST_F(HardwareCollectorTest, CountersThatGoBackGiveNoSample) {
    SetStat("cpu  1000 0 1000 8000");
    HardwareCollector collector(factory, std::chrono::seconds(10));
    SetStat("cpu  1100 0 1100 8200");
    Sample();
    EXPECT_EQ(collector.GetCpuUsage(), 50.0f);

    // A processor went offline and took its ticks with it: no wrapped difference.
    SetStat("cpu  600 0 600 4100");
    Sample();
    EXPECT_EQ(collector.GetCpuUsage(), std::nullopt);

    SetStat("cpu  610 0 610 4180");  // measured from the new base
    Sample();
    EXPECT_EQ(collector.GetCpuUsage(), 20.0f);
}

TEST_F(HardwareCollectorTest, CountersBeyondThirtyTwoBits) {
    SetStat("cpu  4294967296 0 4294967296 4294967296");
    HardwareCollector collector(factory, std::chrono::seconds(1));
    SetStat("cpu  4294967306 0 4294967306 4294967316");
    Sample();
    EXPECT_EQ(collector.GetCpuUsage(), 50.0f);
}

TEST_F(HardwareCollectorTest, StopAndDestructionStopTheTimer) {
    SetStat("cpu  10 20 30 40");
    auto collector = std::make_unique<HardwareCollector>(factory, std::chrono::seconds(10));
    auto timer = factory.lastTimer;
    collector->Stop();
    EXPECT_FALSE(timer->armed);

    collector = std::make_unique<HardwareCollector>(factory, std::chrono::seconds(10));
    timer = factory.lastTimer;
    EXPECT_TRUE(timer->armed);
    collector.reset();
    EXPECT_FALSE(timer->armed);
}

TEST_F(HardwareCollectorTest, MemoryFigures) {
    struct Case {
        const char* meminfo;
        std::optional<Data::MemoryData> expected;
    };
    const Case cases[] = {
        {"MemTotal:        2048 kB\nMemFree:  100 kB\nMemAvailable:    1024 kB\nBuffers:  10 kB\nCached:  20 kB\n"
         "SwapCached:  999 kB\nHugePages_Total:       0\n",
         Data::MemoryData{2097152, 1048576, 10240, 20480}},
        // Case of keys and unit does not matter; a later line wins.
        {"MEMTOTAL: 1 KB\nmemavailable: 2 kb\nMemTotal: 3 kB\n", Data::MemoryData{3072, 2048, 0, 0}},
        // Above 4 GiB: 64-bit figures on every target.
        {"MemTotal: 8388608 kB\nMemAvailable: 6291456 kB\n", Data::MemoryData{8589934592ULL, 6442450944ULL, 0, 0}},
        {"MemTotal: 2048 kB\nMemFree: 1024 kB\n", std::nullopt},
        {"MemTotal: 0 kB\nMemAvailable: 1024 kB\n", std::nullopt},
        {"MemTotal: 2048\nMemAvailable: 1024\n", std::nullopt},
        {"", std::nullopt},
    };
    HardwareCollector collector(factory, std::chrono::seconds(10));
    for (const auto& c : cases) {
        SetFile("/proc/meminfo", c.meminfo);
        const auto memory = collector.GetMemoryData();
        ASSERT_EQ(memory.has_value(), c.expected.has_value()) << c.meminfo;
        if (!memory) continue;
        EXPECT_EQ(memory->total, c.expected->total) << c.meminfo;
        EXPECT_EQ(memory->available, c.expected->available) << c.meminfo;
        EXPECT_EQ(memory->buffers, c.expected->buffers) << c.meminfo;
        EXPECT_EQ(memory->cached, c.expected->cached) << c.meminfo;
    }
}

TEST_F(HardwareCollectorTest, UnreadableFilesGiveNothing) {
    HardwareCollector collector(factory, std::chrono::seconds(10));
    EXPECT_EQ(collector.GetMemoryData().has_value(), false);
    Sample();
    EXPECT_EQ(collector.GetCpuUsage(), std::nullopt);
}

TEST(HardwareCollectorReal, MemoryTotalIsMemTotalFromProcMeminfo) {
    CollectorTest::RealFactory factory;
    HardwareCollector collector(factory, std::chrono::seconds(3600));
    const auto memory = collector.GetMemoryData();
    const auto kilobytes = CollectorTest::Shell("awk '/^MemTotal:/ {print $2}' /proc/meminfo");
    ASSERT_TRUE(memory);
    ASSERT_TRUE(kilobytes);
    EXPECT_EQ(memory->total, std::stoull(*kilobytes) * 1024);
    EXPECT_GT(memory->available, 0u);
    EXPECT_LE(memory->available, memory->total);
    collector.Stop();
}

}  // namespace
