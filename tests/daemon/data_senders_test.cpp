// The records of the data senders: processes against ps and /proc, applications against
// dpkg-query, all services against `service --status-all`, and tables for what the host cannot
// give (sizes, rates, monitors).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/data_senders.h"
#include "daemon/record_converters.h"
#include "platform/bounded_call.h"
#include "platform/strings.h"
#include "support/busy_reads.h"
#include "support/child_process.h"
#include "support/daemon_context.h"
#include "support/files.h"
#include "support/fuse_files.h"
#include "support/sandbox.h"
#include "support/wait.h"
#include "version.h"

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
    Util::UtilFactory factory;
    const std::unique_ptr<Data::IProcesses> list = Data::DataFactory().CreateProcesses(factory);
    ASSERT_TRUE(list);
    const std::vector<Types::ProcessInfo> processes = list->GetProcesses();
    const std::vector<Core::RunningProcessRecord> records = process_records(processes);
    ASSERT_EQ(processes.size(), records.size());

    const Core::RunningProcessRecord* own = nullptr;
    const Core::RunningProcessRecord* kthreadd = nullptr;
    for (const Core::RunningProcessRecord& record : records) {
        if (record.id == getpid())
            own = &record;
        if (record.id == 2)
            kthreadd = &record;
    }
    ASSERT_NE(nullptr, own);
    // What ps shows (under an emulator its command line comes first).
    std::string args = Support::ShellOutput("ps -o args= -p " + std::to_string(getpid()));
    args.erase(args.find_last_not_of(" \n") + 1);
    EXPECT_EQ(args, own->description);
    const std::filesystem::path program(args.substr(0, args.find(' ')));
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    EXPECT_EQ(program.filename().string(), own->name);
    EXPECT_EQ(program.filename().string(), own->fileName);
    EXPECT_EQ(program.parent_path().string() + "/", own->filePath);
    EXPECT_EQ(Support::ShellOutput("id -un").substr(0, own->username.size()), own->username);
    EXPECT_EQ(" seconds", own->cpuTimeSeconds.substr(own->cpuTimeSeconds.size() - 8));
    EXPECT_GE(own->threadCount, 1);

    if (kthreadd) {
        EXPECT_EQ("[kthreadd]", kthreadd->name);
        EXPECT_EQ("[kthreadd]", kthreadd->description);
        EXPECT_EQ("", kthreadd->fileName);
        EXPECT_EQ("", kthreadd->filePath);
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
        const std::vector<Core::RunningProcessRecord> records = process_records({process});
        const Core::RunningProcessRecord& record = records.at(0);
        EXPECT_EQ(c.name, record.name);
        EXPECT_EQ(Util::SanitizeUtf8(c.command), record.description);
        EXPECT_EQ(c.fileName, record.fileName);
        EXPECT_EQ(c.filePath, record.filePath);
        EXPECT_EQ(1234, record.cpuPercentage);
        EXPECT_EQ("75 seconds", record.cpuTimeSeconds);
        EXPECT_EQ(3, record.threadCount);
        EXPECT_EQ("root", record.username);
    }
}

// A program on a file system that does not answer costs the list its own name only: that process
// is named by its command line, the others by their programs, and the mount keeps one thread
// whatever is asked of it. Until then the list names the program as it names any other. In a mount
// table of the test's own: a file system that does not answer, in the host's, would hold whatever
// else on the machine asks it (the drive lists of daemons under test beside it, `df`).
TEST(ProcessRecords, AProgramOnAFileSystemThatDoesNotAnswerIsNamedByItsCommandLine)
{
    if (const std::string error = Support::PrivateMounts(); !error.empty())
        GTEST_SKIP() << error;
    Support::TempFolder folder;
    Support::FuseFiles files(folder.File("fuse"));
    if (const std::string error = files.Mount(); !error.empty())
        GTEST_SKIP() << "no FUSE here: " << error;
    const std::string stuck = files.Path("plain") + " --serve";
    const std::vector<Types::ProcessInfo> processes = {Process("/bin/sh -c true"), Process(stuck),
                                                       Process("/no/such/program"), Process("/bin/sh")};
    const std::vector<std::string> answered = {"sh", "plain", "/no/such/program", "sh"};
    std::vector<std::string> names;
    for (const Core::RunningProcessRecord& record : process_records(processes))
        names.push_back(record.name);
    EXPECT_EQ(names, answered);

    files.HoldEverything();
    const std::vector<std::string> refused = {"sh", stuck, "/no/such/program", "sh"};
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        auto list = std::async(std::launch::async, [&] { return process_records(processes); });
        ASSERT_EQ(list.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        names.clear();
        for (const Core::RunningProcessRecord& record : list.get())
            names.push_back(record.name);
        EXPECT_EQ(names, refused);
        // The threads of this process tell what the mount costs.
        EXPECT_EQ(Util::BoundedCallThreads(), 1u) << "one thread waits on the mount, however often it is asked";
    }
    ASSERT_TRUE(files.Release());
    EXPECT_TRUE(Support::WaitUntil([] { return Util::BoundedCallThreads() == 0; }));
}

// Programs on a share that answers each call 1.5 s after it came, many at once, busy with two
// readers whose calls pass its gate as a view's do, are named by their programs and folder: their
// lookups wait for no call but their own, and go on beside each other. In a mount table of the
// test's own.
TEST(ProcessRecords, AProgramOnASlowShareBusyWithViewsIsNamed)
{
    if (const std::string error = Support::PrivateMounts(); !error.empty())
        GTEST_SKIP() << error;
    Support::TempFolder folder;
    Support::FuseFiles files(folder.File("fuse"));
    if (const std::string error = files.Mount(); !error.empty())
        GTEST_SKIP() << "no FUSE here: " << error;
    Support::BusyReads readers(files.Path("plain"), 2);
    ASSERT_TRUE(readers.Started());
    files.SetRequestLatency(std::chrono::milliseconds(1500));
    const std::size_t before = readers.Reads();
    ASSERT_TRUE(Support::WaitUntil([&] { return readers.Reads() >= before + 4; }, std::chrono::seconds(120)));

    const std::vector<std::string> programs = {"plain", "silent", "empty-now"};
    std::vector<Types::ProcessInfo> processes = {Process("/bin/sh")};
    for (const std::string& program : programs)
        processes.push_back(Process(files.Path(program) + " --serve"));
    std::vector<std::string> named;
    for (const Core::RunningProcessRecord& record : process_records(processes))
        named.push_back(record.filePath + record.name);
    std::vector<std::string> expected = {"/bin/sh"};
    for (const std::string& program : programs)
        expected.push_back(files.Path(program));
    EXPECT_EQ(named, expected);
    EXPECT_EQ(readers.Refused(), 0u);
}

// The first list after three mounts die names every program on a healthy file system by its program
// and folder, those whose paths sort after the dead ones too (the root file system's and a
// tmpfs's): the dead mounts cost only their own programs, which are named by their command lines.
// In a mount table of the test's own (root).
TEST(ProcessRecords, ThreeMountsThatDieCostOnlyTheirOwnPrograms)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const Support::TempFolder folder;
    const auto names = [&]() -> std::string {
        std::vector<std::unique_ptr<Support::FuseFiles>> dead;
        for (int i = 0; i < 3; ++i) {
            dead.push_back(std::make_unique<Support::FuseFiles>(folder / ("dead" + std::to_string(i))));
            if (const std::string error = dead.back()->Mount(); !error.empty())
                return "skip: no FUSE here: " + error;
        }
        const std::string tmpfs = folder / "tmpfs";
        if (::mkdir(tmpfs.c_str(), 0755) != 0 || ::mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, "size=1m") != 0)
            return "skip: no tmpfs: " + std::string(std::strerror(errno));
        Support::WriteText(tmpfs + "/tool", "#!/bin/sh\n");
        std::vector<Types::ProcessInfo> processes;
        for (const auto& files : dead)
            processes.push_back(Process(files->Path("plain") + " --serve"));
        processes.push_back(Process(tmpfs + "/tool --run"));
        std::error_code error;
        std::vector<std::string> programs;
        for (const auto& entry : std::filesystem::directory_iterator("/usr/bin", error)) {
            if (entry.is_regular_file(error))
                programs.push_back(entry.path().string());
        }
        std::sort(programs.begin(), programs.end());
        programs.resize(std::min<std::size_t>(programs.size(), 40));
        for (const std::string& program : programs)
            processes.push_back(Process(program + " -x"));
        for (const auto& files : dead)
            files->HoldEverything();
        std::string text;
        for (const Core::RunningProcessRecord& record : process_records(processes))
            text += record.name + "|" + record.filePath + "\n";
        for (const auto& files : dead)
            files->Release();
        Support::WaitUntil([] { return Util::BoundedCallThreads() == 0; });
        std::string expected;
        for (const auto& files : dead)
            expected += files->Path("plain") + " --serve|\n";
        expected += "tool|" + tmpfs + "/\n";
        for (const std::string& program : programs)
            expected += std::filesystem::path(program).filename().string() + "|/usr/bin/\n";
        return text == expected ? "same" : "named:\n" + text + "expected:\n" + expected;
    };
    const auto privateMounts = [] { return Support::PrivateMounts(); };
    const Support::ChildResult result = Support::RunInChild(privateMounts, names);
    if (result.status == Support::ChildResult::Unsupported || result.text.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << result.text;
    EXPECT_EQ(result.text, "same");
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
        const std::vector<Core::HardDriveRecord> records = drive_records({drive});
        const Core::HardDriveRecord& record = records.at(0);
        EXPECT_EQ(c.percentage, record.freePercentage) << c.total;
        EXPECT_EQ(c.megabytes, record.freeSizeMb) << c.total;
        EXPECT_EQ("2049", record.id);
        EXPECT_EQ("/", record.name);
        EXPECT_EQ("/dev/sda1, ext4", record.description);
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
    const std::vector<Core::NetworkStatusRecord> records = network_status_records({eth, quiet, down}, traffic);
    ASSERT_EQ(2u, records.size());
    const Core::NetworkStatusRecord& first = records[0];
    EXPECT_EQ("eth0", first.id);
    EXPECT_EQ("eth0", first.name);
    EXPECT_EQ("eth", first.type);
    EXPECT_EQ("Up", first.status);
    EXPECT_EQ("10.0.0.7", first.ipAddresses);
    EXPECT_EQ(INT_MAX, first.downloadPerSecondValue) << "2^31 and more saturate";
    EXPECT_EQ(1500, first.uploadPerSecondValue);
    EXPECT_EQ("/s", first.downloadPerSecond.substr(first.downloadPerSecond.size() - 2));
    const Core::NetworkStatusRecord& second = records[1];
    EXPECT_EQ("Down", second.status);
    EXPECT_EQ("", second.ipAddresses);
    EXPECT_EQ(0, second.downloadPerSecondValue);
}

TEST(MonitoredServiceRecords, OneRecordPerProcessId)
{
    Monitoring::ServiceState daemon;
    daemon.service.Name = "sshd";
    daemon.service.DisplayName = "SSH";
    daemon.service.IsDaemon = true;
    daemon.service.Pids = {10, 11};
    daemon.service.CanBeStopped = true;
    daemon.running = true;
    Monitoring::ServiceState program;
    program.service.Name = "worker";
    program.service.Path = "/opt/worker";
    program.service.Pids = {7};
    Monitoring::ServiceState missing;
    missing.service.Path = "/opt/gone";
    missing.missing = true;

    const std::vector<Core::InstalledServiceRecord> records = monitored_service_records({daemon, program, missing});
    std::vector<std::string> names;
    for (const Core::InstalledServiceRecord& record : records)
        names.push_back(record.name);
    EXPECT_EQ((std::vector<std::string>{"sshd", "sshd", "/opt/worker (7)", "/opt/gone"}), names);
    EXPECT_EQ(Core::ServiceControllerStatus::Running, records[0].status);
    EXPECT_TRUE(records[0].canStop);
    EXPECT_EQ(Core::ServiceControllerStatus::Stopped, records[2].status);
    EXPECT_FALSE(records[2].isMissed);
    EXPECT_TRUE(records[3].isMissed);
}

TEST(ComputerDetails, PingRule)
{
    const std::function<bool()> yes = [] { return true; };
    const std::function<bool()> no = [] { return false; };
    {
        Core::ComputerDetails details;
        apply_ping_rule(details, std::nullopt, yes);
        EXPECT_EQ(-2, details.lastPingRoundtripTime) << "no monitor";
    }
    {
        Core::ComputerDetails details;
        apply_ping_rule(details, PingHistory{}, yes);
        EXPECT_EQ(-1, details.lastPingRoundtripTime) << "nothing pinged yet";
        EXPECT_FALSE(details.lastPingRoundtripTimes);
    }
    const PingHistory history{{"b.example", {5, 9}}, {"a.example", {}}};
    {
        Core::ComputerDetails details;
        apply_ping_rule(details, history, yes);
        EXPECT_EQ(0, details.lastPingRoundtripTime);
        ASSERT_TRUE(details.lastPingRoundtripTimes);
        const std::vector<Core::PingRoundTrip>& results = *details.lastPingRoundtripTimes;
        ASSERT_EQ(2u, results.size());
        EXPECT_EQ("a.example", results[0].address);
        EXPECT_EQ(-1, results[0].lastRoundTripTime);
        EXPECT_EQ("b.example", results[1].address);
        EXPECT_EQ(9, results[1].lastRoundTripTime);
        EXPECT_FALSE(details.pingAddress);
    }
    {
        Core::ComputerDetails details;
        apply_ping_rule(details, history, no);
        EXPECT_EQ("a.example", details.pingAddress);
        EXPECT_EQ(-1, details.lastPingRoundtripTime);
        EXPECT_FALSE(details.lastPingRoundtripTimes);
    }
}

TEST(ComputerDetails, FixedFieldsAndNoPingMonitor)
{
    const Support::TestDaemon daemon;
    const std::shared_ptr<Core::ComputerDetails> details = build_computer_details(daemon.context);
    const Core::ComputerDetails& record = *details;
    EXPECT_EQ(2, record.computerType);
    EXPECT_EQ(Version::kBuildNumber, record.agentCurrentVersion);
    EXPECT_EQ(Version::kVersionText, record.agentCurrentVersionText);
    EXPECT_TRUE(record.isOnline);
    EXPECT_EQ(-2, record.lastPingRoundtripTime);
    EXPECT_EQ("0%", record.cpuUsage);
    EXPECT_EQ(113u, record.features.size());
}

TEST(InstalledApplications, EqualDpkgQuery)
{
    const std::unique_ptr<Util::IPackageManager> packages = Util::UtilFactory().CreatePackageManager();
    ASSERT_TRUE(packages);
    const std::optional<std::vector<Util::Package>> installed = packages->GetInstalledPackages();
    ASSERT_TRUE(installed);
    const std::vector<Core::InstalledApplicationRecord> records = application_records(*installed);
    std::set<std::string> ours;
    for (const Core::InstalledApplicationRecord& record : records) {
        ours.insert(record.name + " " + record.version);
        EXPECT_EQ("", record.publisher);
        EXPECT_FALSE(record.canUninstall);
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
    Util::UtilFactory factory;
    const std::unique_ptr<Data::IServices> list = Data::DataFactory().CreateServices(factory);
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

    const std::vector<Core::InstalledServiceRecord> array = convert_services(*services);
    std::map<std::string, Core::ServiceControllerStatus> ours;
    for (std::size_t i = 0; i + 1 < array.size(); ++i)
        ours[array[i].name] = array[i].status;
    std::map<std::string, Core::ServiceControllerStatus> tool;
    for (const std::string& line : Lines(Support::ShellOutput("service --status-all 2>/dev/null"))) {
        char state = 0;
        char name[256] = {};
        if (std::sscanf(line.c_str(), " [ %c ] %255s", &state, name) == 2 && state != '?')
            tool[name] = state == '+' ? Core::ServiceControllerStatus::Running : Core::ServiceControllerStatus::Stopped;
    }
    EXPECT_EQ(tool, ours);
    const Core::InstalledServiceRecord& missing = array.back();
    EXPECT_EQ("no-such-policy-service", missing.name);
    EXPECT_EQ("no-such-policy-service", missing.displayName);
    EXPECT_EQ(Core::ServiceControllerStatus::Stopped, missing.status);
    EXPECT_TRUE(missing.isMissed);
}

}  // namespace
