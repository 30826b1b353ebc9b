// The real daemon runs operators' scripts: ad-hoc scripts and automation tasks, and their stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon_run.h"
#include "support/markers.h"

namespace {

using E2e::DaemonRun;
using E2e::WaitUntil;
using namespace std::chrono_literals;

bool SleepRuns(const std::string& seconds)
{
    return Support::CommandRuns("sleep " + seconds);
}

// The fetch replies: an ad-hoc script and a task, each with the given script text.
std::string Replies(const std::string& adHocScript, const std::string& taskScripts)
{
    return R"("replies": {
        "GetAutomationAdHocScriptData": [{"result": {"UUID": "u-1", "Name": "Script", "CategoryId": 0,
            "Contents": {"Text": )" + adHocScript + R"(, "State": "Enabled"}, "Sequence": 0,
            "Variables": {"AutomationScriptVariableDefinition": [
                {"Id": 9, "Name": "RESULT", "Type": "Output", "DataType": "Text", "Value": "none"}]},
            "VariablesApplied": false, "AccountId": 5, "MaximumOutputInBytes": 1000}}],
        "GetAutomationTaskData": [{"result": {"Id": 5000000000, "Name": "Task",
            "Scripts": {"AutomationScriptData": [)" + taskScripts + R"(]},
            "MaximumOutputInBytes": 1000, "ContinueOnError": false, "IsError": false}}],
        "SetAutomationTaskProgress": [{"result": {"IsError": true, "RetryAfter": 1}},
                                      {"result": {"IsError": false, "RetryAfter": 0}}]})";
}

std::string TaskScript(int sequence, const std::string& text)
{
    return R"({"UUID": "s)" + std::to_string(sequence) + R"(", "Name": "n", "CategoryId": 0, "Contents": {"Text": ")" +
           text + R"(", "State": "Enabled"}, "Sequence": )" + std::to_string(sequence) + R"(, "VariablesApplied": false})";
}

const std::string kExecute = E2e::List({"5", "u-1", "e-1", "638000000000000000", "x"});
const std::string kTask = E2e::List({"5000000000", "1"});

using AutomationEndToEnd = E2e::RootTest;

TEST_F(AutomationEndToEnd, AnAdHocScriptAndATaskRunAndReportBack)
{
    const std::string replies =
        Replies(R"("echo out; RESULT=done; exit 3")",
                TaskScript(1, "echo one") + "," + TaskScript(2, "echo two") + "," + TaskScript(3, "echo three"));
    DaemonRun run(R"({"intervals": {"min": 1, "max": 2}, )" + replies + "}");
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return !run.RequestsFor("RegisterOnline").empty(); }));
    run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [
        {"Command": "EXECUTE_AUTOMATION_AD_HOC_SCRIPT", "Arguments": ")" + kExecute + R"("},
        {"Command": "EXECUTE_AUTOMATION_TASK", "Arguments": ")" + kTask + R"("}], )" + replies + "}");

    ASSERT_TRUE(WaitUntil([&] {
        return !run.RequestsFor("SetAutomationAdHocExecutionResult").empty() &&
               run.RequestsFor("SetAutomationTaskProgress").size() >= 4;
    }, 60s));
    const ServiceTest::RecordedRequest result = run.RequestsFor("SetAutomationAdHocExecutionResult").at(0);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.Value("value/Output"), "out\n");
    EXPECT_EQ(result.Value("value/ExitCode"), "3");
    EXPECT_EQ(result.Value("value/State"), "Failed");
    EXPECT_EQ(result.Value("value/VariableOutputs/AutomationScriptVariableOutput/Value"), "done");
    EXPECT_EQ(run.RequestsFor("GetAutomationTaskData").at(0).Value("taskSerial/TaskId"), "5000000000");

    std::vector<std::string> sequence;
    for (const auto& progress : run.RequestsFor("SetAutomationTaskProgress")) {
        EXPECT_EQ(progress.error, "");
        sequence.push_back(progress.Value("progress/ScriptSequence").value_or("?"));
    }
    // The first record is refused once (its RetryAfter of 1 s holds from then on), then all in order.
    EXPECT_EQ(sequence, (std::vector<std::string>{"1", "1", "2", "3"}));
    EXPECT_EQ(run.RequestsFor("SetAutomationTaskProgress").back().Value("progress/TaskEnded"), "true");
    E2e::StopWith(run, SIGINT);
}

TEST_F(AutomationEndToEnd, StopsEndARunningScriptAndATask)
{
    const std::string adHocSleep = Support::UniqueSleepSeconds();
    const std::string taskSleep = Support::UniqueSleepSeconds();
    const std::string replies =
        Replies("\"sleep " + adHocSleep + "\"", TaskScript(1, "sleep " + taskSleep) + "," + TaskScript(2, "echo two"));
    DaemonRun run(R"({"intervals": {"min": 1, "max": 2}, )" + replies + "}");
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return !run.RequestsFor("RegisterOnline").empty(); }));
    run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [
        {"Command": "EXECUTE_AUTOMATION_AD_HOC_SCRIPT", "Arguments": ")" + kExecute + R"("},
        {"Command": "EXECUTE_AUTOMATION_TASK", "Arguments": ")" + kTask + R"("}], )" + replies + "}");
    ASSERT_TRUE(WaitUntil([&] { return SleepRuns(adHocSleep) && SleepRuns(taskSleep); }, 60s));

    run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [
        {"Command": "STOP_AUTOMATION_AD_HOC_EXECUTION", "Arguments": ")" +
                  E2e::List({"u-1", "638000000000000000"}) + R"("},
        {"Command": "STOP_AUTOMATION_TASK", "Arguments": ")" + kTask + R"("}], )" + replies + "}");
    ASSERT_TRUE(WaitUntil([&] {
        return !run.RequestsFor("SetAutomationAdHocExecutionResult").empty() &&
               !run.RequestsFor("SetAutomationTaskProgress").empty();
    }, 60s));
    EXPECT_FALSE(SleepRuns(adHocSleep));
    EXPECT_FALSE(SleepRuns(taskSleep));
    const ServiceTest::RecordedRequest result = run.RequestsFor("SetAutomationAdHocExecutionResult").at(0);
    EXPECT_EQ(result.Value("value/State"), "Stopped");
    const ServiceTest::RecordedRequest progress = run.RequestsFor("SetAutomationTaskProgress").at(0);
    EXPECT_EQ(progress.Value("progress/ScriptExitCode"), "15");
    EXPECT_EQ(progress.Value("progress/TaskEnded"), "true");
    EXPECT_EQ(progress.Value("progress/ScriptSequence"), "1");
    E2e::StopWith(run, SIGINT);
}

}  // namespace
