// Ad-hoc scripts and automation tasks with the real /bin/bash through the real runner; the
// results are read from the objects' stores and queues, no service is involved.
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "actions/ad_hoc_commands.h"
#include "actions/automation_ad_hoc.h"
#include "actions/automation_tasks.h"
#include "platform/live_groups.h"
#include "platform/process.h"
#include "platform/scope_guard.h"
#include "platform/stop_token.h"
#include "platform/strings.h"
#include "service/connection.h"
#include "support/config_test_support.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/markers.h"
#include "support/stop_line_capture.h"

namespace {

using namespace std::chrono_literals;
using Actions::AutomationAdHoc;
using Actions::AutomationTasks;
using State = Core::ScriptExecutionState;
using Util::EndsWith;

// Start ticks and their Unix seconds (2022-09-28).
constexpr char kTicks[] = "638000000000000000";
constexpr std::int64_t kTicksSeconds = 1664403200;

// Whether a process "sleep <marker>" runs (the marker from Support::UniqueSleepSeconds).
bool SleepRuns(const std::string& marker)
{
    return Support::CommandRuns("sleep " + marker);
}

using Support::SleepCount;

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds bound = 60s)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// No service: senders are recorded, never run; pauses return at once.
Actions::Environment QuietEnvironment(std::atomic<int>* senders = nullptr)
{
    Actions::Environment env;
    env.connect = [] { return std::unique_ptr<Connection>(); };
    env.computerIdentifier = [] { return std::string("ID"); };
    env.pause = [](std::chrono::milliseconds) { return true; };
    env.startThread = [senders](std::function<void()>) {
        if (senders)
            ++*senders;
        return true;
    };
    return env;
}

// The real runner, whose start callback can be held until the test lets it go.
class HoldingProcessFactory : public Util::ProcessFactory {
public:
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        bool reached = false;
    };
    explicit HoldingProcessFactory(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
    using Util::ProcessFactory::CreateProcess;
    std::unique_ptr<Util::IProcess> CreateProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                  const Util::RunOptions& options) noexcept override
    {
        Util::RunOptions held = options;
        held.onStart = [hold = hold_, onStart = options.onStart](int pid) {
            {
                std::unique_lock lock(hold->mutex);
                hold->reached = true;
                hold->changed.notify_all();
                hold->changed.wait(lock, [&] { return !hold->holding; });
            }
            if (onStart)
                onStart(pid);
        };
        return Util::ProcessFactory::CreateProcess(program, arguments, held);
    }

private:
    std::shared_ptr<Hold> hold_;
};

class RealProcesses : public Fake::UtilFactory {
public:
    std::shared_ptr<HoldingProcessFactory::Hold> hold = std::make_shared<HoldingProcessFactory::Hold>();
    std::unique_ptr<Util::IProcessFactory> CreateProcessFactory() noexcept override
    {
        return std::make_unique<HoldingProcessFactory>(hold);
    }
};

AutomationAdHoc::ScriptVariable Variable(std::int64_t id, const std::string& name, const std::string& value, bool output)
{
    AutomationAdHoc::ScriptVariable variable;
    variable.id = id;
    variable.name = name;
    variable.value = value;
    variable.isOutput = output;
    return variable;
}

class AdHocTest : public ::testing::Test {
protected:
    void SetUp() override { Support::ClearLog(); }

    Support::TestConfiguration testSettings;  // debug on; first, so that it outlives the rest

    AutomationAdHoc::AdHocExecution Run(const std::string& uuid, const std::string& script, long long limit = 1000,
                                        const std::string& execution = "e1")
    {
        adHoc.ExecuteAdHocScript("5", execution, kTicks, "name", uuid, script, limit,
                                 {Variable(1, "IN", "in-value", false), Variable(2, "OUT", "service", true)});
        const auto stored = adHoc.Executions(uuid);
        EXPECT_FALSE(stored.empty());
        return stored.empty() ? AutomationAdHoc::AdHocExecution{} : stored.back();
    }

    RealProcesses factory;
    std::atomic<int> senders{0};
    AutomationAdHoc adHoc{factory, QuietEnvironment(&senders)};
};

TEST_F(AdHocTest, RunsGiveOutputExitCodeStateAndOutputVariables)
{
    struct Case {
        const char* what;
        std::string script;
        long long limit;
        std::string output;
        bool trimmed;
        int exitCode;
        std::string out;
    };
    const Case cases[] = {
        {"output variable from the dump", "echo \"$IN\"; OUT='from script'", 1000, "in-value\n", false, 0, "from script"},
        {"a missing one keeps the service's value", "unset OUT; echo a", 1000, "a\n", false, 0, "service"},
        {"a NUL printed by the script", "printf 'a\\0b'; OUT=changed", 1000, "a", false, 0, "service"},
        {"exec writes no dump", "OUT=changed; exec echo replaced", 1000, "replaced\n", false, 0, "service"},
        {"exit 3", "echo x; exit 3", 1000, "x\n", false, 3, "service"},
        {"limit 0", "echo abc", 0, "", true, 0, "service"},
        {"a cut never splits UTF-8", "printf '\\xc3\\xa9\\xc3\\xa9'", 3, "\xc3\xa9", true, 0, "service"},
        {"limit 2^32 is not cut to 32 bits", "echo abc", 4294967296LL, "abc\n", false, 0, "service"},
        {"standard error joins the output", "echo a >&2", 1000, "a\n", false, 0, "service"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string uuid = "u" + std::to_string(++n);
        const auto done = Run(uuid, c.script, c.limit);
        EXPECT_EQ(done.output.Text(), c.output);
        EXPECT_EQ(done.outputTrimmed, c.trimmed);
        EXPECT_EQ(done.exitCode, c.exitCode);
        EXPECT_EQ(done.state, c.exitCode == 0 ? State::Successful : State::Failed);
        ASSERT_EQ(done.variables.size(), 2u);
        EXPECT_EQ(done.variables[0].value, "in-value");
        EXPECT_EQ(done.variables[1].value, c.out);
        EXPECT_EQ(done.startTime, kTicksSeconds);
        EXPECT_TRUE(done.endTime);
        EXPECT_GT(done.pid, 0);
    }
    // Every result is queued once; one sender was started for them.
    EXPECT_EQ(adHoc.QueuedResults(), std::size(cases));
    EXPECT_EQ(senders, 1);
}

TEST_F(AdHocTest, AMillionLinesKeepABoundedPart)
{
    const auto done = Run("big", "yes | head -c 40000000; OUT=after", 100);
    EXPECT_EQ(done.output.Size(), 100u);
    EXPECT_TRUE(done.outputTrimmed);
    EXPECT_EQ(done.variables[1].value, "service");  // the dump was past the kept part
}

// A sixth finished execution pushes out the oldest; executions that run or wait to run all stay
// listed, so that a stop finds the first of them.
TEST_F(AdHocTest, ASixthExecutionPushesOutTheOldestFinishedOne)
{
    for (int i = 1; i <= 6; ++i)
        Run("same", "true", 10, "e" + std::to_string(i));
    const auto stored = adHoc.Executions("same");
    ASSERT_EQ(stored.size(), 5u);
    EXPECT_EQ(stored.front().executionId, "e2");
    EXPECT_EQ(stored.back().executionId, "e6");
    EXPECT_EQ(adHoc.QueuedResults(), 6u);

    for (int i = 1; i <= 7; ++i)
        ASSERT_NE(adHoc.Announce("5", "w" + std::to_string(i), "waiting", kTicks), 0u);
    ASSERT_EQ(adHoc.Executions("waiting").size(), 7u);
    adHoc.StopAdHocExecution("waiting", kTicks);
    const auto waiting = adHoc.Executions("waiting");
    EXPECT_EQ(waiting.front().executionId, "w1");
    EXPECT_EQ(waiting.front().state, State::Stopped);
    EXPECT_EQ(waiting.back().state, State::Running);
}

// The kept execution, the queued result and every copy of them hold one output.
TEST_F(AdHocTest, AnOutputIsHeldOnce)
{
    const auto done = Run("shared", "head -c 100000 /dev/zero | tr '\\0' a", 1 << 20);
    ASSERT_EQ(done.output.Size(), 100000u);
    const auto queued = adHoc.QueuedResultRecords();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].output.Text().data(), done.output.Text().data());
    EXPECT_EQ(adHoc.Executions("shared").back().output.Text().data(), done.output.Text().data());
}

// While the daemon stops no result sender thread is started: the run's own thread tries its
// result once and names it when it could not go; once the daemon goes on, the next result starts
// the sender.
TEST(AdHocSender, WhileTheDaemonStopsTheRunSendsItsResultOnceOrNamesIt)
{
    const Support::TestConfiguration debugOn;
    Support::FlushStopLine();
    Support::ClearLog();
    std::atomic<int> senders{0};
    Util::StopToken stop;
    stop.Request();
    Actions::Environment env = QuietEnvironment(&senders);
    env.stop = &stop;
    RealProcesses factory;
    AutomationAdHoc adHoc(factory, env);
    adHoc.ExecuteAdHocScript("5", "e1", kTicks, "name", "u1", "true", 100, {});
    EXPECT_EQ(senders, 0);
    EXPECT_EQ(adHoc.QueuedResults(), 0u);
    EXPECT_THAT(Support::FlushStopLine(),
                testing::ElementsAre(
                    "result of automation ad-hoc execution (uuid=u1, executionId=e1) not sent: no connection"));
    stop.Reset();
    adHoc.ExecuteAdHocScript("5", "e2", kTicks, "name", "u1", "true", 100, {});
    EXPECT_EQ(senders, 1);
    EXPECT_EQ(adHoc.QueuedResults(), 1u);
    EXPECT_FALSE(Support::Logged(LOG_ERR, "Could not start the automation ad-hoc output queue thread"));
}

// A stop ends the whole group: SIGTERM, SIGKILL after the grace or once the shell has ended.
// Neither a script that ignores SIGTERM nor a child that holds the output keeps the run.
TEST_F(AdHocTest, StopEndsTheWholeScriptGroupAndKeepsStopped)
{
    struct Case {
        const char* what;
        std::string script;
        int sleeps;
        int exitCode;
    };
    const std::string marker = Support::UniqueSleepSeconds();
    const Case cases[] = {
        {"a child and a background child", "sleep " + marker + " & sleep " + marker + "; wait", 2, 143},
        {"a script that ignores SIGTERM", "trap '' TERM; sleep " + marker, 1, 137},
        {"a background child that ignores SIGTERM and holds the output",
         "(trap '' TERM; sleep " + marker + ") & sleep " + marker, 2, 143},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string uuid = "stop" + std::to_string(++n);
        std::thread run([&] { Run(uuid, c.script); });
        const bool started = WaitFor([&] { return SleepCount(marker) >= c.sleeps; });
        adHoc.StopAdHocExecution("other", kTicks);  // another script: nothing happens
        adHoc.StopAdHocExecution(uuid, "638000000100000000");
        run.join();
        ASSERT_TRUE(started);
        EXPECT_TRUE(WaitFor([&] { return !SleepRuns(marker); }));
        const auto done = adHoc.Executions(uuid).back();
        EXPECT_EQ(done.state, State::Stopped);
        EXPECT_EQ(done.exitCode, c.exitCode);
        EXPECT_EQ(done.endTime, kTicksSeconds + 10);
        EXPECT_TRUE(Support::Logged(LOG_DEBUG, "==> kill automation ad-hoc execution with pid: " + std::to_string(done.pid)));
    }
    EXPECT_EQ(adHoc.QueuedResults(), std::size(cases));
}

// Registered when its command arrives, an execution that is stopped before its script was
// fetched never runs; its result says Stopped. A start with the ids of a running one is refused.
TEST_F(AdHocTest, AStopBeforeTheRunMeansNoRunAndDuplicateIdsAreRefused)
{
    const std::uint64_t serial = adHoc.Announce("5", "e1", "early", kTicks);
    ASSERT_NE(serial, 0u);
    EXPECT_EQ(adHoc.Announce("5", "e1", "other", kTicks), 0u);
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Refused automation ad-hoc script (uuid=other, executionId=e1): an execution "
                                         "with the same account and execution id is running"));
    adHoc.StopAdHocExecution("early", "638000000100000000");
    const std::string marker = Support::UniqueSleepSeconds();
    adHoc.ExecuteAdHocScript("5", "e1", kTicks, "name", "early", "echo ran; sleep " + marker, 100, {}, serial);
    const auto done = adHoc.Executions("early").back();
    EXPECT_EQ(done.state, State::Stopped);
    EXPECT_EQ(done.output.Text(), "");
    EXPECT_EQ(done.pid, 0);
    EXPECT_EQ(done.exitCode, -1);
    EXPECT_EQ(done.endTime, kTicksSeconds + 10);
    EXPECT_EQ(adHoc.QueuedResults(), 1u);

    // Once it has ended, the ids may run again; meanwhile a second start with them is refused.
    std::thread run([&] { Run("again", "sleep " + marker, 1000, "e1"); });
    ASSERT_TRUE(WaitFor([&] { return SleepRuns(marker); }));
    adHoc.ExecuteAdHocScript("5", "e1", kTicks, "name", "third", "echo never", 100, {});
    EXPECT_TRUE(adHoc.Executions("third").empty());
    adHoc.StopAdHocExecution("again", kTicks);
    run.join();
    EXPECT_EQ(adHoc.Executions("again").back().state, State::Stopped);
    EXPECT_EQ(adHoc.QueuedResults(), 2u);

    // An announced execution whose script never comes is forgotten.
    const std::uint64_t unused = adHoc.Announce("5", "e9", "unfetched", kTicks);
    adHoc.Withdraw(unused);
    EXPECT_TRUE(adHoc.Executions("unfetched").empty());
}

// Kept executions and queued results share no bound with the number of scripts: past their
// byte bounds the oldest lose their output (the summary stays), and the queue logs each loss.
TEST_F(AdHocTest, KeptAndQueuedOutputStayWithinTheirBounds)
{
    const std::size_t size = 16000000;
    // Two more than the bounds hold: the two oldest lose their output.
    const int runs = static_cast<int>(Actions::kKeptResultBytes / size) + 2;
    for (int i = 0; i < runs; ++i)
        Run("big" + std::to_string(i), "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' a", 1LL << 30);
    std::size_t kept = 0;
    for (int i = 0; i < runs; ++i) {
        const auto done = adHoc.Executions("big" + std::to_string(i)).back();
        EXPECT_EQ(done.state, State::Successful);
        kept += done.output.Size();
        if (i < 2) {
            EXPECT_EQ(done.output.Text(), "");
            EXPECT_TRUE(done.outputTrimmed);
        } else {
            EXPECT_EQ(done.output.Size(), size) << i;
        }
    }
    EXPECT_LE(kept, Actions::kKeptResultBytes);
    EXPECT_EQ(adHoc.QueuedResults(), static_cast<std::size_t>(runs));
    // One line for each output dropped, however many results come after it.
    std::vector<std::string> drops;
    for (const Support::LogLine& line : Support::LoggedLines()) {
        if (line.priority == LOG_WARNING && line.text.find("Automation ad-hoc output queue") == 0)
            drops.push_back(line.text);
    }
    const std::string prefix =
        "Automation ad-hoc output queue holds more than " + std::to_string(Actions::kQueuedResultBytes) + " bytes: ";
    EXPECT_EQ(drops, (std::vector<std::string>{prefix + "output of execution (uuid=big0, executionId=e1) dropped",
                                               prefix + "output of execution (uuid=big1, executionId=e1) dropped"}));
}

TEST_F(AdHocTest, AStopBeforeTheProcessIdIsKnownStillEndsTheRun)
{
    const std::string marker = Support::UniqueSleepSeconds();
    {
        std::lock_guard lock(factory.hold->mutex);
        factory.hold->holding = true;
    }
    std::thread run([&] { Run("early", "sleep " + marker); });
    {
        std::unique_lock lock(factory.hold->mutex);
        ASSERT_TRUE(factory.hold->changed.wait_for(lock, 60s, [&] { return factory.hold->reached; }));
    }
    adHoc.StopAdHocExecution("early", kTicks);
    EXPECT_EQ(adHoc.Executions("early").back().state, State::Stopped);
    {
        std::lock_guard lock(factory.hold->mutex);
        factory.hold->holding = false;
        factory.hold->changed.notify_all();
    }
    run.join();
    EXPECT_FALSE(SleepRuns(marker));
    EXPECT_EQ(adHoc.Executions("early").back().state, State::Stopped);
}

TEST(AdHocShell, AShellThatCannotStartFailsTheExecution)
{
    const Support::TestConfiguration debugOn;
    Fake::UtilFactory factory;
    Fake::ProcessFactory processes(factory.processes);
    processes.ExpectStartFailure(Util::GetScriptShell() + " -c trap 'printf \"\\0\"; printenv' EXIT\ntrue");
    AutomationAdHoc adHoc(factory, QuietEnvironment());
    adHoc.ExecuteAdHocScript("5", "e1", kTicks, "name", "u", "true", 100, {});
    const auto done = adHoc.Executions("u").back();
    EXPECT_EQ(done.state, State::Failed);
    EXPECT_EQ(done.output.Text(), "Could not execute automation ad-hoc script shell");
    EXPECT_EQ(done.exitCode, -1);
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Could not execute automation ad-hoc script shell (uuid=u)"));
    EXPECT_EQ(adHoc.QueuedResults(), 1u);
}

TEST(AdHocCommands, HandlersNeedTheirArgumentsAndTheObject)
{
    const Support::TestConfiguration debugOn;
    Support::ClearLog();
    // No object: nothing at all.
    Actions::execute_ad_hoc_script_thread(nullptr, "1.51.u2.e11.x1.y");
    Actions::stop_ad_hoc_execution_thread(nullptr, "1.u");
    auto adHoc = std::make_shared<AutomationAdHoc>(*std::make_unique<Fake::UtilFactory>(), QuietEnvironment());
    Actions::stop_ad_hoc_execution_thread(adHoc, "1.u");
    Actions::send_ad_hoc_execution_result_thread(adHoc, "1.5");
    Actions::stop_ad_hoc_execution_thread(adHoc, "");
    Actions::execute_ad_hoc_script_thread(adHoc, "1.51.u2.e1");  // four elements: nothing
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Stop automation ad-hoc script error - Arguments Out of Range error: "
                                         "vector::_M_range_check: __n (which is 1) >= this->size() (which is 1)"));
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Get automation ad-hoc execution result error - Arguments Out of Range "
                                         "error: vector::_M_range_check: __n (which is 1) >= this->size() (which is 1)"));
}

TEST(ActionsText, TicksLimitsIdsAndLiterals)
{
    EXPECT_EQ(Actions::TicksToUnixSeconds(kTicks), kTicksSeconds);
    EXPECT_EQ(Actions::TicksToUnixSeconds("621355968000000000"), 0);
    EXPECT_EQ(Actions::TicksToUnixSeconds("700000000000000000"), 7864403200LL);  // past 2038
    EXPECT_EQ(Actions::TicksToUnixSeconds("-9223372036854775808"), INT64_MIN / 10000000);  // no overflow
    EXPECT_EQ(Actions::ClampOutputLimit(-5), 0u);
    EXPECT_EQ(Actions::ClampOutputLimit(4294967296LL), 2147483647u);
    EXPECT_EQ(Actions::ParseId("5000000000"), 5000000000LL);
    for (const char* bad : {"", "12abc", "1 ", "99999999999999999999", "--1"})
        EXPECT_THROW(Actions::ParseId(bad), std::invalid_argument) << bad;
    EXPECT_EQ(Actions::TextOfXmlLiteral("a &amp; &lt;b&gt; &#233;&#x41;"), "a & <b> \xc3\xa9" "A");
    EXPECT_EQ(Actions::TextOfXmlLiteral("<x:v>in</x:v><![CDATA[<raw>]]>"), "in<raw>");
    EXPECT_EQ(Actions::TextOfXmlLiteral(nullptr), "");
}

// Automation tasks.

Actions::TaskData Task(std::vector<std::string> scripts, bool continueOnError, long long limit = 1000)
{
    Actions::TaskData task;
    task.id = 41;
    task.maximumOutputInBytes = limit;
    task.continueOnError = continueOnError;
    int n = 0;
    for (auto& text : scripts) {
        Actions::TaskData::Script script;
        script.uuid = "s" + std::to_string(++n);
        script.name = "script " + std::to_string(n);
        script.hasContents = true;
        script.text = std::move(text);
        task.scripts.emplace_back(std::move(script));
    }
    return task;
}

struct Expected {
    int sequence;
    std::int64_t exitCode;
    bool taskEnded;
    std::string output;
};

void ExpectRecords(const std::vector<Actions::QueuedProgress>& records, const std::vector<Expected>& expected)
{
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].sequence, expected[i].sequence);
        EXPECT_EQ(records[i].scriptUuid, "s" + std::to_string(expected[i].sequence));
        EXPECT_EQ(records[i].exitCode, expected[i].exitCode);
        EXPECT_EQ(records[i].taskEnded, expected[i].taskEnded);
        EXPECT_EQ(records[i].output.Text(), expected[i].output);
        EXPECT_EQ(records[i].taskIdText, "41");
    }
}

// With every live process group in use, a script and a task script are refused, and their result,
// progress record and log line say why.
TEST(AutomationTasks, ARunRefusedForWantOfAProcessGroupSaysWhy)
{
    const Support::TestConfiguration debugOn;
    Support::ClearLog();
    std::vector<int> taken;
    const auto release = Util::MakeScopeGuard([&] {
        for (const int entry : taken)
            Util::LiveGroups::Release(entry);
    });
    for (int entry; (entry = Util::LiveGroups::Reserve()) >= 0;)
        taken.push_back(entry);
    ASSERT_EQ(taken.size(), Util::kMaxLiveGroups);
    const std::string why = "no process group may start (all 128 are in use)";

    RealProcesses factory;
    AutomationAdHoc adHoc(factory, QuietEnvironment());
    adHoc.ExecuteAdHocScript("5", "e1", kTicks, "name", "u", "true", 1000, {});
    const auto done = adHoc.Executions("u").back();
    EXPECT_EQ(done.state, State::Failed);
    EXPECT_EQ(done.output.Text(), "Could not execute automation ad-hoc script shell: " + why);
    EXPECT_EQ(done.exitCode, -1);
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Could not execute automation ad-hoc script shell (uuid=u): " + why));

    AutomationTasks tasks(QuietEnvironment());
    tasks.run_automation_task(std::make_shared<Actions::TaskSerial>(Actions::TaskSerial{41, 3}), Task({"true"}, false));
    const auto records = tasks.QueuedProgressRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].exitCode, 255 << 8);
    EXPECT_TRUE(records[0].taskEnded);
    EXPECT_EQ(records[0].output.Text(), "Could not start automation task shell: " + why);
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Could not start automation task shell: 41: " + why));
}

TEST(AutomationTasks, ScriptsRunInOrderUntilOneFailsWithoutContinueOnError)
{
    const Support::TestConfiguration debugOn;
    struct Case {
        const char* what;
        bool continueOnError;
        std::vector<Expected> records;
    };
    const Case cases[] = {
        {"stops after the failure", false, {{1, 0, false, "one\n"}, {2, 256, true, "two\n"}}},
        {"goes on after the failure", true, {{1, 0, false, "one\n"}, {2, 256, false, "two\n"}, {3, 0, true, "three\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> senders{0};
        AutomationTasks tasks(QuietEnvironment(&senders));
        auto serial = std::make_shared<Actions::TaskSerial>(Actions::TaskSerial{41, 7});
        tasks.run_automation_task(serial, Task({"echo one", "echo two >&2; exit 1", "echo three"}, c.continueOnError));
        ExpectRecords(tasks.QueuedProgressRecords(), c.records);
        EXPECT_TRUE(tasks.RunningTasks().empty());
        EXPECT_EQ(senders, 1);
    }
}

TEST(AutomationTasks, OutputIsCutAtAUtf8BoundaryAndMissingScriptsAreSkipped)
{
    const Support::TestConfiguration debugOn;
    AutomationTasks tasks(QuietEnvironment());
    Actions::TaskData task = Task({"printf '\\xc3\\xa9\\xc3\\xa9'"}, false, 3);
    task.scripts.insert(task.scripts.begin(), std::nullopt);
    tasks.run_automation_task(std::make_shared<Actions::TaskSerial>(Actions::TaskSerial{41, 1}), task);
    const auto records = tasks.QueuedProgressRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].sequence, 2);
    EXPECT_EQ(records[0].output.Text(), "\xc3\xa9");
    EXPECT_TRUE(records[0].outputTrimmed);
    EXPECT_TRUE(records[0].taskEnded);
}

TEST(AutomationTasks, ScriptsStartWithDefaultSignalsAndOnlyTheirStandardStreams)
{
    const Support::TestConfiguration debugOn;
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);  // as the daemon does
    // A descriptor without close-on-exec, as a library's socket is while it connects.
    const int inheritable = open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 0);
    AutomationTasks tasks(QuietEnvironment());
    // The shell's table is listed while the shell only waits for `ls`: in a pipeline the shell
    // itself holds the pipe's ends until it has started both sides.
    tasks.run_automation_task(std::make_shared<Actions::TaskSerial>(Actions::TaskSerial{41, 2}),
                              Task({"while :; do echo x; done | head -1", "ls /proc/$$/fd; :"}, false));
    sigaction(SIGPIPE, &saved, nullptr);
    close(inheritable);
    ExpectRecords(tasks.QueuedProgressRecords(), {{1, 0, false, "x\n"}, {2, 0, true, "0\n1\n2\n"}});
}

TEST(AutomationTasks, StopKillsTheRunningScriptSkipsTheRestAndDropsQueuedRecords)
{
    const Support::TestConfiguration debugOn;
    AutomationTasks tasks(QuietEnvironment());
    const std::string marker = Support::UniqueSleepSeconds();
    auto serial = std::make_shared<Actions::TaskSerial>(Actions::TaskSerial{41, 3000000000LL});
    // The running script ignores SIGTERM, and so does its background child.
    std::thread run([&] {
        tasks.run_automation_task(serial, Task({"echo one", "trap '' TERM; sleep " + marker + " & sleep " + marker + "; wait",
                                                "echo three"},
                                               true));
    });
    ASSERT_TRUE(WaitFor([&] { return SleepCount(marker) >= 2; }));
    ASSERT_EQ(tasks.RunningTasks().size(), 1u);
    EXPECT_EQ(tasks.RunningTasks()[0].taskExecutionId, 3000000000LL);
    tasks.stop_automation_task({41, 1});  // other ids: nothing stops
    EXPECT_TRUE(SleepRuns(marker));
    tasks.stop_automation_task({41, 3000000000LL});
    // Listed until its run has ended (the grace runs first).
    EXPECT_EQ(tasks.RunningTasks().size(), 1u);
    run.join();
    EXPECT_FALSE(SleepRuns(marker));
    EXPECT_TRUE(tasks.RunningTasks().empty());
    // The first record was dropped by the stop; the killed script's record came after it.
    ExpectRecords(tasks.QueuedProgressRecords(), {{2, SIGKILL, false, ""}});
}

// Listed when its command arrives, a task stopped before it was fetched runs nothing; a body
// that never runs takes the task off the list.
TEST(AutomationTasks, AStopBeforeTheFetchRunsNothing)
{
    const Support::TestConfiguration debugOn;
    AutomationTasks tasks(QuietEnvironment());
    std::function<void()> body = tasks.prepareAutomationTask("2.412.12").body;
    ASSERT_TRUE(body);
    ASSERT_EQ(tasks.RunningTasks().size(), 1u);
    EXPECT_EQ(tasks.RunningTasks()[0].taskExecutionId, 12);
    tasks.stop_automation_task({41, 12});
    EXPECT_EQ(tasks.RunningTasks().size(), 1u);
    body();  // no service: nothing is fetched, and the task leaves the list
    EXPECT_TRUE(tasks.RunningTasks().empty());

    std::function<void()> dropped = tasks.prepareAutomationTask("2.412.13").body;
    EXPECT_EQ(tasks.RunningTasks().size(), 1u);
    dropped = nullptr;
    EXPECT_TRUE(tasks.RunningTasks().empty());
}

TEST(AutomationTasks, AnOutputIsHeldOnce)
{
    const Support::TestConfiguration debugOn;
    AutomationTasks tasks(QuietEnvironment());
    tasks.run_automation_task(std::make_shared<Actions::TaskSerial>(Actions::TaskSerial{41, 6}),
                              Task({"head -c 100000 /dev/zero | tr '\\0' a"}, false, 1 << 20));
    const auto first = tasks.QueuedProgressRecords();
    const auto second = tasks.QueuedProgressRecords();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].output.Size(), 100000u);
    EXPECT_EQ(first[0].output.Text().data(), second[0].output.Text().data());
}

TEST(AutomationTasks, QueuedProgressStaysWithinItsBound)
{
    const Support::TestConfiguration debugOn;
    AutomationTasks tasks(QuietEnvironment());
    const std::size_t size = 16000000;
    const std::size_t scripts = Actions::kQueuedResultBytes / size + 1;
    const std::vector<std::string> texts(scripts, "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' a");
    tasks.run_automation_task(std::make_shared<Actions::TaskSerial>(Actions::TaskSerial{41, 5}), Task(texts, true, 1LL << 30));
    const auto records = tasks.QueuedProgressRecords();
    ASSERT_EQ(records.size(), scripts);
    EXPECT_EQ(records[0].output.Text(), "");
    EXPECT_TRUE(records[0].outputTrimmed);
    for (std::size_t i = 1; i < scripts; ++i)
        EXPECT_EQ(records[i].output.Size(), size) << i;
    EXPECT_TRUE(Support::Logged(LOG_WARNING, "Automation task output queue holds more than " +
                                                 std::to_string(Actions::kQueuedResultBytes) +
                                                 " bytes: output of script s1 (TaskId: 41) dropped"));
}

}  // namespace
