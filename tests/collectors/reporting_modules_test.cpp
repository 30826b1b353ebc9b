// The reporting modules over fake collectors, a fake package manager and an in-memory file system.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "collectors/assets_reporting.h"
#include "collectors/data_factory.h"
#include "collectors/periodic_reporting_modules.h"
#include "collectors/snapshot_reporting_modules.h"
#include "protobuf/reporting/ApplicationsReportData.pb.h"
#include "protobuf/reporting/AssetsReportData.pb.h"
#include "protobuf/reporting/CoreReportData.pb.h"
#include "protobuf/reporting/DrivesReportData.pb.h"
#include "protobuf/reporting/IPReportData.pb.h"
#include "protobuf/reporting/NetworkReportData.pb.h"
#include "protobuf/reporting/UserAccountsReportData.pb.h"
#include "support/data_fakes.h"
#include "support/fakes.h"
#include "support/log_capture.h"

namespace ReportingTest {
namespace {

namespace Messages = Zarn::Monitor::Types::Reporting::Data;
constexpr char kDirectory[] = "/data";

template <typename Message>
Message Decode(const std::string& bytes)
{
    Message message;
    EXPECT_TRUE(message.ParseFromString(bytes));
    return message;
}

struct Triple {
    int min, max, average;
    bool operator==(const Triple& other) const
    {
        return min == other.min && max == other.max && average == other.average;
    }
};

std::ostream& operator<<(std::ostream& out, const Triple& t)
{
    return out << "{" << t.min << ", " << t.max << ", " << t.average << "}";
}

Triple Of(const Messages::MinMaxAverageIntValue& value)
{
    return {value.min(), value.max(), value.average()};
}

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Support::ClearLog();
        factory.makePackageManager = [answers = packages] { return std::make_unique<Fake::PackageManager>(answers); };
        factory.files->directories[kDirectory] = true;
    }
    std::string Stored(const std::string& name)
    {
        const auto found = factory.files->files.find(std::string(kDirectory) + "/" + name);
        return found == factory.files->files.end() ? "<none>" : found->second;
    }

    Fake::UtilFactory factory;
    Fake::DataSource source;
    Fake::AllCollectors fakes{source};
    std::shared_ptr<Fake::PackageManager::State> packages = std::make_shared<Fake::PackageManager::State>();
};

TEST_F(ModuleTest, CoreFoldsProcessorSamplesIntoMinimumMaximumAndHalvingAverage)
{
    Data::CoreReportingModule core(factory, source, kDirectory);
    EXPECT_EQ(core.GetDataFilePath(), "/data/stats1.vxh");
    struct Step {
        float cpu;
        Triple expected;
    };
    for (const Step& step : {Step{40.0f, {40, 40, 40}}, Step{10.0f, {10, 40, 25}}, Step{70.0f, {10, 70, 47}}}) {
        fakes.hardware.Set(step.cpu);
        ASSERT_TRUE(core.UpdatePeriodicData());
        const auto stored = Decode<Messages::CoreReportData>(Stored("stats1.vxh"));
        EXPECT_EQ(Of(stored.cpuusage()), step.expected) << step.cpu;
        EXPECT_EQ(stored.memorytotal().value(), 1000);
        EXPECT_FALSE(stored.has_updates());
    }
}

TEST_F(ModuleTest, CoreSamplesRoundHalvesAwayFromZeroAndMemoryIsTotalLessAvailable)
{
    struct Case {
        float cpu;
        Data::MemoryData memory;
        int cpuSample, memorySample;
    };
    const Case cases[] = {
        {12.5f, {1000, 600, 50, 150}, 13, 40},  // buffers and cache are already in "available"
        {12.49f, {1000, 600, 0, 0}, 12, 40},
        {0.0f, {1000, 1200, 0, 0}, 0, 0},   // more available than total: nothing used
        {100.0f, {1000, 0, 0, 0}, 100, 100},
    };
    for (const Case& c : cases) {
        factory.files->files.clear();
        Data::CoreReportingModule core(factory, source, kDirectory);
        fakes.hardware.Set(c.cpu, c.memory);
        ASSERT_TRUE(core.UpdatePeriodicData());
        const auto stored = Decode<Messages::CoreReportData>(Stored("stats1.vxh"));
        EXPECT_EQ(stored.cpuusage().average(), c.cpuSample) << c.cpu;
        EXPECT_EQ(stored.memoryusage().average(), c.memorySample) << c.memory.available;
    }
}

TEST_F(ModuleTest, CoreWithoutFiguresCollectsNothing)
{
    Data::CoreReportingModule core(factory, source, kDirectory);
    fakes.hardware.Set(std::nullopt);
    EXPECT_FALSE(core.UpdatePeriodicData());
    fakes.hardware.Set(50.0f, std::nullopt);
    EXPECT_FALSE(core.UpdatePeriodicData());
    fakes.hardware.Set(50.0f, Data::MemoryData{0, 0, 0, 0});  // a total of 0 is no figure
    EXPECT_FALSE(core.UpdatePeriodicData());
    EXPECT_EQ(Stored("stats1.vxh"), "<none>");
    EXPECT_EQ(core.BuildReport(), "");
    EXPECT_TRUE(Support::Logged(LOG_WARNING,
                                "Periodically collected data not ready yet for Types::Reporting::Data::CoreReportData"));
}

TEST_F(ModuleTest, CoreReportCountsUpdatesBySeverity)
{
    Data::CoreReportingModule core(factory, source, kDirectory);
    fakes.hardware.Set(30.0f);
    ASSERT_TRUE(core.UpdatePeriodicData());
    using Util::UpdateSeverity;
    packages->updates = std::vector<Util::PackageUpdate>{
        {"a", "1", UpdateSeverity::Important}, {"b", "1", UpdateSeverity::Important}, {"c", "1", UpdateSeverity::Low},
        {"d", "1", UpdateSeverity::Critical},  {"e", "1", UpdateSeverity::Moderate},   {"f", "1", UpdateSeverity::Unspecified},
        {"g", "1", static_cast<UpdateSeverity>(9)}};
    auto report = Decode<Messages::CoreReportData>(core.BuildReport());
    ASSERT_TRUE(report.has_updates());
    EXPECT_EQ(report.updates().critical(), 1);
    EXPECT_EQ(report.updates().important(), 2);
    EXPECT_EQ(report.updates().moderate(), 1);
    EXPECT_EQ(report.updates().low(), 1);
    EXPECT_EQ(report.updates().unspecified(), 1);
    EXPECT_EQ(Of(report.cpuusage()), (Triple{30, 30, 30}));

    packages->updates.reset();  // no answer from the package tool: no counts at all
    EXPECT_FALSE(Decode<Messages::CoreReportData>(core.BuildReport()).has_updates());
    packages->updates = std::vector<Util::PackageUpdate>{};
    report = Decode<Messages::CoreReportData>(core.BuildReport());
    EXPECT_TRUE(report.has_updates());
    EXPECT_EQ(report.updates().critical(), 0);
    // The report never goes into the stored aggregate.
    EXPECT_FALSE(Decode<Messages::CoreReportData>(Stored("stats1.vxh")).has_updates());
}

TEST_F(ModuleTest, CorruptStoredDataIsReportedOnceThenReplacedByTheNextCollection)
{
    factory.files->files["/data/stats1.vxh"] = std::string("\x0a\xff\xff", 3);
    Data::CoreReportingModule core(factory, source, kDirectory);
    ASSERT_TRUE(core.LoadStoredData());
    EXPECT_EQ(core.BuildReport(), "");
    EXPECT_TRUE(Support::Logged(
        LOG_ERR, "Stored periodically collected data for Types::Reporting::Data::CoreReportData is corrupted"));
    Support::ClearLog();
    EXPECT_EQ(core.BuildReport(), "");  // emptied: now simply not ready
    EXPECT_TRUE(Support::Logged(LOG_WARNING,
                                "Periodically collected data not ready yet for Types::Reporting::Data::CoreReportData"));

    fakes.hardware.Set(20.0f);
    ASSERT_TRUE(core.UpdatePeriodicData());
    EXPECT_EQ(Of(Decode<Messages::CoreReportData>(Stored("stats1.vxh")).cpuusage()), (Triple{20, 20, 20}));
    EXPECT_EQ(Of(Decode<Messages::CoreReportData>(core.BuildReport()).cpuusage()), (Triple{20, 20, 20}));

    // Damaged bytes met by a collection start a new aggregate at once.
    factory.files->files["/data/stats3.vxh"] = "garbage";
    Data::NetworkReportingModule network(factory, source, kDirectory);
    ASSERT_TRUE(network.LoadStoredData());
    fakes.network.traffic = std::vector<Data::InterfaceTrafficData>{{"eth0", 5, 6}};
    ASSERT_TRUE(network.UpdatePeriodicData());
    const auto stored = Decode<Messages::NetworksUsageData>(Stored("stats3.vxh"));
    ASSERT_EQ(stored.networks_size(), 1);
    EXPECT_EQ(stored.networks(0).download().max(), 5.0f);
}

TEST_F(ModuleTest, NetworkFoldsRatesPerInterfaceAndKeepsInterfacesThatWent)
{
    Data::NetworkReportingModule network(factory, source, kDirectory);
    EXPECT_EQ(network.GetDataFilePath(), "/data/stats3.vxh");
    fakes.network.traffic.reset();
    EXPECT_FALSE(network.UpdatePeriodicData());
    fakes.network.traffic = std::vector<Data::InterfaceTrafficData>{};
    EXPECT_FALSE(network.UpdatePeriodicData());
    EXPECT_EQ(network.BuildReport(), "");

    for (std::uint64_t rate : {1000u, 3000u}) {
        fakes.network.traffic = std::vector<Data::InterfaceTrafficData>{{"eth0", rate, rate / 10}};
        ASSERT_TRUE(network.UpdatePeriodicData());
    }
    // eth0 goes away and wlan0 comes up; a third sample of 0 for a returning eth0 comes later.
    fakes.network.traffic = std::vector<Data::InterfaceTrafficData>{{"wlan0", 50, 60}};
    ASSERT_TRUE(network.UpdatePeriodicData());
    fakes.network.macs = {{"wlan0", "00:1a:2b:3c:4d:5e"}};
    auto report = Decode<Messages::NetworksUsageData>(network.BuildReport());
    ASSERT_EQ(report.networks_size(), 2);
    const auto& eth0 = report.networks(0);
    EXPECT_EQ(eth0.id(), "eth0");
    EXPECT_EQ(eth0.name().value(), "eth0");
    EXPECT_FALSE(eth0.has_mac());
    EXPECT_EQ(eth0.download().min(), 1000.0f);
    EXPECT_EQ(eth0.download().max(), 3000.0f);
    EXPECT_EQ(eth0.download().average(), 2000.0f);
    EXPECT_EQ(eth0.upload().average(), 200.0f);
    const auto& wlan0 = report.networks(1);
    EXPECT_EQ(wlan0.id(), "wlan0");
    EXPECT_EQ(wlan0.mac().value(), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(wlan0.download().min(), 50.0f);
    EXPECT_EQ(wlan0.download().max(), 50.0f);
    EXPECT_EQ(wlan0.upload().average(), 60.0f);

    fakes.network.traffic = std::vector<Data::InterfaceTrafficData>{{"eth0", 0, 0}};
    ASSERT_TRUE(network.UpdatePeriodicData());
    report = Decode<Messages::NetworksUsageData>(network.BuildReport());
    EXPECT_EQ(report.networks(0).download().min(), 0.0f);
    EXPECT_EQ(report.networks(0).download().max(), 3000.0f);
    EXPECT_EQ(report.networks(0).download().average(), 1000.0f);
    // The hardware address is read at report time and never stored.
    EXPECT_FALSE(Decode<Messages::NetworksUsageData>(Stored("stats3.vxh")).networks(1).has_mac());
}

TEST_F(ModuleTest, StoredFilesLoadAsTheyAreAndFailedWritesKeepTheAggregate)
{
    Data::CoreReportingModule core(factory, source, kDirectory);
    EXPECT_FALSE(core.LoadStoredData());  // no file
    factory.files->files["/data/stats1.vxh"] = "";
    EXPECT_TRUE(core.LoadStoredData());  // a zero-byte file counts, yet gives no report
    EXPECT_EQ(core.BuildReport(), "");

    fakes.hardware.Set(40.0f);
    factory.files->failWrites = true;
    EXPECT_FALSE(core.UpdatePeriodicData());
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Failed write module 1 data to file /data/stats1.vxh"));
    EXPECT_EQ(Stored("stats1.vxh"), "");
    factory.files->failWrites = false;
    fakes.hardware.Set(10.0f);
    ASSERT_TRUE(core.UpdatePeriodicData());
    EXPECT_EQ(Of(Decode<Messages::CoreReportData>(Stored("stats1.vxh")).cpuusage()), (Triple{10, 40, 25}));

    // A missing data directory is made, one level, at the first write.
    factory.files->directories.clear();
    factory.files->files.clear();
    ASSERT_TRUE(core.UpdatePeriodicData());
    EXPECT_TRUE(factory.files->directories.count(kDirectory));

    // The snapshot modules keep no files.
    Data::DriveReportingModule drive(factory, source, kDirectory);
    Data::ApplicationsReportingModule applications(factory, kDirectory);
    factory.files->files["/data/stats2.vxh"] = "x";
    factory.files->files["/data/stats6.vxh"] = "x";
    EXPECT_FALSE(drive.LoadStoredData());
    EXPECT_FALSE(applications.LoadStoredData());
    const auto before = factory.files->files;
    EXPECT_TRUE(drive.UpdatePeriodicData());
    EXPECT_TRUE(applications.UpdatePeriodicData());
    EXPECT_EQ(factory.files->files, before);
    EXPECT_EQ(Data::CoreReportingModule(factory, source, "").GetDataFilePath(), "/var/vexholm/data/stats1.vxh");
}

TEST_F(ModuleTest, DrivesReportSizesInKibAndFreePercentage)
{
    Data::DriveReportingModule module(factory, source, kDirectory);
    fakes.drives.drives.reset();
    EXPECT_EQ(module.BuildReport(), "");
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Failed to collect Types::Reporting::Data::DrivesUsageData"));
    fakes.drives.drives = std::vector<Data::DriveData>{};
    EXPECT_EQ(module.BuildReport(), "");

    auto drive = [](std::string device, std::uint64_t total, std::uint64_t free) {
        Data::DriveData d;
        d.device = std::move(device);
        d.mountPoint = "/data";
        d.fileSystemType = "ext4";
        d.totalBytes = total;
        d.freeBytes = free;
        return d;
    };
    Data::DriveData system = drive("/dev/sda1", 1000000000, 250000000);
    system.isSystem = true;
    system.isRemovable = true;
    fakes.drives.drives = std::vector<Data::DriveData>{system, drive("a", 3, 1), drive("b", 8, 1), drive("c", 0, 0)};
    const auto report = Decode<Messages::DrivesUsageData>(module.BuildReport());
    ASSERT_EQ(report.drives_size(), 4);
    const auto& first = report.drives(0);
    EXPECT_EQ(first.id(), "/dev/sda1");
    EXPECT_EQ(first.name().value(), "/dev/sda1 (Mounted on /data)");
    EXPECT_EQ(first.freepercentage().value(), 25);
    EXPECT_EQ(first.totalvalue().value(), 976562);
    EXPECT_EQ(first.freevalue().value(), 244140);
    EXPECT_TRUE(first.system().value());
    EXPECT_EQ(first.filesystem().value(), "ext4");
    EXPECT_EQ(first.volumename().value(), "/dev/sda1");
    EXPECT_EQ(first.volumetype().value(), "ext4");
    EXPECT_EQ(first.mountpoint().value(), "/data");
    EXPECT_TRUE(first.isremovable().value());
    // Present though false.
    EXPECT_TRUE(first.has_isreadonly() && first.has_isremote() && first.has_isencrypted());
    EXPECT_FALSE(first.isreadonly().value());
    EXPECT_EQ(report.drives(1).freepercentage().value(), 33);
    EXPECT_EQ(report.drives(2).freepercentage().value(), 13);
    EXPECT_EQ(report.drives(3).freepercentage().value(), 0);  // 0 of 0 bytes
    EXPECT_TRUE(report.drives(3).has_freepercentage());
}

TEST_F(ModuleTest, IpReportsAdaptersThatAreUp)
{
    Data::IpReportingModule module(factory, source, kDirectory);
    fakes.network.adapters.reset();
    EXPECT_EQ(module.BuildReport(), "");
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Failed to collect Types::Reporting::Data::NetworkIPData"));

    Data::NetworkInterfaceData up;
    up.name = "eth0";
    up.isUp = true;
    up.addresses = {{"192.168.1.5", false, "255.255.255.0"}, {"10.0.0.5", false, "255.0.0.0"}, {"fe80::1", true, ""}};
    up.gateway = "192.168.1.1";
    up.primaryDns = "192.168.1.2";
    Data::NetworkInterfaceData down = up;
    down.name = "eth1";
    down.isUp = false;
    Data::NetworkInterfaceData bare;
    bare.name = "wlan0";
    bare.isUp = true;
    fakes.network.adapters = std::vector<Data::NetworkInterfaceData>{up, down, bare};
    fakes.network.macs = {{"eth0", "00:11:22:33:44:55"}};
    const auto report = Decode<Messages::NetworkIPData>(module.BuildReport());
    ASSERT_EQ(report.ips_size(), 2);
    const auto& eth0 = report.ips(0);
    EXPECT_EQ(eth0.id(), "eth0");
    EXPECT_EQ(eth0.name().value(), "eth0");
    EXPECT_EQ(eth0.mac().value(), "00:11:22:33:44:55");
    ASSERT_EQ(eth0.ips_size(), 3);
    EXPECT_EQ(eth0.ips(0).ip(), "192.168.1.5");
    EXPECT_EQ(eth0.ips(0).mask().value(), "255.255.255.0");
    EXPECT_FALSE(eth0.ips(1).v6());
    EXPECT_TRUE(eth0.ips(2).v6());
    EXPECT_TRUE(eth0.ips(2).has_mask());
    EXPECT_EQ(eth0.ips(2).mask().value(), "");
    EXPECT_EQ(eth0.defaultgateway().value(), "192.168.1.1");
    EXPECT_EQ(eth0.dns1().value(), "192.168.1.2");
    EXPECT_TRUE(eth0.has_dns2());
    EXPECT_EQ(report.ips(1).id(), "wlan0");
    EXPECT_FALSE(report.ips(1).has_mac());
}

TEST_F(ModuleTest, UserAccountsAndApplications)
{
    Data::UserAccountReportingModule users(factory, source, kDirectory);
    fakes.os.users.reset();
    EXPECT_EQ(users.BuildReport(), "");
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Failed to collect data for user report"));
    Data::UserData account;
    account.name = "alice";
    account.fullName = "Alice A,,,";
    account.homeDirectory = "/home/alice";
    account.lockedOut = true;
    account.passwordExpired = true;
    account.passwordRequired = false;
    Data::UserData other;
    other.name = std::string("b\xff", 2);  // not UTF-8: made valid before it leaves
    fakes.os.users = std::vector<Data::UserData>{account, other};
    const auto accounts = Decode<Messages::UserAccountsData>(users.BuildReport());
    ASSERT_EQ(accounts.useraccounts_size(), 2);
    const auto& a = accounts.useraccounts(0);
    EXPECT_EQ(a.name(), "alice");
    EXPECT_EQ(a.comment().value(), "Alice A,,,");
    EXPECT_EQ(a.fullname().value(), "alice");
    EXPECT_EQ(a.homedirectory().value(), "/home/alice");
    EXPECT_TRUE(a.lockedout());
    EXPECT_FALSE(a.disabled());
    EXPECT_TRUE(a.passwordchangeable());
    EXPECT_TRUE(a.passwordexpired());
    EXPECT_FALSE(a.passwordrequired());
    EXPECT_TRUE(accounts.useraccounts(1).passwordchangeable());
    EXPECT_EQ(accounts.useraccounts(1).name(), "b");
    fakes.os.users = std::vector<Data::UserData>{};
    EXPECT_EQ(users.BuildReport(), "");

    Data::ApplicationsReportingModule applications(factory, kDirectory);
    EXPECT_EQ(applications.BuildReport(), "");
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Failed to get package list"));
    packages->installed = std::vector<Util::Package>{{"bash", "5.2.15-2+b2"}, {"zlib1g", "1:1.2.13"}};
    const auto list = Decode<Messages::ApplicationsData>(applications.BuildReport());
    ASSERT_EQ(list.applications_size(), 2);
    EXPECT_EQ(list.applications(1).name(), "zlib1g");
    EXPECT_EQ(list.applications(1).version(), "1:1.2.13");
    EXPECT_EQ(list.applications(0).publisher(), "");

    factory.makePackageManager = nullptr;  // no package tool on the host
    Data::ApplicationsReportingModule without(factory, kDirectory);
    Support::ClearLog();
    EXPECT_EQ(without.BuildReport(), "");
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Failed to get package list"));
}

std::vector<std::string> Rows(const std::vector<Data::AssetInfo>& rows)
{
    std::vector<std::string> texts;
    for (const Data::AssetInfo& row : rows)
        texts.push_back(row.category + "/" + row.name + "=" + row.value);
    return texts;
}

std::vector<std::string> Rows(const Messages::Assets& assets)
{
    std::vector<std::string> texts;
    for (const auto& row : assets.assets())
        texts.push_back(row.category() + "/" + row.name() + "=" + row.value());
    return texts;
}

TEST_F(ModuleTest, AssetsViewFillsGapsAndTheReportLeavesThemOut)
{
    const auto april18 = std::chrono::system_clock::time_point(std::chrono::seconds(1713398400));
    EXPECT_EQ(Data::FormatAssetTime(april18), "Thursday, April 18, 2024 00:00");
    // The local time is read inside each build: the minute before it or, should one begin
    // meanwhile, the minute after.
    const auto localTime = [](const auto& build) {
        const std::string before = Data::FormatAssetTime(std::chrono::system_clock::now());
        std::vector<std::string> rows = build();
        const std::string after = Data::FormatAssetTime(std::chrono::system_clock::now());
        const bool turned = std::count(rows.begin(), rows.end(), "Operating System/Local Date and Time=" + after) != 0;
        return std::make_pair(std::move(rows), turned ? after : before);
    };

    Fake::SystemCollector& system = fakes.system;
    Fake::OsCollector& os = fakes.os;
    system.machine = "armv7l";
    system.system = Data::SystemData{"Maker", "Board", "host.lan", "lan", "1.0", "SN1", "", "OK"};
    system.processor = Data::ProcessorData{"ARM", "Cortex-A7", "1200 MHz", "1400 MHz", 1, 4, 4};
    system.bios = Data::BiosData{"U-Boot", "Denx", "2023.01", "1.2", "3.4", std::nullopt, "3", "0"};
    os.os = Data::OsData{"Debian GNU/Linux 12 (bookworm)", "12", april18};
    os.systemDisk = "/dev/mmcblk0p2";
    os.lastLogin = "alice";

    Support::ClearLog();
    // The host name command failed, the UUID is empty, the BIOS has no date, no boot time.
    const auto [view, now] = localTime([&] { return Rows(Data::BuildAssetsInfo(&system, &os)); });
    const std::vector<std::string> expectedView = {
        "System/Name=Unknown",
        "System/Type=armv7l",
        "System/Manufacturer=Maker",
        "System/Model=Board",
        "System/Version=1.0",
        "System/Serial Number=SN1",
        "System/UUID=N/A",
        "System/Status=OK",
        "System/DNS Host Name=host.lan",
        "System/Number of Processors=1",
        "System/Number of Logical Processors=4",
        "BIOS/Vendor=Denx",
        "BIOS/Version=2023.01",
        "BIOS/Release Date=N/A",
        "Operating System/Name=Debian GNU/Linux 12 (bookworm)",
        "Operating System/Version=12",
        "Operating System/Install Date=Thursday, April 18, 2024 00:00",
        "Operating System/Local Date and Time=" + now,
    };
    EXPECT_EQ(view, expectedView);
    EXPECT_TRUE(Support::Logged(LOG_WARNING, "Failed to get Hostname for assets info"));

    Data::AssetsReportingModule module(factory, source, kDirectory);
    const auto [report, reportNow] = localTime([&] { return Rows(Decode<Messages::Assets>(module.BuildReport())); });
    const std::vector<std::string> expectedReport = {
        "System/Type=armv7l",
        "System/DNS Host Name=host.lan",
        "System/Domain=lan",
        "System/Manufacturer=Maker",
        "System/Model=Board",
        "System/Status=OK",
        "System/UUID=",
        "System/Version=1.0",
        "BIOS/Serial Number=SN1",
        "System/CPU=Cortex-A7",
        "System/CPU Manufacturer=ARM",
        "System/Current Clock Speed=1200 MHz",
        "System/Max Clock Speed=1400 MHz",
        "System/Number of Cores=4",
        "System/Number of Logical Processors=4",
        "System/Number of Processors=1",
        "BIOS/Description=U-Boot",
        "BIOS/Manufacturer=Denx",
        "BIOS/Name=U-Boot",
        "BIOS/SMBIOS Major Version=3",
        "BIOS/SMBIOS Minor Version=0",
        "BIOS/Status=OK",
        "BIOS/BIOS Version=2023.01",
        "BIOS/BIOS Revision=1.2",
        "BIOS/Firmware Revision=3.4",
        "Operating System/Name=Debian GNU/Linux 12 (bookworm)",
        "Operating System/Version=12",
        "Operating System/Install Date=Thursday, April 18, 2024 00:00",
        "Operating System/Local Date and Time=" + reportNow,
        "Operating System/System Device=/dev/mmcblk0p2",
        "Operating System/Last Logged On User=alice",
    };
    EXPECT_EQ(report, expectedReport);

    // A board without DMI records: the name and type lead straight into what remains.
    system.hostName = "pi";
    system.system.reset();
    system.processor.reset();
    system.bios->releaseDate = april18;
    os.bootTime = april18;
    os.lastLogin.reset();
    Support::ClearLog();
    const std::vector<std::string> bare = Rows(Data::BuildAssetsInfo(&system, &os));
    ASSERT_GE(bare.size(), 4u);
    EXPECT_EQ(bare[0], "System/Name=pi");
    EXPECT_EQ(bare[2], "BIOS/Vendor=Denx");
    EXPECT_EQ(bare[4], "BIOS/Release Date=Thursday, April 18, 2024 00:00");
    EXPECT_EQ(bare.back(), "Operating System/Last Boot Up Time=Thursday, April 18, 2024 00:00");
    EXPECT_TRUE(Support::Logged(LOG_WARNING, "Failed to get SystemData for assets info"));
    EXPECT_TRUE(Support::Logged(LOG_WARNING, "Failed to get ProcessorData for assets info"));
    const std::vector<std::string> bareReport = Rows(Decode<Messages::Assets>(module.BuildReport()));
    ASSERT_GE(bareReport.size(), 3u);
    EXPECT_EQ(bareReport[0], "System/Name=pi");
    EXPECT_EQ(bareReport[1], "System/Type=armv7l");
    EXPECT_EQ(bareReport[2], "BIOS/Description=U-Boot");
    EXPECT_TRUE(Support::Logged(LOG_WARNING, "Failed to collect SystemData for assets report"));
    EXPECT_TRUE(Support::Logged(LOG_WARNING, "Failed to collect Last Logged On User for assets report"));
    EXPECT_EQ(bareReport.back(), "Operating System/System Device=/dev/mmcblk0p2");
}

TEST(ReportingFactory, ModulesOfTheSevenTypesOnly)
{
    Fake::UtilFactory factory;
    Fake::DataSource source;
    Fake::AllCollectors fakes{source};
    Data::DataFactory data;
    for (int type : {6, 8, -1})
        EXPECT_EQ(data.CreateReportingModule(static_cast<Data::ReportingModuleType>(type), factory, source), nullptr) << type;
    for (int type : {0, 1, 2, 3, 4, 5, 7})
        EXPECT_NE(data.CreateReportingModule(static_cast<Data::ReportingModuleType>(type), factory, source), nullptr) << type;
    auto applications = data.CreateReportingModule(Data::ReportingModuleType::Applications, factory, source);
    EXPECT_NE(dynamic_cast<Data::ApplicationsReportingModule*>(applications.get()), nullptr);

    factory.lastTimer.reset();
    EXPECT_NE(data.CreateReporting(factory, source, std::chrono::seconds(300), std::chrono::seconds(1800)), nullptr);
}

}  // namespace
}  // namespace ReportingTest
