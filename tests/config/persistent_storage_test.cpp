// The agent database on a real SQLite file, checked with the real sqlite3 tool.
#include <gtest/gtest.h>
#include <syslog.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "config/persistent_storage.h"
#include "support/child_process.h"
#include "support/config_test_support.h"
#include "support/files.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;

namespace {

class PersistentStorageTest : public ::testing::Test {
protected:
    void SetUp() override { Support::ClearLog(); }

    std::unique_ptr<Core::PersistentStorage> Open(const std::string& path)
    {
        return std::make_unique<Core::PersistentStorage>(path);
    }
    // The rows as the sqlite3 tool prints them, "name|value" per line.
    std::string Rows() { return Sql("select name,value from settings"); }
    std::string Sql(const std::string& statement)
    {
        const Support::ToolRun run = Support::RunTool("/usr/bin/sqlite3", {database, statement});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        return run.output;
    }

    Support::TempFolder folder;
    std::string database = folder / "agent.db";
    Support::TestConfiguration settings;  // debug on
};

TEST_F(PersistentStorageTest, FreshDatabaseHasTheTableAndNoRecords)
{
    auto storage = Open(database);
    EXPECT_EQ(Sql(".schema settings"), "CREATE TABLE settings (name TEXT, value TEXT);\n");
    EXPECT_FALSE(storage->GetMerrowBackupAgentInstallationRunning());
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Failed to read MerrowBackupAgentInstallationRunning - No record found"));
    EXPECT_FALSE(storage->GetMerrowBackupAgentInstallTaskArguments());
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Failed to read MerrowBackupAgentInstallTaskArguments - No record found"));
    EXPECT_FALSE(storage->GetMerrowBackupAgentInstallationStartDate());
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Failed to read MerrowBackupAgentInstallationStartDate - No record found"));

    Support::ClearLog();
    settings.SetDebug(false);
    EXPECT_FALSE(storage->GetMerrowBackupAgentInstallationRunning());
    EXPECT_TRUE(Support::LoggedLines().empty());
}

TEST_F(PersistentStorageTest, SetsKeepOneRowPerKeyAndSurviveAReopen)
{
    auto storage = Open(database);
    storage->SetMerrowBackupAgentInstallationRunning(true);
    EXPECT_EQ(storage->GetMerrowBackupAgentInstallationRunning(), true);
    storage->SetMerrowBackupAgentInstallationRunning(false);
    EXPECT_EQ(Rows(), "MerrowBackupAgentInstallationRunning|0\n");
    EXPECT_EQ(storage->GetMerrowBackupAgentInstallationRunning(), false);

    const std::string arguments = "2.ab'); DROP TABLE settings; --\"x";
    storage->SetMerrowBackupAgentInstallTaskArguments(arguments);
    storage->SetMerrowBackupAgentInstallTaskArguments(arguments);
    storage.reset();

    storage = Open(database);
    EXPECT_EQ(storage->GetMerrowBackupAgentInstallTaskArguments(), arguments);
    EXPECT_EQ(storage->GetMerrowBackupAgentInstallationRunning(), false);
    EXPECT_EQ(Sql("select count(*) from settings"), "2\n");
}

TEST_F(PersistentStorageTest, RunningFlagIsTrueOnlyForTheNumberOne)
{
    auto storage = Open(database);
    struct Case {
        const char* stored;
        std::optional<bool> expected;
    } cases[] = {{"1", true}, {"2", false}, {"0", false}, {" +1", true}, {"1abc", true}, {"-1", false},
                 {"abc", std::nullopt}, {"99999999999", std::nullopt}, {"", std::nullopt}};
    for (const Case& c : cases) {
        Sql("delete from settings");
        Sql(std::string("insert into settings values ('MerrowBackupAgentInstallationRunning', '") + c.stored + "')");
        EXPECT_EQ(storage->GetMerrowBackupAgentInstallationRunning(), c.expected) << c.stored;
    }
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Failed to read MerrowBackupAgentInstallationRunning - stoi"));
}

TEST_F(PersistentStorageTest, StartDateIsStoredInWholeSeconds)
{
    auto storage = Open(database);
    const auto whole = std::chrono::system_clock::from_time_t(1712345678);
    storage->SetMerrowBackupAgentInstallationStartDate(whole + 1900ms);
    EXPECT_EQ(Rows(), "MerrowBackupAgentInstallationStartDate|1712345679\n");
    EXPECT_EQ(storage->GetMerrowBackupAgentInstallationStartDate(), whole + 1s);

    Sql("update settings set value = 'yesterday'");
    EXPECT_FALSE(storage->GetMerrowBackupAgentInstallationStartDate());
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Failed to read MerrowBackupAgentInstallationStartDate - stoll"));

    // Beyond 2038, where a 32-bit time_t ends: the date still reads and writes whole.
    Sql("update settings set value = '4102444800'");
    const std::chrono::system_clock::time_point far(std::chrono::seconds(4102444800LL));
    EXPECT_EQ(storage->GetMerrowBackupAgentInstallationStartDate(), far);
    storage->SetMerrowBackupAgentInstallationStartDate(far);
    EXPECT_EQ(Rows(), "MerrowBackupAgentInstallationStartDate|4102444800\n");

    Sql("update settings set value = '99999999999999999'");
    EXPECT_FALSE(storage->GetMerrowBackupAgentInstallationStartDate());
}

TEST_F(PersistentStorageTest, FailedWritesAreLoggedAndDropped)
{
    auto storage = Open(database);
    Sql("drop table settings");
    Support::ClearLog();
    storage->SetMerrowBackupAgentInstallTaskArguments("x");
    const auto lines = Support::LoggedLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, LOG_DEBUG);
    EXPECT_EQ(lines[0].text, "Failed to update record MerrowBackupAgentInstallTaskArguments with value x - no such table: settings");
    EXPECT_EQ(lines[1].text, "Failed to insert record MerrowBackupAgentInstallTaskArguments with value x - no such table: settings");
    EXPECT_FALSE(storage->GetMerrowBackupAgentInstallTaskArguments());
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Failed to read MerrowBackupAgentInstallTaskArguments - no such table: settings"));
}

TEST_F(PersistentStorageTest, DatabaseInAMissingFolderLeavesTheStorageUninitialised)
{
    const std::string path = folder / "missing/agent.db";
    auto storage = Open(path);
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Failed to initialize persistent storage at " + path + " - unable to open database file"));

    storage->SetMerrowBackupAgentInstallationRunning(true);
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Failed to update record: Storage not initialized"));
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
    EXPECT_FALSE(storage->GetMerrowBackupAgentInstallationRunning());
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Failed to read MerrowBackupAgentInstallationRunning - Storage not initialized"));

    // Without debug only the opening failure is ever logged.
    Support::ClearLog();
    settings.SetDebug(false);
    storage = Open(path);
    storage->SetMerrowBackupAgentInstallationRunning(true);
    storage->GetMerrowBackupAgentInstallationRunning();
    ASSERT_EQ(Support::LoggedLines().size(), 1u);
    EXPECT_EQ(Support::LoggedLines()[0].priority, LOG_ERR);
}

// The failed update is kept whole, in one row a field, beside the other records; it survives a
// reopen, a new one replaces it, and one missing a row reads as none, without a log line.
TEST_F(PersistentStorageTest, FailedUpdateIsKeptWholeOrNotAtAll)
{
    auto storage = Open(database);
    storage->SetMerrowBackupAgentInstallationRunning(true);
    Core::FailedUpdate failed;
    failed.version = "2024041802";
    failed.md5 = "0123456789abcdef0123456789abcdef";
    failed.time = std::chrono::system_clock::from_time_t(1712345678);
    failed.error = "Error while copying update -102";
    failed.bootId = "6f1c0c55-3c2a-4b8e-9a51-2a1b3c4d5e6f";
    failed.tried = std::chrono::steady_clock::time_point(-3600s);
    storage->SetFailedUpdate(failed);
    failed.error = "Error while copying update -105";
    storage->SetFailedUpdate(failed);
    EXPECT_EQ(Rows(),
              "MerrowBackupAgentInstallationRunning|1\n"
              "FailedUpdateVersion|2024041802\n"
              "FailedUpdateMd5|0123456789abcdef0123456789abcdef\n"
              "FailedUpdateTime|1712345678\n"
              "FailedUpdateError|Error while copying update -105\n"
              "FailedUpdateBootId|6f1c0c55-3c2a-4b8e-9a51-2a1b3c4d5e6f\n"
              "FailedUpdateTried|-3600\n");

    storage = Open(database);
    const std::optional<Core::FailedUpdate> read = storage->GetFailedUpdate();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version, failed.version);
    EXPECT_EQ(read->md5, failed.md5);
    EXPECT_EQ(read->time, failed.time);
    EXPECT_EQ(read->error, failed.error);
    EXPECT_EQ(read->bootId, failed.bootId);
    EXPECT_EQ(read->tried, failed.tried);

    Support::ClearLog();
    Sql("delete from settings where name = 'FailedUpdateBootId'");
    EXPECT_FALSE(storage->GetFailedUpdate());
    storage->SetFailedUpdate(failed);
    storage->ClearFailedUpdate();
    EXPECT_FALSE(storage->GetFailedUpdate());
    EXPECT_EQ(Rows(), "MerrowBackupAgentInstallationRunning|1\n");
    EXPECT_TRUE(Support::LoggedLines().empty());
}

}  // namespace
