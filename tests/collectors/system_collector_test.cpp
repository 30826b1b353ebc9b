#include "collectors/system_collector.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/collector_fakes.h"
#include "support/fakes.h"

namespace {

using Data::DmiType;
using Data::SystemCollector;

// A Raspberry Pi 3 with a 32-bit kernel (trimmed to two of its four processors' entries, plus two more headers).
constexpr char kPiCpuInfo[] = "processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\nBogoMIPS\t: 38.40\n"
                              "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt vfpd32 lpae evtstrm crc32\n"
                              "CPU implementer\t: 0x41\nCPU architecture: 7\nCPU revision\t: 4\n\n"
                              "processor\t: 1\nmodel name\t: ARMv7 Processor rev 4 (v7l)\nBogoMIPS\t: 38.40\n\n"
                              "processor\t: 2\nmodel name\t: ARMv7 Processor rev 4 (v7l)\n\n"
                              "processor\t: 3\nmodel name\t: ARMv7 Processor rev 4 (v7l)\n\n"
                              "Hardware\t: BCM2835\nRevision\t: a02082\nSerial\t\t: 00000000a1b2c3d4\n"
                              "Model\t\t: Raspberry Pi 3 Model B Rev 1.2\n";

// An older kernel: no model name, only the hardware line.
constexpr char kOldPiCpuInfo[] = "processor\t: 0\nBogoMIPS\t: 697.95\n"
                                 "Features\t: swp half thumb fastmult vfp edsp java tls\n\n"
                                 "Hardware\t: BCM2835\nRevision\t: 000e\n";

constexpr char kX86CpuInfo[] = "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\n"
                               "model name\t: Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz\ncpu MHz\t\t: 2400.000\n"
                               "cpu cores\t: 4\nflags\t\t: fpu vme de pse\n\n"
                               "processor\t: 1\nvendor_id\t: OtherVendor\ncpu MHz\t\t: 800.000\ncpu cores\t: 4\n";

class SystemCollectorTest : public ::testing::Test {
protected:
    void SetFile(const std::string& path, const std::string& text) {
        std::lock_guard lock(factory.files->mutex);
        factory.files->files[path] = text;
    }
    void HostName(const std::string& fqdn) { processes.Expect("hostname --fqdn", 0, fqdn + "\n"); }

    Fake::UtilFactory factory;
    Fake::ProcessFactory processes{factory.processes};
    CollectorTest::FakeDmiDecode dmi;
};

TEST_F(SystemCollectorTest, RaspberryPiWithoutDmi) {
    HostName("pi.lan.example");
    // Device-tree strings end in a NUL byte.
    SetFile("/proc/device-tree/model", std::string("Raspberry Pi 3 Model B Rev 1.2") + '\0');
    SetFile("/sys/firmware/devicetree/base/serial-number", std::string("00000000a1b2c3d4") + '\0');
    SetFile("/proc/cpuinfo", kPiCpuInfo);
    SystemCollector collector(dmi, factory);

    const auto data = collector.GetSystemData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->manufacturer, "Raspberry Pi Foundation");
    EXPECT_EQ(data->productName, "Raspberry Pi 3 Model B Rev 1.2");
    EXPECT_EQ(data->status, "OK");
    EXPECT_EQ(data->serialNumber, "00000000a1b2c3d4");
    EXPECT_EQ(data->version, "a02082");
    EXPECT_EQ(data->uuid, "");
    EXPECT_EQ(data->hostName, "pi.lan.example");
    EXPECT_EQ(data->domain, "lan.example");
}

TEST_F(SystemCollectorTest, OtherBoardWithoutDmiStillGivesHostNameAndDomain) {
    HostName("board.lan.example");
    for (const char* model : {"", "Hardkernel ODROID-C2"}) {
        if (*model) SetFile("/proc/device-tree/model", model);
        SystemCollector collector(dmi, factory);
        const auto data = collector.GetSystemData();
        ASSERT_TRUE(data) << model;
        EXPECT_EQ(data->hostName, "board.lan.example");
        EXPECT_EQ(data->domain, "lan.example");
        EXPECT_EQ(data->manufacturer, "");
        EXPECT_EQ(data->productName, "");
        EXPECT_EQ(data->status, "");
    }
}

// One child per record at most: the domain comes from the qualified name, the rest from the kernel.
TEST_F(SystemCollectorTest, HostNameFromTheQualifiedNameElseTheKernelsShortName) {
    struct Case {
        int exitCode;
        const char* output;
        std::string hostName, domain;
    };
    const std::string kernelName = CollectorTest::Shell("hostname").value_or("");
    const std::string shortName = CollectorTest::Shell("hostname --short").value_or("");
    ASSERT_FALSE(kernelName.empty());
    const Case cases[] = {
        {0, "  board.lan.example\n", "board.lan.example", "lan.example"},
        {0, "board\n", "board", ""},
        {1, "hostname: Name or service not known\n", shortName, ""},
        {0, "", shortName, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        Fake::ProcessFactory fresh;
        Fake::UtilFactory caseFactory;
        caseFactory.processes = fresh.shared();
        fresh.Expect("hostname --fqdn", c.exitCode, c.output);
        SystemCollector collector(dmi, caseFactory);
        const auto data = collector.GetSystemData();
        ASSERT_TRUE(data);
        EXPECT_EQ(data->hostName, c.hostName);
        EXPECT_EQ(data->domain, c.domain);
        EXPECT_EQ(collector.GetHostname(), kernelName);
        EXPECT_EQ(fresh.Commands(), std::vector<std::string>{"hostname --fqdn"});
    }
}

TEST_F(SystemCollectorTest, SystemRecordAndBootStatusFromDmi) {
    HostName("server.example");
    dmi.records[DmiType::System] = {{"manufacturer", "Acme Computers"}, {"product name", "Rackmaster 640"},
                                    {"version", "Not Specified"},       {"serial number", "4XK1LM2"},
                                    {"uuid", "4c4c4544-0058-4b10"}};
    SystemCollector collector(dmi, factory);

    auto data = collector.GetSystemData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->manufacturer, "Acme Computers");
    EXPECT_EQ(data->productName, "Rackmaster 640");
    EXPECT_EQ(data->version, "Not Specified");
    EXPECT_EQ(data->serialNumber, "4XK1LM2");
    EXPECT_EQ(data->uuid, "4c4c4544-0058-4b10");
    EXPECT_EQ(data->status, "");

    dmi.records[DmiType::SystemBoot] = {{"status", "No errors detected"}};
    EXPECT_EQ(collector.GetSystemData()->status, "OK");
    dmi.records[DmiType::SystemBoot] = {{"status", "Firmware-detected Hardware Failure"}};
    EXPECT_EQ(collector.GetSystemData()->status, "Firmware-detected Hardware Failure");
}

TEST_F(SystemCollectorTest, ProcessorCountsFromDmiRecords) {
    dmi.records[DmiType::Processor] = {{"manufacturer", "Intel"}, {"version", "Xeon Gold 6130"},
                                       {"current speed", "2100 MHz"}, {"max speed", "4000 MHz"}};
    dmi.handles[DmiType::Processor] = {"0x0400", "0x0401"};
    dmi.byHandle["0x0400"] = {{"core count", "4"}};
    dmi.byHandle["0x0401"] = {{"core count", "4"}};
    SystemCollector collector(dmi, factory);

    auto data = collector.GetProcessorData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->manufacturer, "Intel");
    EXPECT_EQ(data->name, "Xeon Gold 6130");
    EXPECT_EQ(data->currentSpeed, "2100 MHz");
    EXPECT_EQ(data->maxSpeed, "4000 MHz");
    EXPECT_EQ(data->processorCount, 2u);
    EXPECT_EQ(data->coreCount, 8u);
    EXPECT_EQ(data->logicalProcessorCount, 8u);

    dmi.byHandle["0x0400"] = {{"core count", "16"}, {"thread count", "32"}};
    dmi.byHandle["0x0401"] = {{"core count", "16"}, {"thread count", "32"}};
    data = collector.GetProcessorData();
    EXPECT_EQ(data->coreCount, 32u);
    EXPECT_EQ(data->logicalProcessorCount, 64u);

    // Records without counts, or that cannot be read, leave the defaults.
    dmi.byHandle = {{"0x0400", {{"core count", "unknown"}}}};
    data = collector.GetProcessorData();
    EXPECT_EQ(data->processorCount, 2u);
    EXPECT_EQ(data->coreCount, 1u);
    EXPECT_EQ(data->logicalProcessorCount, 1u);
}

TEST_F(SystemCollectorTest, ProcessorFromCpuInfoOfArmBoards) {
    SetFile("/proc/cpuinfo", kPiCpuInfo);
    SetFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq", "1500000\n");
    SystemCollector collector(dmi, factory);

    auto data = collector.GetProcessorData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->name, "ARMv7 Processor rev 4 (v7l)");
    EXPECT_EQ(data->manufacturer, "");
    EXPECT_EQ(data->processorCount, 4u);
    EXPECT_EQ(data->coreCount, 1u);
    EXPECT_EQ(data->logicalProcessorCount, 1u);
    EXPECT_EQ(data->currentSpeed, "1500 MHz");
    EXPECT_EQ(data->maxSpeed, "");  // cpuinfo_max_freq unreadable

    SetFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "1400000");
    SetFile("/proc/cpuinfo", kOldPiCpuInfo);
    data = collector.GetProcessorData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->name, "BCM2835");
    EXPECT_EQ(data->manufacturer, "Broadcom");
    EXPECT_EQ(data->processorCount, 1u);
    EXPECT_EQ(data->maxSpeed, "1400 MHz");

    SetFile("/proc/cpuinfo", "no entries here\n");
    EXPECT_EQ(collector.GetProcessorData(), std::nullopt);
}

TEST_F(SystemCollectorTest, ProcessorFromCpuInfoWithSpeedAndCores) {
    SetFile("/proc/cpuinfo", kX86CpuInfo);
    SetFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq", "1500000\n");
    SystemCollector collector(dmi, factory);
    const auto data = collector.GetProcessorData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->manufacturer, "GenuineIntel");  // the first processor's values win
    EXPECT_EQ(data->name, "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz");
    EXPECT_EQ(data->currentSpeed, "2400.000 MHz");  // cpufreq is not read when cpuinfo has a speed
    EXPECT_EQ(data->maxSpeed, "2400.000 MHz");
    EXPECT_EQ(data->coreCount, 4u);
    EXPECT_EQ(data->logicalProcessorCount, 4u);
    EXPECT_EQ(data->processorCount, 2u);
}

TEST(CpuInfoParse, KeysAndCount) {
    const auto info = SystemCollector::ParseCpuInfo(std::string("model name\t: a : b\nprocessor : 0\nprocessor : 1\nx: y\n"));
    EXPECT_EQ(info.processorCount, 2u);
    EXPECT_EQ(info.values.at("model name\t: a"), "b");  // the key runs to the last " : "
    EXPECT_EQ(info.values.at("processor"), "0");
    EXPECT_EQ(info.values.count("x"), 0u);
    EXPECT_EQ(SystemCollector::ParseCpuInfo(std::nullopt).values.size(), 0u);
}

// A single-core board with an old ARM kernel prints a "Processor" name line besides its index line.
TEST(CpuInfoParse, OldArmKernelNameLineIsNoProcessor) {
    const auto info = SystemCollector::ParseCpuInfo(std::string(
        "Processor\t: ARMv6-compatible processor rev 7 (v6l)\nprocessor\t: 0\nBogoMIPS\t: 697.95\n"
        "Hardware\t: BCM2835\nRevision\t: 000e\n"));
    EXPECT_EQ(info.processorCount, 1u);
    EXPECT_EQ(info.values.at("revision"), "000e");
}

TEST_F(SystemCollectorTest, BiosFromDmi) {
    SystemCollector collector(dmi, factory);
    EXPECT_EQ(collector.GetBiosData(), std::nullopt);

    dmi.records[DmiType::Bios] = {{"vendor", "Acme"},          {"version", "1.0.4"},        {"bios revision", "5.17"},
                                  {"firmware revision", "4.40"}, {"release date", "03/14/2018"}};
    dmi.smbiosVersion = "3.2.0";
    auto data = collector.GetBiosData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->name, "Acme 5.17 Release 1.0.4");
    EXPECT_EQ(data->manufacturer, "Acme");
    EXPECT_EQ(data->version, "1.0.4");
    EXPECT_EQ(data->biosRevision, "5.17");
    EXPECT_EQ(data->firmwareRevision, "4.40");
    ASSERT_TRUE(data->releaseDate);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(data->releaseDate->time_since_epoch()).count(), 1520985600);
    EXPECT_EQ(data->smbiosMajorVersion, "3");
    EXPECT_EQ(data->smbiosMinorVersion, "2");

    dmi.records[DmiType::Bios] = {{"vendor", "Acme"}, {"version", "1.0.4"}, {"release date", "unknown"}};
    dmi.smbiosVersion = std::nullopt;
    data = collector.GetBiosData();
    EXPECT_EQ(data->name, "Acme");
    EXPECT_EQ(data->releaseDate, std::nullopt);
    EXPECT_EQ(data->smbiosMajorVersion, "");

    dmi.records[DmiType::Bios] = {{"version", "1.0.4"}, {"bios revision", "5.17"}};
    EXPECT_EQ(collector.GetBiosData()->name, "");
}

TEST_F(SystemCollectorTest, MachineAndArchitecture) {
    processes.Expect("uname -m", 0, "x86_64\n");
    processes.Expect("uname -m", 0, "");
    SystemCollector collector(dmi, factory);
    EXPECT_EQ(collector.GetMachine(), "x86_64");
    EXPECT_EQ(collector.GetArchitecture(), "armhf");
    EXPECT_EQ(collector.GetMachine(), std::nullopt);
}

// The real machine, with a reader that finds no DMI tables.
TEST(SystemCollectorReal, AgreesWithTheSystemTools) {
    CollectorTest::RealFactory factory;
    CollectorTest::FakeDmiDecode dmi;
    SystemCollector collector(dmi, factory);

    const auto data = collector.GetSystemData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->hostName, CollectorTest::Shell("hostname --fqdn").value_or(""));
    EXPECT_EQ(collector.GetMachine(), CollectorTest::Shell("uname -m"));

    const auto processor = collector.GetProcessorData();
    const auto count = CollectorTest::Shell("grep -c ^processor /proc/cpuinfo");
    ASSERT_TRUE(processor);
    ASSERT_TRUE(count);
    EXPECT_EQ(processor->processorCount, std::stoul(*count));
}

}  // namespace
