// Remote-action calls against the fake service.
#include <syslog.h>

#include "support/exchange_support.h"
#include "support/log_capture.h"

namespace ServiceTest {
namespace {

using RemoteActionCallsTest = ExchangeTest;

struct Progress {
    Core::TaskProgress record;
    Progress()
    {
        record.serial.taskId = 0x100000007LL;  // the retry line shows the low 32 bits: 7
        record.serial.taskExecutionId = 9;
        record.scriptUuid = "script-uuid";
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
    const Core::TaskSerial serial{41, 42};
    auto connection = Connect();
    std::optional<Core::TaskData> task = connection->getAutomationTaskData(kComputer, serial);
    ASSERT_TRUE(task) << connection->lastError;
    ASSERT_EQ(task->scripts.size(), 2u);
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Connection::getAutomationTaskData -> Get 2 scripts"));
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, " Connection::getAutomationTaskData ..."));

    task = connection->getAutomationTaskData(kComputer, serial);
    ASSERT_TRUE(task);
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Connection::getAutomationTaskData -> Get 0 scripts"));
    for (int i = 0; i < 2; ++i) {  // a task without scripts, and no task
        EXPECT_FALSE(connection->getAutomationTaskData(kComputer, serial));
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
        const std::optional<Core::TaskProgressReply> result =
            connection->setAutomationTaskProgress(kComputer, progress.record);
        ASSERT_TRUE(result) << connection->lastError;
        EXPECT_EQ(result->retryAfter, retryAfter);
    }
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Connection::setAutomationTaskProgress -> Get 7 RetryAfter value"));
    EXPECT_FALSE(connection->setAutomationTaskProgress(kComputer, progress.record));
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
    const std::optional<Core::TaskProgressReply> result =
        connection->setAutomationTaskProgress(kComputer, progress.record);
    ASSERT_TRUE(result) << connection->lastError;
    EXPECT_EQ(result->retryAfter, 3);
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
    EXPECT_FALSE(connection->setAutomationTaskProgress(kComputer, progress.record));
    EXPECT_NE(connection->lastError.find("unknown task"), std::string::npos);
    EXPECT_EQ(RetryLines(), 1);

    fake->SetScript(R"({"replies": {"SetAutomationTaskProgress": [{"http": 403}]}})");
    EXPECT_FALSE(connection->setAutomationTaskProgress(kComputer, progress.record));
    EXPECT_EQ(fake->RequestsFor("SetAutomationTaskProgress").size(), 2u);
}

TEST_F(RemoteActionCallsTest, TaskProgressGivesUpWhenTheDaemonStops)
{
    fake->SetScript(R"({"connections": ["untrusted"]})");
    Progress progress;
    auto connection = Connect();
    StopRetries();
    EXPECT_FALSE(connection->setAutomationTaskProgress(kComputer, progress.record));
    EXPECT_NE(connection->lastError, "");
    EXPECT_EQ(RetryLines(), 1);
}

TEST_F(RemoteActionCallsTest, AdHocScripts)
{
    fake->SetScript(R"({"replies": {"GetAutomationAdHocScriptData": [
        {"result": {"UUID": "u-1", "Name": "Clean up", "AccountId": 12}}, {"no_result": true}]}})");
    auto connection = Connect();
    const std::optional<Core::AdHocScriptData> script =
        connection->getAutomationAdHocScriptData(kComputer, "u-1", "12abc", "e-9");
    ASSERT_TRUE(script) << connection->lastError;
    EXPECT_EQ(script->accountId, 12);
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Connection::getAutomationAdHocScriptData -> SOAP_OK"));
    EXPECT_FALSE(connection->getAutomationAdHocScriptData(kComputer, "u-1", "", "e-9"));
    EXPECT_EQ(connection->lastError, "Empty response");

    Core::AdHocExecutionResult result;
    result.exitCode = 3;
    EXPECT_TRUE(connection->setAutomationAdHocExecutionResult(kComputer, " -7", result));
    EXPECT_TRUE(connection->setAutomationAdHocExecutionResult(kComputer, "letters", result));
    EXPECT_TRUE(connection->setAutomationAdHocExecutions(kComputer, 12, {}));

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
        EXPECT_FALSE(connection->getAutomationAdHocScriptData(kComputer, "u-1", beyond, "e-9"));
        EXPECT_FALSE(connection->setAutomationAdHocExecutionResult(kComputer, beyond, result));
        EXPECT_EQ(connection->lastError, "Account id out of range");
        EXPECT_TRUE(Support::Logged(LOG_ERR, std::string("Refusing account id ") + beyond + ": it does not fit 32 bits"));
    }
    EXPECT_EQ(fake->RequestsFor("GetAutomationAdHocScriptData").size(), 2u);
    EXPECT_EQ(fake->RequestsFor("SetAutomationAdHocExecutionResult").size(), 2u);
    ExpectRequestsChecked();
}

TEST_F(RemoteActionCallsTest, FilesAndFolders)
{
    Core::FolderItem file;
    file.name = "notes.txt";
    fake->SetScript(R"({"replies": {"SetFileTail": [{"fault": {"string": "gone"}}]}})");
    auto connection = Connect();
    EXPECT_TRUE(connection->setFileContent(kComputer, file, "hello"));
    EXPECT_TRUE(connection->setFileContent(kComputer, Core::FolderItem(), ""));
    EXPECT_FALSE(connection->setFileTail(kComputer, file, "hello"));

    Core::FolderItem folder, entry1, entry2;
    folder.name = "docs";
    entry1.name = "a";
    entry2.name = "b";
    EXPECT_TRUE(connection->setFolderContent(kComputer, folder, {entry1, entry2}));
    EXPECT_TRUE(connection->setFolderContent(kComputer, folder, {}));

    const std::vector<RecordedRequest> files = fake->RequestsFor("SetFileContent");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].Value("fileContent/FileItem/Name"), "notes.txt");
    EXPECT_EQ(files[0].Value("fileContent/Content"), "aGVsbG8=");
    EXPECT_TRUE(files[1].Has("fileContent"));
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
    const Core::TerminalState state{"term-1", false, "$ ls\n"};
    Core::BackupAgentInstallReport install;
    install.errorMessage = "disk full";
    auto connection = Connect();
    EXPECT_TRUE(connection->setTerminalState(kComputer, state));
    EXPECT_TRUE(connection->setInstallMerrowBackupAgentTaskStatus(kComputer, install));
    EXPECT_TRUE(connection->setAutomationRunningTasks(kComputer, {}));
    EXPECT_EQ(OnlyRequest("SetTerminalState").Value("state/LastOutput"), "$ ls\n");
    EXPECT_EQ(OnlyRequest("SetInstallMerrowBackupAgentTaskStatus").Value("status/ErrorMessage"), "disk full");
    EXPECT_EQ(OnlyRequest("SetAutomationRunningTasks").Value("systemIdentifier"), kComputer);

    fake->SetScript(R"({"replies": {"SetTerminalState": [{"http": 403}]}})");
    EXPECT_FALSE(connection->setTerminalState(kComputer, state));
    EXPECT_NE(connection->lastError, "");
    ExpectRequestsChecked();
}

}  // namespace
}  // namespace ServiceTest
