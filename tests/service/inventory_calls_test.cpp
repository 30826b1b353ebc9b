// Inventory uploads against the fake service.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "collectors/process_list.h"
#include "platform/util_factory.h"
#include "support/exchange_support.h"

extern char** environ;

namespace ServiceTest {
namespace {

using InventoryCallsTest = ExchangeTest;

TEST_F(InventoryCallsTest, ComputerDetailsCarryThisAgentsOsAndArchitecture)
{
    Core::ComputerDetails details;
    details.identifier = kComputer;
    fake->SetScript(R"({"replies": {"SetComputerDetails": [{}, {"fault": {"string": "refused"}}]}})");
    auto connection = Connect();
    EXPECT_TRUE(connection->setComputerDetails(kComputer, details));
    const RecordedRequest request = OnlyRequest("SetComputerDetails");
    EXPECT_EQ(request.Value("details/OS"), "5");
    EXPECT_EQ(request.Value("details/Arch"), "3");
    EXPECT_EQ(request.Value("details/Identifier"), kComputer);
    EXPECT_EQ(request.Value("details/PingAddress"), std::nullopt);
    EXPECT_FALSE(request.Has("details/LastPingRoundtripTimes/PingLastRoundTripTimeResult"));

    details.lastPingRoundtripTimes = std::vector<Core::PingRoundTrip>{{"a.example", -1}, {"b.example", 9}};
    EXPECT_FALSE(connection->setComputerDetails(kComputer, details));
    EXPECT_NE(connection->lastError.find("refused"), std::string::npos);
    const RecordedRequest withTimes = fake->RequestsFor("SetComputerDetails").back();
    const std::string times = "details/LastPingRoundtripTimes/PingLastRoundTripTimeResult/";
    EXPECT_EQ(withTimes.Values(times + "Address"), (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(withTimes.Values(times + "LastRoundTripTime"), (std::vector<std::string>{"-1", "9"}));
    ExpectRequestsChecked();
}

// The eight list uploads: each record appears once under its list element, in order, and an
// empty list still sends the list element.
TEST_F(InventoryCallsTest, ListUploadsCarryTheCallersRecordsInOrder)
{
    std::string a = "a";
    Core::RunningProcessRecord process1, process2;
    process1.name = "a";
    process2.name = "b";
    Core::LoggedInUserRecord user;
    user.username = "a";
    Core::HardDriveRecord drive;
    drive.name = "a";
    Core::InstalledServiceRecord service1, service2;
    service1.name = "a";
    service2.name = "b";
    Core::AssetItem asset;
    asset.name = a;
    Core::SystemFieldRecord field;
    field.content = "a";
    Core::InstalledApplicationRecord application;
    application.name = "b";

    auto connection = Connect();
    struct Case {
        const char* operation;
        const char* recordPath;
        std::function<bool()> call;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"SetProcesses", "processes/Processes/RunningProcess/Name",
         [&] { return connection->setProcesses(kComputer, {process1, process2}); }, {"a", "b"}},
        {"SetLoggedInUsers", "users/Users/LoggedInUser/Username",
         [&] { return connection->setLoggedInUsers(kComputer, {user}); }, {"a"}},
        {"SetHardDrives", "hardDrives/Drives/HardDrive/Name",
         [&] { return connection->setHardDrives(kComputer, {drive}); }, {"a"}},
        {"SetServices", "services/Services/InstalledService/Name",
         [&] { return connection->setServices(kComputer, {service2, service1}); }, {"b", "a"}},
        {"SetAllServices", "services/Services/InstalledService/Name",
         [&] { return connection->setAllServices(kComputer, {service1}); }, {"a"}},
        {"SetAssets", "assets/Items/AssetItem/Name", [&] { return connection->setAssets(kComputer, {asset}); },
         {"a"}},
        {"SetAdaptedSystemFields", "fields/SystemFields/SystemFieldData/Content",
         [&] { return connection->setAdaptedSystemFields(kComputer, {field}); }, {"a"}},
        {"SetInstalledApplications", "installedApplications/Applications/InstalledApplication/Name",
         [&] { return connection->setInstalledApplications(kComputer, {application}); }, {"b"}},
    };
    for (const Case& test : cases) {
        EXPECT_TRUE(test.call()) << test.operation << ": " << connection->lastError;
        const RecordedRequest request = OnlyRequest(test.operation);
        EXPECT_EQ(request.Values(test.recordPath), test.names) << test.operation;
        const std::string identifier =
            std::string(test.operation) == "SetAdaptedSystemFields" ? "systemIdentifier" : "computerIdentifier";
        EXPECT_EQ(request.Value(identifier), kComputer) << test.operation;
    }

    EXPECT_TRUE(connection->setProcesses(kComputer, {}));
    const RecordedRequest empty = fake->RequestsFor("SetProcesses").back();
    EXPECT_TRUE(empty.Has("processes/Processes"));
    EXPECT_FALSE(empty.Has("processes/Processes/RunningProcess"));
    ExpectRequestsChecked();
}

// The service refuses a request with bytes that are no UTF-8. A process whose arguments hold such
// bytes reaches the upload from the real process list as valid text, and is accepted.
TEST_F(InventoryCallsTest, ProcessWithInvalidBytesInItsArgumentsIsAccepted)
{
    std::string shell = "/bin/sh", option = "-c", script = "sleep 30; :", marker = "vexholm-\xFF\xE9-marker";
    char* argv[] = {shell.data(), option.data(), script.data(), marker.data(), nullptr};
    // A group of its own, so that the sleep goes with the shell.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, "/bin/sh", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(0, spawned);
    struct Reap {
        pid_t pid;
        ~Reap()
        {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{child};

    Util::UtilFactory factory;
    std::vector<Types::ProcessInfo> listed;
    for (const Types::ProcessInfo& info : Data::Processes(factory).GetProcesses()) {
        if (info.pid == child)
            listed.push_back(info);
    }
    ASSERT_EQ(listed.size(), 1u);
    Core::RunningProcessRecord process;
    process.id = listed[0].pid;
    process.name = listed[0].command;
    process.username = listed[0].user;
    auto connection = Connect();
    EXPECT_TRUE(connection->setProcesses(kComputer, {process})) << connection->lastError;
    const RecordedRequest request = OnlyRequest("SetProcesses");
    EXPECT_EQ(request.error, "");
    const std::string name = request.Value("processes/Processes/RunningProcess/Name").value_or("");
    EXPECT_NE(name.find("sleep 30; : vexholm-"), std::string::npos) << name;
    EXPECT_NE(name.find("-marker"), std::string::npos) << name;

    process.name = "/bin/sh -c sleep 30; : " + marker;
    EXPECT_FALSE(connection->setProcesses(kComputer, {process}));
    EXPECT_NE(fake->Requests().back().error, "");
}

TEST_F(InventoryCallsTest, ServiceStatusesAndFlagsOnTheWire)
{
    using Status = Core::ServiceControllerStatus;
    const Status statuses[] = {Status::Stopped,         Status::StartPending, Status::StopPending, Status::Running,
                               Status::ContinuePending, Status::PausePending, Status::Paused};
    std::vector<Core::InstalledServiceRecord> services;
    for (const Status status : statuses)
        services.push_back({"s", "S", status, false, false});
    services[1].canStop = true;
    services[2].isMissed = true;
    auto connection = Connect();
    EXPECT_TRUE(connection->setAllServices(kComputer, services));
    const RecordedRequest request = OnlyRequest("SetAllServices");
    const std::string service = "services/Services/InstalledService/";
    EXPECT_EQ(request.Values(service + "Status"),
              (std::vector<std::string>{"Stopped", "StartPending", "StopPending", "Running", "ContinuePending",
                                        "PausePending", "Paused"}));
    EXPECT_EQ(request.Values(service + "CanStop"),
              (std::vector<std::string>{"false", "true", "false", "false", "false", "false", "false"}));
    EXPECT_EQ(request.Values(service + "IsMissed"),
              (std::vector<std::string>{"false", "false", "true", "false", "false", "false", "false"}));
    ExpectRequestsChecked();
}

TEST_F(InventoryCallsTest, HardDrivesFollowTheFileBrowsingSetting)
{
    auto connection = Connect();
    EXPECT_TRUE(connection->setHardDrives(kComputer, {}));
    ConfigFile config;
    config.fileBrowsing = false;
    WriteConfig(config);
    EXPECT_TRUE(connection->setHardDrives(kComputer, {}));
    const std::vector<RecordedRequest> requests = fake->RequestsFor("SetHardDrives");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Value("hardDrives/FileBrowsingEnabled"), "true");
    EXPECT_EQ(requests[1].Value("hardDrives/FileBrowsingEnabled"), "false");
    for (const RecordedRequest& request : requests)
        EXPECT_EQ(request.Value("hardDrives/EmailEnabled"), "false");
    ExpectRequestsChecked();
}

TEST_F(InventoryCallsTest, NetworkInterfacesAreGroupedByMacAddress)
{
    auto connection = Connect();
    EXPECT_TRUE(connection->registerNetworkInterfacesV2(
        kComputer, {{"m2", "10.0.0.1"}, {"m1", "10.0.0.2"}, {"m2", "10.0.0.3"}, {"m2", "10.0.0.1"}}));
    EXPECT_TRUE(connection->registerNetworkInterfacesV2(kComputer, {}));

    const std::vector<RecordedRequest> requests = fake->RequestsFor("RegisterNetworkInterfacesV2");
    ASSERT_EQ(requests.size(), 2u);
    const std::string record = "interfaceAddresses/NetworkInterfaces/NetworkInterfaceAddress";
    EXPECT_EQ(requests[0].Values(record + "/MacAddress"), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(requests[0].Values(record + "/IpV4Addresses/string"),
              (std::vector<std::string>{"10.0.0.2", "10.0.0.1", "10.0.0.3", "10.0.0.1"}));
    EXPECT_FALSE(requests[0].Has(record + "/IpV6Addresses"));
    EXPECT_TRUE(requests[1].Has("interfaceAddresses/NetworkInterfaces"));
    EXPECT_FALSE(requests[1].Has(record));
    ExpectRequestsChecked();
}

}  // namespace
}  // namespace ServiceTest
