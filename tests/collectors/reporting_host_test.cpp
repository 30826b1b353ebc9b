// The reporting modules on this host, checked against its own tools: protoc reads the stats
// files, stat -f, ip, apt and getent tell what the snapshot reports must hold; and the stats
// file on a full tmpfs in a private mount namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "collectors/drive_collector.h"
#include "collectors/hardware_collector.h"
#include "collectors/network_collector.h"
#include "collectors/os_collector.h"
#include "collectors/periodic_reporting_modules.h"
#include "collectors/snapshot_reporting_modules.h"
#include "platform/strings.h"
#include "protobuf/reporting/ApplicationsReportData.pb.h"
#include "protobuf/reporting/CoreReportData.pb.h"
#include "protobuf/reporting/DrivesReportData.pb.h"
#include "protobuf/reporting/IPReportData.pb.h"
#include "protobuf/reporting/UserAccountsReportData.pb.h"
#include "support/child_process.h"
#include "support/data_fakes.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace ReportingTest {
namespace {

namespace Messages = Zarn::Monitor::Types::Reporting::Data;
using Support::RunTool;
using Support::TempFolder;

// The host's collectors, as the data source lends them; no system collector.
void UseHostCollectors(Fake::DataSource& source, Util::IUtilFactory& factory)
{
    source.Use<Data::DriveCollector>(factory);
    source.Use<Data::HardwareCollector>(factory, std::chrono::seconds(1));
    source.Use<Data::NetworkCollector>(factory, std::chrono::seconds(1));
    source.Use<Data::OsCollector>(factory);
}

std::string Shell(const std::string& command)
{
    const Support::ToolRun run = RunTool("/bin/sh", {"-c", command});
    EXPECT_EQ(run.exitCode, 0) << command << ": " << run.output;
    return run.output;
}

std::string Protoc(const std::string& mode, const std::string& message, const std::string& proto, const std::string& input)
{
    return Shell(std::string("'") + VEXHOLM_PROTOC + "' --" + mode + "=Zarn.Monitor.Types.Reporting.Data." + message +
                 " -I '" + VEXHOLM_PROTO_ROOT + "' protobuf/reporting/" + proto + " < '" + input + "'");
}

std::map<std::string, std::uint64_t> MemInfo()
{
    std::map<std::string, std::uint64_t> figures;
    std::ifstream file("/proc/meminfo");
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        if (fields >> key >> value)
            figures[key.substr(0, key.size() - 1)] = value;
    }
    return figures;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(ReportingOnThisHost, CoreStatsFileReadsBackWithProtoc)
{
    Util::UtilFactory factory;
    Fake::DataSource source;
    UseHostCollectors(source, factory);
    TempFolder folder;
    const std::string directory = folder / "data";  // made at the first write
    Data::CoreReportingModule core(factory, source, directory);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!source.GetHardwareCollector()->GetCpuUsage() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(core.UpdatePeriodicData());
    const std::map<std::string, std::uint64_t> memory = MemInfo();
    const std::string path = directory + "/stats1.vxh";
    ASSERT_TRUE(std::filesystem::exists(path));

    Messages::CoreReportData stored;
    ASSERT_TRUE(stored.ParseFromString(ReadAll(path)));
    const std::string text = Protoc("decode", "CoreReportData", "CoreReportData.proto", path);
    EXPECT_NE(text.find("memoryTotal {\n  value: " + std::to_string(memory.at("MemTotal") * 1024) + "\n}"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("cpuUsage {"), std::string::npos) << text;
    const double used = 100.0 * (memory.at("MemTotal") - memory.at("MemAvailable")) / memory.at("MemTotal");
    EXPECT_NEAR(stored.memoryusage().average(), used, 1.0);
    EXPECT_EQ(stored.memoryusage().min(), stored.memoryusage().max());
    EXPECT_GE(stored.cpuusage().min(), 0);
    EXPECT_LE(stored.cpuusage().max(), 100);

    // A fixture written by protoc itself is loaded and folded into.
    const std::string fixture = folder / "fixture.txt";
    std::ofstream(fixture) << "cpuUsage { min: 101 max: 102 average: 101 }\n"
                              "memoryUsage { min: 0 max: 100 average: 50 }\n"
                              "memoryTotal { value: 42 }\n";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << Protoc("encode", "CoreReportData", "CoreReportData.proto", fixture);
    Data::CoreReportingModule next(factory, source, directory);
    ASSERT_TRUE(next.LoadStoredData());
    Messages::CoreReportData report;
    ASSERT_TRUE(report.ParseFromString(next.BuildReport()));
    EXPECT_EQ(report.cpuusage().min(), 101);
    EXPECT_EQ(report.memorytotal().value(), 42);
    ASSERT_TRUE(next.UpdatePeriodicData());
    const std::string folded = Protoc("decode", "CoreReportData", "CoreReportData.proto", path);
    EXPECT_NE(folded.find("max: 102"), std::string::npos) << folded;
    EXPECT_EQ(folded.find("value: 42"), std::string::npos) << folded;  // the total is replaced
}

TEST(ReportingOnThisHost, SnapshotReportsAgreeWithTheHostsTools)
{
    Util::UtilFactory factory;
    Fake::DataSource source;
    UseHostCollectors(source, factory);

    // The root file system, as stat -f sees it.
    Data::DriveReportingModule drives(factory, source, "");
    Messages::DrivesUsageData driveReport;
    ASSERT_TRUE(driveReport.ParseFromString(drives.BuildReport()));
    for (const auto& drive : driveReport.drives()) {
        if (drive.mountpoint().value() != "/")
            continue;
        std::istringstream figures(Shell("stat -f -c '%S %b %f' /"));
        std::uint64_t block = 0, total = 0, free = 0;
        ASSERT_TRUE(figures >> block >> total >> free);
        EXPECT_EQ(drive.totalvalue().value(), static_cast<std::int64_t>((block * total) >> 10));
        EXPECT_NEAR(static_cast<double>(drive.freevalue().value()), static_cast<double>((block * free) >> 10), 65536.0);
        EXPECT_TRUE(drive.system().value());
    }

    // Every address reported is one ip lists for that interface.
    Data::IpReportingModule ip(factory, source, "");
    const std::string ipBytes = ip.BuildReport();
    Messages::NetworkIPData ipReport;
    ASSERT_TRUE(ipReport.ParseFromString(ipBytes));
    for (const auto& adapter : ipReport.ips()) {
        const std::string listed = Shell("ip -o addr show dev '" + adapter.id() + "'");
        for (const auto& address : adapter.ips())
            EXPECT_NE(listed.find((address.v6() ? " inet6 " : " inet ") + address.ip() + "/"), std::string::npos)
                << adapter.id() << " " << address.ip() << "\n" << listed;
    }

    // Installed packages as apt lists them.
    Data::ApplicationsReportingModule applications(factory, "");
    Messages::ApplicationsData applicationReport;
    ASSERT_TRUE(applicationReport.ParseFromString(applications.BuildReport()));
    std::map<std::string, std::string> listed;
    std::istringstream lines(RunTool("/usr/bin/apt", {"list", "--installed"}).output);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t slash = line.find('/');
        std::istringstream fields(line.substr(slash == std::string::npos ? 0 : slash + 1));
        std::string origins, version;
        if (slash != std::string::npos && fields >> origins >> version)
            listed[line.substr(0, slash)] = version;
    }
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(applicationReport.applications_size(), static_cast<int>(listed.size()));
    for (const auto& application : applicationReport.applications())
        EXPECT_EQ(listed[application.name()], application.version()) << application.name();

    // Ordinary accounts (uid 1000 to 60000) in file order, as getent gives them.
    std::vector<std::string> accounts;
    std::istringstream entries(Shell("getent passwd"));
    for (std::string line; std::getline(entries, line);) {
        const std::vector<std::string> fields = Util::Split(line, ':');
        if (fields.size() < 3)
            continue;
        const long uid = std::stol(fields[2]);
        if (uid >= 1000 && uid <= 60000)
            accounts.push_back(fields[0]);
    }
    Data::UserAccountReportingModule users(factory, source, "");
    Messages::UserAccountsData userReport;
    ASSERT_TRUE(userReport.ParseFromString(users.BuildReport()));
    std::vector<std::string> reported;
    for (const auto& account : userReport.useraccounts())
        reported.push_back(account.name());
    EXPECT_EQ(reported, accounts);
}

constexpr int kNoNamespace = 77;

// The checks of the child on a 64 KiB tmpfs; the number of the first failed check, or 0.
int WriteOnFullDisk(const std::string& folder)
{
    if (!Support::PrivateMounts().empty() || ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
        return kNoNamespace;
    Util::UtilFactory factory;
    Fake::DataSource source;
    Fake::AllCollectors fakes{source};
    Data::CoreReportingModule core(factory, source, folder);
    const std::string path = folder + "/stats1.vxh";
    fakes.hardware.Set(40.0f);
    if (!core.UpdatePeriodicData())
        return 1;
    const std::string before = ReadAll(path);
    {
        std::FILE* filler = std::fopen((folder + "/filler").c_str(), "w");
        if (!filler)
            return 2;
        const std::string block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
        }
        std::fclose(filler);
    }
    Support::ClearLog();
    fakes.hardware.Set(10.0f);
    if (core.UpdatePeriodicData())
        return 3;
    if (!Support::Logged(LOG_ERR, "Failed write module 1 data to file " + path))
        return 4;
    Messages::CoreReportData stored;
    if (ReadAll(path) != before || !stored.ParseFromString(before) || stored.cpuusage().max() != 40)
        return 5;
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    if (names != std::set<std::string>{"filler", "stats1.vxh"})
        return 6;
    ::unlink((folder + "/filler").c_str());
    fakes.hardware.Set(70.0f);
    if (!core.UpdatePeriodicData() || !stored.ParseFromString(ReadAll(path)))
        return 7;
    // Both samples since the failed write: 10 and 70 folded after 40.
    if (stored.cpuusage().min() != 10 || stored.cpuusage().max() != 70 || stored.cpuusage().average() != 47)
        return 8;
    return 0;
}

TEST(ReportingOnThisHost, FullDiskLeavesTheStoredAggregateWhole)
{
    TempFolder folder;
    const Support::ChildResult result = Support::RunInChild(
        [] { return std::string(); }, [&] { return std::to_string(WriteOnFullDisk(folder.Path())); });
    ASSERT_EQ(result.status, Support::ChildResult::Done) << result.text;
    if (result.text == std::to_string(kNoNamespace))
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(result.text, "0") << "check " << result.text << " failed";
}

}  // namespace
}  // namespace ReportingTest
