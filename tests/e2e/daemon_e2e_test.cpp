// The real daemon, end to end: started in its own session and mount namespace against the fake
// management service, with syslog, system tools and files of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "daemon_run.h"
#include "support/group_policy_encoding.h"
#include "version.h"

namespace {

using E2e::DaemonRun;
using E2e::WaitUntil;
using namespace std::chrono_literals;

// Refreshes every second or two, so that the loop turns quickly.
const std::string kBanner = std::string("info vexholm: Starting Vexholm Daemon version ") + Version::kVersionText +
    " (" + Version::kBuildNumberText + ")";

class DaemonEndToEnd : public E2e::RootTest {
protected:
    static std::size_t Count(const DaemonRun& run, const std::string& operation)
    {
        return run.RequestsFor(operation).size();
    }

    // Stops the daemon with SIGINT and expects the orderly end.
    static void StopWithSigint(DaemonRun& run)
    {
        E2e::StopOrderly(run);
        EXPECT_TRUE(run.WaitLogged("warning vexholm: Got shutdown signal: 2"));
    }
};

// One publish step as the daemon logged it: when it started ("Start publish: <asctime>") and
// how many whole seconds it took by the daemon's own clock ("Publish took: <n>s").
struct Pass {
    std::time_t start = 0;
    int took = -1;
};

std::vector<Pass> Passes(const DaemonRun& run)
{
    std::vector<Pass> passes;
    const std::string startPrefix = "debug vexholm: Start publish: ";
    const std::string tookPrefix = "debug vexholm: Publish took: ";
    for (const std::string& line : run.SyslogLines()) {
        if (line.compare(0, startPrefix.size(), startPrefix) == 0) {
            std::tm parts{};
            if (strptime(line.c_str() + startPrefix.size(), "%a %b %d %H:%M:%S %Y", &parts)) {
                parts.tm_isdst = -1;
                passes.push_back({std::mktime(&parts), -1});
            }
        } else if (line.compare(0, tookPrefix.size(), tookPrefix) == 0 && !passes.empty()) {
            passes.back().took = std::atoi(line.c_str() + tookPrefix.size());
        }
    }
    return passes;
}

bool SystemdHost()
{
    return std::filesystem::exists("/usr/lib/systemd") || std::filesystem::exists("/lib/systemd");
}

TEST_F(DaemonEndToEnd, StartsRegistersFullyThenLightlyAndStopsOnSigint)
{
    DaemonRun run(E2e::kFastScript);
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterOnline") >= 2; })) << E2e::ReadFile(run.Work() + "/syslog");

    EXPECT_TRUE(run.WaitLogged(kBanner));
    EXPECT_TRUE(run.WaitLogged("info vexholm: Configuration read successfully!"));
    // The main road; the group-policy load of the start-up and the data collection (which
    // registers the network interfaces) run beside it.
    std::vector<std::string> road;
    for (const std::string& operation : run.Operations()) {
        if (operation == "GetServerInfoForAccount" ||
            (operation.rfind("Register", 0) == 0 && operation != "RegisterNetworkInterfacesV2"))
            road.push_back(operation);
    }
    ASSERT_GE(road.size(), 4u);
    EXPECT_EQ("GetServerInfoForAccount", road[0]);
    EXPECT_EQ("RegisterLinuxComputer", road[1]);
    EXPECT_EQ("RegisterOnline", road[2]);
    EXPECT_EQ("RegisterOnline", road[3]);
    EXPECT_GE(Count(run, "GetServerSupportedFeatures"), 1u) << "the group-policy load";
    for (const ServiceTest::RecordedRequest& request : run.Requests())
        EXPECT_EQ("", request.error) << request.operation;

    const ServiceTest::RecordedRequest full = run.RequestsFor("RegisterLinuxComputer").at(0);
    const ServiceTest::RecordedRequest light = run.RequestsFor("RegisterOnline").at(0);
    EXPECT_EQ("e2e-operator", full.Value("username"));
    EXPECT_EQ("e2e-host", full.Value("computer/Name"));
    EXPECT_EQ("Lab", full.Value("computer/Group"));
    EXPECT_EQ(Version::kVersionText, full.Value("computer/ClientVersion"));
    EXPECT_EQ("2", full.Value("computer/ComputerType"));
    EXPECT_EQ("true", full.Value("computer/IsOnline"));
    EXPECT_EQ("-1", full.Value("computer/WoWPort"));
    const std::string identifier = full.Value("computer/Identifier").value_or("");
    EXPECT_TRUE(std::regex_match(identifier, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << identifier;
    EXPECT_EQ(identifier, light.Value("computerIdentifier"));
    EXPECT_TRUE(run.WaitLogged("debug vexholm: Computer id: " + identifier));

    if (SystemdHost()) {
        const std::vector<std::string> calls = run.Calls();
        EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "systemctl status vexholm-watcher"));
    }
    StopWithSigint(run);
}

TEST_F(DaemonEndToEnd, PassesReuseTheConnectionTheServiceKeepsAndLongLivedThreadsCarryNames)
{
    DaemonRun run(R"({"intervals": {"min": 1, "max": 2}, "keep_alive": 60})");
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterOnline") >= 1; })) << E2e::ReadFile(run.Work() + "/syslog");
    // Four passes more, each a second or two after the one before once it ends: a loaded machine
    // may make each take several.
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterOnline") >= 5; }, 120s))
        << E2e::ReadFile(run.Work() + "/syslog");

    // Exchanges of other threads may take the kept connection now and then; passes in a row
    // still go over one.
    const std::vector<ServiceTest::RecordedRequest> online = run.RequestsFor("RegisterOnline");
    std::set<int> connections;
    bool reused = false;
    for (std::size_t i = 0; i < online.size(); ++i) {
        connections.insert(online[i].connection);
        reused = reused || (i > 0 && online[i].connection == online[i - 1].connection);
        EXPECT_EQ("", online[i].error);
    }
    EXPECT_TRUE(reused);
    EXPECT_LT(connections.size(), online.size());

    std::set<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(run.CommandPid()) + "/task")) {
        std::string name = E2e::ReadFile(task.path().string() + "/comm");
        names.insert(name.substr(0, name.find('\n')));
    }
    for (const char* name : {"signals", "collect", "alerts", "sessions", "cpu-sampler", "net-sampler", "memory-cache",
                             "adapter-cache", "system-cache"})
        EXPECT_EQ(1u, names.count(name)) << name;
    StopWithSigint(run);
}

TEST_F(DaemonEndToEnd, SecondInstanceExitsWithOneWhileTheFirstHoldsTheLock)
{
    DaemonRun run(E2e::kFastScript);
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterLinuxComputer") >= 1; }));
    const std::size_t registered = run.Requests().size();
    const std::string identifier = E2e::ReadFile(run.InsidePath("/var/vexholm/vexholm.id"));
    ASSERT_FALSE(identifier.empty());

    // What the first one keeps in its state folder stays as it is.
    const std::string marker = run.InsidePath("/var/vexholm/shutdown");
    const std::string update = run.InsidePath("/var/vexholm/update");
    const std::string version = run.InsidePath("/var/vexholm/vexholm.ver2");
    E2e::WriteFile(marker, "");
    std::filesystem::create_directories(update + "/usr/sbin");
    E2e::WriteFile(update + "/usr/sbin/vexholm", "staged");
    E2e::WriteFile(version, "2023010101");
    const std::size_t calls = run.Calls().size();

    EXPECT_EQ(1, run.RunInside({E2e::DaemonProgram(), "--no-daemonize"}));
    EXPECT_EQ(identifier, E2e::ReadFile(run.InsidePath("/var/vexholm/vexholm.id")));
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ("staged", E2e::ReadFile(update + "/usr/sbin/vexholm"));
    EXPECT_EQ("2023010101", E2e::ReadFile(version));
    EXPECT_EQ(calls, run.Calls().size()) << "no watcher check by the second instance";
    std::filesystem::remove(marker);
    // The line as tools that read the agent's log match it, and the holder on a line of its own.
    EXPECT_TRUE(run.WaitHeldLockLogged(run.CommandPid(), "vexholm"))
        << E2e::ReadFile(run.Work() + "/syslog");

    // The first one goes on.
    EXPECT_TRUE(WaitUntil([&] { return run.Requests().size() > registered + 1; }));
    StopWithSigint(run);
}

TEST_F(DaemonEndToEnd, BacksOffOneSecondEverySixPassesUpToTheMaximum)
{
    DaemonRun run(E2e::kFastScript);
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return Passes(run).size() >= 13; }, 120s));
    EXPECT_TRUE(run.WaitLogged("debug vexholm: Maximum refresh interval: 2"));
    EXPECT_TRUE(run.WaitLogged("debug vexholm: Minimum refresh interval: 1"));

    // A pass is the one-second tick, the publish step and the sleep: the minimum (1 s) plus the
    // back-off less what the step took. Six passes without commands sleep 1 s, the next ones 2 s
    // (the maximum). A step slowed by load takes the place of its sleep, so by the daemon's clock
    // a pass lasts 1 + max(took, 1 + back-off) seconds, plus a second now and then where its
    // wake-ups ran late across a second's boundary.
    const std::vector<Pass> passes = Passes(run);
    const auto late = [&](std::size_t i, int sleep) {
        return static_cast<long>(passes[i + 1].start - passes[i].start) - (1 + std::max(passes[i].took, sleep));
    };
    long lateEarly = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        ASSERT_GE(passes[i].took, 0) << i;
        EXPECT_GE(late(i, 1), 0) << "pass " << i << " slept its 1 s";
        lateEarly += late(i, 1);
    }
    // Five passes that slept 2 s would be 5 s late; the margin is 2 s of late wake-ups.
    EXPECT_LE(lateEarly, 2) << "the first passes sleep 1 s, not 2 s";
    for (std::size_t i = 7; i < 12; ++i) {
        ASSERT_GE(passes[i].took, 0) << i;
        EXPECT_GE(late(i, 2), 0) << "pass " << i << " slept 2 s";
    }
    StopWithSigint(run);
}

TEST_F(DaemonEndToEnd, RenamedGroupLeadsToAFullRegistration)
{
    DaemonRun run(E2e::kFastScript);
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterOnline") >= 2; }));

    const std::string config = run.InsidePath("/etc/vexholm/config.xml");
    std::string text = E2e::ReadFile(config);
    const std::size_t group = text.find("Group=\"Lab\"");
    ASSERT_NE(std::string::npos, group) << text;
    text.replace(group, 11, "Group=\"Renamed\"");
    E2e::WriteFile(config, text);

    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterLinuxComputer") >= 2; }, 60s));
    EXPECT_EQ("Renamed", run.RequestsFor("RegisterLinuxComputer").at(1).Value("computer/Group"));
    const std::size_t light = Count(run, "RegisterOnline");
    EXPECT_TRUE(WaitUntil([&] { return Count(run, "RegisterOnline") > light; }));
    EXPECT_EQ(2u, Count(run, "RegisterLinuxComputer"));
    StopWithSigint(run);
}

// A computer name typed in Latin-1 goes out as its valid UTF-8, which the service accepts; with
// nothing valid left the host name is sent.
TEST_F(DaemonEndToEnd, ComputerNameOfLatin1BytesRegisters)
{
    DaemonRun run(E2e::kFastScript);
    run.WriteConfig("Lab");
    const std::string work = run.Work() + "/config.xml";
    std::string text = E2e::ReadFile(work);
    const std::size_t name = text.find("Name=\"e2e-host\"");
    ASSERT_NE(std::string::npos, name);
    E2e::WriteFile(work, text.replace(name, 15, "Name=\"Caf\xE9 \xC3\xA9\xFF\""));
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterOnline") >= 1; })) << E2e::ReadFile(run.Work() + "/syslog");
    EXPECT_EQ("Caf \xC3\xA9", run.RequestsFor("RegisterLinuxComputer").at(0).Value("computer/Name"));

    const std::string config = run.InsidePath("/etc/vexholm/config.xml");
    text = E2e::ReadFile(config);
    const std::size_t typed = text.find("Name=\"Caf");
    ASSERT_NE(std::string::npos, typed) << text;
    E2e::WriteFile(config, text.replace(typed, text.find('"', typed + 6) + 1 - typed, "Name=\"\xE9\xFF\""));
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterLinuxComputer") >= 2; }, 60s));
    char host[256] = {};
    ASSERT_EQ(0, gethostname(host, sizeof host - 1));
    EXPECT_EQ(std::string(host), run.RequestsFor("RegisterLinuxComputer").at(1).Value("computer/Name"));
    for (const ServiceTest::RecordedRequest& request : run.Requests())
        EXPECT_EQ("", request.error) << request.operation;
    StopWithSigint(run);
}

TEST_F(DaemonEndToEnd, DeniedPowerCommandsAreLoggedAndNotRun)
{
    DaemonRun run(R"({"intervals": {"min": 1, "max": 2}, "commands": [
        {"Command": "SHUTDOWN"},
        {"Command": "RESTART", "MobileDeviceIdentifier": "phone-7"},
        {"Command": "GET_COMPUTER_INFORMATION"}]})");
    run.WriteConfig("Lab", "    <AllowedCommands>\n        <ShutDown Allowed=\"false\"/>\n"
                           "        <Restart Allowed=\"false\"/>\n    </AllowedCommands>\n");
    run.StartForeground();
    // GET_COMPUTER_INFORMATION after the denied commands registers fully once more.
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterLinuxComputer") >= 2 && Count(run, "RegisterOnline") >= 2; }));

    EXPECT_TRUE(run.WaitLogged("debug vexholm: Received 3 command(s)."));
    EXPECT_TRUE(run.WaitLogged("warning vexholm: Received request Shutdown - debug"));
    EXPECT_TRUE(run.WaitLogged("warning vexholm: Received request Shutdown - denied"));
    EXPECT_TRUE(run.WaitLogged("warning vexholm: Received request Restart from device Id: 'phone-7' - denied"));
    for (const std::string& call : run.Calls())
        EXPECT_EQ(std::string::npos, call.find("shutdown")) << call;
    StopWithSigint(run);
}

TEST_F(DaemonEndToEnd, SigtermAsksTheRunlevelAndEndsWithZero)
{
    DaemonRun run(E2e::kFastScript);
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterOnline") >= 1; }));

    E2e::StopWith(run, SIGTERM);
    const std::vector<std::string> calls = run.Calls();
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "runlevel "));
    EXPECT_TRUE(run.WaitLogged("err vexholm: Runlevel: 5, SystemD event caught: false, skip shutdown notification: false"));
    EXPECT_FALSE(run.Logged("debug vexholm: Application finished"));
}

// Group policies at start-up. config.xml allows RESTART and denies SHUTDOWN; the policy turns
// both around, so that the dispatcher's answer to the two commands shows that it is in force.
constexpr char kProfilesOperation[] = "GetGroupPolicyProfilesAdaptedForComputer";
constexpr char kByIdentifier[] = "GetGroupPolicyBytesByIdentifier";
constexpr char kByGroupName[] = "GetGroupPolicyBytesByGroupName";
constexpr char kConfiguredPowerCommands[] = "    <AllowedCommands>\n        <ShutDown Allowed=\"false\"/>\n"
                                            "        <Restart Allowed=\"true\"/>\n    </AllowedCommands>\n";

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// The service's script: quick refreshes, the policy's part, and, once the policy is in force,
// RESTART and then SHUTDOWN.
std::string PolicyScript(const std::string& policyPart, bool withCommands)
{
    return R"({"intervals": {"min": 1, "max": 2}, )" + policyPart +
           (withCommands ? R"(, "commands": [{"Command": "RESTART"}, {"Command": "SHUTDOWN"}])" : "") + "}";
}

class GroupPolicyAtStartUp : public DaemonEndToEnd {
protected:
    // Starts the daemon of a run made with PolicyScript(policyPart, false), waits for the load to
    // record the serial, then queues the power commands and expects the policy's answer to them.
    static void ExpectPolicyDecidesPowerCommands(DaemonRun& run, const std::string& policyPart,
                                                 const std::string& serial)
    {
        run.WriteConfig("Lab", kConfiguredPowerCommands);
        run.StartForeground();
        ASSERT_TRUE(WaitUntil(
            [&] { return run.Logged("debug vexholm: Group policy with serial number " + serial + " has been loaded."); }))
            << E2e::ReadFile(run.Work() + "/syslog");
        for (const std::string& line : run.SyslogLines())
            EXPECT_EQ(std::string::npos, line.find("Exception while parsing group policy")) << line;

        // Commands only now, so that they meet the policy in force.
        run.SetScript(PolicyScript(policyPart, true));
        const auto shutDown = [&] {
            const std::vector<std::string> calls = run.Calls();
            return std::find(calls.begin(), calls.end(), "shutdown -h -P now") != calls.end();
        };
        ASSERT_TRUE(WaitUntil(shutDown)) << E2e::ReadFile(run.Work() + "/syslog");
        EXPECT_TRUE(run.WaitLogged("warning vexholm: Received request Restart - denied"));
        EXPECT_TRUE(run.WaitLogged("warning vexholm: Received request Shutdown"));
        EXPECT_FALSE(run.Logged("warning vexholm: Received request Shutdown - denied"));
        for (const std::string& call : run.Calls())
            EXPECT_EQ(std::string::npos, call.find("shutdown -r")) << call;
    }

    // Every request of the operation was well formed and sent the empty serial: none is in
    // force at start-up.
    static void ExpectNoSerialSent(const DaemonRun& run, const std::string& operation)
    {
        for (const ServiceTest::RecordedRequest& request : run.RequestsFor(operation)) {
            EXPECT_EQ("", request.error) << operation;
            EXPECT_EQ("", request.Value("serialNumber").value_or("<none>")) << operation;
        }
    }
};

TEST_F(GroupPolicyAtStartUp, PolicyBytesByGroupNameDecideThePowerCommands)
{
    const std::string policy =
        Support::EncodePolicy("AllowShutDown { value: true } AllowRestart { value: false }");
    // No policy profiles announced and no token: the policy message, asked for by group name.
    const std::string part = R"("features": "00000000", "replies": {")" + std::string(kByGroupName) +
                             R"(": [{"result": {"SerialNumber": "e2e-b1", "PolicyProtoBytes": )" +
                             Quoted(Support::Base64(policy)) + R"(, "ForcePolicyClean": false}}]})";
    DaemonRun run(PolicyScript(part, false));
    ExpectPolicyDecidesPowerCommands(run, part, "e2e-b1");
    if (HasFatalFailure())
        return;

    EXPECT_TRUE(run.Logged("debug vexholm: Loading group policy bytes..."));
    EXPECT_TRUE(run.Logged("warning vexholm: Fallback to using group name to retreive the group policy..."));
    EXPECT_TRUE(run.Logged("info vexholm: Settings loaded from policy successfully"));
    EXPECT_EQ(0u, Count(run, kProfilesOperation));
    EXPECT_EQ(0u, Count(run, kByIdentifier));
    ASSERT_EQ(1u, Count(run, kByGroupName));
    EXPECT_EQ("Lab", run.RequestsFor(kByGroupName).at(0).Value("groupName"));
    ExpectNoSerialSent(run, kByGroupName);
    StopWithSigint(run);
}

TEST_F(GroupPolicyAtStartUp, PolicyProfilesDecideThePowerCommands)
{
    const std::string general =
        R"([{"ProfileId": 4, "Settings": {"AllowShutDown": true, "AllowRestart": false}}])";
    // Index 7 of the supported features announces profiles; key 1 is the general section.
    const std::string part = R"("features": "00000001", "replies": {")" + std::string(kProfilesOperation) +
                             R"(": [{"result": {"SerialNumber": "e2e-p1", "ProfilesData": {"ProfilesDataItem": [)"
                             R"({"Key": 1, "Value": )" +
                             Quoted(Support::Base64(Support::GzipCompress(general))) +
                             R"(}]}, "ForcePolicyClean": false}}]})";
    DaemonRun run(PolicyScript(part, false));
    ExpectPolicyDecidesPowerCommands(run, part, "e2e-p1");
    if (HasFatalFailure())
        return;

    EXPECT_TRUE(run.Logged("debug vexholm: Loading group policy profiles..."));
    EXPECT_FALSE(run.Logged("debug vexholm: Loading group policy bytes..."));
    EXPECT_EQ(0u, Count(run, kByIdentifier) + Count(run, kByGroupName));
    ASSERT_EQ(1u, Count(run, kProfilesOperation));
    const std::string identifier =
        run.RequestsFor("RegisterLinuxComputer").at(0).Value("computer/Identifier").value_or("<none>");
    EXPECT_EQ(identifier, run.RequestsFor(kProfilesOperation).at(0).Value("computerIdentifier"));
    ExpectNoSerialSent(run, kProfilesOperation);
    StopWithSigint(run);
}

// The daemon process of this run that daemonize left behind.
pid_t FindDaemon(DaemonRun& run)
{
    const std::string program = std::filesystem::canonical(E2e::DaemonProgram()).string();
    std::error_code error;
    const std::string ownNamespace =
        std::filesystem::read_symlink("/proc/" + std::to_string(run.CommandPid()) + "/ns/mnt", error).string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (std::filesystem::read_symlink(entry.path() / "exe", error).string() == program &&
            std::filesystem::read_symlink(entry.path() / "ns/mnt", error).string() == ownNamespace)
            return std::stoi(name);
    }
    return -1;
}

TEST_F(DaemonEndToEnd, DaemonModeParentExitsZeroAndChildHoldsTheLockInVarVexholm)
{
    DaemonRun run(E2e::kFastScript);
    run.WriteConfig("Lab");
    // The parent's status is kept; the namespace lives on with a sleep until the test ends it.
    run.Start({"/bin/sh", "-c", "\"$0\"; echo $? > \"$1/parent-status\"; exec sleep 600", E2e::DaemonProgram(),
               run.Work()});
    ASSERT_TRUE(WaitUntil([&] { return !E2e::ReadFile(run.Work() + "/parent-status").empty(); }));
    EXPECT_EQ("0\n", E2e::ReadFile(run.Work() + "/parent-status"));

    pid_t daemon = -1;
    ASSERT_TRUE(WaitUntil([&] { return (daemon = FindDaemon(run)) > 0; }, 60s));
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterLinuxComputer") >= 1; }));
    std::error_code error;
    EXPECT_EQ("/var/vexholm", std::filesystem::read_symlink("/proc/" + std::to_string(daemon) + "/cwd", error).string());
    EXPECT_NE(getsid(0), getsid(daemon));
    EXPECT_EQ(daemon, getsid(daemon)) << "a session of its own";
    const std::string locks = E2e::ReadFile("/proc/locks");
    EXPECT_TRUE(std::regex_search(locks, std::regex("FLOCK +ADVISORY +WRITE +" + std::to_string(daemon) + " ")))
        << locks;

    ASSERT_EQ(0, kill(daemon, SIGINT));
    EXPECT_TRUE(run.WaitLogged("debug vexholm: Application finished"));
    const std::vector<std::string> lines = run.SyslogLines();
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), kBanner));
    kill(run.CommandPid(), SIGTERM);
    EXPECT_TRUE(run.WaitForExit());
}

}  // namespace
