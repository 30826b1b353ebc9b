// The real daemon with children stuck in the kernel, as on a file system that never answers: a
// FUSE file system served by this test, whose held reads wait until it releases them. More stuck
// children than there are live process groups keep no script, terminal or power command from
// starting; a stop with every left child taken by a terminal scans the processes a few times, not
// once a terminal; a process list whose ps hangs is given up at its bound and frees its slot; and
// every stop of the daemon ends a power command whose tool hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "daemon_run.h"
#include "platform/unique_fd.h"
#include "support/child_process.h"
#include "support/fuse_files.h"
#include "support/markers.h"
#include "support/sandbox.h"

namespace {

using E2e::DaemonRun;
using E2e::WaitUntil;
using namespace std::chrono_literals;

constexpr char kAllowShutdown[] =
    "    <AllowedCommands>\n        <ShutDown Allowed=\"true\"/>\n    </AllowedCommands>\n";

// A service script: quick passes, the commands, and every ad-hoc script fetched runs `script`.
std::string StuckScript(const std::vector<std::string>& commands, const std::string& script = "true")
{
    std::string list;
    for (const std::string& command : commands)
        list += (list.empty() ? "" : ", ") + command;
    return R"({"intervals": {"min": 1, "max": 2}, "commands": [)" + list +
        R"(], "replies": {"GetAutomationAdHocScriptData": [{"result": {"UUID": "u-stuck", "Name": "Script",
        "CategoryId": 0, "Contents": {"Text": )" +
        E2e::Json(script) + R"(, "State": "Enabled"}, "Sequence": 0, "VariablesApplied": false, "AccountId": 5,
        "MaximumOutputInBytes": 1000}}]}})";
}

std::string StartAdHoc(const std::string& executionId)
{
    return R"({"Command": "EXECUTE_AUTOMATION_AD_HOC_SCRIPT", "Arguments": )" +
        E2e::Json(E2e::List({"5", "u-stuck", executionId, "638000000000000000", "x"})) + "}";
}

// Stops the first of the script's executions that still runs.
std::string StopAdHoc()
{
    return R"({"Command": "STOP_AUTOMATION_AD_HOC_EXECUTION", "Arguments": )" +
        E2e::Json(E2e::List({"u-stuck", "638000000100000000"})) + "}";
}

std::string TerminalLine(const std::string& id, const std::string& line)
{
    return R"({"Command": "RUN_COMMAND", "MobileDeviceIdentifier": )" + E2e::Json(id) + R"(, "Arguments": )" +
        E2e::Json(line) + "}";
}

std::string CloseTerminal(const std::string& id)
{
    return R"({"Command": "STOP_COMMANDPROMPT", "MobileDeviceIdentifier": )" + E2e::Json(id) + "}";
}

// The daemon's children that run `cat` and wait in the kernel.
std::size_t StuckCats(pid_t daemon)
{
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = E2e::ReadFile(entry.path().string() + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(stat.find('(') + 1, close - stat.find('(') - 1, "cat") != 0)
            continue;
        // After the name: the state, then the parent's id.
        count += stat[close + 2] == 'D' && std::atoi(stat.c_str() + close + 4) == daemon;
    }
    return count;
}

// Syslog lines that hold the text.
std::size_t LinesWith(const DaemonRun& run, const std::string& text)
{
    const std::vector<std::string> lines = run.SyslogLines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// A stand-in tool in the namespace, first on PATH: the setup script writes it over the harness's.
std::string StandIn(const std::string& work, const std::string& name, const std::string& body)
{
    const std::string path = work + "/bin/" + name;
    return "rm -f " + path + "\ncat > " + path + " <<'STANDIN'\n#!/bin/sh\necho \"" + name + " $*\" >> " + work +
        "/calls\n" + body + "\nSTANDIN\nchmod 0755 " + path + "\n";
}

// Starts the daemon with the setup script and the power commands allowed.
void StartWithSetup(DaemonRun& run, const std::string& setup)
{
    E2e::WriteFile(run.Work() + "/setup", setup);
    run.WriteConfig("Lab", kAllowShutdown);
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return !run.RequestsFor("RegisterOnline").empty(); }));
}

// stress-ng's CPU hogs, one per core this test may run on, pinned to those cores: they compete
// with the daemon for every one of them. They end with the object.
class CpuHogs {
public:
    // Empty once the hogs run; else why not.
    std::string Start()
    {
        if (!std::filesystem::exists("/usr/bin/stress-ng"))
            return "no stress-ng here";
        cpu_set_t cores;
        if (sched_getaffinity(0, sizeof cores, &cores) != 0)
            return "no affinity";
        std::string list;
        for (int core = 0; core < CPU_SETSIZE; ++core) {
            if (CPU_ISSET(core, &cores))
                list += (list.empty() ? "" : ",") + std::to_string(core);
        }
        const int count = CPU_COUNT(&cores);
        const std::string hogs = std::to_string(count);
        group_ = fork();
        if (group_ < 0)
            return "fork failed";
        if (group_ == 0) {
            setsid();
            const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(quiet, STDOUT_FILENO);
            dup2(quiet, STDERR_FILENO);
            execl("/usr/bin/stress-ng", "stress-ng", "--cpu", hogs.c_str(), "--taskset", list.c_str(), "--timeout",
                  "600s", "--quiet", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent and its workers.
        const bool running = E2e::WaitUntil([&] {
            const auto listed = Support::Shell("pgrep -c -g " + std::to_string(group_));
            return listed && std::atoi(listed->c_str()) > count;
        });
        return running ? "" : "the hogs did not start";
    }

    ~CpuHogs()
    {
        if (group_ <= 0)
            return;
        kill(-group_, SIGTERM);
        if (!E2e::WaitUntil([&] { return waitpid(group_, nullptr, WNOHANG) == group_; }, 30s)) {
            kill(-group_, SIGKILL);
            waitpid(group_, nullptr, 0);
        }
        kill(-group_, SIGKILL);
    }

private:
    pid_t group_ = -1;
};

class StuckChildren : public E2e::RootTest {
protected:
    void SetUp() override
    {
        E2e::RootTest::SetUp();
        if (IsSkipped())
            return;
        // A private copy of the mount table, which the daemon's namespace copies in turn.
        if (const std::string error = Support::PrivateMounts(); !error.empty())
            GTEST_SKIP() << error;
        run = std::make_unique<DaemonRun>(E2e::kFastScript);
        files = std::make_unique<Support::FuseFiles>(run->Work() + "/fuse");
        if (const std::string error = files->Mount(); !error.empty())
            GTEST_SKIP() << "no FUSE here: " << error;
    }

    void TearDown() override
    {
        // The connection aborted, what is stuck on the file system ends as the daemon is ended.
        files.reset();
        run.reset();
    }

    std::unique_ptr<DaemonRun> run;
    std::unique_ptr<Support::FuseFiles> files;
};

// In rounds of 16 stopped scripts and 16 closed terminals, each reading a file that never
// answers, 160 children are left stuck in the kernel: more than the 128 live process groups. A
// script, a terminal and an allowed power command still run, and nothing was refused.
TEST_F(StuckChildren, MoreThanTheLiveGroupsKeepNothingFromStarting)
{
    StartWithSetup(*run, "");
    const pid_t daemon = run->CommandPid();
    const std::string silent = files->Path("silent");
    constexpr std::size_t kRounds = 5, kEach = 16;
    for (std::size_t round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::string> starts, stops;
        for (std::size_t i = 0; i < kEach; ++i) {
            const std::string id = std::to_string(round) + "-" + std::to_string(i);
            starts.push_back(StartAdHoc("e-" + id));
            starts.push_back(TerminalLine("stuck-" + id, "exec cat " + silent));
            stops.push_back(StopAdHoc());
            stops.push_back(CloseTerminal("stuck-" + id));
        }
        run->SetScript(StuckScript(starts, "exec cat " + silent));
        const std::size_t stuck = 2 * kEach * (round + 1);
        ASSERT_TRUE(WaitUntil([&] { return files->UnansweredReads() == stuck; }, 120s)) << files->UnansweredReads();
        run->SetScript(StuckScript(stops));
        ASSERT_TRUE(WaitUntil([&] { return LinesWith(*run, "left to be reaped later") == stuck; }, 120s))
            << LinesWith(*run, "left to be reaped later");
    }
    EXPECT_EQ(StuckCats(daemon), 2 * kEach * kRounds);

    // The results of the stopped scripts go out one by one before the new one's: the script marks
    // that it ran.
    const std::string ran = run->Work() + "/script-ran";
    run->SetScript(StuckScript({StartAdHoc("e-after"), TerminalLine("after", "echo after-$((6*7))")}, "touch " + ran));
    ASSERT_TRUE(WaitUntil([&] {
        const auto states = run->RequestsFor("SetTerminalState");
        return std::filesystem::exists(ran) &&
            std::any_of(states.begin(), states.end(), [](const ServiceTest::RecordedRequest& state) {
                   return state.Value("state/InstanceIdentifier") == "after" &&
                       state.Value("state/LastOutput").value_or("").find("after-42") != std::string::npos;
               });
    }));
    run->SetScript(StuckScript({R"({"Command": "SHUTDOWN"})"}));
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<std::string> calls = run->Calls();
        return std::find(calls.begin(), calls.end(), "shutdown -h -P now") != calls.end();
    }));
    EXPECT_EQ(LinesWith(*run, "o process group may start"), 0u);
    E2e::StopOrderly(*run);
}

// Process lists asked while ps runs share that run: each request that comes while a list is being
// made waits for it without a command slot and is answered with it. Twenty while a slow ps runs
// get twenty lists of one run. Twenty while ps hangs in the kernel hold one slot: the drives and
// the sessions asked in the same reply and in the next are answered while it hangs; at its bound
// it is killed and none of the requests that waited gets a list; one asked after that is made by
// the real ps.
TEST_F(StuckChildren, ProcessListsShareOnePsAndOneThatHangsHoldsOneSlot)
{
    const std::string slow = run->Work() + "/ps-slow";
    const std::string hangs = run->Work() + "/ps-hangs";
    E2e::WriteFile(slow, "");
    StartWithSetup(*run,
                   StandIn(run->Work(), "ps",
                           "while [ -e " + slow + " ]; do sleep 0.1; done\n[ -e " + hangs + " ] && exec cat " +
                               files->Path("silent") + "\nexec /usr/bin/ps \"$@\""));
    const auto psRuns = [&] {
        const std::vector<std::string> calls = run->Calls();
        return std::count(calls.begin(), calls.end(), "ps axo pid,%cpu,%mem,rss,time,nlwp,user,command");
    };
    const auto waiting = [&] { return LinesWith(*run, "Process list request waits for the list being made"); };
    const auto answered = [&](const char* operation) { return run->RequestsFor(operation).size(); };
    const std::vector<std::string> others = {R"({"Command": "GET_HARDDRIVES"})", R"({"Command": "GET_LOGGEDINUSERS"})"};
    std::vector<std::string> lists(20, R"({"Command": "GET_PROCESSES"})");
    lists.insert(lists.end(), others.begin(), others.end());

    // A slow ps (within its bound): every other list request of the reply waits for its list.
    run->SetScript(StuckScript(lists));
    ASSERT_TRUE(WaitUntil([&] { return waiting() == 19; }, 120s)) << waiting();
    std::filesystem::remove(slow);
    ASSERT_TRUE(WaitUntil([&] { return answered("SetProcesses") == 20; }, 120s)) << answered("SetProcesses");
    EXPECT_EQ(psRuns(), 1);
    ASSERT_TRUE(WaitUntil([&] { return answered("SetHardDrives") == 1 && answered("SetLoggedInUsers") == 1; }));

    // A ps that hangs in the kernel: the other commands of the reply, and of the next one, are
    // answered while it hangs (its read is still held, and its 30 s have not passed); the next
    // reply's list request waits too. The next reply is asked for as soon as ps hangs, so that a
    // loaded machine has its bound for one pass.
    E2e::WriteFile(hangs, "");
    // Another text, so that the service takes it as a new script and hands the commands out again.
    run->SetScript(StuckScript(lists, "exit 0"));
    ASSERT_TRUE(WaitUntil([&] { return files->UnansweredReads() == 1; }, 120s)) << files->UnansweredReads();
    std::vector<std::string> next = others;
    next.push_back(R"({"Command": "GET_PROCESSES"})");
    run->SetScript(StuckScript(next));
    ASSERT_TRUE(WaitUntil(
        [&] { return answered("SetHardDrives") == 3 && answered("SetLoggedInUsers") == 3 && waiting() == 39; }, 120s))
        << waiting();
    EXPECT_EQ(LinesWith(*run, "ran past its time limit"), 0u) << "the other answers came after the hung ps was killed";
    EXPECT_EQ(files->UnansweredReads(), 1u);

    // The bound is 30 s; then the child gets up to 2 s to end before it is left, and every request
    // that waited is answered with nothing.
    std::filesystem::remove(hangs);
    ASSERT_TRUE(WaitUntil([&] { return LinesWith(*run, "the list could not be made") == 21; }, 120s));
    EXPECT_EQ(LinesWith(*run, "Program /bin/sh ran past its time limit of 30 s and was killed"), 1u);
    run->SetScript(StuckScript({R"({"Command": "GET_PROCESSES"})"}));
    ASSERT_TRUE(WaitUntil([&] { return answered("SetProcesses") == 21; }, 120s));
    EXPECT_EQ(psRuns(), 3);
    // The drive list's size query of the file system waits still: the daemon's process goes only
    // once it is answered.
    ASSERT_TRUE(files->Release());
    E2e::StopOrderly(*run);
}

// Read calls the process made so far, those of its ended threads too (/proc/<pid>/io); none once it
// is gone.
std::optional<unsigned long long> ReadCalls(pid_t pid)
{
    std::istringstream io(E2e::ReadFile("/proc/" + std::to_string(pid) + "/io"));
    for (std::string name; io >> name;) {
        unsigned long long count = 0;
        if (!(io >> count))
            return std::nullopt;
        if (name == "syscr:")
            return count;
    }
    return std::nullopt;
}

// The processes of the machine now.
std::size_t Processes()
{
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error))
        count += entry.path().filename().string().find_first_not_of("0123456789") == std::string::npos;
    return count;
}

// 256 closed terminals, each stuck in a read that never answers, fill the left children; with a
// live terminal beside them and the test's cores loaded, SIGINT ends the daemon in order, and the
// sessions of all those terminals are found in a few scans of /proc, not one each: the daemon reads
// far fewer status files in its stop than 256 scans would (the reads count, not the seconds, which
// a loaded machine decides).
TEST_F(StuckChildren, AStopWithEveryLeftTerminalTakenIsQuick)
{
    StartWithSetup(*run, "");
    const std::string silent = files->Path("silent");
    // Rounds of 16 terminals, the most open at once; a round's closes go out with the next round's
    // starts, and end while those start.
    constexpr std::size_t kRounds = 16, kEach = 16;
    std::vector<std::string> closes;
    for (std::size_t round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::string> commands = closes;
        closes.clear();
        for (std::size_t i = 0; i < kEach; ++i) {
            const std::string id = "left-" + std::to_string(round) + "-" + std::to_string(i);
            commands.push_back(TerminalLine(id, "exec cat " + silent));
            closes.push_back(CloseTerminal(id));
        }
        run->SetScript(StuckScript(commands));
        ASSERT_TRUE(WaitUntil([&] { return files->UnansweredReads() == kEach * (round + 1); }, 120s))
            << files->UnansweredReads();
    }
    closes.push_back(TerminalLine("live", "echo live-$((6*7))"));
    run->SetScript(StuckScript(closes));
    ASSERT_TRUE(WaitUntil([&] { return LinesWith(*run, "left to be reaped later") == kRounds * kEach; }, 120s))
        << LinesWith(*run, "left to be reaped later");
    ASSERT_TRUE(WaitUntil([&] {
        const auto states = run->RequestsFor("SetTerminalState");
        return std::any_of(states.begin(), states.end(), [](const ServiceTest::RecordedRequest& state) {
            return state.Value("state/InstanceIdentifier") == "live" &&
                state.Value("state/LastOutput").value_or("").find("live-42") != std::string::npos;
        });
    }));
    EXPECT_EQ(LinesWith(*run, "No room among the"), 0u);

    CpuHogs hogs;
    if (const std::string error = hogs.Start(); !error.empty())
        GTEST_SKIP() << error;
    const pid_t daemon = run->CommandPid();
    const Util::UniqueFd handle(static_cast<int>(syscall(SYS_pidfd_open, daemon, 0)));
    ASSERT_GE(handle.Get(), 0);
    const std::optional<unsigned long long> readsBefore = ReadCalls(daemon);
    ASSERT_TRUE(readsBefore);
    std::size_t processes = Processes();
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(daemon, SIGINT), 0);
    // The daemon's reads until it is gone, looked at until then.
    unsigned long long reads = *readsBefore;
    pollfd end{handle.Get(), POLLIN, 0};
    const bool ended = WaitUntil([&] {
        if (const std::optional<unsigned long long> now = ReadCalls(daemon))
            reads = std::max(reads, *now);
        processes = std::max(processes, Processes());
        return poll(&end, 1, 0) == 1;
    });
    ASSERT_TRUE(ended);
    std::printf("the stop took %.2f s and %llu reads, with %zu processes on the machine\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count(),
                reads - *readsBefore, processes);
    // A scan reads each process's status once; a stop makes a few (its SIGTERM's, then its SIGKILL's,
    // each followed by one more when it killed).
    EXPECT_LT(reads - *readsBefore, 32 * processes);
    EXPECT_EQ(run->WaitForExit(), 0);
    EXPECT_TRUE(run->WaitStopLogged());
}

// A power command whose tool hangs and ignores SIGTERM: SIGINT and SIGUSR1 end it as a stop ends a
// script (SIGTERM, the grace, SIGKILL) and the daemon ends in order, long before the tool's
// two-minute bound; a STOP_MONITORING_SERVICE before it in the list keeps it from running.
class HungPowerTool : public E2e::RootTest { };

TEST_F(HungPowerTool, EveryStopEndsTheCommand)
{
    struct Case {
        const char* what;
        int signal;  // 0: the stop command comes first
    };
    const Case cases[] = {{"SIGINT", SIGINT}, {"SIGUSR1", SIGUSR1}, {"STOP_MONITORING_SERVICE", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DaemonRun run(E2e::kFastScript);
        const std::string tool = Support::UniqueSleepSeconds();
        const std::string ready = run.Work() + "/tool-ready";
        StartWithSetup(run, StandIn(run.Work(), "shutdown", "trap '' TERM\ntouch " + ready + "\nexec sleep " + tool));
        if (c.signal != 0) {
            run.SetScript(StuckScript({R"({"Command": "SHUTDOWN"})"}));
            ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(ready); }));
            E2e::StopWith(run, c.signal);
            EXPECT_TRUE(run.WaitLogged("warning vexholm: Got shutdown signal: " + std::to_string(c.signal)));
        } else {
            run.SetScript(StuckScript({R"({"Command": "STOP_MONITORING_SERVICE"})", R"({"Command": "SHUTDOWN"})"}));
            EXPECT_EQ(run.WaitForExit(), 0);
            const std::vector<std::string> calls = run.Calls();
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "shutdown -h -P now"), 0);
        }
        EXPECT_TRUE(run.WaitStopLogged());
        EXPECT_EQ(LinesWith(run, "ran past its time limit"), 0u);
        EXPECT_TRUE(WaitUntil([&] { return Support::SleepCount(tool) == 0; }));
    }
}

}  // namespace
