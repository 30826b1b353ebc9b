// Delivery of ad-hoc results and task progress against the fake management service: the
// pauses are recorded, never waited out.
#include <signal.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "actions/ad_hoc_commands.h"
#include "actions/automation_ad_hoc.h"
#include "actions/automation_tasks.h"
#include "platform/background_threads.h"
#include "platform/scope_guard.h"
#include "platform/stop_token.h"
#include "platform/strings.h"
#include "support/exchange_support.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/stop_line_capture.h"

namespace ServiceTest {
namespace {

using namespace std::chrono_literals;
using Actions::AutomationAdHoc;
using Actions::AutomationTasks;

constexpr char kTicks[] = "638000000000000000";

class DeliveryTest : public ExchangeTest {
protected:
    void TearDown() override
    {
        StopRetries();
        EXPECT_TRUE(threads.WaitIdle(60s));
        ExchangeTest::TearDown();
    }

    Actions::Environment Env()
    {
        Actions::Environment env;
        env.connect = [this] { return Connect(); };
        env.computerIdentifier = [this] {
            std::lock_guard lock(mutex);
            return identifier;
        };
        env.pause = [this](std::chrono::milliseconds duration) {
            std::lock_guard lock(mutex);
            pauses.push_back(static_cast<int>(duration.count() / 1000));
            if (identifierAtPause)
                identifier = *identifierAtPause;
            return true;
        };
        env.startThread = [this](std::function<void()> body) { return threads.Start(std::move(body)); };
        return env;
    }

    std::vector<int> Pauses()
    {
        std::lock_guard lock(mutex);
        return pauses;
    }

    // Waits until the fake has recorded so many requests of the operation.
    std::vector<RecordedRequest> WaitForRequests(const std::string& operation, std::size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            auto requests = fake->RequestsFor(operation);
            if (requests.size() >= count || std::chrono::steady_clock::now() > deadline)
                return requests;
            std::this_thread::sleep_for(20ms);
        }
    }

    Fake::UtilFactory fakes;
    Util::ProcessFactory realProcesses;
    std::mutex mutex;
    std::string identifier = kComputer;
    // When set, the identifier changes at the sender's pause before its attempt.
    std::optional<std::string> identifierAtPause;
    std::vector<int> pauses;
    Util::BackgroundThreads threads;
};

// The real runner for the scripts.
class RealFactory : public Fake::UtilFactory {
public:
    std::unique_ptr<Util::IProcessFactory> CreateProcessFactory() noexcept override
    {
        return std::make_unique<Util::ProcessFactory>();
    }
};

AutomationAdHoc::ScriptVariable Output(std::int64_t id, const std::string& name, const std::string& value)
{
    AutomationAdHoc::ScriptVariable variable;
    variable.id = id;
    variable.name = name;
    variable.value = value;
    variable.isOutput = true;
    variable.dataType = Core::ScriptVariableDataType::Number;
    return variable;
}

TEST_F(DeliveryTest, AnAdHocScriptFetchedRunAndItsResultDelivered)
{
    fake->SetScript(R"({"replies": {"GetAutomationAdHocScriptData": [{"result": {
        "UUID": "u-1", "Name": "Script", "CategoryId": 0,
        "Contents": {"Text": "echo out; RESULT='1 & 2'; exit 4", "State": "Enabled"},
        "Sequence": 0,
        "Variables": {"AutomationScriptVariableDefinition": [
            {"Id": 5000000000, "Name": "RESULT", "Type": "Output", "DataType": "Number", "Value": "old"},
            {"Id": 2, "Name": "GIVEN", "Type": "Input", "DataType": "Text", "Value": "in &amp; put"}]},
        "VariablesApplied": false, "AccountId": 5, "MaximumOutputInBytes": 4294967296}}]}})");
    RealFactory factory;
    auto adHoc = std::make_shared<AutomationAdHoc>(factory, Env());
    identifierAtPause = "NEW-ID";  // a new identifier after the run, before the result goes out
    Actions::execute_ad_hoc_script_thread(adHoc, "1.53.u-13.e-118.638000000000000000" "1.x");
    const auto results = WaitForRequests("SetAutomationAdHocExecutionResult", 1);
    ASSERT_EQ(results.size(), 1u);
    const RecordedRequest fetch = OnlyRequest("GetAutomationAdHocScriptData");
    EXPECT_EQ(fetch.Value("systemIdentifier"), kComputer);
    EXPECT_EQ(fetch.Value("accountId"), "5");
    EXPECT_EQ(fetch.Value("scriptUUID"), "u-1");
    EXPECT_EQ(fetch.Value("executionId"), "e-1");
    const RecordedRequest& result = results[0];
    EXPECT_EQ(result.Value("systemIdentifier"), "NEW-ID");
    EXPECT_EQ(result.Value("accountId"), "5");
    EXPECT_EQ(result.Value("value/Id"), "e-1");
    EXPECT_EQ(result.Value("value/ScriptUUID"), "u-1");
    EXPECT_EQ(result.Value("value/State"), "Failed");
    EXPECT_EQ(result.Value("value/Output"), "out\n");
    EXPECT_EQ(result.Value("value/ExitCode"), "4");
    EXPECT_EQ(result.Value("value/OutputTrimmed"), "false");
    EXPECT_EQ(result.Values("value/VariableOutputs/AutomationScriptVariableOutput/Id"),
              std::vector<std::string>{"5000000000"});
    EXPECT_EQ(result.Value("value/VariableOutputs/AutomationScriptVariableOutput/DataType"), "Number");
    EXPECT_EQ(result.Value("value/VariableOutputs/AutomationScriptVariableOutput/Value"), "1 & 2");
    ExpectRequestsChecked();
    ASSERT_TRUE(threads.WaitIdle(30s));
    EXPECT_EQ(adHoc->QueuedResults(), 0u);
    EXPECT_EQ(Pauses(), (std::vector<int>{1}));

    // 298 sends the delivered result again; 297 lists every account's executions.
    Actions::send_ad_hoc_execution_result_thread(adHoc, "1.53.e-1");
    EXPECT_EQ(fake->RequestsFor("SetAutomationAdHocExecutionResult").size(), 2u);
    Actions::send_ad_hoc_execution_result_thread(adHoc, "1.63.e-1");  // another account: nothing
    EXPECT_EQ(fake->RequestsFor("SetAutomationAdHocExecutionResult").size(), 2u);
    Actions::send_ad_hoc_executions_thread(adHoc, "77");
    const RecordedRequest listing = OnlyRequest("SetAutomationAdHocExecutions");
    EXPECT_EQ(listing.Value("value/AccountId"), "77");
    EXPECT_EQ(listing.Values("value/Executions/AutomationAdHocExecution/Id"), std::vector<std::string>{"e-1"});
}

// An account id beyond 32 bits would be clamped to another account's number: refused.
TEST_F(DeliveryTest, AccountIdsBeyond32BitsAreRefused)
{
    RealFactory factory;
    auto adHoc = std::make_shared<AutomationAdHoc>(factory, Env());
    Actions::execute_ad_hoc_script_thread(adHoc, "10.42949673013.u-13.e-118.638000000000000000" "1.x");
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Execute automation ad-hoc script error - account id 4294967301 does not fit 32 bits"));
    Actions::send_ad_hoc_executions_thread(adHoc, "-2147483649");
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Get automation ad-hoc executions error - account id -2147483649 does not fit 32 bits"));
    EXPECT_TRUE(fake->Requests().empty());

    Actions::send_ad_hoc_executions_thread(adHoc, "-2147483648");
    EXPECT_EQ(OnlyRequest("SetAutomationAdHocExecutions").Value("value/AccountId"), "-2147483648");
}

// Start ticks of 0 (year 1) and of the largest value (year 29000 and more) go out as valid
// xsd:dateTime values at the ends of the calendar.
TEST_F(DeliveryTest, TimesBeyondTheCalendarGoOutClamped)
{
    fake->SetScript(R"({"replies": {"GetAutomationAdHocScriptData": [{"result": {
        "UUID": "u-t", "Name": "Script", "CategoryId": 0, "Contents": {"Text": "true", "State": "Enabled"},
        "Sequence": 0, "VariablesApplied": false, "AccountId": 7, "MaximumOutputInBytes": 100}}]}})");
    RealFactory factory;
    auto adHoc = std::make_shared<AutomationAdHoc>(factory, Env());
    Actions::execute_ad_hoc_script_thread(adHoc, "1.73.u-t3.e-11.01.x");
    Actions::execute_ad_hoc_script_thread(adHoc, "1.73.u-t3.e-219.92233720368547758071.x");
    const auto results = WaitForRequests("SetAutomationAdHocExecutionResult", 2);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].Value("value/StartTime"), "0001-01-01T00:00:00Z");
    EXPECT_EQ(results[1].Value("value/StartTime"), "9999-12-31T23:59:59Z");
    ExpectRequestsChecked();
}

TEST_F(DeliveryTest, AResultGetsTwelveAttemptsThenTheNextOneItsOwn)
{
    fake->SetScript(R"({"replies": {"SetAutomationAdHocExecutionResult": [{"fault": {"string": "busy"}}]}})");
    RealFactory factory;
    auto adHoc = std::make_shared<AutomationAdHoc>(factory, Env());
    adHoc->ExecuteAdHocScript("5", "e1", kTicks, "n", "u", "true", 100, {});
    adHoc->ExecuteAdHocScript("6", "e2", kTicks, "n", "u", "true", 100, {});
    ASSERT_TRUE(threads.WaitIdle(60s));
    const auto sent = fake->RequestsFor("SetAutomationAdHocExecutionResult");
    ASSERT_EQ(sent.size(), 24u);
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].Value("value/Id"), i < 12 ? "e1" : "e2") << i;
    // 1 s before each attempt, 5 s after each failure; no 5 s pause after the last attempt.
    const std::vector<int> pauses = Pauses();
    EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 5), 24);
    EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 1), 24 + 2 + 1);
    EXPECT_EQ(adHoc->QueuedResults(), 0u);
}

TEST_F(DeliveryTest, AResultPushedOutSendsNothing)
{
    RealFactory factory;
    auto adHoc = std::make_shared<AutomationAdHoc>(factory, Env());
    for (int i = 1; i <= 6; ++i)
        adHoc->ExecuteAdHocScript("5", "e" + std::to_string(i), kTicks, "n", "u", "true", 100, {Output(1, "X", "x")});
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_EQ(fake->RequestsFor("SetAutomationAdHocExecutionResult").size(), 6u);
    adHoc->SendResult("5", "e1");
    EXPECT_EQ(fake->RequestsFor("SetAutomationAdHocExecutionResult").size(), 6u);
    adHoc->SendResult("5", "e2");
    EXPECT_EQ(fake->RequestsFor("SetAutomationAdHocExecutionResult").size(), 7u);
}

TEST_F(DeliveryTest, TaskIdsAbove32BitsReachTheServiceAndProgressComesInOrder)
{
    fake->SetScript(R"({"replies": {
        "GetAutomationTaskData": [{"result": {"Id": 5000000000, "Name": "Task", "Scripts": {"AutomationScriptData": [
            {"UUID": "s1", "Name": "one", "CategoryId": 0, "Contents": {"Text": "echo one", "State": "Enabled"},
             "Sequence": 1, "VariablesApplied": false},
            {"UUID": "s2", "Name": "two", "CategoryId": 0, "Contents": {"Text": "echo two; exit 2", "State": "Enabled"},
             "Sequence": 2, "VariablesApplied": false}]},
            "MaximumOutputInBytes": 100, "ContinueOnError": true, "IsError": false}}],
        "SetAutomationTaskProgress": [
            {"result": {"IsError": true, "ErrorMessage": "later", "RetryAfter": 30}},
            {"result": {"IsError": false, "RetryAfter": 0}},
            {"result": {"IsError": true, "RetryAfter": 999999}},
            {"result": {"IsError": true, "RetryAfter": 0}},
            {"result": {"IsError": false, "RetryAfter": 0}}]}})");
    AutomationTasks tasks(Env());
    tasks.getAutomationTaskData("10.50000000001.1");
    ASSERT_TRUE(threads.WaitIdle(60s));
    const RecordedRequest fetch = OnlyRequest("GetAutomationTaskData");
    EXPECT_EQ(fetch.Value("taskSerial/TaskId"), "5000000000");
    EXPECT_EQ(fetch.Value("taskSerial/TaskExecutionId"), "1");
    const auto sent = fake->RequestsFor("SetAutomationTaskProgress");
    ASSERT_EQ(sent.size(), 5u);
    const char* scripts[] = {"s1", "s1", "s2", "s2", "s2"};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].Value("progress/ScriptUUID"), scripts[i]) << i;
        EXPECT_EQ(sent[i].Value("progress/TaskSerial/TaskId"), "5000000000");
    }
    EXPECT_EQ(sent[0].Value("progress/TaskEnded"), "false");
    EXPECT_EQ(sent[4].Value("progress/TaskEnded"), "true");
    EXPECT_EQ(sent[4].Value("progress/ScriptExitCode"), "512");
    EXPECT_EQ(sent[4].Value("progress/ScriptOutput"), "two\n");
    EXPECT_EQ(sent[4].Value("progress/ScriptSequence"), "2");
    EXPECT_EQ(sent[4].Value("progress/ScriptProgress"), "good");
    // RetryAfter 30 holds, a huge one is bounded, an error without one (sent as 0, read as 5) sets 5 again.
    // Whether the held 30 s also comes before the next record depends on when the task queued it.
    std::vector<int> pauses = Pauses();
    pauses.erase(std::remove(pauses.begin(), pauses.end(), 1), pauses.end());
    const std::vector<int> heldOnce{30, 3600, 5}, heldTwice{30, 30, 3600, 5};
    EXPECT_TRUE(pauses == heldOnce || pauses == heldTwice) << ::testing::PrintToString(Pauses());
    EXPECT_EQ(tasks.RetryAfter(), 5);
    ExpectRequestsChecked();
}

TEST_F(DeliveryTest, InvalidRecordsAreDroppedAndAFailingOneGetsTwelveAttempts)
{
    fake->SetScript(R"({"replies": {"SetAutomationTaskProgress": [{"fault": {"string": "no"}}]}})");
    AutomationTasks tasks(Env());
    auto bad = std::make_shared<Actions::QueuedProgress>();
    bad->serial = std::make_shared<Actions::TaskSerial>(Actions::TaskSerial{-1, 1});
    bad->scriptUuid = "bad";
    auto good = std::make_shared<Actions::QueuedProgress>();
    good->serial = std::make_shared<Actions::TaskSerial>(Actions::TaskSerial{1, 1});
    good->scriptUuid = "good";
    tasks.insert_into_output_queue(bad);
    tasks.insert_into_output_queue(good);
    ASSERT_TRUE(threads.WaitIdle(60s));
    const auto sent = fake->RequestsFor("SetAutomationTaskProgress");
    ASSERT_EQ(sent.size(), 12u);
    EXPECT_EQ(sent[0].Value("progress/ScriptUUID"), "good");
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Something wrong with script  bad. Skip it ..."));
    EXPECT_EQ(tasks.QueuedProgressCount(), 0u);
}

// Once the daemon stops, what is queued goes once, within the stop's grace, on the thread that
// queued it or on the sender whose pause the stop cut; a record the service refuses then is named.
TEST_F(DeliveryTest, AtTheStopEachQueuedRecordGoesOnceOrIsNamed)
{
    struct Case {
        const char* what;
        const char* replies;
        bool stopFirst;  // else the sender's first pause brings the stop
        std::size_t requests;
        const char* named;  // how the one item the stop's line names begins; none: nothing named
    };
    const Case cases[] = {
        {"queued at the stop and taken", R"([{"result": {"IsError": false, "RetryAfter": 0}}])", true, 1, nullptr},
        {"queued at the stop and refused", R"([{"result": {"IsError": true, "ErrorMessage": "later"}}])", true, 1,
         "progress of script s1 (TaskId: 1, TaskExecutionId: 1) not sent: later"},
        {"the stop cuts the pause after a refusal",
         R"([{"result": {"IsError": true, "RetryAfter": 0}}, {"result": {"IsError": false, "RetryAfter": 0}}])", false,
         2, nullptr},
        // The service got it: only its answer is missing.
        {"queued at the stop, taken and closed on unanswered", R"([{"close": true}])", true, 1,
         "progress of script s1 (TaskId: 1, TaskExecutionId: 1) not confirmed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Support::FlushStopLine();
        Support::ClearLog();
        fake->SetScript(std::string(R"({"replies": {"SetAutomationTaskProgress": )") + c.replies + "}}");
        Util::StopToken stop(60s);
        if (c.stopFirst)
            stop.Request();
        Actions::Environment env = Env();
        env.stop = &stop;
        env.pause = [&stop](std::chrono::milliseconds duration) {
            if (duration < 2s)
                return true;
            stop.Request();
            return false;
        };
        const std::size_t before = fake->RequestsFor("SetAutomationTaskProgress").size();
        AutomationTasks tasks(env);
        auto record = std::make_shared<Actions::QueuedProgress>();
        record->serial = std::make_shared<Actions::TaskSerial>(Actions::TaskSerial{1, 1});
        record->scriptUuid = "s1";
        tasks.insert_into_output_queue(record);
        ASSERT_TRUE(threads.WaitIdle(60s));
        EXPECT_EQ(fake->RequestsFor("SetAutomationTaskProgress").size() - before, c.requests);
        EXPECT_EQ(tasks.QueuedProgressCount(), 0u);
        const std::vector<std::string> items = Support::FlushStopLine();
        if (c.named) {
            ASSERT_EQ(items.size(), 1u);
            EXPECT_EQ(items[0].rfind(c.named, 0), 0u) << items[0];
        } else {
            EXPECT_EQ(items, std::vector<std::string>{});
        }
    }
}

TEST_F(DeliveryTest, AStopWhileTheServiceStallsTheRecordsRequest)
{
    fake->SetScript(R"({"stall_seconds": 2, "replies": {"SetAutomationTaskProgress": [{"stall": true}]}})");
    {
        AutomationTasks tasks(Env());
        auto serial = std::make_shared<Actions::TaskSerial>(Actions::TaskSerial{3, 4});
        Actions::TaskData task;
        task.scripts.push_back(Actions::TaskData::Script{"s1", "one", true, "echo one"});
        task.scripts.push_back(Actions::TaskData::Script{"s2", "two", true, "echo two"});
        tasks.run_automation_task(serial, task);
        ASSERT_EQ(WaitForRequests("SetAutomationTaskProgress", 1).size(), 1u);
        tasks.stop_automation_task({3, 4});
        EXPECT_EQ(tasks.QueuedProgressCount(), 0u);
        EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Successfully removed script (TaskId: 3, TaskExecutionId: 4) from the output queue"));
    }
    // The sender still holds the record it sends; it ends once retries stop.
    StopRetries();
    EXPECT_TRUE(threads.WaitIdle(30s));
}

// A run registered at its command and stopped before its script or task was fetched is fetched
// but never run: the ad-hoc result says Stopped, the task reports nothing.
TEST_F(DeliveryTest, AStopBetweenTheCommandAndTheFetchRunsNothing)
{
    const std::string marker = dir->Path() + "/ran";
    fake->SetScript(R"({"replies": {
        "GetAutomationAdHocScriptData": [{"result": {"UUID": "u-1", "Name": "Script", "CategoryId": 0,
            "Contents": {"Text": "touch )" + marker + R"(", "State": "Enabled"}, "Sequence": 0,
            "VariablesApplied": false, "AccountId": 5, "MaximumOutputInBytes": 100}}],
        "GetAutomationTaskData": [{"result": {"Id": 7, "Name": "Task", "Scripts": {"AutomationScriptData": [
            {"UUID": "s1", "Name": "one", "CategoryId": 0, "Contents": {"Text": "touch )" + marker + R"(",
             "State": "Enabled"}, "Sequence": 1, "VariablesApplied": false}]},
            "MaximumOutputInBytes": 100, "ContinueOnError": false, "IsError": false}}]}})");
    RealFactory factory;
    auto adHoc = std::make_shared<AutomationAdHoc>(factory, Env());
    const std::function<void()> execute =
        Actions::prepare_ad_hoc_script(adHoc, "1.53.u-13.e-118.638000000000000000" "1.x").body;
    ASSERT_TRUE(execute);
    Actions::stop_ad_hoc_execution_thread(adHoc, "3.u-118.638000000100000000");
    AutomationTasks tasks(Env());
    const std::function<void()> task = tasks.prepareAutomationTask("1.71.1").body;
    ASSERT_TRUE(task);
    tasks.stop_automation_task({7, 1});
    execute();
    task();

    const auto results = WaitForRequests("SetAutomationAdHocExecutionResult", 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Value("value/State"), "Stopped");
    EXPECT_EQ(results[0].Value("value/Id"), "e-1");
    EXPECT_EQ(fake->RequestsFor("GetAutomationTaskData").size(), 1u);
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_TRUE(fake->RequestsFor("SetAutomationTaskProgress").empty());
    EXPECT_TRUE(tasks.RunningTasks().empty());
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a stopped run ran";
}

// A stop that cuts the fetch of a run's script (the fetch carries nothing) names the run by its ids,
// as one that never ran, and logs no error for it.
TEST_F(DeliveryTest, ARunWhoseFetchTheStopCutIsNamedByItsIds)
{
    RealFactory factory;
    auto adHoc = std::make_shared<AutomationAdHoc>(factory, Env());
    const std::function<void()> execute = Actions::prepare_ad_hoc_script(adHoc,
                                                                         "1.53.u-13.e-118.638000000000000000"
                                                                         "1.x")
                                              .body;
    AutomationTasks tasks(Env());
    const std::function<void()> task = tasks.prepareAutomationTask("1.71.1").body;
    ASSERT_TRUE(execute && task);
    StopRetries();
    execute();
    task();
    EXPECT_EQ(
        Support::FlushStopLine(),
        (std::vector<std::string>{
            "automation ad-hoc execution (uuid=u-1, executionId=e-1) not run: the stop cut the fetch of its script",
            "automation task (TaskId: 7, TaskExecutionId: 1) not run: the stop cut the fetch of its scripts"}));
    EXPECT_TRUE(fake->RequestsFor("GetAutomationAdHocScriptData").empty());
    EXPECT_TRUE(fake->RequestsFor("GetAutomationTaskData").empty());
    EXPECT_TRUE(adHoc->Executions("u-1").empty());
    EXPECT_TRUE(tasks.RunningTasks().empty());
    for (const Support::LogLine& line : Support::LoggedLines())
        EXPECT_NE(line.priority, LOG_ERR) << line.text;
}

// At the stop a run's result goes once, by the run's own thread, and is named by its ids when it
// does not reach the service: as not confirmed when the service took it and closed unanswered, and
// by its exchange when the grace's end cuts it, with no error line for that cut.
TEST_F(DeliveryTest, AtTheStopAnAdHocResultNotDeliveredIsNamedByItsIds)
{
    const auto restore = Util::MakeScopeGuard([] { WatchStop(nullptr); });
    RealFactory factory;
    struct Case {
        const char* what;
        const char* script;
        const char* executionId;
        std::string named;  // how the one item begins
        const char* ends;
        // The stop's grace. The close is awaited within a grace no busy machine reaches: with one
        // shorter than the run of the script and the exchange, the grace may end first, and the
        // result is then named as one not sent or not confirmed within it, as the second case is.
        std::chrono::milliseconds grace;
    };
    const Case cases[] = {
        {"taken and closed on unanswered", R"({"replies": {"SetAutomationAdHocExecutionResult": [{"close": true}]}})",
         "e-1", "result of automation ad-hoc execution (uuid=u-1, executionId=e-1) not confirmed: ", "", 120s},
        {"held past the grace",
         R"({"stall_seconds": 60, "replies": {"SetAutomationAdHocExecutionResult": [{"stall": true}]}})", "e-2",
         "result of automation ad-hoc execution (uuid=u-1, executionId=e-2) not ", " within the 0.3 s a stop allows",
         300ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Support::FlushStopLine();
        Support::ClearLog();
        fake->SetScript(c.script);
        Util::StopToken stop(c.grace);
        ASSERT_TRUE(stop.Start());
        WatchStop(&stop);
        stop.Request();
        Actions::Environment env = Env();
        env.stop = &stop;
        AutomationAdHoc adHoc(factory, env);
        adHoc.ExecuteAdHocScript("5", c.executionId, kTicks, "name", "u-1", "true", 100, {});
        const std::vector<std::string> items = Support::FlushStopLine();
        ASSERT_EQ(items.size(), 1u) << testing::PrintToString(items);
        EXPECT_EQ(items[0].rfind(c.named, 0), 0u) << items[0];
        EXPECT_TRUE(Util::EndsWith(items[0], c.ends)) << items[0];
        // A cut of the stop's is no error; a failure of the service's is one as ever.
        EXPECT_EQ(Support::Logged(LOG_ERR,
                                  std::string("Failed to send automation ad-hoc execution result (uuid=u-1, "
                                              "executionId=") +
                                      c.executionId + ")"),
                  std::string(c.ends).empty());
        WatchStop(nullptr);
    }
}

// A result request copies the execution and sends after releasing the executions: a stop of
// another script takes effect while the service still holds the request.
TEST_F(DeliveryTest, AStalledResultRequestDoesNotHoldUpAStop)
{
    RealFactory factory;
    auto adHoc = std::make_shared<AutomationAdHoc>(factory, Env());
    adHoc->ExecuteAdHocScript("5", "done", kTicks, "n", "u-done", "echo finished", 100, {});
    ASSERT_EQ(WaitForRequests("SetAutomationAdHocExecutionResult", 1).size(), 1u);
    ASSERT_TRUE(threads.WaitIdle(60s));

    fake->SetScript(R"({"stall_seconds": 8, "replies": {"SetAutomationAdHocExecutionResult": [{"stall": true}]}})");
    const std::string marker = "600." + std::to_string(::getpid()) + "9";
    std::thread run([&] { adHoc->ExecuteAdHocScript("5", "long", kTicks, "n", "u-long", "sleep " + marker, 100, {}); });
    std::atomic<bool> sent{false};
    std::thread request([&] {
        adHoc->SendResult("5", "done");
        sent = true;
    });
    ASSERT_EQ(WaitForRequests("SetAutomationAdHocExecutionResult", 2).size(), 2u);
    adHoc->StopAdHocExecution("u-long", kTicks);
    run.join();
    EXPECT_FALSE(sent) << "the stop waited for the stalled request";
    EXPECT_EQ(adHoc->Executions("u-long").back().state, Core::ScriptExecutionState::Stopped);
    request.join();
    StopRetries();
}

TEST_F(DeliveryTest, RunningTasksAreListed)
{
    AutomationTasks tasks(Env());
    tasks.send_running_automation_tasks();
    const RecordedRequest empty = OnlyRequest("SetAutomationRunningTasks");
    EXPECT_TRUE(empty.Has("runningTasks/RunningTasks"));
    EXPECT_TRUE(empty.Values("runningTasks/RunningTasks/AutomationTaskSerialNumber/TaskId").empty());
}

}  // namespace
}  // namespace ServiceTest
