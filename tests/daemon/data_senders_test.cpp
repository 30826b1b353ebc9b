// The records of the data senders: processes against ps and /proc, applications against
// dpkg-query, all services against `service --status-all`, and tables for what the host cannot
// give (sizes, rates, monitors).
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>

#include "support/child_process.h"
#include "support/files.h"
#include "daemon/daemon_state.h"
#include "daemon/data_senders.h"
#include "daemon/record_converters.h"
#include "platform/strings.h"

namespace {

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

Types::ProcessInfo Process(const std::string& command)
{
    Types::ProcessInfo process;
    process.pid = 42;
    process.command = command;
    return process;
}

TEST(ProcessRecords, TheTestsOwnRecordAndKthreaddAgreeWithPs)
{
    const std::unique_ptr<Data::IProcesses> list = data_factory.CreateProcesses(util_factory);
    ASSERT_TRUE(list);
    const std::vector<Types::ProcessInfo> processes = list->GetProcesses();
    RecordSet<ns1__RunningProcess> records = process_records(processes);
    ASSERT_EQ(processes.size(), records.records.size());

    const ns1__RunningProcess* own = nullptr;
    const ns1__RunningProcess* kthreadd = nullptr;
    for (const ns1__RunningProcess& record : records.records) {
        if (record.Id == getpid())
            own = &record;
        if (record.Id == 2)
            kthreadd = &record;
    }
    ASSERT_NE(nullptr, own);
    // What ps shows (under an emulator its command line comes first).
    std::string args = Support::ShellOutput("ps -o args= -p " + std::to_string(getpid()));
    args.erase(args.find_last_not_of(" \n") + 1);
    EXPECT_EQ(args, *own->Description);
    const std::filesystem::path program(args.substr(0, args.find(' ')));
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    EXPECT_EQ(program.filename().string(), *own->Name);
    EXPECT_EQ(program.filename().string(), *own->FileName);
    EXPECT_EQ(program.parent_path().string() + "/", *own->FilePath);
    EXPECT_EQ(Support::ShellOutput("id -un").substr(0, own->Username->size()), *own->Username);
    EXPECT_EQ(" seconds", own->CPUTimeSeconds->substr(own->CPUTimeSeconds->size() - 8));
    EXPECT_GE(own->NoThreads, 1);

    if (kthreadd) {
        EXPECT_EQ("[kthreadd]", *kthreadd->Name);
        EXPECT_EQ("[kthreadd]", *kthreadd->Description);
        EXPECT_EQ("", *kthreadd->FileName);
        EXPECT_EQ("", *kthreadd->FilePath);
    }
}

TEST(ProcessRecords, FirstWordsThatNameNoFileGiveTheWholeLine)
{
    Support::TempFolder folder;
    const std::filesystem::path loop = folder / "loop";
    std::filesystem::create_symlink(loop, loop);
    const std::string longName = "/tmp/" + std::string(300, 'a') + " --flag";
    const std::string looping = (loop / "x").string() + " run";
    struct Case {
        std::string command, name, fileName, filePath;
    };
    const Case cases[] = {
        {"/bin/sh -c true", "sh", "sh", "/bin/"},
        {"/bin/sh", "sh", "sh", "/bin/"},
        {"[kworker/0:1]", "[kworker/0:1]", "", ""},
        {longName, longName, "", ""},
        {looping, looping, "", ""},
        {"/no/such/program x", "/no/such/program x", "", ""},
        {"", "", "", ""},
        {"/bin/sh \xff-x", "sh", "sh", "/bin/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.substr(0, 40));
        Types::ProcessInfo process = Process(c.command);
        process.cpuUsage = 12.349;
        process.cpuTime = std::chrono::seconds(75);
        process.residentMemory = 2500000;
        process.threadCount = 3;
        process.user = "root";
        RecordSet<ns1__RunningProcess> records = process_records({process});
        const ns1__RunningProcess& record = records.records.at(0);
        EXPECT_EQ(c.name, *record.Name);
        EXPECT_EQ(Util::SanitizeUtf8(c.command), *record.Description);
        EXPECT_EQ(c.fileName, *record.FileName);
        EXPECT_EQ(c.filePath, *record.FilePath);
        EXPECT_EQ(1234, record.CPUPercentage);
        EXPECT_EQ("75 seconds", *record.CPUTimeSeconds);
        EXPECT_EQ(3, record.NoThreads);
        EXPECT_EQ("root", *record.Username);
    }
}

TEST(DriveRecords, SizesPercentagesAndSaturation)
{
    struct Case {
        std::uint64_t total, free;
        int percentage, megabytes;
    };
    const Case cases[] = {
        {0, 0, 0, 0},
        {1000000000, 250000000, 25, 250},
        {3, 2, 66, 0},
        {1000000, 1500000 / 3, 50, 1},    // 0.5 MB rounds away from zero
        {5000000000000000000ull, 4000000000000000000ull, 80, INT_MAX},  // exabytes saturate
    };
    for (const Case& c : cases) {
        Data::DriveData drive;
        drive.fileSystemId = 2049;
        drive.device = "/dev/sda1";
        drive.fileSystemType = "ext4";
        drive.mountPoint = "/";
        drive.totalBytes = c.total;
        drive.freeBytes = c.free;
        RecordSet<ns1__HardDrive> records = drive_records({drive});
        const ns1__HardDrive& record = records.records.at(0);
        EXPECT_EQ(c.percentage, record.FreePercentage) << c.total;
        EXPECT_EQ(c.megabytes, record.FreeSizeMB) << c.total;
        EXPECT_EQ("2049", *record.Id);
        EXPECT_EQ("/", *record.Name);
        EXPECT_EQ("/dev/sda1, ext4", *record.Description);
        EXPECT_EQ(0u, record.TotalSizeBytes);
    }
}

TEST(NetworkStatusRecords, OnlyInterfacesWithTrafficAndRatesSaturate)
{
    Data::NetworkInterfaceData eth;
    eth.name = "eth0";
    eth.type = "eth";
    eth.isUp = true;
    eth.addresses = {{"fe80::1", true, ""}, {"10.0.0.7", false, "255.0.0.0"}};
    Data::NetworkInterfaceData quiet;
    quiet.name = "eth1";
    Data::NetworkInterfaceData down;
    down.name = "wlan0";
    const std::vector<Data::InterfaceTrafficData> traffic = {
        {"wlan0", 0, 0}, {"eth0", 5000000000ull, 1500}, {"other", 1, 1}};
    RecordSet<ns1__NetworkStatus> records = network_status_records({eth, quiet, down}, traffic);
    ASSERT_EQ(2u, records.records.size());
    const ns1__NetworkStatus& first = records.records[0];
    EXPECT_EQ("eth0", *first.Id);
    EXPECT_EQ("eth0", *first.Name);
    EXPECT_EQ("eth", *first.Type);
    EXPECT_EQ("Up", *first.Status);
    EXPECT_EQ("10.0.0.7", *first.IPAddresses);
    EXPECT_EQ(INT_MAX, first.DownloadPerSecondValue) << "2^31 and more saturate";
    EXPECT_EQ(1500, first.UploadPerSecondValue);
    EXPECT_EQ("/s", first.DownloadPerSecond->substr(first.DownloadPerSecond->size() - 2));
    EXPECT_EQ(nullptr, first.Description);
    const ns1__NetworkStatus& second = records.records[1];
    EXPECT_EQ("Down", *second.Status);
    EXPECT_EQ("", *second.IPAddresses);
    EXPECT_EQ(0, second.DownloadPerSecondValue);
}

TEST(MonitoredServiceRecords, OneRecordPerProcessId)
{
    MonitoredServiceState daemon;
    daemon.service.Name = "sshd";
    daemon.service.DisplayName = "SSH";
    daemon.service.IsDaemon = true;
    daemon.service.Pids = {10, 11};
    daemon.service.CanBeStopped = true;
    daemon.isRunning = true;
    MonitoredServiceState program;
    program.service.Name = "worker";
    program.service.Path = "/opt/worker";
    program.service.Pids = {7};
    MonitoredServiceState missing;
    missing.service.Path = "/opt/gone";
    missing.isMissing = true;

    RecordSet<ns1__InstalledService> records = monitored_service_records({daemon, program, missing});
    std::vector<std::string> names;
    for (const ns1__InstalledService& record : records.records)
        names.push_back(*record.Name);
    EXPECT_EQ((std::vector<std::string>{"sshd", "sshd", "/opt/worker (7)", "/opt/gone"}), names);
    EXPECT_EQ(ns1__ServiceControllerStatus__Running, records.records[0].Status);
    EXPECT_TRUE(records.records[0].CanStop);
    EXPECT_EQ(ns1__ServiceControllerStatus__Stopped, records.records[2].Status);
    EXPECT_FALSE(*records.records[2].IsMissed);
    EXPECT_TRUE(*records.records[3].IsMissed);
}

TEST(ComputerDetails, PingRule)
{
    const std::function<bool()> yes = [] { return true; };
    const std::function<bool()> no = [] { return false; };
    {
        ComputerDetailsRecord details;
        apply_ping_rule(details, std::nullopt, yes);
        EXPECT_EQ(-2, details.record.LastPingRoundtripTime) << "no monitor";
    }
    {
        ComputerDetailsRecord details;
        apply_ping_rule(details, PingHistory{}, yes);
        EXPECT_EQ(-1, details.record.LastPingRoundtripTime) << "nothing pinged yet";
        EXPECT_EQ(nullptr, details.record.LastPingRoundtripTimes);
    }
    const PingHistory history{{"b.example", {5, 9}}, {"a.example", {}}};
    {
        ComputerDetailsRecord details;
        apply_ping_rule(details, history, yes);
        EXPECT_EQ(0, details.record.LastPingRoundtripTime);
        ASSERT_NE(nullptr, details.record.LastPingRoundtripTimes);
        const auto& results = details.record.LastPingRoundtripTimes->PingLastRoundTripTimeResult;
        ASSERT_EQ(2u, results.size());
        EXPECT_EQ("a.example", *results[0]->Address);
        EXPECT_EQ(-1, results[0]->LastRoundTripTime);
        EXPECT_EQ("b.example", *results[1]->Address);
        EXPECT_EQ(9, results[1]->LastRoundTripTime);
        EXPECT_EQ(nullptr, details.record.PingAddress);
    }
    {
        ComputerDetailsRecord details;
        apply_ping_rule(details, history, no);
        EXPECT_EQ("a.example", *details.record.PingAddress);
        EXPECT_EQ(-1, details.record.LastPingRoundtripTime);
        EXPECT_EQ(nullptr, details.record.LastPingRoundtripTimes);
    }
}

TEST(ComputerDetails, FixedFieldsAndNoPingMonitor)
{
    const std::shared_ptr<ComputerDetailsRecord> details = build_computer_details();
    const ns1__ComputerDetails& record = details->record;
    EXPECT_EQ(2, record.ComputerType);
    EXPECT_EQ(2024041801, record.AgentCurrentVersion);
    EXPECT_EQ("9.6", *record.AgentCurrentVersionText);
    EXPECT_TRUE(record.IsOnline);
    EXPECT_EQ(-2, record.LastPingRoundtripTime);
    EXPECT_EQ("0%", *record.CPUUsage);
    EXPECT_EQ(113u, record.Features->size());
}

TEST(InstalledApplications, EqualDpkgQuery)
{
    const std::unique_ptr<Util::IPackageManager> packages = util_factory.CreatePackageManager();
    ASSERT_TRUE(packages);
    const std::optional<std::vector<Util::Package>> installed = packages->GetInstalledPackages();
    ASSERT_TRUE(installed);
    RecordSet<ns1__InstalledApplication> records = application_records(*installed);
    std::set<std::string> ours;
    for (const ns1__InstalledApplication& record : records.records) {
        ours.insert(*record.Name + " " + *record.Version);
        EXPECT_EQ("", *record.Publisher);
        EXPECT_FALSE(record.CanUninstall);
        EXPECT_EQ(nullptr, record.Id);
    }
    std::set<std::string> dpkg;
    for (const std::string& line :
         Lines(Support::ShellOutput("dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package} ${Version}\\n'"))) {
        if (line.compare(0, 4, "ii  ") == 0)
            dpkg.insert(line.substr(4));
    }
    std::set<std::string> dpkgPlain;
    for (const std::string& line :
         Lines(Support::ShellOutput("dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Version}\\n'"))) {
        if (line.compare(0, 4, "ii  ") == 0)
            dpkgPlain.insert(line.substr(4));
    }
    ASSERT_FALSE(dpkg.empty());
    std::vector<std::string> onlyOurs, onlyDpkg;
    std::set_difference(ours.begin(), ours.end(), dpkgPlain.begin(), dpkgPlain.end(), std::back_inserter(onlyOurs));
    std::set_difference(dpkgPlain.begin(), dpkgPlain.end(), ours.begin(), ours.end(), std::back_inserter(onlyDpkg));
    EXPECT_TRUE(ours == dpkg || ours == dpkgPlain) << ours.size() << " vs " << dpkg.size() << " "
        << (onlyOurs.empty() ? "" : onlyOurs[0]) << " / " << (onlyDpkg.empty() ? "" : onlyDpkg[0]);
}

TEST(AllServices, CollectedServicesAgreeWithServiceStatusAllAndAMissingPolicyServiceIsAdded)
{
    if (std::filesystem::exists("/run/systemd/system"))
        GTEST_SKIP() << "systemd host: services are listed by systemctl";
    const std::unique_ptr<Data::IServices> list = data_factory.CreateServices(util_factory);
    ASSERT_TRUE(list);
    std::optional<std::vector<Data::ServiceData>> services = list->GetServices();
    ASSERT_TRUE(services);

    ServiceNotificationSettings policy;
    policy.Services = {{"no-such-policy-service", "", {}}, {"no-such-policy-service", "", {}}};
    if (!services->empty())
        policy.Services.push_back({services->front().name, "", {}});
    const std::size_t collected = services->size();
    add_missing_policy_services(*services, {policy});
    ASSERT_EQ(collected + 1, services->size()) << "a name listed twice is added once";

    ConvertedServices converted = convert_services(*services);
    const std::vector<ns1__InstalledService*> array = make_array_of_installed_service(converted);
    std::map<std::string, int> ours;
    for (std::size_t i = 0; i + 1 < array.size(); ++i)
        ours[*array[i]->Name] = array[i]->Status;
    std::map<std::string, int> tool;
    for (const std::string& line : Lines(Support::ShellOutput("service --status-all 2>/dev/null"))) {
        char state = 0;
        char name[256] = {};
        if (std::sscanf(line.c_str(), " [ %c ] %255s", &state, name) == 2 && state != '?')
            tool[name] = state == '+' ? ns1__ServiceControllerStatus__Running : ns1__ServiceControllerStatus__Stopped;
    }
    EXPECT_EQ(tool, ours);
    const ns1__InstalledService& missing = *array.back();
    EXPECT_EQ("no-such-policy-service", *missing.Name);
    EXPECT_EQ("no-such-policy-service", *missing.DisplayName);
    EXPECT_EQ(ns1__ServiceControllerStatus__Stopped, missing.Status);
    EXPECT_TRUE(*missing.IsMissed);
}

}  // namespace
