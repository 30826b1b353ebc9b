// The service monitor over recorded status answers of systemd, SysV, Upstart and BSD through
// the fake process runner, with a settable monotonic clock and a recording fire.
#include "monitoring/services.h"

#include <syslog.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "support/config_test_support.h"
#include "support/log_capture.h"
#include "support/fakes.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kSystemdRunning =
    "● nginx.service - A high performance web server\n"
    "     Loaded: loaded (/lib/systemd/system/nginx.service; enabled)\n"
    "     Active: active (running) since Sun 2026-12-13 10:00:00 UTC; 1h ago\n";
const char* const kSystemdDead =
    "○ nginx.service - A high performance web server\n"
    "     Active: inactive (dead)\n";
const char* const kSystemdMissing = "";  // "Unit x.service could not be found." goes to standard error
const char* const kSysvStopped = "nginx is not running ... failed!\n";
const char* const kSysvRunning = " * nginx is running\n";
const char* const kUpstartRunning = "ssh start/running, process 812\n";
const char* const kUpstartStopped = "ssh stop/waiting\n";
const char* const kBsdRunning = "sshd is running as pid 512.\n";

TEST(ServiceStatusParse, RecordedAnswers)
{
    using IS = Data::InitSystem;
    const std::tuple<IS, const char*, ServiceStatus> cases[] = {
        {IS::SYSTEMD, kSystemdRunning, ServiceStatus::Running},
        {IS::SYSTEMD, kSystemdDead, ServiceStatus::Stopped},
        {IS::SYSTEMD, "Active: failed (Result: exit-code)\n", ServiceStatus::Stopped},
        {IS::SYSTEMD, kSystemdMissing, ServiceStatus::Nonexistent},
        {IS::SYSVINIT, kSysvStopped, ServiceStatus::Stopped},
        {IS::SYSVINIT, kSysvRunning, ServiceStatus::Running},
        {IS::SYSVINIT, "nginx: unrecognized service\n", ServiceStatus::Nonexistent},
        {IS::UPSTART, kUpstartRunning, ServiceStatus::Running},
        {IS::UPSTART, kUpstartStopped, ServiceStatus::Stopped},
        {IS::BSD, kBsdRunning, ServiceStatus::Running},
        {IS::BSD, "sshd is not running.\n", ServiceStatus::Stopped},
        {IS::NONE, kSysvRunning, ServiceStatus::Unknown},
    };
    for (const auto& [system, output, status] : cases)
        EXPECT_EQ(parse_service_status(system, output), status) << output;
}

TEST(ServiceNames, OnlyPlainNamesReachTheTools)
{
    for (const char* name : {"nginx", "ssh.service", "getty@tty1", "a-b_c+d:e", "9p"})
        EXPECT_TRUE(is_safe_service_name(name)) << name;
    for (const char* name : {"", "-h", "../../bin/x", "a b", "x;touch y", ".hidden", "a/b", "$(id)", "x\n"})
        EXPECT_FALSE(is_safe_service_name(name)) << name;
}

MonitoredService Daemon(const std::string& name, Data::InitSystem type)
{
    MonitoredService service;
    service.Name = name;
    service.DisplayName = name + " display";
    service.DaemonType = type;
    service.IsDaemon = true;
    return service;
}

MonitoredService Process(const std::string& name, const std::string& path, const std::string& start = {})
{
    MonitoredService service;
    service.Name = name;
    service.DisplayName = name;
    service.Path = path;
    service.StartParameters = start;
    return service;
}

class ServicesTest : public ::testing::Test {
protected:
    Support::TestConfiguration testSettings;  // debug on; first, so that it outlives the rest
    void SetUp() override { Support::ClearLog(); }

    Monitoring::Services& Make(Data::InitSystem system)
    {
        auto factory = std::make_unique<Fake::ProcessFactory>();
        processes = factory.get();
        ServiceEnvironment env;
        env.policies = [this] { return policies; };
        env.configured = [this] { return configured; };
        env.stoppedEnabled = [] { return true; };
        env.stoppedMinutes = [] { return std::chrono::minutes(3); };
        env.stoppedPriority = [] { return NotificationPriority::Critical; };
        env.computerName = [] { return std::string("pc"); };
        env.groupName = [] { return std::string("grp"); };
        env.fire = [this](const Notification& notification) { fired.push_back(notification); };
        env.findPids = [this](const std::string& name) -> std::optional<std::vector<int>> {
            const auto found = pids.find(name);
            return found == pids.end() ? std::vector<int>{} : found->second;
        };
        env.terminate = [this](int pid) {
            terminated.push_back(pid);
            return true;
        };
        env.now = [this] { return now; };
        env.toolPath = [](const std::string& tool) { return tool; };
        services = std::make_unique<Monitoring::Services>(system, std::move(factory), env);
        return *services;
    }

    std::vector<std::string> Commands() { return processes->Commands(); }

    Fake::ProcessFactory* processes = nullptr;
    std::unique_ptr<Monitoring::Services> services;
    std::vector<ServiceNotificationSettings> policies;
    std::vector<MonitoredService> configured;
    std::map<std::string, std::vector<int>> pids;
    std::vector<Notification> fired;
    std::vector<int> terminated;
    Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
};

TEST_F(ServicesTest, RefreshGateAllowsOnePassPerMinuteOnTheMonotonicClock)
{
    Monitoring::Services& monitor = Make(Data::InitSystem::SYSTEMD);
    configured = {Daemon("nginx", Data::InitSystem::SYSTEMD)};
    processes->Expect("systemctl status -n0 nginx", 3, kSystemdDead);
    monitor.CollectData();
    now += std::chrono::seconds(59);
    monitor.CollectData();
    EXPECT_EQ(Commands().size(), 1u);
    now += std::chrono::seconds(1);
    monitor.CollectData();
    EXPECT_EQ(Commands().size(), 2u);
    ASSERT_EQ(processes->state().options.size(), 2u);
    EXPECT_TRUE(processes->state().options[0].standardOutputOnly);
    const auto states = monitor.GetServiceStates();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_FALSE(states[0].running);
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Daemon nginx status: stopped"));
}

TEST_F(ServicesTest, ConfiguredDaemonsAndProcesses)
{
    Monitoring::Services& monitor = Make(Data::InitSystem::SYSVINIT);
    configured = {Daemon("nginx", Data::InitSystem::SYSVINIT), Daemon("ssh", Data::InitSystem::UPSTART),
                  Daemon("gone", Data::InitSystem::SYSTEMD), Process("worker", "/opt/worker"),
                  Process("idle", "/opt/idle"), Daemon("x;touch y", Data::InitSystem::SYSVINIT)};
    processes->Expect("service nginx status", 0, kSysvRunning);
    processes->Expect("status ssh", 0, kUpstartStopped);
    processes->ExpectStartFailure("systemctl status -n0 gone");
    pids["worker"] = {41, 42};
    monitor.CollectData();
    std::map<std::string, Monitoring::ServiceState> states;
    for (const auto& state : monitor.GetServiceStates())
        states[state.service.Name] = state;
    ASSERT_EQ(states.size(), 4u);  // the unknown and the refused name are left out
    EXPECT_TRUE(states["nginx"].running);
    EXPECT_FALSE(states["ssh"].running);
    EXPECT_TRUE(states["worker"].running);
    EXPECT_EQ(states["worker"].service.Pids, (std::vector<int>{41, 42}));
    EXPECT_FALSE(states["idle"].running);
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Checking service worker status: running with pid(s): 41 42 "));
    for (const std::string& command : Commands())
        EXPECT_EQ(command.find("touch"), std::string::npos);
}

TEST_F(ServicesTest, StoppedServiceWaitsGraceThenFiresEveryPass)
{
    Monitoring::Services& monitor = Make(Data::InitSystem::SYSTEMD);
    configured = {Process("worker", "/opt/worker")};
    monitor.CollectData();
    monitor.CheckForStoppedServices("id");
    now += std::chrono::seconds(179);
    monitor.CheckForStoppedServices("id");
    EXPECT_TRUE(fired.empty());
    now += std::chrono::seconds(1);
    monitor.CheckForStoppedServices("id");
    monitor.CheckForStoppedServices("id");
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].identifier, "SERVICE_STOP_worker_/opt/worker");
    EXPECT_EQ(fired[0].priority, NotificationPriority::Critical);
    EXPECT_EQ(fired[0].parameters,
              "{\"name\" : \"worker (/opt/worker )\",\"displayName\" : \"worker (/opt/worker )\"}");
    EXPECT_EQ(fired[0].messages[0].parameters, (std::vector<std::string>{"worker (/opt/worker )"}));
    // The service gets the one parameter; the agent's own text (the syslog copy) names the computer.
    EXPECT_EQ(fired[0].GetText(), "worker (/opt/worker ) service has stopped on the computer 'pc' in group 'grp'\n");
    pids["worker"] = {7};
    now += std::chrono::minutes(1);
    monitor.CollectData();
    monitor.CheckForStoppedServices("id");
    EXPECT_EQ(fired.size(), 2u);
    ASSERT_EQ(monitor.GetServiceStates().size(), 1u);
    EXPECT_EQ(monitor.GetServiceStates()[0].stoppedSince, std::nullopt);
}

// A refresh that finds the service running, between two passes that both find it stopped, starts
// its grace again: the stop is alerted three minutes after the refresh that found it stopped
// again, not three minutes after the first pass that did.
TEST_F(ServicesTest, ARunningServiceNoPassSawStartsTheGraceAgain)
{
    Monitoring::Services& monitor = Make(Data::InitSystem::SYSTEMD);
    configured = {Process("worker", "/opt/worker")};
    const Clock::time_point start = now;
    const auto at = [&](int seconds) { now = start + std::chrono::seconds(seconds); };
    const auto refresh = [&](int seconds, bool running) {
        at(seconds);
        if (running)
            pids["worker"] = {7};
        else
            pids.erase("worker");
        monitor.CollectData();
    };
    const auto pass = [&](int seconds) {
        at(seconds);
        fired.clear();
        monitor.CheckForStoppedServices("id");
        return !fired.empty();
    };
    refresh(0, false);
    EXPECT_FALSE(pass(10));
    refresh(60, true);
    refresh(120, false);
    EXPECT_FALSE(pass(130));
    EXPECT_FALSE(pass(190)) << "190 s after the first stop, 70 s after the second";
    EXPECT_FALSE(pass(295));
    EXPECT_TRUE(pass(300));
}

// A service stopped for its three minutes is alerted on the pass where they have passed though it
// looks 10 ms sooner than the one that first saw it stopped; a second or a pass short, it is not.
TEST_F(ServicesTest, AStopAMomentShortOfItsGraceCountsAsHeld)
{
    configured = {Process("worker", "/opt/worker")};
    const std::pair<std::chrono::milliseconds, bool> shortBy[] = {{std::chrono::milliseconds(10), true},
                                                                  {std::chrono::seconds(1), false},
                                                                  {std::chrono::seconds(15), false}};
    for (const auto& [gap, held] : shortBy) {
        SCOPED_TRACE(std::to_string(gap.count()) + " ms short");
        Monitoring::Services& monitor = Make(Data::InitSystem::SYSTEMD);
        monitor.CollectData();
        fired.clear();
        monitor.CheckForStoppedServices("id");
        now += std::chrono::minutes(3) - gap;
        monitor.CheckForStoppedServices("id");
        EXPECT_EQ(fired.size(), held ? 1u : 0u);
    }
}

TEST_F(ServicesTest, PolicyServicesMissingFireAtOnceAndDefaultsApply)
{
    Monitoring::Services& monitor = Make(Data::InitSystem::SYSTEMD);
    ServiceNotificationSettings policy;
    policy.ProfileId = 12;
    policy.SendNotificationOnServiceStop = true;
    policy.SendNotificationOnServiceMissed = true;
    policy.Services = {{"nginx", "Web", NotStartedAction::Notify}, {"absent", "Gone", NotStartedAction::Notify},
                       {"quiet", "Q", NotStartedAction::None}};
    policies = {policy};
    processes->Expect("systemctl status -n0 nginx", 3, kSystemdDead);
    processes->Expect("systemctl status -n0 absent", 4, kSystemdMissing);
    processes->Expect("systemctl status -n0 quiet", 3, kSystemdDead);
    monitor.CollectData();
    monitor.CheckForStoppedServices("id");
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].identifier, "SERVICE_MISSED_12_absent_");
    EXPECT_EQ(fired[0].priority, NotificationPriority::Normal);
    EXPECT_EQ(fired[0].messages[0].parameters, (std::vector<std::string>{"absent"}));
    EXPECT_EQ(fired[0].GetText(), "'absent' service is missing on the computer 'pc' in group 'grp'\n");
    now += std::chrono::minutes(5);
    monitor.CheckForStoppedServices("id");
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[1].identifier, "SERVICE_STOP_12_nginx_");
    EXPECT_EQ(fired[1].messages[0].parameters, (std::vector<std::string>{"nginx"}));
}

// Whether a refresh would query anything (else the collection pass starts no thread for it and
// forgets the last states).
TEST_F(ServicesTest, TargetsOfTheRefreshAndClearedStates)
{
    Monitoring::Services& monitor = Make(Data::InitSystem::SYSTEMD);
    ServiceNotificationSettings stop;
    stop.SendNotificationOnServiceStop = true;
    stop.Services = {{"nginx", "Web", NotStartedAction::Notify}};
    ServiceNotificationSettings off;
    off.SendNotificationOnServiceStop = false;
    off.Services = stop.Services;
    ServiceNotificationSettings unset;
    struct Case {
        const char* name;
        std::vector<ServiceNotificationSettings> policies;
        std::vector<MonitoredService> configured;
        bool targets;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {}, false},
        {"configured only", {}, {Process("worker", "/opt/worker")}, true},
        {"policy service", {stop}, {}, true},
        {"policy off, nothing configured", {off}, {}, false},
        {"policy off hides the configuration", {off}, {Process("worker", "/opt/worker")}, false},
        {"policy without a stop setting uses the configuration", {unset}, {Process("worker", "/opt/worker")}, true},
    };
    for (const Case& c : cases) {
        policies = c.policies;
        configured = c.configured;
        EXPECT_EQ(monitor.HasTargets(), c.targets) << c.name;
    }
    policies.clear();
    monitor.CollectData();
    ASSERT_EQ(monitor.GetServiceStates().size(), 1u);
    monitor.ClearStates();
    EXPECT_TRUE(monitor.GetServiceStates().empty());
}

TEST_F(ServicesTest, StopCommandSuppressesTheStopNotificationUntilSeenRunning)
{
    Monitoring::Services& monitor = Make(Data::InitSystem::SYSTEMD);
    configured = {Daemon("nginx", Data::InitSystem::SYSTEMD)};
    processes->Expect("systemctl stop nginx", 1, "");
    processes->Expect("systemctl status -n0 nginx", 3, kSystemdDead);
    monitor.StopService("nginx");
    // The fallback runs the same stop through the configured daemon's type.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"systemctl stop nginx", "systemctl stop nginx"}));
    monitor.CollectData();
    monitor.CheckForStoppedServices("id");
    now += std::chrono::minutes(4);
    monitor.CheckForStoppedServices("id");
    EXPECT_TRUE(fired.empty());
    processes->Expect("systemctl status -n0 nginx", 0, kSystemdRunning);
    processes->state().replies["systemctl status -n0 nginx"].pop_front();
    now += std::chrono::minutes(1);
    monitor.CollectData();
    monitor.CheckForStoppedServices("id");
    processes->state().replies["systemctl status -n0 nginx"] = {{3, kSystemdDead, false}};
    now += std::chrono::minutes(1);
    monitor.CollectData();
    monitor.CheckForStoppedServices("id");
    now += std::chrono::minutes(4);
    monitor.CheckForStoppedServices("id");
    EXPECT_EQ(fired.size(), 1u);
}

TEST_F(ServicesTest, CommandsPerInitSystemAndRefusedNames)
{
    Monitoring::Services& sysv = Make(Data::InitSystem::SYSVINIT);
    processes->Expect("service nginx restart", 0, "");
    sysv.RestartService("nginx");
    sysv.StartService("../../bin/x");
    sysv.StopService("x;touch y");
    EXPECT_EQ(Commands(), (std::vector<std::string>{"service nginx restart"}));

    Monitoring::Services& upstart = Make(Data::InitSystem::UPSTART);
    processes->Expect("start ssh", 0, "");
    upstart.StartService("ssh");
    EXPECT_EQ(Commands(), (std::vector<std::string>{"start ssh"}));

    Monitoring::Services& none = Make(Data::InitSystem::NONE);
    none.StartService("ssh");
    EXPECT_TRUE(Commands().empty());
    EXPECT_TRUE(Support::Logged(LOG_ERR, "RunServiceCommand with start: Bad service type"));
}

TEST_F(ServicesTest, StopFallbackSignalsOnlyAnOwnedPid)
{
    Monitoring::Services& monitor = Make(Data::InitSystem::NONE);
    configured = {Process("worker", "/opt/worker")};
    pids["worker"] = {4242};
    monitor.StopService("/opt/worker (4242)");
    monitor.StopService("/opt/worker (999)");  // not the service's process now
    monitor.StopService("/opt/worker (12x)");
    monitor.StopService("/opt/worker");
    EXPECT_EQ(terminated, (std::vector<int>{4242}));
    int refusals = 0;
    for (const auto& line : Support::LoggedLines())
        refusals += line.text == "Unable to parse PID";
    EXPECT_EQ(refusals, 3);
}

TEST_F(ServicesTest, StartFallbackRunsStartParametersDetachedFromThePipes)
{
    Monitoring::Services& monitor = Make(Data::InitSystem::NONE);
    configured = {Process("worker", "/opt/worker", "/opt/worker --daemon"),
                  Daemon("nginx", Data::InitSystem::SYSVINIT)};
    processes->Expect("service nginx start", 0, "");
    monitor.StartService("/opt/worker");
    monitor.StartService("nginx");
    monitor.RestartService("nginx");
    EXPECT_EQ(Commands(), (std::vector<std::string>{"/bin/sh -c  /opt/worker --daemon </dev/null >/dev/null 2>&1 &",
                                                    "service nginx start", "service nginx stop",
                                                    "service nginx start"}));
    // Each tool and start line runs within the time bound.
    std::lock_guard lock(processes->state().mutex);
    for (const Util::RunOptions& options : processes->state().options)
        EXPECT_EQ(options.timeLimit, Monitoring::Services::kToolTimeLimit);
}

}  // namespace
