// The agent database: a small key/value table in SQLite that lets the backup-agent
// installation and the last failed agent update survive a restart of the daemon.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace SQLite {
class Database;
}

namespace Core {

// An agent update that did not install: the package, when it was tried and why it failed, and
// where the monotonic clock stood at the try in which boot of the computer (the wait before the
// same package is tried again is measured on it).
struct FailedUpdate {
    std::string version;  // as the service named it; empty when it named none
    std::string md5;
    std::chrono::system_clock::time_point time;
    std::string error;
    std::string bootId;
    std::chrono::steady_clock::time_point tried;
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
    // None when no failure is kept (or the record is incomplete); never logs.
    virtual std::optional<FailedUpdate> GetFailedUpdate() = 0;
    // Replaces the record whole.
    virtual void SetFailedUpdate(const FailedUpdate& failed) = 0;
    virtual void ClearFailedUpdate() = 0;
};

class PersistentStorage final : public IPersistentStorage {
public:
    // Opens or creates the database and its table "settings"; a failure is logged and leaves
    // the storage uninitialised.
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
    std::optional<FailedUpdate> GetFailedUpdate() override;
    void SetFailedUpdate(const FailedUpdate& failed) override;
    void ClearFailedUpdate() override;

private:
    // Updates the row of the name, or inserts one; never throws.
    void UpdateRecord(const std::string& name, const std::string& value);
    // The value of the first row of the name; throws std::logic_error when there is no database
    // or no row, and the database's std::runtime_error on its errors.
    std::string ReadRecord(const std::string& name);
    // ReadRecord and convert; on any exception logs the read failure (debug) and gives none.
    template <typename T, typename Convert>
    std::optional<T> Get(const char* name, Convert convert);

    // The daemon's threads share the one connection: a record written whole is never mixed
    // with another thread's statements.
    std::mutex mutex_;
    std::unique_ptr<SQLite::Database> database_;  // null when opening failed
};

}  // namespace Core
