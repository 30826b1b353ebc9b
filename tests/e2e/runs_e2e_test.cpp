// The real daemon ends what it starts: stops of stubborn scripts, a start and its stop in one
// command list, duplicate execution ids, a stalled result request beside a stop, every way the
// daemon ends with terminals and scripts alive, and the memory kept for large results.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_run.h"
#include "platform/strings.h"
#include "support/child_process.h"
#include "support/markers.h"

namespace {

using E2e::DaemonRun;
using E2e::WaitUntil;
using namespace std::chrono_literals;

// A marker unique to this test run.
std::string Marker(int n)
{
    return "600." + std::to_string(::getpid()) + std::to_string(n);
}

using Support::SleepCount;

using E2e::Json;

std::string AdHocReply(const std::string& uuid, const std::string& script, long long limit = 1000)
{
    return R"({"result": {"UUID": )" + Json(uuid) + R"(, "Name": "Script", "CategoryId": 0, "Contents": {"Text": )" +
           Json(script) + R"(, "State": "Enabled"}, "Sequence": 0, "VariablesApplied": false, "AccountId": 5,
           "MaximumOutputInBytes": )" + std::to_string(limit) + "}}";
}

std::string TaskReply(const std::string& script)
{
    return R"({"result": {"Id": 7, "Name": "Task", "Scripts": {"AutomationScriptData": [{"UUID": "s1", "Name": "n",
           "CategoryId": 0, "Contents": {"Text": )" + Json(script) + R"(, "State": "Enabled"}, "Sequence": 1,
           "VariablesApplied": false}]}, "MaximumOutputInBytes": 1000, "ContinueOnError": false, "IsError": false}})";
}

std::string Execute(const std::string& uuid, const std::string& executionId)
{
    return R"({"Command": "EXECUTE_AUTOMATION_AD_HOC_SCRIPT", "Arguments": ")" +
           E2e::List({"5", uuid, executionId, "638000000000000000", "x"}) + R"("})";
}

std::string StopAdHoc(const std::string& uuid)
{
    return R"({"Command": "STOP_AUTOMATION_AD_HOC_EXECUTION", "Arguments": ")" + E2e::List({uuid, "638000000100000000"}) +
           R"("})";
}

const std::string kTaskArguments = E2e::List({"7", "1"});

// A service script: fast registrations, the given commands and replies.
std::string Script(const std::vector<std::string>& commands, const std::string& replies)
{
    std::string list;
    for (const std::string& command : commands)
        list += (list.empty() ? "" : ", ") + command;
    return R"({"intervals": {"min": 1, "max": 2}, "commands": [)" + list + R"(], "replies": {)" + replies + "}}";
}

std::vector<std::string> States(const DaemonRun& run)
{
    std::vector<std::string> states;
    for (const auto& request : run.RequestsFor("SetAutomationAdHocExecutionResult"))
        states.push_back(request.Value("value/ScriptUUID").value_or("?") + ":" + request.Value("value/State").value_or("?"));
    return states;
}

// The daemon's figure of that name in /proc/<pid>/status, in bytes.
long long StatusBytes(pid_t pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0)
            return std::stoll(line.substr(name.size() + 1)) * 1024;
    }
    return -1;
}

class RunsEndToEnd : public E2e::RootTest {
protected:
    static void Start(DaemonRun& run)
    {
        run.WriteConfig("Lab");
        run.StartForeground();
        ASSERT_TRUE(WaitUntil([&] { return !run.RequestsFor("RegisterOnline").empty(); }));
    }
};

// A stop ends a script that ignores SIGTERM and one whose background child holds the output;
// both results go out as Stopped and both command slots are free again: of three more
// commands beside the 13 long runs, the third (the last fetched) runs too.
TEST_F(RunsEndToEnd, StopsEndStubbornScriptsAndFreeTheirSlots)
{
    const std::string stubborn = Marker(1);
    const std::string busy = Marker(2);
    const std::string replies = R"("GetAutomationAdHocScriptData": [)" +
                                AdHocReply("u-a", "trap '' TERM; sleep " + stubborn) + ", " +
                                AdHocReply("u-b", "(trap '' TERM; sleep " + stubborn + ") & sleep " + stubborn + "; wait") +
                                "]";
    DaemonRun run(Script({}, replies));
    Start(run);
    run.SetScript(Script({Execute("u-a", "e-a"), Execute("u-b", "e-b")}, replies));
    ASSERT_TRUE(WaitUntil([&] { return SleepCount(stubborn) == 3; }, 60s));

    std::vector<std::string> longRuns;
    for (int i = 0; i < 13; ++i)
        longRuns.push_back(Execute("u-long", "e-long-" + std::to_string(i)));
    const std::string longReply = R"("GetAutomationAdHocScriptData": [)" + AdHocReply("u-long", "sleep " + busy) + "]";
    run.SetScript(Script(longRuns, longReply));
    ASSERT_TRUE(WaitUntil([&] { return SleepCount(busy) == 13; }, 60s));

    run.SetScript(Script({StopAdHoc("u-a"), StopAdHoc("u-b")}, longReply));
    EXPECT_TRUE(WaitUntil([&] { return run.RequestsFor("SetAutomationAdHocExecutionResult").size() >= 2; }, 20s));
    std::vector<std::string> states = States(run);
    std::sort(states.begin(), states.end());
    EXPECT_EQ(states, (std::vector<std::string>{"u-a:Stopped", "u-b:Stopped"}));
    EXPECT_EQ(SleepCount(stubborn), 0);

    // 13 long runs hold their slots; the last of three new commands fetches the probe.
    const std::string probeReplies = R"("GetAutomationAdHocScriptData": [)" + AdHocReply("u-more", "sleep " + busy) +
                                     ", " + AdHocReply("u-more", "sleep " + busy) + ", " +
                                     AdHocReply("u-probe", "echo probe") + "]";
    run.SetScript(Script({Execute("u-x", "e-x1"), Execute("u-x", "e-x2"), Execute("u-x", "e-x3")}, probeReplies));
    EXPECT_TRUE(WaitUntil([&] {
        for (const auto& request : run.RequestsFor("SetAutomationAdHocExecutionResult")) {
            if (request.Value("value/ScriptUUID") == "u-probe" && request.Value("value/Output") == "probe\n")
                return true;
        }
        return false;
    }, 60s));
    E2e::StopWith(run, SIGINT);
    EXPECT_EQ(SleepCount(busy), 0);
}

// Long runs hold no command slot: with 16 (and 40: 16 run, the rest wait) long scripts that
// ignore SIGTERM, one reply with a stop of one of them, a kill of another's process, a process
// list, the executions list and a folder listing is answered in full, and the two ended runs'
// results go out. Their slots go to waiting runs. When the daemon ends them all, no result
// sender is started for them.
class LongRuns : public RunsEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(LongRuns, LeaveTheCommandSlotsToShortCommands)
{
    const int scripts = GetParam();
    // The first script, which is stopped, sleeps apart from the others, one of which is killed.
    const std::string first = Marker(10 + scripts);
    const std::string sleeper = Marker(100 + scripts);
    std::string fetches;
    std::vector<std::string> starts;
    for (int i = 0; i < scripts; ++i) {
        fetches += (i ? ", " : "") +
                   AdHocReply("u-long-" + std::to_string(i), "trap '' TERM; sleep " + (i ? sleeper : first));
        starts.push_back(Execute("u-long-" + std::to_string(i), "e-long-" + std::to_string(i)));
    }
    const std::string replies = R"("GetAutomationAdHocScriptData": [)" + fetches + "]";
    DaemonRun run(Script({}, replies));
    Start(run);
    run.SetScript(Script(starts, replies));
    const int running = std::min(scripts, 16);
    ASSERT_TRUE(WaitUntil([&] { return SleepCount(first) == 1 && SleepCount(sleeper) == running - 1; }, 90s))
        << SleepCount(first) << " " << SleepCount(sleeper);
    const std::string victim = Util::Trim(Support::ShellOutput("pgrep -n -f '^sleep " + sleeper + "'"));
    ASSERT_FALSE(victim.empty());

    // The service's replies start over with a new script: the waiting runs fetch the rest.
    std::string rest;
    for (int i = running; i < scripts; ++i)
        rest += (i > running ? ", " : "") + AdHocReply("u-long-" + std::to_string(i), "trap '' TERM; sleep " + sleeper);
    const std::string restReplies = R"("GetAutomationAdHocScriptData": [)" + rest + "]";
    run.SetScript(Script({StopAdHoc("u-long-0"), R"({"Command": "GET_PROCESSES"})",
                          R"({"Command": "KILL_PROCESS", "Arguments": ")" + victim + R"("})",
                          R"({"Command": "GET_AUTOMATION_AD_HOC_EXECUTIONS", "Arguments": "5"})",
                          R"({"Command": "GET_FOLDER_CONTENT", "Arguments": "/var/vexholm"})"},
                         restReplies));
    EXPECT_TRUE(WaitUntil([&] {
        return !run.RequestsFor("SetProcesses").empty() && !run.RequestsFor("SetAutomationAdHocExecutions").empty() &&
               !run.RequestsFor("SetFolderContent").empty();
    }, 60s));
    ASSERT_TRUE(WaitUntil([&] { return run.RequestsFor("SetAutomationAdHocExecutionResult").size() >= 2; }, 60s));
    std::vector<std::string> states;
    for (const auto& request : run.RequestsFor("SetAutomationAdHocExecutionResult")) {
        const std::string uuid = request.Value("value/ScriptUUID").value_or("?");
        states.push_back(uuid == "u-long-0" ? "first:" + request.Value("value/State").value_or("?")
                                            : "other:" + request.Value("value/State").value_or("?"));
    }
    std::sort(states.begin(), states.end());
    EXPECT_EQ(states, (std::vector<std::string>{"first:Stopped", "other:Failed"}));
    // Waiting runs take the two slots.
    EXPECT_TRUE(WaitUntil([&] { return SleepCount(sleeper) == std::min(scripts - 2, 16); }, 60s))
        << SleepCount(sleeper);

    EXPECT_TRUE(WaitUntil([&] { return SleepCount(first) == 0; }, 60s));
    E2e::StopWith(run, SIGINT);
    EXPECT_EQ(SleepCount(sleeper), 0);
    for (const std::string& line : run.SyslogLines())
        EXPECT_EQ(line.find("Could not start"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Counts, LongRuns, ::testing::Values(16, 40));

// SIGTERM with 16 runs running and 256 waiting for a slot: the waiting ones are dropped, one
// item of the stop's line says how many and names them by their ids, and none of them fetches its
// script or tries to start.
TEST_F(RunsEndToEnd, SigtermDropsTheWaitingRunsUnfetched)
{
    const std::string sleeper = Marker(7);
    const std::string replies = R"("GetAutomationAdHocScriptData": [)" + AdHocReply("u-wait", "sleep " + sleeper) + "]";
    DaemonRun run(Script({}, replies));
    Start(run);
    std::vector<std::string> commands;
    for (int i = 0; i < 16 + 256; ++i)
        commands.push_back(Execute("u-wait", "e-wait-" + std::to_string(i)));
    // Answered once every run before it was handed to the run slots.
    commands.push_back(R"({"Command": "GET_PROCESSES"})");
    run.SetScript(Script(commands, replies));
    ASSERT_TRUE(WaitUntil([&] { return SleepCount(sleeper) == 16 && !run.RequestsFor("SetProcesses").empty(); }, 90s))
        << SleepCount(sleeper);

    E2e::StopWith(run, SIGTERM);
    const std::string dropped = "256 automation runs waiting for a slot were dropped: automation ad-hoc execution "
                                "(uuid=u-wait, executionId=e-wait-16), automation ad-hoc execution (uuid=u-wait, "
                                "executionId=e-wait-17), ";
    EXPECT_TRUE(WaitUntil([&] {
        const std::vector<std::string> lines = run.StopLines();
        if (lines.size() != 1)
            return false;
        const std::vector<std::string> items = E2e::StopItems(lines.front());
        return std::any_of(items.begin(), items.end(),
                           [&](const std::string& item) { return item.rfind(dropped, 0) == 0; });
    })) << E2e::ReadFile(run.Work() + "/syslog");
    EXPECT_EQ(run.RequestsFor("GetAutomationAdHocScriptData").size(), 16u);
    for (const std::string& line : run.SyslogLines())
        EXPECT_EQ(line.find("No process group may start"), std::string::npos) << line;
    EXPECT_TRUE(WaitUntil([&] { return SleepCount(sleeper) == 0; }, 60s));
}

// A stop, then a start of the same script (or task) in one list, with nothing of it running: the
// stop is the old run's, and the new run goes on to its end.
TEST_F(RunsEndToEnd, AStopBeforeAStartInOneListLeavesTheNewRunAlone)
{
    const std::string replies = R"("GetAutomationAdHocScriptData": [)" + AdHocReply("u-1", "echo ran") +
                                R"(], "GetAutomationTaskData": [)" + TaskReply("echo task ran") + "]";
    DaemonRun run(Script({}, replies));
    Start(run);
    run.SetScript(Script({StopAdHoc("u-1"), Execute("u-1", "e-1"),
                          R"({"Command": "STOP_AUTOMATION_TASK", "Arguments": ")" + kTaskArguments + R"("})",
                          R"({"Command": "EXECUTE_AUTOMATION_TASK", "Arguments": ")" + kTaskArguments + R"("})"},
                         replies));
    ASSERT_TRUE(WaitUntil([&] {
        return !run.RequestsFor("SetAutomationAdHocExecutionResult").empty() &&
               !run.RequestsFor("SetAutomationTaskProgress").empty();
    }, 60s));
    const auto result = run.RequestsFor("SetAutomationAdHocExecutionResult").at(0);
    EXPECT_EQ(result.Value("value/State"), "Successful");
    EXPECT_EQ(result.Value("value/Output"), "ran\n");
    const auto progress = run.RequestsFor("SetAutomationTaskProgress").at(0);
    EXPECT_EQ(progress.Value("progress/ScriptExitCode"), "0");
    EXPECT_EQ(progress.Value("progress/ScriptOutput"), "task ran\n");
    EXPECT_EQ(progress.Value("progress/TaskEnded"), "true");
    E2e::StopWith(run, SIGINT);
}

// A start and its stop in one command list: the ad-hoc script and the task are fetched but
// never run; the ad-hoc result says Stopped. Two starts with the same account and execution id:
// the second is refused.
TEST_F(RunsEndToEnd, AStartAndItsStopInOneListRunNothingAndDuplicateIdsAreRefused)
{
    DaemonRun run(Script({}, ""));
    const std::string ran = run.Work() + "/ran";
    const std::string replies = R"("GetAutomationAdHocScriptData": [)" + AdHocReply("u-1", "touch " + ran + "-adhoc") +
                                R"(], "GetAutomationTaskData": [)" + TaskReply("touch " + ran + "-task") + "]";
    Start(run);
    run.SetScript(Script({Execute("u-1", "e-1"), StopAdHoc("u-1"),
                          R"({"Command": "EXECUTE_AUTOMATION_TASK", "Arguments": ")" + kTaskArguments + R"("})",
                          R"({"Command": "STOP_AUTOMATION_TASK", "Arguments": ")" + kTaskArguments + R"("})"},
                         replies));
    ASSERT_TRUE(WaitUntil([&] { return !run.RequestsFor("SetAutomationAdHocExecutionResult").empty(); }, 60s));
    EXPECT_EQ(States(run), std::vector<std::string>{"u-1:Stopped"});
    ASSERT_TRUE(WaitUntil([&] { return !run.RequestsFor("GetAutomationTaskData").empty(); }, 60s));
    EXPECT_TRUE(run.WaitLogged("debug vexholm: Task id 7 was stopped. Quit."));

    const std::string sleeper = Marker(3);
    const std::string twice = R"("GetAutomationAdHocScriptData": [)" + AdHocReply("u-2", "sleep " + sleeper) + "]";
    run.SetScript(Script({Execute("u-2", "e-2"), Execute("u-3", "e-2")}, twice));
    EXPECT_TRUE(run.WaitLogged("err vexholm: Refused automation ad-hoc script (uuid=u-3, executionId=e-2): an "
                               "execution with the same account and execution id is running"));
    ASSERT_TRUE(WaitUntil([&] { return SleepCount(sleeper) == 1; }, 60s));
    run.SetScript(Script({StopAdHoc("u-2")}, twice));
    EXPECT_TRUE(WaitUntil([&] { return run.RequestsFor("SetAutomationAdHocExecutionResult").size() >= 2; }, 20s));
    EXPECT_EQ(States(run), (std::vector<std::string>{"u-1:Stopped", "u-2:Stopped"}));
    EXPECT_EQ(run.RequestsFor("GetAutomationAdHocScriptData").size(), 2u);
    E2e::StopWith(run, SIGINT);
    EXPECT_TRUE(run.RequestsFor("SetAutomationTaskProgress").empty());
    EXPECT_FALSE(std::ifstream(ran + "-adhoc").good());
    EXPECT_FALSE(std::ifstream(ran + "-task").good());
}

// While the service holds a result request (298), a stop of another script takes effect: the
// stopped run has ended before the held request's first attempt fails.
TEST_F(RunsEndToEnd, AStalledResultRequestDoesNotDelayAStop)
{
    const std::string sleeper = Marker(4);
    std::string replies = R"("GetAutomationAdHocScriptData": [)" + AdHocReply("u-done", "echo done") + ", " +
                          AdHocReply("u-long", "sleep " + sleeper) + "]";
    DaemonRun run(Script({}, replies));
    Start(run);
    run.SetScript(Script({Execute("u-done", "e-done")}, replies));
    ASSERT_TRUE(WaitUntil([&] { return run.RequestsFor("SetAutomationAdHocExecutionResult").size() == 1; }, 60s));

    replies = R"("GetAutomationAdHocScriptData": [)" + AdHocReply("u-long", "sleep " + sleeper) +
              R"(], "SetAutomationAdHocExecutionResult": [{"stall": true}])";
    run.SetScript(R"({"stall_seconds": 20, )" +
                  Script({Execute("u-long", "e-long"),
                          R"({"Command": "GET_AUTOMATION_AD_HOC_EXECUTION_RESULT", "Arguments": ")" +
                              E2e::List({"5", "e-done"}) + R"("})"},
                         replies)
                      .substr(1));
    ASSERT_TRUE(WaitUntil([&] {
        return SleepCount(sleeper) == 1 && run.RequestsFor("SetAutomationAdHocExecutionResult").size() == 2;
    }, 60s));
    run.SetScript(R"({"stall_seconds": 20, )" + Script({StopAdHoc("u-long")}, replies).substr(1));
    // In the daemon's log the stopped run ends before the held request's first attempt gives up.
    ASSERT_TRUE(WaitUntil([&] {
        for (const std::string& line : run.SyslogLines()) {
            if (line.rfind("debug vexholm: Failed to send automation ad-hoc executions:", 0) == 0)
                return true;
        }
        return false;
    }, 90s));
    std::size_t ended = 0, failed = 0, index = 0;
    for (const std::string& line : run.SyslogLines()) {
        ++index;
        if (!ended && line.rfind("debug vexholm: ==> automation ad-hoc script (uuid=u-long) exit status:", 0) == 0)
            ended = index;
        if (!failed && line.rfind("debug vexholm: Failed to send automation ad-hoc executions:", 0) == 0)
            failed = index;
    }
    EXPECT_NE(ended, 0u);
    EXPECT_LT(ended, failed);
    EXPECT_EQ(SleepCount(sleeper), 0);
    E2e::StopWith(run, SIGINT);
}

// Every way the daemon ends, with 16 terminal sessions, ad-hoc scripts (one ignores SIGTERM,
// one has a background child that ignores it and holds the output) and a task alive: once the
// daemon has gone, nothing of them runs. The namespace is kept, so what the daemon left would
// still run there.
enum class Ending { Sigterm, Sigint, StopCommand };

class RunsEndWithTheDaemon : public RunsEndToEnd, public ::testing::WithParamInterface<Ending> {};

TEST_P(RunsEndWithTheDaemon, NothingItStartedOutlivesIt)
{
    const std::string terminals = Marker(5);
    const std::string scripts = Marker(6);
    const std::string replies = R"("GetAutomationAdHocScriptData": [)" +
                                AdHocReply("u-a", "trap '' TERM; sleep " + scripts) + ", " +
                                AdHocReply("u-b", "(trap '' TERM; sleep " + scripts + ") & sleep " + scripts + "; wait") +
                                R"(], "GetAutomationTaskData": [)" + TaskReply("sleep " + scripts) + "]";
    DaemonRun run(Script({}, replies));
    run.AddHarnessOption("--keep-namespace");
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return !run.RequestsFor("RegisterOnline").empty(); }));
    std::vector<std::string> commands;
    for (int i = 0; i < 16; ++i) {
        commands.push_back(R"({"Command": "RUN_COMMAND", "MobileDeviceIdentifier": "phone-)" + std::to_string(i) +
                           R"(", "Arguments": "sleep )" + terminals + R"("})");
    }
    commands.push_back(Execute("u-a", "e-a"));
    commands.push_back(Execute("u-b", "e-b"));
    commands.push_back(R"({"Command": "EXECUTE_AUTOMATION_TASK", "Arguments": ")" + kTaskArguments + R"("})");
    run.SetScript(Script(commands, replies));
    ASSERT_TRUE(WaitUntil([&] { return SleepCount(terminals) == 16 && SleepCount(scripts) == 4; }, 90s))
        << SleepCount(terminals) << " " << SleepCount(scripts);

    switch (GetParam()) {
    case Ending::Sigterm:
        ASSERT_EQ(0, kill(run.CommandPid(), SIGTERM));
        break;
    case Ending::Sigint:
        ASSERT_EQ(0, kill(run.CommandPid(), SIGINT));
        break;
    case Ending::StopCommand:
        run.SetScript(Script({R"({"Command": "STOP_MONITORING_SERVICE"})"}, replies));
        break;
    }
    EXPECT_EQ(run.WaitForCommandExit(60s), 0);
    // SIGKILL is delivered at once, the exit of a killed process takes a moment.
    EXPECT_TRUE(WaitUntil([&] { return SleepCount(terminals) == 0 && SleepCount(scripts) == 0; }, 60s))
        << SleepCount(terminals) << " " << SleepCount(scripts);
}

std::string EndingName(const ::testing::TestParamInfo<Ending>& info)
{
    switch (info.param) {
    case Ending::Sigterm: return "Sigterm";
    case Ending::Sigint: return "Sigint";
    case Ending::StopCommand: return "StopCommand";
    }
    return "?";
}

INSTANTIATE_TEST_SUITE_P(Ways, RunsEndWithTheDaemon,
                         ::testing::Values(Ending::Sigterm, Ending::Sigint, Ending::StopCommand), EndingName);

// 24 ad-hoc scripts of 8 MiB output each while their upload is held: the daemon's memory stays
// within the bounds of kept and queued results above what it used before, and the queue logs
// what it drops.
TEST_F(RunsEndToEnd, LargeResultsStayWithinTheMemoryBounds)
{
    constexpr long long kMiB = 1 << 20;
    constexpr long long kKept = 64 * kMiB, kQueued = 64 * kMiB;  // the daemon's bounds
    // 24 scripts, each of its own: five executions of each script would be kept anyway.
    std::string fetches;
    for (int i = 0; i < 24; ++i) {
        fetches += (i ? ", " : "") +
                   AdHocReply("u-big-" + std::to_string(i), "head -c 8388608 /dev/zero | tr '\\0' a", 16 * kMiB);
    }
    const std::string replies = R"("GetAutomationAdHocScriptData": [)" + fetches +
                                R"(], "SetAutomationAdHocExecutionResult": [{"stall": true}])";
    DaemonRun run(R"({"stall_seconds": 120, )" + Script({}, replies).substr(1));
    run.WriteConfig("Lab", "", false);
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return run.RequestsFor("RegisterOnline").size() >= 2; }));
    const pid_t daemon = run.CommandPid();
    const long long baseline = StatusBytes(daemon, "VmRSS");
    ASSERT_GT(baseline, 0);

    std::vector<std::string> commands;
    for (int i = 0; i < 24; ++i)
        commands.push_back(Execute("u-big-" + std::to_string(i), "e-" + std::to_string(i)));
    run.SetScript(R"({"stall_seconds": 120, )" + Script(commands, replies).substr(1));
    // Seven full results fit the queue: each later one drops the output of an older one.
    const auto drops = [&] {
        int count = 0;
        for (const std::string& line : run.SyslogLines())
            count += line.find("Automation ad-hoc output queue holds more than") != std::string::npos &&
                     line.find("bytes: output of execution") != std::string::npos;
        return count;
    };
    ASSERT_TRUE(WaitUntil([&] { return drops() >= 24 - 7; }, 100s)) << drops();
    const long long peak = StatusBytes(daemon, "VmHWM");
    // Past the stores, at most what the 16 runs keep of their own output (16 MiB each) and the
    // copy the sender holds.
    EXPECT_LT(peak - baseline, kKept + kQueued + 16 * 16 * kMiB + 16 * kMiB)
        << "peak " << peak / kMiB << " MiB over a baseline of " << baseline / kMiB << " MiB";
    // Once the runs are over, the stores remain: they share the outputs both hold (the newest
    // seven), and the sender holds the record it is sending. Copies would need both bounds.
    EXPECT_TRUE(WaitUntil([&] { return StatusBytes(daemon, "VmRSS") - baseline < kKept + 48 * kMiB; }, 60s))
        << "resident " << StatusBytes(daemon, "VmRSS") / kMiB << " MiB, peak " << peak / kMiB << " MiB";
    ASSERT_EQ(0, kill(daemon, SIGTERM));
    EXPECT_EQ(0, run.WaitForExit());
}

}  // namespace
