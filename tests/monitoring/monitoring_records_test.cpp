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

std::vector<int> Types(StatisticsRecords& records)
{
    std::vector<int> types;
    for (const ns1__ComputerStatisticsDetails* record : records.Pointers())
        types.push_back(record->ValueType);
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
    EXPECT_EQ(Types(records), (std::vector<int>{0, 1, 5, 3, 14, 14, 6}));
    const std::vector<ns1__ComputerStatisticsDetails*> list = records.Pointers();
    for (const ns1__ComputerStatisticsDetails* record : list) {
        EXPECT_EQ(record->DateTime, 1700000000);
        ASSERT_TRUE(record->ValueString && record->ValueInteger && record->ValueNumeric && record->ValueBoolean &&
                    record->ValueIntegerMin && record->ValueIntegerMax && record->ValueNumericMin &&
                    record->ValueNumericMax);
        EXPECT_EQ(*record->ValueNumeric, 0.0);
        EXPECT_FALSE(*record->ValueBoolean);
    }
    EXPECT_EQ(*list[0]->ValueInteger, 18);
    EXPECT_EQ(*list[0]->ValueIntegerMin, 10);
    EXPECT_EQ(*list[0]->ValueIntegerMax, 25);
    EXPECT_EQ(*list[1]->ValueInteger, 0);  // an empty history gives zeros
    EXPECT_EQ(*list[1]->ValueIntegerMax, 0);
    EXPECT_EQ(*list[2]->ValueInteger, 8500);
    EXPECT_EQ(*list[2]->ValueString, Util::FormatByteSize(8499999999, 1));
    EXPECT_EQ(*list[3]->ValueInteger, 25);
    EXPECT_EQ(*list[3]->ValueString,
              Util::FormatByteSize(2500000000, 1) + " free of " + Util::FormatByteSize(10000000000, 1));
    // The identifier as signed 32 bits.
    EXPECT_EQ(*list[4]->ValueString, "-1294967296|/dev/sd3000000000, ext4|/");
    EXPECT_EQ(*list[4]->ValueInteger, 25);
    EXPECT_EQ(*list[5]->ValueString, "7|/dev/sd7, ext4|/boot");
    EXPECT_EQ(*list[5]->ValueInteger, 0);  // a total of 0
    EXPECT_EQ(*list[6]->ValueString, "eth0");
    ASSERT_TRUE(list[6]->ValueObject);
    EXPECT_EQ(*list[6]->ValueObject, "10.1.2.3");
    EXPECT_EQ(list[0]->ValueObject, nullptr);

    // Moved whole, the records still point at their own values.
    StatisticsRecords moved = std::move(records);
    EXPECT_EQ(*moved.Pointers()[6]->ValueObject, "10.1.2.3");
}

TEST(StatisticsRecords, WithoutRootDriveOrSources)
{
    StatisticsInputs inputs;
    inputs.drives = std::vector{Drive("/data", 100, 50), Drive("/boot", 100, 10, 2)};
    StatisticsRecords records = statistics_records(inputs);
    EXPECT_EQ(Types(records), (std::vector<int>{0, 1, 5, 14, 14}));
    inputs.drives.reset();
    StatisticsRecords none = statistics_records(inputs);
    EXPECT_EQ(Types(none), (std::vector<int>{0, 1, 5}));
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
        "python3 -c 'import os; s = os.statvfs(\"/\"); print(s.f_blocks * s.f_frsize, s.f_bfree * s.f_frsize)'"));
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
    const std::vector<ns1__ComputerStatisticsDetails*> list = records.Pointers();
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(*list[2]->ValueInteger, static_cast<int>(std::lround(static_cast<double>(MemTotal()) / 1e6)));

    const auto [total, free] = RootFromPython();
    ASSERT_GT(total, 0u);
    const ns1__ComputerStatisticsDetails* system = nullptr;
    for (const ns1__ComputerStatisticsDetails* record : list) {
        if (record->ValueType == ns1__ComputerStatisticsType__SYSTEM_USCOREDRIVE)
            system = record;
    }
    if (!system)
        GTEST_SKIP() << "the drive collector lists no file system mounted on /";
    // Free space moves while the test runs: a point either way.
    const int expected = static_cast<int>(static_cast<double>(free) * 100.0 / static_cast<double>(total));
    EXPECT_NEAR(*system->ValueInteger, expected, 1);
    EXPECT_NE(system->ValueString->find(" free of " + Util::FormatByteSize(total, 1)), std::string::npos)
        << *system->ValueString;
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
    const std::vector<ns1__PingResponseResult*> list = records.Pointers();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(*list[0]->Identifier, ping_response_key(gateway));
    EXPECT_EQ(*list[0]->Name, "gw");
    EXPECT_EQ(*list[0]->Address, "10.0.0.1");
    EXPECT_EQ(list[0]->LastResult, ns1__PingResponseResultType__ERROR);
    EXPECT_EQ(*list[0]->LastResultText, "No response");
    EXPECT_EQ(*list[1]->Name, "10.0.0.2");
    EXPECT_EQ(list[1]->LastResult, ns1__PingResponseResultType__WARNING);
    EXPECT_EQ(*list[1]->LastResultText, "Checking...");
    EXPECT_EQ(list[2]->LastResult, ns1__PingResponseResultType__WARNING);

    PingResponseStates normal{{ping_response_key(plain), State(0, "Fine")}};
    PingResponseRecords fine = ping_response_records({plain}, normal);
    EXPECT_EQ(fine.Pointers()[0]->LastResult, ns1__PingResponseResultType__NORMAL);
    EXPECT_TRUE(ping_response_records({}, states).entries.empty());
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
    const std::vector<ns1__PortStatus*> list = records.Pointers();
    ASSERT_EQ(list.size(), 3u);
    for (const ns1__PortStatus* record : list) {
        if (record->Number == 22) {
            EXPECT_TRUE(record->LocalComputer);
            EXPECT_EQ(record->RemoteComputer, nullptr);
            EXPECT_EQ(record->Status, ns1__PortStatusType__OPENED);
            EXPECT_EQ(record->ProtocolType, ns1__PortProtocolType__TCP);
            EXPECT_EQ(*record->Name, "p22");
        } else if (record->Number == 443) {
            EXPECT_FALSE(record->LocalComputer);
            ASSERT_TRUE(record->RemoteComputer);
            EXPECT_EQ(*record->RemoteComputer, "web.example");
            EXPECT_EQ(record->Status, ns1__PortStatusType__CLOSED);
        } else {
            EXPECT_EQ(record->Number, 53);
            EXPECT_TRUE(record->LocalComputer);  // UDP is always local
            EXPECT_EQ(record->RemoteComputer, nullptr);
            EXPECT_EQ(record->ProtocolType, ns1__PortProtocolType__UDP);
        }
    }
    EXPECT_TRUE(port_records({}).entries.empty());
}

TEST(WatcherRecords, Certificates)
{
    struct Case {
        const char* status;
        const char* warning;
        const char* error;
        int days;
        ns1__SSLCertificateStatus expected;
        const char* text;
    };
    const Case cases[] = {
        {"Valid", nullptr, nullptr, 30, ns1__SSLCertificateStatus__VALID, "Valid, expires in 30 days"},
        {"Valid", nullptr, nullptr, 1, ns1__SSLCertificateStatus__VALID, "Valid"},
        {"Valid", nullptr, nullptr, 0, ns1__SSLCertificateStatus__VALID, "Valid, expire today"},
        {"Valid", nullptr, nullptr, -3, ns1__SSLCertificateStatus__INVALID, "Expired 3 days ago"},
        {"Valid", "Identity not verified", nullptr, 5, ns1__SSLCertificateStatus__WARNING,
         "Identity not verified, expires in 5 days"},
        {nullptr, nullptr, "Connection refused", 0, ns1__SSLCertificateStatus__INVALID, "Connection refused"},
        {nullptr, nullptr, nullptr, 0, ns1__SSLCertificateStatus__UNKNOWN, "Unknown"},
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
        CertificateRecords records = certificate_records({{certificate, check}}, 1700000000, true);
        const ns1__SSLCertificate* record = records.Pointers().at(0);
        EXPECT_EQ(record->Status, c.expected) << c.text;
        EXPECT_EQ(*record->StatusString, c.text);
        EXPECT_EQ(*record->ServerName, "secure.example");
        EXPECT_EQ(record->Port, 8443);
        EXPECT_EQ(*record->LastChecked, 1700000000);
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
    const std::vector<ns1__WebUrl*> list = records.Pointers();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(*list[0]->Key, "a_https://a.example/_HEAD");
    EXPECT_EQ(list[0]->Status, ns1__WebUrlStatus__SUCCESS);
    EXPECT_EQ(list[0]->ResponseTime, 12);
    EXPECT_EQ(list[0]->ResponseCode, 301);
    EXPECT_EQ(*list[0]->StatusString, "Status 301 12.500000ms response time");
    EXPECT_EQ(list[0]->RequestMethod, nullptr);
    EXPECT_EQ(*list[1]->Key, "b_https://b.example/_GET");
    EXPECT_EQ(list[1]->Status, ns1__WebUrlStatus__ERROR);
    EXPECT_EQ(list[1]->ResponseCode, 503);
    EXPECT_EQ(list[2]->Status, ns1__WebUrlStatus__ERROR);
    EXPECT_EQ(*list[2]->StatusString, "Error: Timeout was reached");
    EXPECT_EQ(list[2]->ResponseTime, 0);
    // Under a millisecond counts as no answer.
    EXPECT_EQ(*list[3]->StatusString, "Error: ");
    EXPECT_EQ(list[3]->ResponseCode, 0);
    EXPECT_EQ(*list[3]->LastChecked, 1700000000);
}

}  // namespace
