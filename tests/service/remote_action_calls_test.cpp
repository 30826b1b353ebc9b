// Remote-action calls against the fake service.
#include <syslog.h>

#include "exchange_support.h"
#include "support/log_capture.h"

namespace ServiceTest {
namespace {

using RemoteActionCallsTest = ExchangeTest;

struct Progress {
    std::string script = "script-uuid";
    ns1__AutomationTaskSerialNumber serial;
    ns1__AutomationTaskProgress record;
    Progress()
    {
        serial.TaskId = 0x100000007LL;  // the retry line shows the low 32 bits: 7
        serial.TaskExecutionId = 9;
        record.TaskSerial = &serial;
        record.ScriptUUID = &script;
    }
};

int RetryLines()
{
    int count = 0;
    for (const Support::LogLine& line : Support::LoggedLines()) {
        count += line.priority == LOG_ERR &&
                 line.text == "Failed to send automation script script-uuid progress (TaskId: 7, TaskExecutionId: 9):  "
                              "network connection error. Retry indefinitely ... \n";
    }
    return count;
}

TEST_F(RemoteActionCallsTest, AutomationTaskData)
{
    fake->SetScript(R"({"replies": {"GetAutomationTaskData": [
        {"result": {"Scripts": {"AutomationScriptData": [{"Sequence": 1}, {"Sequence": 2}]}}},
        {"result": {"Scripts": {}}},
        {"result": {"ContinueOnError": true}},
        {"no_result": true}]}})");
    ns1__AutomationTaskSerialNumber serial;
    serial.TaskId = 41;
    serial.TaskExecutionId = 42;
    auto connection = Connect();
    const ns1__AutomationTaskData* task = connection->getAutomationTaskData(kComputer, &serial);
    ASSERT_NE(task, nullptr) << connection->lastError;
    ASSERT_EQ(task->Scripts->AutomationScriptData.size(), 2u);
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Connection::getAutomationTaskData -> Get 2 scripts"));
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, " Connection::getAutomationTaskData ..."));

    task = connection->getAutomationTaskData(kComputer, &serial);
    ASSERT_NE(task, nullptr);
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Connection::getAutomationTaskData -> Get 0 scripts"));
    for (int i = 0; i < 2; ++i) {  // a task without scripts, and no task
        EXPECT_EQ(connection->getAutomationTaskData(kComputer, &serial), nullptr);
        EXPECT_EQ(connection->lastError, "Empty response");
    }
    const RecordedRequest request = fake->RequestsFor("GetAutomationTaskData").front();
    EXPECT_EQ(request.Value("systemIdentifier"), kComputer);
    EXPECT_EQ(request.Value("taskSerial/TaskId"), "41");
    EXPECT_EQ(request.Value("taskSerial/TaskExecutionId"), "42");
    ExpectRequestsChecked();
}

TEST_F(RemoteActionCallsTest, TaskProgressRetryAfter)
{
    fake->SetScript(R"({"replies": {"SetAutomationTaskProgress": [
        {"result": {"IsError": false, "RetryAfter": 0}}, {"result": {"IsError": true, "RetryAfter": 7}},
        {"result": {"IsError": true, "RetryAfter": -1}}, {"no_result": true}]}})");
    Progress progress;
    auto connection = Connect();
    const std::vector<int> expected = {5, 7, -1};
    for (const int retryAfter : expected) {
        const ns1__AutomationSetTaskProgressResponse* result = connection->setAutomationTaskProgress(kComputer, &progress.record);
        ASSERT_NE(result, nullptr) << connection->lastError;
        EXPECT_EQ(result->RetryAfter, retryAfter);
    }
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Connection::setAutomationTaskProgress -> Get 7 RetryAfter value"));
    EXPECT_EQ(connection->setAutomationTaskProgress(kComputer, &progress.record), nullptr);
    EXPECT_EQ(connection->lastError, "Empty response");
    EXPECT_EQ(fake->RequestsFor("SetAutomationTaskProgress").front().Value("progress/ScriptUUID"), "script-uuid");
    ExpectRequestsChecked();
}

TEST_F(RemoteActionCallsTest, TaskProgressResendsAfterTlsFailures)
{
    fake->SetScript(R"({"connections": ["untrusted", "untrusted", "trusted"],
                        "replies": {"SetAutomationTaskProgress": [{"result": {"IsError": false, "RetryAfter": 3}}]}})");
    Progress progress;
    auto connection = Connect();
    const ns1__AutomationSetTaskProgressResponse* result = connection->setAutomationTaskProgress(kComputer, &progress.record);
    ASSERT_NE(result, nullptr) << connection->lastError;
    EXPECT_EQ(result->RetryAfter, 3);
    EXPECT_EQ(connection->lastError, "");
    EXPECT_EQ(RetryLines(), 2);
    EXPECT_EQ(fake->RequestsFor("SetAutomationTaskProgress").size(), 1u);
}

TEST_F(RemoteActionCallsTest, TaskProgressStopsAtOtherFailures)
{
    // A TLS failure is retried, the fault that follows is not.
    fake->SetScript(R"({"connections": ["untrusted", "trusted"],
                        "replies": {"SetAutomationTaskProgress": [{"fault": {"string": "unknown task"}}]}})");
    Progress progress;
    auto connection = Connect();
    EXPECT_EQ(connection->setAutomationTaskProgress(kComputer, &progress.record), nullptr);
    EXPECT_NE(connection->lastError.find("unknown task"), std::string::npos);
    EXPECT_EQ(RetryLines(), 1);

    fake->SetScript(R"({"replies": {"SetAutomationTaskProgress": [{"http": 403}]}})");
    EXPECT_EQ(connection->setAutomationTaskProgress(kComputer, &progress.record), nullptr);
    EXPECT_EQ(fake->RequestsFor("SetAutomationTaskProgress").size(), 2u);
}

TEST_F(RemoteActionCallsTest, TaskProgressGivesUpWhenTheDaemonStops)
{
    fake->SetScript(R"({"connections": ["untrusted"]})");
    Progress progress;
    auto connection = Connect();
    StopRetries();
    EXPECT_EQ(connection->setAutomationTaskProgress(kComputer, &progress.record), nullptr);
    EXPECT_NE(connection->lastError, "");
    EXPECT_EQ(RetryLines(), 1);
}

TEST_F(RemoteActionCallsTest, AdHocScripts)
{
    fake->SetScript(R"({"replies": {"GetAutomationAdHocScriptData": [
        {"result": {"UUID": "u-1", "Name": "Clean up", "AccountId": 12}}, {"no_result": true}]}})");
    auto connection = Connect();
    const ns1__AutomationAdHocScriptData* script = connection->getAutomationAdHocScriptData(kComputer, "u-1", "12abc", "e-9");
    ASSERT_NE(script, nullptr) << connection->lastError;
    EXPECT_EQ(script->AccountId, 12);
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Connection::getAutomationAdHocScriptData -> SOAP_OK"));
    EXPECT_EQ(connection->getAutomationAdHocScriptData(kComputer, "u-1", "", "e-9"), nullptr);
    EXPECT_EQ(connection->lastError, "Empty response");

    ns1__AutomationAdHocExecutionResult result;
    result.ExitCode = 3;
    ns1__AutomationAdHocExecutions executions;
    executions.AccountId = 12;
    EXPECT_TRUE(connection->setAutomationAdHocExecutionResult(kComputer, " -7", &result));
    EXPECT_TRUE(connection->setAutomationAdHocExecutionResult(kComputer, "letters", &result));
    EXPECT_TRUE(connection->setAutomationAdHocExecutions(kComputer, &executions));

    const std::vector<RecordedRequest> gets = fake->RequestsFor("GetAutomationAdHocScriptData");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].Value("scriptUUID"), "u-1");
    EXPECT_EQ(gets[0].Value("accountId"), "12");
    EXPECT_EQ(gets[0].Value("executionId"), "e-9");
    EXPECT_EQ(gets[1].Value("accountId"), "0");
    const std::vector<RecordedRequest> results = fake->RequestsFor("SetAutomationAdHocExecutionResult");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].Value("accountId"), "-7");
    EXPECT_EQ(results[1].Value("accountId"), "0");
    EXPECT_EQ(results[0].Value("value/ExitCode"), "3");
    EXPECT_EQ(OnlyRequest("SetAutomationAdHocExecutions").Value("value/AccountId"), "12");

    // Beyond 32 bits the id is another account's once clamped: refused, nothing sent.
    for (const char* beyond : {"2147483648", "-2147483649", "99999999999999999999"}) {
        Support::ClearLog();
        EXPECT_EQ(connection->getAutomationAdHocScriptData(kComputer, "u-1", beyond, "e-9"), nullptr);
        EXPECT_FALSE(connection->setAutomationAdHocExecutionResult(kComputer, beyond, &result));
        EXPECT_EQ(connection->lastError, "Account id out of range");
        EXPECT_TRUE(Support::Logged(LOG_ERR, std::string("Refusing account id ") + beyond + ": it does not fit 32 bits"));
    }
    EXPECT_EQ(fake->RequestsFor("GetAutomationAdHocScriptData").size(), 2u);
    EXPECT_EQ(fake->RequestsFor("SetAutomationAdHocExecutionResult").size(), 2u);
    ExpectRequestsChecked();
}

TEST_F(RemoteActionCallsTest, FilesAndFolders)
{
    std::string bytes = "hello";
    std::string name = "notes.txt";
    auto content = std::make_unique<ns1__FileContent>();
    content->FileItem = new ns1__FolderItem;
    content->FileItem->Name = &name;
    content->Content = new xsd__base64Binary;
    content->Content->__ptr = reinterpret_cast<unsigned char*>(bytes.data());
    content->Content->__size = static_cast<int>(bytes.size());
    fake->SetScript(R"({"replies": {"SetFileTail": [{"fault": {"string": "gone"}}]}})");
    auto connection = Connect();
    EXPECT_TRUE(connection->setFileContent(kComputer, std::move(content)));
    EXPECT_TRUE(connection->setFileContent(kComputer, std::make_unique<ns1__FileContent>()));
    auto tail = std::make_unique<ns1__FileTail>();
    tail->FileItem = new ns1__FolderItem;
    EXPECT_FALSE(connection->setFileTail(kComputer, std::move(tail)));

    ns1__FolderItem folder, entry1, entry2;
    std::string folderName = "docs", first = "a", second = "b";
    folder.Name = &folderName;
    entry1.Name = &first;
    entry2.Name = &second;
    EXPECT_TRUE(connection->setFolderContent(kComputer, &folder, {&entry1, &entry2}));
    EXPECT_TRUE(connection->setFolderContent(kComputer, &folder, {}));
    EXPECT_EQ(*folder.Name, "docs");
    EXPECT_EQ(*entry2.Name, "b");

    const std::vector<RecordedRequest> files = fake->RequestsFor("SetFileContent");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].Value("fileContent/FileItem/Name"), "notes.txt");
    EXPECT_EQ(files[0].Value("fileContent/Content"), "aGVsbG8=");
    EXPECT_TRUE(files[1].Has("fileContent"));
    EXPECT_FALSE(files[1].Has("fileContent/FileItem"));
    const std::vector<RecordedRequest> folders = fake->RequestsFor("SetFolderContent");
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].Value("folderContents/Current/Name"), "docs");
    EXPECT_EQ(folders[0].Values("folderContents/Items/FolderItem/Name"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(folders[1].Has("folderContents/Items"));
    EXPECT_FALSE(folders[1].Has("folderContents/Items/FolderItem"));
    ExpectRequestsChecked();
}

TEST_F(RemoteActionCallsTest, StatusReports)
{
    std::string terminal = "term-1", output = "$ ls\n";
    ns1__TerminalState state;
    state.InstanceIdentifier = &terminal;
    state.LastOutput = &output;
    ns1__AgentInstallTaskStatus install;
    std::string error = "disk full";
    install.ErrorMessage = &error;
    ns1__AutomationRunningTasks running;
    auto connection = Connect();
    EXPECT_TRUE(connection->setTerminalState(kComputer, &state));
    EXPECT_TRUE(connection->setInstallMerrowBackupAgentTaskStatus(kComputer, &install));
    EXPECT_TRUE(connection->setAutomationRunningTasks(kComputer, &running));
    EXPECT_EQ(OnlyRequest("SetTerminalState").Value("state/LastOutput"), "$ ls\n");
    EXPECT_EQ(OnlyRequest("SetInstallMerrowBackupAgentTaskStatus").Value("status/ErrorMessage"), "disk full");
    EXPECT_EQ(OnlyRequest("SetAutomationRunningTasks").Value("systemIdentifier"), kComputer);

    fake->SetScript(R"({"replies": {"SetTerminalState": [{"http": 403}]}})");
    EXPECT_FALSE(connection->setTerminalState(kComputer, &state));
    EXPECT_NE(connection->lastError, "");
    ExpectRequestsChecked();
}

}  // namespace
}  // namespace ServiceTest
