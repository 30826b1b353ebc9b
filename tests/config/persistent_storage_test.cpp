// The agent database on a real SQLite file, checked with the real sqlite3 tool.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "config/persistent_storage.h"
#include "platform/scope_guard.h"
#include "support/child_process.h"
#include "support/config_test_support.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/sandbox.h"
#include "support/sqlite_hold.h"
#include "support/wait.h"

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

// A record whose update fails is not inserted beside: a second row of the name would never be read.
TEST_F(PersistentStorageTest, FailedWritesAreLoggedAndDropped)
{
    auto storage = Open(database);
    Sql("drop table settings");
    Support::ClearLog();
    storage->SetMerrowBackupAgentInstallTaskArguments("x");
    const auto lines = Support::LoggedLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_DEBUG);
    EXPECT_EQ(lines[0].text,
              "Failed to update record MerrowBackupAgentInstallTaskArguments with value x - no such table: settings");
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

Core::UpdateTry Try(const std::string& version, const std::string& error)
{
    Core::UpdateTry updateTry;
    updateTry.version = version;
    updateTry.md5 = "md5-of-" + version;
    updateTry.time = std::chrono::system_clock::from_time_t(1712345678);
    updateTry.error = error;
    updateTry.bootId = "6f1c0c55-3c2a-4b8e-9a51-2a1b3c4d5e6f";
    updateTry.tried = std::chrono::steady_clock::time_point(-3600s);
    return updateTry;
}

std::vector<std::string> Versions(const std::vector<Core::UpdateTry>& tries)
{
    std::vector<std::string> versions;
    for (const Core::UpdateTry& kept : tries)
        versions.push_back(kept.version);
    return versions;
}

mode_t ModeOf(const std::string& path)
{
    return Support::StatOf(path).st_mode & 07777;
}

// The database and its journals are their owner's alone whatever the umask: a new file, one an
// older build left readable with journals beside it, and the journal a write makes, which waits
// meanwhile for a reader to let go.
TEST_F(PersistentStorageTest, DatabaseAndItsJournalsAreTheOwnersAlone)
{
    const mode_t mask = ::umask(0);
    const auto restore = Util::MakeScopeGuard([mask] { ::umask(mask); });
    Open(database);
    EXPECT_EQ(ModeOf(database), 0600u);

    std::filesystem::remove(database);
    Sql("create table settings (name TEXT, value TEXT)");
    ASSERT_EQ(ModeOf(database), 0644u);
    for (const char* journal : {"-journal", "-wal", "-shm"}) {
        Support::WriteText(database + journal, "");
        ::chmod((database + journal).c_str(), 0644);
    }
    auto storage = Open(database);
    EXPECT_EQ(ModeOf(database), 0600u);
    // The old journals went with the file they belonged to.
    EXPECT_EQ(Support::Listing(folder.Path()), "agent.db");

    Support::SqliteHold reader(database, "BEGIN; SELECT count(*) FROM settings;");
    ASSERT_EQ(reader.Start(), "");
    std::future<std::optional<std::string>> write =
        std::async(std::launch::async, [&] { return storage->KeepUpdateTry(Try("A", "failed")); });
    ASSERT_TRUE(Support::WaitUntil([&] { return std::filesystem::exists(database + "-journal"); }));
    EXPECT_EQ(ModeOf(database + "-journal"), 0600u);
    reader.Release();
    EXPECT_EQ(write.get(), std::nullopt);
    EXPECT_EQ(Versions(storage->GetUpdateTries().tries), std::vector<std::string>{"A"});
}

// A database an older build left readable by others, with a journal beside it, and read by a user
// who opened it then and holds a read on it all along: the agent works on a private copy with all
// that was stored, so that the user's lock stops no write and the user's descriptor reaches only
// the old file. The old journal is gone, and no temporary file stays.
TEST_F(PersistentStorageTest, OlderDatabaseReachableByOthersIsReplacedByAPrivateCopy)
{
    Open(database)->KeepUpdateTry(Try("A", "failed"));
    Open(database)->SetMerrowBackupAgentInstallTaskArguments("--key k");
    ASSERT_EQ(::chmod(database.c_str(), 0644), 0);
    Support::WriteText(database + "-journal", "");
    ASSERT_EQ(::chmod((database + "-journal").c_str(), 0644), 0);
    const std::string rows = Rows();
    const ino_t older = Support::StatOf(database).st_ino;
    Support::SqliteHold reader(database, "BEGIN; SELECT count(*) FROM settings;");
    ASSERT_EQ(reader.Start(), "");

    auto storage = Open(database);
    EXPECT_NE(Support::StatOf(database).st_ino, older);
    EXPECT_EQ(ModeOf(database), 0600u);
    EXPECT_EQ(Support::Listing(folder.Path()), "agent.db");
    EXPECT_EQ(Rows(), rows);
    EXPECT_EQ(storage->KeepUpdateTry(Try("B", "failed")), std::nullopt);
    EXPECT_EQ(Versions(storage->GetUpdateTries().tries), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(storage->GetMerrowBackupAgentInstallTaskArguments(), "--key k");
    for (const Support::LogLine& line : Support::LoggedLines())
        EXPECT_NE(line.priority, LOG_WARNING) << line.text;
    reader.Release();
    // Opened again, the private database stays the file it is.
    const ino_t copy = Support::StatOf(database).st_ino;
    Open(database);
    EXPECT_EQ(Support::StatOf(database).st_ino, copy);
}

// Another writer that holds the database past the bound fails a write after the bound, as it
// finds it: nothing of the write stays, and the next write once it lets go is stored.
TEST_F(PersistentStorageTest, WriteHeldUpPastTheBoundFails)
{
    auto storage = Open(database);
    ASSERT_FALSE(storage->KeepUpdateTry(Try("A", "failed")));
    Support::SqliteHold writer(database, "BEGIN EXCLUSIVE;");
    ASSERT_EQ(writer.Start(), "");
    const auto start = std::chrono::steady_clock::now();
    const std::optional<std::string> held = storage->KeepUpdateTry(Try("B", "failed"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, Core::kAgentDatabaseBusyTimeout);
    EXPECT_EQ(held, std::string("database is locked"));
    writer.Release();
    EXPECT_EQ(Versions(storage->GetUpdateTries().tries), std::vector<std::string>{"A"});
    EXPECT_FALSE(storage->KeepUpdateTry(Try("B", "failed")));
    EXPECT_EQ(Versions(storage->GetUpdateTries().tries), (std::vector<std::string>{"B", "A"}));
}

// Tries are kept one a package, newest first, at most 16: a package kept again moves to the front
// in place of its earlier try. They survive a reopen beside the other records, any bytes of their
// texts come back as they were, and the newest is also in the rows an older build reads.
TEST_F(PersistentStorageTest, UpdateTriesAreKeptNewestFirstOneAPackage)
{
    auto storage = Open(database);
    storage->SetMerrowBackupAgentInstallationRunning(true);
    EXPECT_TRUE(storage->GetUpdateTries().tries.empty());
    for (int i = 1; i <= 17; ++i)
        EXPECT_FALSE(storage->KeepUpdateTry(Try(std::to_string(i), "failed " + std::to_string(i))));
    Core::UpdateTry odd = Try("10", "");
    odd.md5 = "md5-of-10";
    odd.bootId = std::string("a\tb,c:d\n12:e,\xff\xfe", 16);
    odd.time = std::chrono::system_clock::time_point(std::chrono::seconds(4102444800LL));
    odd.tried = std::chrono::steady_clock::time_point(std::chrono::hours(29));
    EXPECT_FALSE(storage->KeepUpdateTry(odd));

    storage = Open(database);
    const Core::UpdateTries kept = storage->GetUpdateTries();
    EXPECT_FALSE(kept.error);
    EXPECT_EQ(Versions(kept.tries),
              (std::vector<std::string>{"10", "17", "16", "15", "14", "13", "12", "11", "9", "8", "7", "6", "5", "4",
                                        "3", "2"}));
    ASSERT_EQ(kept.tries.size(), Core::kKeptUpdateTries);
    EXPECT_TRUE(kept.tries[0] == odd);
    EXPECT_TRUE(kept.tries[0].Installed());
    EXPECT_TRUE(kept.tries[1] == Try("17", "failed 17"));
    EXPECT_EQ(storage->GetMerrowBackupAgentInstallationRunning(), true);
    EXPECT_EQ(Sql("select count(*) from settings where name like 'UpdateTry%'"), "16\n");
    EXPECT_EQ(Sql("select value from settings where name = 'FailedUpdateVersion' or name = 'FailedUpdateError'"),
              "10\n\n");

    // Forgotten, the package leaves the list, and the next newest takes the older build's rows.
    EXPECT_FALSE(storage->ForgetUpdateTry("md5-of-10"));
    EXPECT_EQ(Versions(storage->GetUpdateTries().tries).front(), "17");
    EXPECT_EQ(Sql("select value from settings where name = 'FailedUpdateError'"), "failed 17\n");

    // A package is known by its bytes: the same MD5 under another version string takes the place
    // of its earlier try, and is forgotten by its MD5 alone.
    Core::UpdateTry renamed = Try("18", "failed 18");
    renamed.md5 = "md5-of-3";
    EXPECT_FALSE(storage->KeepUpdateTry(renamed));
    EXPECT_EQ(
        Versions(storage->GetUpdateTries().tries),
        (std::vector<std::string>{"18", "17", "16", "15", "14", "13", "12", "11", "9", "8", "7", "6", "5", "4", "2"}));
    EXPECT_FALSE(storage->ForgetUpdateTry("md5-of-3"));
    EXPECT_EQ(Versions(storage->GetUpdateTries().tries).front(), "17");
    EXPECT_TRUE(Support::LoggedLines().empty());
}

// What older builds kept, the last try in a row a field, is read as the newest try unless it is the
// newest of the list already; an incomplete record, or a row of the list that does not read, costs
// that try alone.
TEST_F(PersistentStorageTest, TriesKeptByOlderBuildsAreRead)
{
    // As an older build replaced its record.
    const std::string legacyA =
        "delete from settings where name like 'FailedUpdate%'; insert into settings values ('FailedUpdateVersion', "
        "'A'), ('FailedUpdateMd5', 'md5-of-A'), "
        "('FailedUpdateTime', '1712345678'), ('FailedUpdateError', 'Handed over to the updater; no result yet'), "
        "('FailedUpdateBootId', '6f1c0c55-3c2a-4b8e-9a51-2a1b3c4d5e6f'), ('FailedUpdateTried', '-3600')";
    struct Case {
        const char* name;
        std::vector<Core::UpdateTry> list;  // kept by this build first, oldest first
        std::string rows;  // then written by sqlite3
        std::vector<std::string> versions;
    };
    const std::vector<Case> cases = {
        {"the last try of an older build", {}, legacyA, {"A"}},
        {"an older build's try after the list's", {Try("A", "failed"), Try("B", "failed")}, legacyA, {"A", "B"}},
        {"the list's newest in the older build's rows", {Try("B", "failed"), Try("A", "failed")}, "", {"A", "B"}},
        {"an incomplete record of an older build",
         {Try("B", "failed")},
         legacyA + "; delete from settings where name = 'FailedUpdateTried'",
         {"B"}},
        {"a time that is no number",
         {},
         legacyA + "; update settings set value = 'x' where name = 'FailedUpdateTime'",
         {}},
        {"a row of the list that does not read",
         {Try("B", "failed"), Try("C", "failed")},
         "update settings set value = '1:B,9:md5-of-B' where name = 'UpdateTry2'",
         {"C"}},
        {"a length past the row",
         {Try("B", "failed"), Try("C", "failed")},
         "update settings set value = substr(value, 1, length(value) - 1) where name = 'UpdateTry2'",
         {"C"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove(database);
        auto storage = Open(database);
        for (const Core::UpdateTry& kept : test.list)
            ASSERT_FALSE(storage->KeepUpdateTry(kept));
        if (!test.rows.empty())
            Sql(test.rows);
        const Core::UpdateTries kept = storage->GetUpdateTries();
        EXPECT_FALSE(kept.error);
        EXPECT_EQ(Versions(kept.tries), test.versions);
        if (!kept.tries.empty() && kept.tries.front().version == "A") {
            EXPECT_EQ(kept.tries.front().error,
                      test.rows.empty() ? "failed" : "Handed over to the updater; no result yet");
        }
    }
}

// Mounts a small tmpfs on the folder in a new mount namespace of this (child) process.
std::string SmallFileSystem(const std::string& folder)
{
    if (std::string error = Support::PrivateMounts(); !error.empty())
        return error;
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
        return Support::Errno("mount tmpfs");
    return {};
}

// Where no private copy of an older readable database can be made (its file system full or
// read-only), the agent says so once and goes on with the file as it is, made private in place
// where it can be; nothing is left beside it.
TEST_F(PersistentStorageTest, OlderDatabaseThatCannotBeCopiedIsMadePrivateInPlace)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> spoil;
        mode_t mode;
    };
    const std::vector<Case> cases = {
        {"full", Support::FillFileSystem, 0600},
        {"read-only",
         Support::RemountReadOnly,
         0644},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string small = folder / (std::string("copy-") + test.name);
        std::filesystem::create_directory(small);
        const Support::ChildResult result =
            Support::RunInChild([&] { return SmallFileSystem(small); },
                                [&]() -> std::string {
                                    const std::string path = small + "/agent.db";
                                    // Big enough that a copy does not fit where the filler left a few blocks.
                                    Open(path)->SetMerrowBackupAgentInstallTaskArguments(std::string(64 * 1024, 'a'));
                                    if (auto stored = Open(path)->KeepUpdateTry(Try("A", "failed")))
                                        return "not stored at first: " + *stored;
                                    ::chmod(path.c_str(), 0644);
                                    const ino_t older = Support::StatOf(path).st_ino;
                                    test.spoil(small);
                                    Support::ClearLog();
                                    auto storage = Open(path);
                                    std::vector<std::string> warned;
                                    for (const Support::LogLine& line : Support::LoggedLines())
                                        if (line.priority == LOG_WARNING)
                                            warned.push_back(line.text);
                                    const std::string prefix =
                                        "Failed to replace the agent database " + path + " by a private copy - ";
                                    const std::string suffix = "; it is made private in place";
                                    if (warned.size() != 1 || warned[0].rfind(prefix, 0) != 0 ||
                                        warned[0].size() <= prefix.size() + suffix.size() ||
                                        warned[0].compare(warned[0].size() - suffix.size(), suffix.size(), suffix) != 0)
                                        return "warned: " + (warned.empty() ? std::string("nothing") : warned[0]);
                                    if (Support::StatOf(path).st_ino != older || ModeOf(path) != test.mode)
                                        return "file changed";
                                    const Core::UpdateTries kept = storage->GetUpdateTries();
                                    if (kept.error || Versions(kept.tries) != std::vector<std::string>{"A"})
                                        return "read: " + kept.error.value_or("");
                                    const std::string listing = Support::Listing(small);
                                    if (listing != "agent.db" && listing != "agent.db filler")
                                        return "left: " + listing;
                                    return "done";
                                });
        if (result.status == Support::ChildResult::Unsupported)
            GTEST_SKIP() << result.text;
        ASSERT_EQ(result.status, Support::ChildResult::Done) << result.text;
        EXPECT_EQ(result.text, "done");
    }
}

// A database that cannot keep a try says why, and keeps what it held: one damaged, one whose file
// system is full, one on a read-only file system.
TEST_F(PersistentStorageTest, DatabaseThatCannotKeepATrySaysWhy)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> spoil;
        std::string error;
        bool readable;
    };
    const std::vector<Case> cases = {
        {"damaged", [](const std::string& folder) { Support::WriteText(folder + "/agent.db", std::string(8192, 'x')); },
         "file is not a database", false},
        {"full",
         Support::FillFileSystem,
         "database or disk is full", true},
        {"read-only",
         Support::RemountReadOnly,
         "attempt to write a readonly database", true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string small = folder / test.name;
        std::filesystem::create_directory(small);
        const Support::ChildResult result = Support::RunInChild(
            [&] { return SmallFileSystem(small); },
            [&]() -> std::string {
                const std::string path = small + "/agent.db";
                if (auto stored = Open(path)->KeepUpdateTry(Try("A", "failed")))
                    return "not stored at first: " + *stored;
                test.spoil(small);
                auto storage = Open(path);
                const std::optional<std::string> stored = storage->KeepUpdateTry(Try("B", "failed"));
                if (!stored || stored->find(test.error) == std::string::npos)
                    return "kept: " + stored.value_or("none");
                const Core::UpdateTries kept = storage->GetUpdateTries();
                if (test.readable && (kept.error || Versions(kept.tries) != std::vector<std::string>{"A"}))
                    return "read: " + kept.error.value_or("") + " " + std::to_string(kept.tries.size());
                if (!test.readable && kept.error.value_or("").find(test.error) == std::string::npos)
                    return "read: " + kept.error.value_or("no error");
                if (storage->ForgetUpdateTry("md5-of-A").value_or("").find(test.error) == std::string::npos)
                    return "forgotten";
                return "done";
            });
        if (result.status == Support::ChildResult::Unsupported)
            GTEST_SKIP() << result.text;
        ASSERT_EQ(result.status, Support::ChildResult::Done) << result.text;
        EXPECT_EQ(result.text, "done");
    }
}

}  // namespace
