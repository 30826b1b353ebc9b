// The agent database on a real SQLite file, checked with the real sqlite3 tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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
#include "support/locking_process.h"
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

// An older build's database, with try "A" kept, readable by everyone in a folder anyone may enter:
// without the mark of a file this build made.
void MakeOlderReadableDatabase(const Support::TempFolder& folder, const std::string& database)
{
    ::chmod(folder.Path().c_str(), 0755);
    Core::PersistentStorage(database).KeepUpdateTry(Try("A", "failed"));
    ::chmod(database.c_str(), 0644);
    for (const char* mark : {"trusted.vexholm.private", "user.vexholm.private"})
        ::removexattr(database.c_str(), mark);
}

// The database is a private copy in the place of the file `older`.
void ExpectAPrivateCopy(const std::string& database, ino_t older)
{
    EXPECT_NE(Support::StatOf(database).st_ino, older);
    EXPECT_EQ(ModeOf(database), 0600u);
}

// A write goes through on the copy, and what the older file held is in it.
void ExpectTheNextTryKept(Core::PersistentStorage& storage)
{
    EXPECT_EQ(storage.KeepUpdateTry(Try("B", "failed")), std::nullopt);
    EXPECT_EQ(Versions(storage.GetUpdateTries().tries), (std::vector<std::string>{"B", "A"}));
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
    ExpectAPrivateCopy(database, older);
    EXPECT_EQ(Support::Listing(folder.Path()), "agent.db");
    EXPECT_EQ(Rows(), rows);
    ExpectTheNextTryKept(*storage);
    EXPECT_EQ(storage->GetMerrowBackupAgentInstallTaskArguments(), "--key k");
    for (const Support::LogLine& line : Support::LoggedLines())
        EXPECT_NE(line.priority, LOG_WARNING) << line.text;
    reader.Release();
    // Opened again, the private database stays the file it is.
    const ino_t copy = Support::StatOf(database).st_ino;
    Open(database);
    EXPECT_EQ(Support::StatOf(database).st_ino, copy);
}

// Read locks a user takes through descriptors of the files, opened while an older build left them
// readable: on SQLite's lock bytes of the database (the log is then never taken into the file as
// its writer ends), and on the write-ahead log's lock bytes in its shared memory (the writer's, the
// checkpoint's, the recovery's and the readers' marks), which keep any other connection from
// recovering the log.
bool UserReadLocks(const std::string& database)
{
    const auto lockBytes = [](const std::string& file, off_t start, off_t length) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct flock lock { };
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = start;
        lock.l_len = length;
        return fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0;
    };
    if (!lockBytes(database, 0x40000000 + 2, 510))
        return false;
    for (const char* journal : {"-journal", "-wal"})
        if (std::filesystem::exists(database + journal) && ::open((database + journal).c_str(), O_RDONLY) < 0)
            return false;
    return !std::filesystem::exists(database + "-shm") || lockBytes(database + "-shm", 120, 8);
}

// An older database, readable by others, that a write left behind unfinished: a crash mid-write left
// a hot journal, or a program left a write-ahead log that holds committed rows, with a user's read
// locks on its shared memory. A user holds descriptors and read locks on them from before. The
// copy takes what was committed (the hot journal rolled back, the log's rows taken in) at once, and
// the agent works on it: nothing is left beside it, and writes are stored.
TEST_F(PersistentStorageTest, OlderDatabaseLeftMidWriteIsCopiedWithWhatWasCommitted)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user";
    ::chmod(folder.Path().c_str(), 0755);
    struct Case {
        const char* name;
        // Leaves the database mid-write and runs `held` while its writer is still on: the rows
        // committed.
        std::function<std::string(const std::function<void()>& held)> leave;
    };
    const std::vector<Case> cases = {
        {"a hot journal",
         [&](const std::function<void()>& held) {
             // A write spills its pages into the file, copied with its journal as a crash leaves both.
             const std::string other = folder / "other.db";
             const Support::ToolRun made =
                 Support::RunTool("/usr/bin/sqlite3",
                                  {other,
                                   "CREATE TABLE settings (name TEXT, value TEXT); WITH RECURSIVE n(i) AS "
                                   "(SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) INSERT INTO "
                                   "settings SELECT 'row'||i, hex(randomblob(250)) FROM n;"});
             EXPECT_EQ(made.exitCode, 0) << made.output;
             const std::string rows =
                 Support::RunTool("/usr/bin/sqlite3", {other, "select name,value from settings"}).output;
             {
                 Support::SqliteHold writer(other, "PRAGMA cache_size=1; BEGIN; UPDATE settings SET value = 'x';");
                 EXPECT_EQ(writer.Start(), "");
                 std::filesystem::copy_file(other, database);
                 std::filesystem::copy_file(other + "-journal", database + "-journal");
                 held();
             }
             std::filesystem::remove(other);
             return rows;
         }},
        {"a write-ahead log with a user's read locks on its shared memory",
         [&](const std::function<void()>& held) {
             Sql("PRAGMA journal_mode=WAL; CREATE TABLE settings (name TEXT, value TEXT);");
             Support::SqliteHold writer(database, "INSERT INTO settings VALUES ('A', '1'), ('B', '2');");
             EXPECT_EQ(writer.Start(), "");
             const std::string rows = Rows();
             // The writer's end leaves the log as it is: the user's locks keep it from taking the
             // log into the file.
             held();
             return rows;
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::optional<Support::LockingProcess> user;
        const std::string rows = test.leave([&] {
            for (const char* journal : {"", "-journal", "-wal", "-shm"})
                ::chmod((database + journal).c_str(), 0644);
            user.emplace(Support::kUnprivilegedUser, [&] { return UserReadLocks(database); });
        });
        ASSERT_TRUE(user && user->Holding());
        ASSERT_TRUE(std::filesystem::exists(database + "-journal") || std::filesystem::exists(database + "-wal"));
        const ino_t older = Support::StatOf(database).st_ino;
        Support::ClearLog();

        auto storage = Open(database);
        ExpectAPrivateCopy(database, older);
        EXPECT_EQ(Support::Listing(folder.Path()), "agent.db");
        EXPECT_EQ(Rows(), rows);
        EXPECT_EQ(storage->KeepUpdateTry(Try("A", "failed")), std::nullopt);
        for (const Support::LogLine& line : Support::LoggedLines())
            EXPECT_NE(line.priority, LOG_WARNING) << line.text;
        storage.reset();
        user.reset();
        std::filesystem::remove(database);
    }
}

// A database made 0600 in place by an older build, on which a user still holds a read lock through
// a descriptor opened before, is replaced by a private copy; a read lock of a program of root's is
// root's business, and the database stays the file it is.
TEST_F(PersistentStorageTest, PrivateDatabaseALockOfAUsersReachesIsCopiedAndOneOfRootsIsNot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user";
    MakeOlderReadableDatabase(folder, database);
    Support::LockingProcess user(Support::kUnprivilegedUser, [&] { return UserReadLocks(database); });
    ASSERT_TRUE(user.Holding());
    ::chmod(database.c_str(), 0600);
    const ino_t older = Support::StatOf(database).st_ino;

    auto storage = Open(database);
    ExpectAPrivateCopy(database, older);
    ExpectTheNextTryKept(*storage);
    storage.reset();

    user.End();
    Support::SqliteHold reader(database, "BEGIN; SELECT count(*) FROM settings;");
    ASSERT_EQ(reader.Start(), "");
    const ino_t copy = Support::StatOf(database).st_ino;
    Open(database);
    EXPECT_EQ(Support::StatOf(database).st_ino, copy);
}

// The descriptor number a user's process keeps the database open on.
constexpr int kKeptDatabase = 100;

// A database made 0600 in place without a mark, as an earlier build did, that a user still holds
// open, without a lock, through a descriptor opened while it was readable: the open replaces it by
// a private copy, so that the read lock the user takes through that descriptor afterwards stops no
// write.
TEST_F(PersistentStorageTest, PrivateDatabaseAUserHoldsOpenIsCopied)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user";
    MakeOlderReadableDatabase(folder, database);
    Support::LockingProcess user(
        Support::kUnprivilegedUser,
        [&] {
            const int fd = ::open(database.c_str(), O_RDONLY | O_CLOEXEC);
            return fd >= 0 && ::dup3(fd, kKeptDatabase, O_CLOEXEC) == kKeptDatabase;
        },
        [] {
            struct flock lock { };
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = 0x40000000 + 2;
            lock.l_len = 510;
            return ::fcntl(kKeptDatabase, F_SETLK, &lock) == 0;
        });
    ASSERT_TRUE(user.Holding());
    ::chmod(database.c_str(), 0600);
    const ino_t older = Support::StatOf(database).st_ino;

    auto storage = Open(database);
    ExpectAPrivateCopy(database, older);
    ASSERT_TRUE(user.Later());
    ExpectTheNextTryKept(*storage);
}

// What a copy killed before its rename left beside the database goes at the next open; other
// names stay.
TEST_F(PersistentStorageTest, CopiesKilledBeforeTheirRenameAreGoneAtTheNextOpen)
{
    Open(database);
    for (const char* left : {".agent.db.Ab12Cd", ".agent.db.Ab12Cd-journal", ".agent.db.keep"})
        Support::WriteText(folder / left, "");
    Open(database);
    EXPECT_EQ(Support::Listing(folder.Path()), ".agent.db.keep agent.db");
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
// where it can be, with the mark of a file made private in place; nothing is left beside it. The
// next open, once the file system has room or takes writes again, replaces it by a private copy.
TEST_F(PersistentStorageTest, OlderDatabaseThatCannotBeCopiedIsMadePrivateInPlaceAndCopiedAtTheNextOpen)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> spoil;
        std::function<void(const std::string& folder)> mend;
        mode_t mode;
    };
    const std::vector<Case> cases = {
        {"full", Support::FillFileSystem,
         [](const std::string& folder) { std::filesystem::remove(folder + "/filler"); }, 01600},
        {"read-only", Support::RemountReadOnly,
         [](const std::string& folder) { ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT, nullptr); }, 0644},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string small = folder / (std::string("copy-") + test.name);
        std::filesystem::create_directory(small);
        const Support::ChildResult result = Support::RunInChild(
            [&] { return SmallFileSystem(small); },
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
                const std::string prefix = "Failed to replace the agent database " + path + " by a private copy - ";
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

                storage.reset();
                test.mend(small);
                Support::ClearLog();
                storage = Open(path);
                if (Support::StatOf(path).st_ino == older || ModeOf(path) != 0600)
                    return "not copied at the next open";
                if (!Support::LoggedLines().empty())
                    return "said at the next open: " + Support::LoggedLines()[0].text;
                if (Versions(storage->GetUpdateTries().tries) != std::vector<std::string>{"A"} ||
                    storage->GetMerrowBackupAgentInstallTaskArguments() != std::string(64 * 1024, 'a'))
                    return "copy changed";
                if (Support::Listing(small) != "agent.db")
                    return "left at the next open: " + Support::Listing(small);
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
