// Notifications end to end: the start-up fetch, STARTUP and its syslog datagram, the network
// interfaces, a disk alert from a filled ext4 image held back until the operator resumes it,
// SHUTDOWN on SIGTERM while the computer goes down, a stop while the service stalls, an alert that
// fires just after a stop, a port alert sent once to a service that takes 32 s to answer, and a port
// alert on its due pass while the ps of a low-memory alert hangs.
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
#include <optional>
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

// config.xml elements: a watched TCP port on 127.0.0.1 and the given notification rules.
std::string WatchedPort(int port, const std::string& rules)
{
    return "    <Network>\n        <MonitoredPorts>\n            <Port Enabled=\"true\" Number=\"" +
        std::to_string(port) + "\" Type=\"TCP\" Name=\"e2e\" Address=\"127.0.0.1\"/>\n" +
        "        </MonitoredPorts>\n    </Network>\n    <Notifications>\n" + rules + "    </Notifications>\n";
}

// The index of the first line from `from` on that holds the text; the count of lines when none does.
std::size_t FirstLineFrom(const std::vector<std::string>& lines, const std::string& text, std::size_t from = 0)
{
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos)
            return i;
    }
    return lines.size();
}

// Lines in [from, to) that hold the text.
std::size_t CountLinesWith(const std::vector<std::string>& lines, const std::string& text, std::size_t from,
                           std::size_t to)
{
    std::size_t count = 0;
    for (std::size_t i = from; i < to && i < lines.size(); ++i)
        count += lines[i].find(text) != std::string::npos;
    return count;
}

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
    // The stop ends the stalled exchange once its grace for results has passed, naming what the
    // service took and never confirmed: the sender's thread ends and the daemon ends in order, not
    // at its 10 s bound for its threads; the stalled reply would take 120 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_TRUE(run.Logged("debug vexholm: Application finished"));
    EXPECT_FALSE(run.Logged("warning vexholm: 1 background thread(s) still running; exiting"));
    EXPECT_TRUE(run.StopNamed("notification STARTUP_-1 not confirmed within the 5 s a stop allows"));
}

// SIGINT while the alert pass is in the ps of its LOW_MEMORY alert (a policy's: below 100 % free,
// at once), a ps that ignores SIGTERM: the stop's end of the daemon's children kills it after their
// grace, so that the alert fires after the stop, to a service that never answers. Its send is cut
// when the stop's grace for results ends and named in a line (as not confirmed, or as not sent when
// a busy machine kept it from going out whole in the rest of the grace), and the daemon ends in
// order.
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
    // The service takes it and never answers, or the rest of the grace was too short for it to go.
    const auto namedAsCut = [](const std::string& item) {
        for (const std::string named :
             {" not confirmed within the 5 s a stop allows", " not sent within the 5 s a stop allows"}) {
            if (item.size() > named.size() && item.compare(item.size() - named.size(), named.size(), named) == 0)
                return true;
        }
        return false;
    };
    for (const std::string& line : run.SyslogLines())
        EXPECT_EQ(line.find("still running"), std::string::npos) << line;
    bool lowMemoryNamed = false;
    const std::vector<std::string> stopLines = run.StopLines();
    ASSERT_EQ(stopLines.size(), 1u) << E2e::ReadFile(run.Work() + "/syslog");
    for (const std::string& item : E2e::StopItems(stopLines.front()))
        lowMemoryNamed = lowMemoryNamed || (item.rfind("notification LOW_MEMORY_", 0) == 0 && namedAsCut(item));
    EXPECT_TRUE(lowMemoryNamed) << E2e::ReadFile(run.Work() + "/syslog");
}

// A closed port's alert goes to a service whose answers take 32 s to come in: the passes meanwhile
// find the port closed and fire again, and the alert on its way is not sent again.
TEST_F(NotificationsEndToEnd, ASlowServiceGetsThePortAlertOnce)
{
    DaemonRun run(R"({"intervals": {"min": 1, "max": 2}, "replies": {"SendNotification": [{"drip": 32}]}})");
    const E2e::ClosedPort closed;
    const int port = closed.Number();
    run.WriteConfig("Lab", WatchedPort(port, "        <PortClosed Enabled=\"true\" Minutes=\"1\"/>\n"));
    run.StartForeground();
    const std::string alert = "PORT_NOT_AVAILABLE_" + std::to_string(port) + "_127.0.0.1_TCP";
    ASSERT_TRUE(WaitUntil([&] { return !Sent(run, alert).empty(); }, 180s)) << E2e::ReadFile(run.Work() + "/syslog");
    const std::string sentLine = "debug vexholm: Notification sent with id: " + alert + ":";
    ASSERT_TRUE(WaitUntil([&] { return FirstLineFrom(run.SyslogLines(), sentLine) < run.SyslogLines().size(); }, 120s));
    const std::vector<std::string> lines = run.SyslogLines();
    const std::size_t sent = FirstLineFrom(lines, sentLine);
    // The passes that came while it was on its way (15 s after it went, and likely 30 s) let it be.
    EXPECT_GE(CountLinesWith(lines, "debug vexholm: Delete notification: " + alert, 0, sent), 1u);
    EXPECT_EQ(Sent(run, alert).size(), 1u);
    E2e::StopWith(run, SIGINT);
    EXPECT_EQ(Sent(run, alert).size(), 1u);
}

// Memory is low (the namespace's /proc/meminfo says 5 % is available) and a watched port closed,
// both for a minute; the ps that would list the top processes hangs until its 30 s bound. The
// port alert comes on its due pass while ps hangs, the passes after it run, and the low-memory
// alert goes once ps was given up, without a process list.
TEST_F(NotificationsEndToEnd, AHungPsHoldsBackNoOtherAlert)
{
    DaemonRun run(E2e::kFastScript);
    const E2e::ClosedPort closed;
    const int port = closed.Number();
    const std::string work = run.Work();
    E2e::WriteFile(work + "/meminfo",
                   "MemTotal:       16000000 kB\nMemFree:          400000 kB\n"
                   "MemAvailable:     800000 kB\nBuffers:           10000 kB\n"
                   "Cached:           200000 kB\n");
    // The harness puts the work folder's bin first on PATH; ps there says so in the syslog and hangs.
    E2e::WriteFile(work + "/ps",
                   "#!/bin/sh\necho \"ps $*\" >> " + work +
                       "/calls\nlogger -t e2e-ps 'ps hangs'\n"
                       "exec sleep 600\n");
    E2e::WriteFile(work + "/setup",
                   "mount --bind " + work + "/meminfo /proc/meminfo\ninstall -m 0755 " + work + "/ps " + work +
                       "/bin/ps\n");
    run.WriteConfig("Lab",
                    WatchedPort(port,
                                "        <MemoryLow Enabled=\"true\" Percentage=\"50\" Minutes=\"1\"/>\n"
                                "        <PortClosed Enabled=\"true\" Minutes=\"1\"/>\n"));
    run.StartForeground();
    const std::string portAlert = "PORT_NOT_AVAILABLE_" + std::to_string(port) + "_127.0.0.1_TCP";
    const auto lowMemorySent = [&] {
        for (const ServiceTest::RecordedRequest& request : run.RequestsFor("SendNotification")) {
            if (request.Value("notification/Identifier").value_or("").rfind("LOW_MEMORY_", 0) == 0)
                return std::optional<ServiceTest::RecordedRequest>(request);
        }
        return std::optional<ServiceTest::RecordedRequest>();
    };
    ASSERT_TRUE(WaitUntil([&] { return !Sent(run, portAlert).empty() && lowMemorySent(); }, 180s))
        << E2e::ReadFile(work + "/syslog");
    const std::vector<std::string> calls = run.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ps axo pid,%cpu,%mem,rss,time,nlwp,user,command"), 1);

    const std::vector<std::string> lines = run.SyslogLines();
    const std::size_t psHangs = FirstLineFrom(lines, "e2e-ps: ps hangs");
    const std::size_t portFired = FirstLineFrom(lines, "debug vexholm: About to fire notification " + portAlert);
    const std::size_t psGivenUp = FirstLineFrom(lines, "ran past its time limit of 30 s");
    const std::size_t memoryFired = FirstLineFrom(lines, "debug vexholm: About to fire notification LOW_MEMORY_");
    ASSERT_LT(memoryFired, lines.size());
    // The port had failed a minute of probes (at 0, 15, 30 and 45 s at least) when it was alerted,
    // before ps was given up; passes ran while ps hung; the low-memory alert came after.
    EXPECT_GE(CountLinesWith(lines, "while checking TCP port 127.0.0.1:" + std::to_string(port), 0, portFired), 4u);
    EXPECT_LT(portFired, psGivenUp);
    EXPECT_LT(psHangs, psGivenUp);
    EXPECT_GE(CountLinesWith(lines, "debug vexholm: Start check for alerts: ", psHangs, psGivenUp), 1u);
    EXPECT_LT(psGivenUp, memoryFired);
    // Its title and its line, and no process list.
    EXPECT_EQ(lowMemorySent()->Values("notification/NotificationMessages/NotificationMessage/MessageType"),
              (std::vector<std::string>{"Title", "Message"}));
    E2e::StopWith(run, SIGINT);
}

}  // namespace
