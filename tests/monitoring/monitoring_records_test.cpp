// The records of the monitoring requests: the statistics summary over fixed inputs and over
// this computer's memory and root file system, and the ping responses.
#include "monitoring/monitoring_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "collectors/data_factory.h"
#include "platform/codecs.h"
#include "platform/util_factory.h"
#include "support/child_process.h"

namespace {

PingResponseStatus State(int status, const std::string& text)
{
    PingResponseStatus state;
    state.status = status;
    state.text = text;
    return state;
}

Data::DriveData Drive(const std::string& mount, std::uint64_t total, std::uint64_t free, std::uint32_t id = 1)
{
    Data::DriveData drive;
    drive.fileSystemId = id;
    drive.device = "/dev/sd" + std::to_string(id);
    drive.fileSystemType = "ext4";
    drive.mountPoint = mount;
    drive.totalBytes = total;
    drive.freeBytes = free;
    return drive;
}

Data::NetworkInterfaceData Adapter(const std::string& name, std::vector<Data::InterfaceAddressData> addresses)
{
    Data::NetworkInterfaceData adapter;
    adapter.name = name;
    adapter.addresses = std::move(addresses);
    return adapter;
}

using Type = Core::StatisticsType;

std::vector<Type> Types(const StatisticsRecords& records)
{
    std::vector<Type> types;
    for (const Core::ComputerStatistic& record : records)
        types.push_back(record.type);
    return types;
}

TEST(StatisticsRecords, OrderAndValues)
{
    StatisticsInputs inputs;
    inputs.now = 1700000000;
    inputs.cpuDayHistory = {10, 20, 25};  // average 18.33 truncated
    inputs.freeMemoryDayHistory = {};
    inputs.totalMemory = 8499999999;  // 8500 MB rounded
    inputs.drives = std::vector{Drive("/", 10000000000, 2500000000, 3000000000u), Drive("/boot", 0, 0, 7)};
    inputs.adapters = std::vector{Adapter("lo", {}), Adapter("eth0", {{"fe80::2", true, ""}, {"10.1.2.3", false, "255.0.0.0"}}),
                                  Adapter("wg0", {{"fd00::1", true, ""}})};
    StatisticsRecords records = statistics_records(inputs);
    EXPECT_EQ(Types(records), (std::vector<Type>{Type::CpuUsage, Type::FreeMemory, Type::TotalMemory,
                                                 Type::SystemDrive, Type::StorageSpace, Type::StorageSpace,
                                                 Type::Ipv4}));
    const StatisticsRecords& list = records;
    for (const Core::ComputerStatistic& record : list) {
        EXPECT_EQ(record.dateTime, 1700000000);
        EXPECT_EQ(record.valueNumeric, 0.0);
        EXPECT_FALSE(record.valueBoolean);
    }
    EXPECT_EQ(list[0].valueInteger, 18);
    EXPECT_EQ(list[0].valueIntegerMin, 10);
    EXPECT_EQ(list[0].valueIntegerMax, 25);
    EXPECT_EQ(list[1].valueInteger, 0);  // an empty history gives zeros
    EXPECT_EQ(list[1].valueIntegerMax, 0);
    EXPECT_EQ(list[2].valueInteger, 8500);
    EXPECT_EQ(list[2].valueString, Util::FormatByteSize(8499999999, 1));
    EXPECT_EQ(list[3].valueInteger, 25);
    EXPECT_EQ(list[3].valueString,
              Util::FormatByteSize(2500000000, 1) + " free of " + Util::FormatByteSize(10000000000, 1));
    // The identifier as signed 32 bits.
    EXPECT_EQ(list[4].valueString, "-1294967296|/dev/sd3000000000, ext4|/");
    EXPECT_EQ(list[4].valueInteger, 25);
    EXPECT_EQ(list[5].valueString, "7|/dev/sd7, ext4|/boot");
    EXPECT_EQ(list[5].valueInteger, 0);  // a total of 0
    EXPECT_EQ(list[6].valueString, "eth0");
    EXPECT_EQ(list[6].valueObject, "10.1.2.3");
    EXPECT_EQ(list[0].valueObject, std::nullopt);
}

TEST(StatisticsRecords, WithoutRootDriveOrSources)
{
    StatisticsInputs inputs;
    inputs.drives = std::vector{Drive("/data", 100, 50), Drive("/boot", 100, 10, 2)};
    StatisticsRecords records = statistics_records(inputs);
    EXPECT_EQ(Types(records), (std::vector<Type>{Type::CpuUsage, Type::FreeMemory, Type::TotalMemory,
                                                 Type::StorageSpace, Type::StorageSpace}));
    inputs.drives.reset();
    StatisticsRecords none = statistics_records(inputs);
    EXPECT_EQ(Types(none), (std::vector<Type>{Type::CpuUsage, Type::FreeMemory, Type::TotalMemory}));
}

// MemTotal of /proc/meminfo in bytes, and the root file system's figures from python3.
std::uint64_t MemTotal()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kilobytes = 0;
    while (meminfo >> key >> kilobytes) {
        if (key == "MemTotal:")
            return kilobytes * 1024;
        meminfo.ignore(256, '\n');
    }
    return 0;
}

std::pair<std::uint64_t, std::uint64_t> RootFromPython()
{
    std::istringstream figures(Support::ShellOutput(
        std::string(VEXHOLM_PYTHON3) +
        " -c 'import os; s = os.statvfs(\"/\"); print(s.f_blocks * s.f_frsize, s.f_bfree * s.f_frsize)'"));
    unsigned long long total = 0, free = 0;
    if (figures >> total >> free)
        return {total, free};
    return {0, 0};
}

TEST(StatisticsRecords, ThisComputer)
{
    Util::UtilFactory utilities;
    Data::DataFactory factory;
    const std::unique_ptr<Data::IHardwareCollector> hardware =
        factory.CreateHardwareCollector(utilities, std::chrono::seconds(10));
    const std::unique_ptr<Data::IDriveCollector> drives = factory.CreateDriveCollector(utilities);
    ASSERT_TRUE(hardware && drives);
    const std::optional<Data::MemoryData> memory = hardware->GetMemoryData();
    ASSERT_TRUE(memory);
    StatisticsInputs inputs;
    inputs.totalMemory = memory->total;
    inputs.drives = drives->GetDrivesList();
    StatisticsRecords records = statistics_records(inputs);
    hardware->Stop();
    const StatisticsRecords& list = records;
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(list[2].valueInteger, static_cast<int>(std::lround(static_cast<double>(MemTotal()) / 1e6)));

    const auto [total, free] = RootFromPython();
    ASSERT_GT(total, 0u);
    const Core::ComputerStatistic* system = nullptr;
    for (const Core::ComputerStatistic& record : list) {
        if (record.type == Type::SystemDrive)
            system = &record;
    }
    if (!system)
        GTEST_SKIP() << "the drive collector lists no file system mounted on /";
    // Free space moves while the test runs: a point either way.
    const int expected = static_cast<int>(static_cast<double>(free) * 100.0 / static_cast<double>(total));
    EXPECT_NEAR(system->valueInteger, expected, 1);
    EXPECT_NE(system->valueString.find(" free of " + Util::FormatByteSize(total, 1)), std::string::npos)
        << system->valueString;
}

TEST(PingResponseRecords, StatesAndUnjudgedResponses)
{
    MonitoredPingResponse gateway;
    gateway.Alias = "gw";
    gateway.Address = "10.0.0.1";
    MonitoredPingResponse plain;
    plain.Address = "10.0.0.2";
    MonitoredPingResponse slow;
    slow.Address = "10.0.0.3";
    const PingResponseStates states{{ping_response_key(gateway), State(2, "No response")},
                                    {ping_response_key(slow), State(1, "Slow")},
                                    {"other", State(0, "Fine")}};
    PingResponseRecords records = ping_response_records({gateway, plain, slow}, states);
    const PingResponseRecords& list = records;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].identifier, ping_response_key(gateway));
    EXPECT_EQ(list[0].name, "gw");
    EXPECT_EQ(list[0].address, "10.0.0.1");
    EXPECT_EQ(list[0].lastResult, Core::PingResponseStatus::Error);
    EXPECT_EQ(list[0].lastResultText, "No response");
    EXPECT_EQ(list[1].name, "10.0.0.2");
    EXPECT_EQ(list[1].lastResult, Core::PingResponseStatus::Warning);
    EXPECT_EQ(list[1].lastResultText, "Checking...");
    EXPECT_EQ(list[2].lastResult, Core::PingResponseStatus::Warning);

    PingResponseStates normal{{ping_response_key(plain), State(0, "Fine")}};
    PingResponseRecords fine = ping_response_records({plain}, normal);
    EXPECT_EQ(fine[0].lastResult, Core::PingResponseStatus::Normal);
    EXPECT_TRUE(ping_response_records({}, states).empty());
}

TEST(WatcherRecords, Ports)
{
    const auto port = [](int type, std::uint16_t number, const std::string& address) {
        MonitoredPort monitored;
        monitored.Type = type;
        monitored.Number = number;
        monitored.Name = "p" + std::to_string(number);
        monitored.Address = address;
        return monitored;
    };
    PortRecords records = port_records({{port(0, 22, ""), true}, {port(0, 443, "web.example"), false},
                                        {port(1, 53, "dns.example"), true}});
    ASSERT_EQ(records.size(), 3u);
    for (const Core::PortStatusRecord& record : records) {
        if (record.number == 22) {
            EXPECT_TRUE(record.localComputer);
            EXPECT_EQ(record.remoteComputer, std::nullopt);
            EXPECT_TRUE(record.open);
            EXPECT_EQ(record.protocol, Core::PortProtocol::Tcp);
            EXPECT_EQ(record.name, "p22");
        } else if (record.number == 443) {
            EXPECT_FALSE(record.localComputer);
            EXPECT_EQ(record.remoteComputer, "web.example");
            EXPECT_FALSE(record.open);
        } else {
            EXPECT_EQ(record.number, 53);
            EXPECT_TRUE(record.localComputer);  // UDP is always local
            EXPECT_EQ(record.remoteComputer, std::nullopt);
            EXPECT_EQ(record.protocol, Core::PortProtocol::Udp);
        }
    }
    EXPECT_TRUE(port_records({}).empty());
}

TEST(WatcherRecords, Certificates)
{
    struct Case {
        const char* status;
        const char* warning;
        const char* error;
        int days;
        Core::CertificateStatus expected;
        const char* text;
    };
    const Case cases[] = {
        {"Valid", nullptr, nullptr, 30, Core::CertificateStatus::Valid, "Valid, expires in 30 days"},
        {"Valid", nullptr, nullptr, 1, Core::CertificateStatus::Valid, "Valid"},
        {"Valid", nullptr, nullptr, 0, Core::CertificateStatus::Valid, "Valid, expire today"},
        {"Valid", nullptr, nullptr, -3, Core::CertificateStatus::Invalid, "Expired 3 days ago"},
        {"Valid", "Identity not verified", nullptr, 5, Core::CertificateStatus::Warning,
         "Identity not verified, expires in 5 days"},
        {nullptr, nullptr, "Connection refused", 0, Core::CertificateStatus::Invalid, "Connection refused"},
        {nullptr, nullptr, nullptr, 0, Core::CertificateStatus::Unknown, "Unknown"},
    };
    for (const Case& c : cases) {
        MonitoredCertificate certificate;
        certificate.Server = "secure.example";
        certificate.Port = 8443;
        SslCertificateCheck check;
        check.status = c.status;
        check.warning = c.warning;
        check.error = c.error;
        check.daysUntilExpiry = c.days;
        CertificateRecords records = certificate_records({{certificate, check}}, 1700000000);
        const Core::CertificateRecord& record = records.at(0);
        EXPECT_EQ(record.status, c.expected) << c.text;
        EXPECT_EQ(record.statusString, c.text);
        EXPECT_EQ(record.serverName, "secure.example");
        EXPECT_EQ(record.port, 8443);
        EXPECT_EQ(record.lastChecked, 1700000000);
    }
}

TEST(WatcherRecords, WebSites)
{
    const auto site = [](const std::string& name, int type) {
        MonitoredWebSite monitored;
        monitored.Name = name;
        monitored.Url = "https://" + name + ".example/";
        monitored.Type = type;
        return monitored;
    };
    const auto result = [](int code, double ms, std::optional<std::string> error = std::nullopt) {
        UrlCheckResult checked;
        checked.httpCode = code;
        checked.statusText = code ? "Status " + std::to_string(code) : "Timeout";
        checked.responseTimeMs = ms;
        checked.errorText = std::move(error);
        return checked;
    };
    WebUrlRecords records = website_records({{site("a", 1), result(301, 12.5)},
                                             {site("b", 0), result(503, 40.25)},
                                             {site("c", 0), result(0, 0, "Timeout was reached")},
                                             {site("d", 0), result(200, 0.4)}},
                                            1700000000);
    const WebUrlRecords& list = records;
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].key, "a_https://a.example/_HEAD");
    EXPECT_EQ(list[0].status, Core::WebSiteStatus::Success);
    EXPECT_EQ(list[0].responseTime, 12);
    EXPECT_EQ(list[0].responseCode, 301);
    EXPECT_EQ(list[0].statusString, "Status 301 12.500000ms response time");
    EXPECT_EQ(list[1].key, "b_https://b.example/_GET");
    EXPECT_EQ(list[1].status, Core::WebSiteStatus::Error);
    EXPECT_EQ(list[1].responseCode, 503);
    EXPECT_EQ(list[2].status, Core::WebSiteStatus::Error);
    EXPECT_EQ(list[2].statusString, "Error: Timeout was reached");
    EXPECT_EQ(list[2].responseTime, 0);
    // Under a millisecond counts as no answer.
    EXPECT_EQ(list[3].statusString, "Error: ");
    EXPECT_EQ(list[3].responseCode, 0);
    EXPECT_EQ(list[3].lastChecked, 1700000000);
}

}  // namespace
