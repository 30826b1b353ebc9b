#include "config/persistent_storage.h"

#include <syslog.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <array>
#include <limits>
#include <map>
#include <stdexcept>
#include <type_traits>

#include "platform/log.h"

namespace Core {

namespace {

constexpr char kInstallationRunning[] = "MerrowBackupAgentInstallationRunning";
constexpr char kInstallTaskArguments[] = "MerrowBackupAgentInstallTaskArguments";
constexpr char kInstallationStartDate[] = "MerrowBackupAgentInstallationStartDate";

// The rows of the failed update, in the order of the record's fields.
constexpr std::array<const char*, 6> kFailedUpdateRows = {"FailedUpdateVersion", "FailedUpdateMd5",
                                                          "FailedUpdateTime",    "FailedUpdateError",
                                                          "FailedUpdateBootId",  "FailedUpdateTried"};

// A stored time in seconds since the clock's epoch, read without time_t (32 bits on armhf);
// a number the clock cannot hold counts as out of range rather than wrapping.
template <typename Clock> typename Clock::time_point ToClockTime(const std::string& text)
{
    using std::chrono::seconds;
    const long long value = std::stoll(text);
    constexpr long long limit = std::chrono::duration_cast<seconds>(Clock::duration::max()).count();
    if (value < -limit || value > limit)
        throw std::out_of_range("stoll");
    return typename Clock::time_point(std::chrono::duration_cast<typename Clock::duration>(seconds(value)));
}

std::chrono::system_clock::time_point ToTimePoint(const std::string& text)
{
    return ToClockTime<std::chrono::system_clock>(text);
}

template <typename TimePoint> std::string SecondsText(TimePoint time)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
}

}  // namespace

PersistentStorage::PersistentStorage(const std::string& path)
{
    try {
        database_ = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        if (!database_->tableExists("settings"))
            database_->exec("CREATE TABLE settings (name TEXT, value TEXT)");
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Failed to initialize persistent storage at %s - %s", path.c_str(), error.what());
    }
}

PersistentStorage::~PersistentStorage() = default;

void PersistentStorage::UpdateRecord(const std::string& name, const std::string& value)
{
    if (!database_) {
        Log::Debug("Failed to update record: Storage not initialized");
        return;
    }
    try {
        SQLite::Statement update(*database_, "UPDATE settings SET value = ? WHERE name = ?");
        update.bind(1, value);
        update.bind(2, name);
        if (update.exec() > 0)
            return;
    } catch (const std::exception& error) {
        Log::Debug("Failed to update record %s with value %s - %s", name.c_str(), value.c_str(), error.what());
    }
    try {
        SQLite::Statement insert(*database_, "INSERT INTO settings VALUES (?, ?)");
        insert.bind(1, name);
        insert.bind(2, value);
        insert.exec();
    } catch (const std::exception& error) {
        Log::Debug("Failed to insert record %s with value %s - %s", name.c_str(), value.c_str(), error.what());
    }
}

std::string PersistentStorage::ReadRecord(const std::string& name)
{
    if (!database_)
        throw std::logic_error("Storage not initialized");
    SQLite::Statement select(*database_, "SELECT value FROM settings WHERE name = ? LIMIT 1");
    select.bind(1, name);
    if (!select.executeStep())
        throw std::logic_error("No record found");
    return select.getColumn(0).getString();
}

template <typename T, typename Convert>
std::optional<T> PersistentStorage::Get(const char* name, Convert convert)
{
    try {
        return convert(ReadRecord(name));
    } catch (const std::exception& error) {
        if (Log::Debugging())
            syslog(LOG_ERR, "Failed to read %s - %s", name, error.what());
        return std::nullopt;
    }
}

std::optional<bool> PersistentStorage::GetMerrowBackupAgentInstallationRunning()
{
    std::lock_guard lock(mutex_);
    return Get<bool>(kInstallationRunning, [](const std::string& text) { return std::stoi(text) == 1; });
}

void PersistentStorage::SetMerrowBackupAgentInstallationRunning(bool running)
{
    std::lock_guard lock(mutex_);
    UpdateRecord(kInstallationRunning, running ? "1" : "0");
}

std::optional<std::string> PersistentStorage::GetMerrowBackupAgentInstallTaskArguments()
{
    std::lock_guard lock(mutex_);
    return Get<std::string>(kInstallTaskArguments, [](std::string text) { return text; });
}

void PersistentStorage::SetMerrowBackupAgentInstallTaskArguments(const std::string& arguments)
{
    std::lock_guard lock(mutex_);
    UpdateRecord(kInstallTaskArguments, arguments);
}

std::optional<std::chrono::system_clock::time_point> PersistentStorage::GetMerrowBackupAgentInstallationStartDate()
{
    std::lock_guard lock(mutex_);
    return Get<std::chrono::system_clock::time_point>(kInstallationStartDate, [](const std::string& text) {
        return ToTimePoint(text);
    });
}

void PersistentStorage::SetMerrowBackupAgentInstallationStartDate(std::chrono::system_clock::time_point start)
{
    std::lock_guard lock(mutex_);
    UpdateRecord(kInstallationStartDate, SecondsText(start));
}

std::optional<FailedUpdate> PersistentStorage::GetFailedUpdate()
{
    std::lock_guard lock(mutex_);
    if (!database_)
        return std::nullopt;
    try {
        SQLite::Statement select(*database_, "SELECT name, value FROM settings WHERE name IN (?, ?, ?, ?, ?, ?)");
        for (std::size_t i = 0; i < kFailedUpdateRows.size(); ++i)
            select.bind(static_cast<int>(i + 1), kFailedUpdateRows[i]);
        std::map<std::string, std::string> values;
        while (select.executeStep())
            values.emplace(select.getColumn(0).getString(), select.getColumn(1).getString());
        if (values.size() != kFailedUpdateRows.size())
            return std::nullopt;
        FailedUpdate failed;
        failed.version = values[kFailedUpdateRows[0]];
        failed.md5 = values[kFailedUpdateRows[1]];
        failed.time = ToTimePoint(values[kFailedUpdateRows[2]]);
        failed.error = values[kFailedUpdateRows[3]];
        failed.bootId = values[kFailedUpdateRows[4]];
        failed.tried = ToClockTime<std::chrono::steady_clock>(values[kFailedUpdateRows[5]]);
        return failed;
    } catch (const std::exception& error) {
        Log::Debug("Failed to read the failed update - %s", error.what());
        return std::nullopt;
    }
}

void PersistentStorage::SetFailedUpdate(const FailedUpdate& failed)
{
    std::lock_guard lock(mutex_);
    if (!database_) {
        Log::Debug("Failed to update record: Storage not initialized");
        return;
    }
    const std::array<std::string, 6> values = {failed.version, failed.md5,    SecondsText(failed.time),
                                               failed.error,   failed.bootId, SecondsText(failed.tried)};
    try {
        // All rows or none: a record half written would pair one package with another's failure.
        SQLite::Transaction transaction(*database_);
        for (std::size_t i = 0; i < kFailedUpdateRows.size(); ++i) {
            SQLite::Statement remove(*database_, "DELETE FROM settings WHERE name = ?");
            remove.bind(1, kFailedUpdateRows[i]);
            remove.exec();
            SQLite::Statement insert(*database_, "INSERT INTO settings VALUES (?, ?)");
            insert.bind(1, kFailedUpdateRows[i]);
            insert.bind(2, values[i]);
            insert.exec();
        }
        transaction.commit();
    } catch (const std::exception& error) {
        Log::Debug("Failed to store the failed update - %s", error.what());
    }
}

void PersistentStorage::ClearFailedUpdate()
{
    std::lock_guard lock(mutex_);
    if (!database_)
        return;
    try {
        SQLite::Statement remove(*database_, "DELETE FROM settings WHERE name IN (?, ?, ?, ?, ?, ?)");
        for (std::size_t i = 0; i < kFailedUpdateRows.size(); ++i)
            remove.bind(static_cast<int>(i + 1), kFailedUpdateRows[i]);
        remove.exec();
    } catch (const std::exception& error) {
        Log::Debug("Failed to clear the failed update - %s", error.what());
    }
}

}  // namespace Core
