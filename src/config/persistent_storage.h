// The agent database: a small key/value table in SQLite that lets the backup-agent
// installation and the agent's last update tries survive a restart of the daemon.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace Core {

// A package the agent tried to install: which, when it was tried, how the try ended, and where
// the monotonic clock stood at the try in which boot of the computer (the wait before the same
// package is tried again is measured on it). Times are kept in whole seconds.
struct UpdateTry {
    std::string version;  // as the service named it; empty when it named none
    std::string md5;
    std::chrono::system_clock::time_point time;
    // Why the package did not install, or what the try still waits for; empty once it installed.
    std::string error;
    std::string bootId;
    std::chrono::steady_clock::time_point tried;

    bool Installed() const { return error.empty(); }
    // A package is known by its bytes: the same MD5 under another version string is the same package.
    bool SamePackage(const UpdateTry& other) const { return md5 == other.md5; }
    bool operator==(const UpdateTry& other) const
    {
        return version == other.version && md5 == other.md5 && time == other.time && error == other.error &&
            bootId == other.bootId && tried == other.tried;
    }
};

// How many tries the agent database keeps, one a package: packages that the service offers in
// turn are each tried once.
inline constexpr std::size_t kKeptUpdateTries = 16;

// How long a statement on the agent database waits for another connection's lock on it (a root
// tool's write, say) before it counts as failed.
inline constexpr std::chrono::milliseconds kAgentDatabaseBusyTimeout{5000};

// The tries kept, newest first; or why the database could not be read.
struct UpdateTries {
    std::vector<UpdateTry> tries;
    std::optional<std::string> error;
};

class IPersistentStorage {
public:
    virtual ~IPersistentStorage() = default;
    // Get operations return no value on any failure; Set operations report nothing.
    virtual std::optional<bool> GetMerrowBackupAgentInstallationRunning() = 0;
    virtual void SetMerrowBackupAgentInstallationRunning(bool running) = 0;
    virtual std::optional<std::string> GetMerrowBackupAgentInstallTaskArguments() = 0;
    virtual void SetMerrowBackupAgentInstallTaskArguments(const std::string& arguments) = 0;
    virtual std::optional<std::chrono::system_clock::time_point> GetMerrowBackupAgentInstallationStartDate() = 0;
    virtual void SetMerrowBackupAgentInstallationStartDate(std::chrono::system_clock::time_point start) = 0;
    // Never logs: the caller decides what a database it cannot use means.
    virtual UpdateTries GetUpdateTries() = 0;
    // Keeps the try as the newest, in place of the one of the same package (its MD5); the oldest
    // past kKeptUpdateTries go. None once it is stored, else why it is not.
    virtual std::optional<std::string> KeepUpdateTry(const UpdateTry& updateTry) = 0;
    // Forgets the try of the package of that MD5; none once that is stored, else why it is not.
    virtual std::optional<std::string> ForgetUpdateTry(const std::string& md5) = 0;
};

class PersistentStorage final : public IPersistentStorage {
public:
    // Opens or creates the database and its table "settings"; a failure to open is logged and
    // leaves the storage uninitialised. The file and the journals beside it are made readable and
    // writable by their owner alone, whatever the umask (SQLite gives the journals it makes the
    // database's mode). A database that is not yet root's alone (an older build left it or a
    // journal beside it readable, it was made private in place, or a process not root's holds it
    // or a journal open or locked) is first replaced by a private copy of its files as they stand,
    // in which SQLite rolls back a hot journal or takes in a write-ahead log, so that no descriptor
    // opened before reaches the one in use; where no copy can be made (logged), the files are made
    // private in place, marked so that the next open tries the copy again. Every statement waits up to
    // kAgentDatabaseBusyTimeout for another connection's lock.
    explicit PersistentStorage(const std::string& path);
    ~PersistentStorage() override;
    PersistentStorage(const PersistentStorage&) = delete;
    PersistentStorage& operator=(const PersistentStorage&) = delete;

    std::optional<bool> GetMerrowBackupAgentInstallationRunning() override;
    void SetMerrowBackupAgentInstallationRunning(bool running) override;
    std::optional<std::string> GetMerrowBackupAgentInstallTaskArguments() override;
    void SetMerrowBackupAgentInstallTaskArguments(const std::string& arguments) override;
    std::optional<std::chrono::system_clock::time_point> GetMerrowBackupAgentInstallationStartDate() override;
    void SetMerrowBackupAgentInstallationStartDate(std::chrono::system_clock::time_point start) override;
    UpdateTries GetUpdateTries() override;
    std::optional<std::string> KeepUpdateTry(const UpdateTry& updateTry) override;
    std::optional<std::string> ForgetUpdateTry(const std::string& md5) override;

private:
    // Updates the row of the name, or inserts one when there is none; never throws.
    void UpdateRecord(const std::string& name, const std::string& value);
    // The value of the first row of the name; throws std::logic_error when there is no database
    // or no row, and the database's std::runtime_error on its errors.
    std::string ReadRecord(const std::string& name);
    // ReadRecord and convert; on any exception logs the read failure (debug) and gives none.
    template <typename T, typename Convert>
    std::optional<T> Get(const char* name, Convert convert);
    // The tries kept, newest first; throws on a database error.
    std::vector<UpdateTry> ReadUpdateTries();
    // Replaces the tries kept, all rows or none; throws on a database error.
    void StoreUpdateTries(const std::vector<UpdateTry>& tries);

    // The daemon's threads share the one connection: a record written whole is never mixed
    // with another thread's statements.
    std::mutex mutex_;
    std::unique_ptr<SQLite::Database> database_;  // null when opening failed
};

}  // namespace Core
