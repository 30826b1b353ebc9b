// Notifications end to end: the start-up fetch, STARTUP and its syslog datagram, the network
// interfaces, a disk alert from a filled ext4 image held back until the operator resumes it,
// SHUTDOWN on SIGTERM while the computer goes down, a stop while the service stalls, and an alert
// that fires just after a stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_run.h"
#include "support/child_process.h"
#include "support/group_policy_encoding.h"

namespace {

using E2e::DaemonRun;
using E2e::SyslogReceiver;
using E2e::WaitUntil;
using namespace std::chrono_literals;

constexpr char kDiskAlert[] = "LOW_HDD_FREE_SPACE_0_/var/e2e-disk_50";

// The first IPv4 address of each interface but the loopback, as `ip` shows them.
std::set<std::string> HostIpv4Addresses()
{
    std::set<std::string> addresses, seen;
    std::istringstream lines(Support::ShellOutput("ip -o -4 addr show"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string index, name, family, address;
        words >> index >> name >> family >> address;
        if (name == "lo" || !seen.insert(name).second)
            continue;
        addresses.insert(address.substr(0, address.find('/')));
    }
    return addresses;
}

std::vector<ServiceTest::RecordedRequest> Sent(const DaemonRun& run, const std::string& identifier)
{
    std::vector<ServiceTest::RecordedRequest> sent;
    for (const ServiceTest::RecordedRequest& request : run.RequestsFor("SendNotification")) {
        if (request.Value("notification/Identifier") == identifier)
            sent.push_back(request);
    }
    return sent;
}

using NotificationsEndToEnd = E2e::RootTest;

std::string Script(bool resume)
{
    std::string script = R"({"intervals": {"min": 1, "max": 2}, "notifications": [{"Id": 1, "Identifier": ")" +
                         std::string(kDiskAlert) +
                         R"(", "Priority": "NORMAL", "DateTime": "2026-01-01T00:00:00Z", "Read": false,
        "Active": true, "WorkflowExecutionId": 0}])";
    if (resume)
        script += R"(, "commands": [{"Command": "RESUME_NOTIFICATION", "Arguments": ")" + std::string(kDiskAlert) +
                  R"("}])";
    return script + "}";
}

TEST_F(NotificationsEndToEnd, StartupDiskAlertAfterResumeAndShutdown)
{
    SyslogReceiver syslog;
    DaemonRun run(Script(false));
    run.WriteConfig("Lab", "    <Notifications>\n        <OnOnline Enabled=\"true\"/>\n"
                           "        <OnShutdown Enabled=\"true\"/>\n"
                           "        <LowHDDSpace>\n            <Hdd Enabled=\"true\" Path=\"/var/e2e-disk\" "
                           "Percentage=\"50\"/>\n        </LowHDDSpace>\n    </Notifications>\n"
                           "    <SyslogServer Enabled=\"true\" Server=\"127.0.0.1\" Port=\"" +
                               std::to_string(syslog.port()) + "\"/>\n");
    // A 32 MiB ext4 image, three quarters filled, mounted inside the daemon's namespace.
    const std::string image = run.Work() + "/disk.img";
    ASSERT_EQ(0, std::system(("truncate -s 32M " + image + " && mkfs.ext4 -q -F " + image).c_str()));
    E2e::WriteFile(run.Work() + "/setup", "mkdir -p /var/e2e-disk\nmount -o loop " + image +
                                              " /var/e2e-disk\nfallocate -l 24M /var/e2e-disk/fill\n");
    run.StartForeground();

    ASSERT_TRUE(WaitUntil([&] { return !Sent(run, "STARTUP_-1").empty(); })) << E2e::ReadFile(run.Work() + "/syslog");
    const ServiceTest::RecordedRequest startup = Sent(run, "STARTUP_-1").front();
    EXPECT_EQ(startup.Values("notification/NotificationMessages/NotificationMessage/NotificationTemplate"),
              (std::vector<std::string>{"Startup", "Startup"}));
    EXPECT_EQ(startup.Values("notification/NotificationMessages/NotificationMessage/MessageType"),
              (std::vector<std::string>{"Title", "Message"}));
    EXPECT_EQ(startup.Values("notification/NotificationMessages/NotificationMessage/Parameters/string"),
              (std::vector<std::string>{"e2e-host", "Lab", "e2e-host", "Lab"}));
    EXPECT_EQ(startup.Value("notification/Priority"), "NORMAL");
    EXPECT_TRUE(syslog.WaitFor("The computer 'e2e-host' in group 'Lab' is up and running\n"));

    // The fetch at start-up came first; the interfaces went with the host's addresses.
    const std::vector<std::string> operations = run.Operations();
    const auto fetch = std::find(operations.begin(), operations.end(), "GetCurrentNotificationsForComputer");
    const auto firstSend = std::find(operations.begin(), operations.end(), "SendNotification");
    EXPECT_TRUE(fetch < firstSend);
    ASSERT_TRUE(WaitUntil([&] { return !run.RequestsFor("RegisterNetworkInterfacesV2").empty(); }, 60s));
    const std::vector<std::string> registered =
        run.RequestsFor("RegisterNetworkInterfacesV2")
            .front()
            .Values("interfaceAddresses/NetworkInterfaces/NetworkInterfaceAddress/IpV4Addresses/string");
    EXPECT_EQ(std::set<std::string>(registered.begin(), registered.end()), HostIpv4Addresses());

    // The service holds the disk alert as active: it is held back until the operator resumes it.
    ASSERT_TRUE(WaitUntil([&] { return run.Logged(std::string("debug vexholm: Delete notification: ") + kDiskAlert); },
                          90s));
    EXPECT_TRUE(Sent(run, kDiskAlert).empty());
    run.SetScript(Script(true));
    ASSERT_TRUE(WaitUntil([&] { return !Sent(run, kDiskAlert).empty(); }, 90s));
    const ServiceTest::RecordedRequest alert = Sent(run, kDiskAlert).front();
    EXPECT_EQ(alert.Values("notification/NotificationMessages/NotificationMessage/NotificationTemplate").at(0),
              "HDDLowSpacePercentage");
    EXPECT_NE(alert.Value("notification/NotificationParametersString")->find("\"partitionId\" : \"/var/e2e-disk\""),
              std::string::npos);

    // SIGTERM while the computer goes down: SHUTDOWN goes out before the exit.
    E2e::WriteFile(run.Work() + "/runlevel", "N 0\n");
    E2e::StopWith(run, SIGTERM);
    EXPECT_EQ(Sent(run, "SHUTDOWN_-1").size(), 1u);
    EXPECT_TRUE(run.Logged("err vexholm: Sending the shutdown notification"));
}

TEST_F(NotificationsEndToEnd, SigintWhileTheServiceStallsEndsWithinTheBound)
{
    DaemonRun run(R"({"intervals": {"min": 1, "max": 2}, "stall_seconds": 120,
        "replies": {"SendNotification": [{"stall": true}]}})");
    run.WriteConfig("Lab", "    <Notifications>\n        <OnOnline Enabled=\"true\"/>\n    </Notifications>\n");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return !run.RequestsFor("SendNotification").empty(); }));
    const auto start = std::chrono::steady_clock::now();
    E2e::StopWith(run, SIGINT, 90s);
    // The stop ends the stalled exchange once its grace for results has passed, naming what was
    // not sent: the sender's thread ends and the daemon ends in order, not at its 10 s bound for
    // its threads; the stalled reply would take 120 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_TRUE(run.Logged("debug vexholm: Application finished"));
    EXPECT_FALSE(run.Logged("warning vexholm: 1 background thread(s) still running; exiting"));
    EXPECT_TRUE(run.Logged("warning vexholm: Stopping: notification STARTUP_-1 not sent within the 5 s a stop allows"));
}

// SIGINT while the alert pass is in the ps of its LOW_MEMORY alert (a policy's: below 100 % free,
// at once), a ps that ignores SIGTERM: the stop's end of the daemon's children kills it after their
// grace, so that the alert fires after the stop, to a service that never answers. Its send is cut
// when the stop's grace for results ends and named in a line, and the daemon ends in order.
TEST_F(NotificationsEndToEnd, ANotificationThatFiresJustAfterSigintIsNamedAndTheDaemonEndsInOrder)
{
    const std::string policy = Support::EncodePolicy(
        "SendNotificationOnLowMemory { value: true } LowMemoryPercentage: 100 LowMemoryTimeInterval: 0");
    DaemonRun run(R"({"intervals": {"min": 1, "max": 2}, "features": "00000000", "stall_seconds": 120,
        "replies": {"SendNotification": [{"stall": true}], "GetGroupPolicyBytesByGroupName": [{"result":
        {"SerialNumber": "e2e-m1", "PolicyProtoBytes": ")" +
                  Support::Base64(policy) + R"(", "ForcePolicyClean": false}}]}})");
    // ps, first on PATH: its call is recorded, then it ignores SIGTERM until it is killed.
    std::filesystem::create_directories(run.Work() + "/bin");
    E2e::WriteFile(run.Work() + "/bin/ps",
                   "#!/bin/sh\necho \"ps $*\" >> " + run.Work() +
                       "/calls\ntrap '' TERM\nsleep 60\nexec /usr/bin/ps \"$@\"\n");
    ASSERT_EQ(::chmod((run.Work() + "/bin/ps").c_str(), 0755), 0);
    run.WriteConfig("Lab");
    run.StartForeground();
    const auto inPs = [&] {
        const std::vector<std::string> calls = run.Calls();
        return std::any_of(calls.begin(), calls.end(),
                           [](const std::string& call) { return call.rfind("ps ", 0) == 0; });
    };
    ASSERT_TRUE(WaitUntil(inPs, 120s)) << E2e::ReadFile(run.Work() + "/syslog");
    ASSERT_EQ(::kill(run.CommandPid(), SIGINT), 0);
    EXPECT_EQ(run.WaitForExit(90s), 0);
    EXPECT_TRUE(run.WaitLogged("debug vexholm: Application finished")) << E2e::ReadFile(run.Work() + "/syslog");
    const std::string named = " not sent within the 5 s a stop allows";
    bool lowMemoryNamed = false;
    for (const std::string& line : run.SyslogLines()) {
        EXPECT_EQ(line.find("still running"), std::string::npos) << line;
        lowMemoryNamed = lowMemoryNamed ||
            (line.rfind("warning vexholm: Stopping: notification LOW_MEMORY_", 0) == 0 && line.size() > named.size() &&
             line.compare(line.size() - named.size(), named.size(), named) == 0);
    }
    EXPECT_TRUE(lowMemoryNamed) << E2e::ReadFile(run.Work() + "/syslog");
}

}  // namespace
