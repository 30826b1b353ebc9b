#include "config/persistent_storage.h"

#include <syslog.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <limits>
#include <stdexcept>
#include <type_traits>

#include "platform/log.h"

namespace Core {

namespace {

constexpr char kInstallationRunning[] = "MerrowBackupAgentInstallationRunning";
constexpr char kInstallTaskArguments[] = "MerrowBackupAgentInstallTaskArguments";
constexpr char kInstallationStartDate[] = "MerrowBackupAgentInstallationStartDate";

// A stored time in seconds since the epoch, read without time_t (32 bits on armhf);
// a number the clock cannot hold counts as out of range rather than wrapping.
std::chrono::system_clock::time_point ToTimePoint(const std::string& text)
{
    using std::chrono::seconds;
    using std::chrono::system_clock;
    const long long value = std::stoll(text);
    constexpr long long limit = std::chrono::duration_cast<seconds>(system_clock::duration::max()).count();
    if (value < -limit || value > limit)
        throw std::out_of_range("stoll");
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(seconds(value)));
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
    return Get<bool>(kInstallationRunning, [](const std::string& text) { return std::stoi(text) == 1; });
}

void PersistentStorage::SetMerrowBackupAgentInstallationRunning(bool running)
{
    UpdateRecord(kInstallationRunning, running ? "1" : "0");
}

std::optional<std::string> PersistentStorage::GetMerrowBackupAgentInstallTaskArguments()
{
    return Get<std::string>(kInstallTaskArguments, [](std::string text) { return text; });
}

void PersistentStorage::SetMerrowBackupAgentInstallTaskArguments(const std::string& arguments)
{
    UpdateRecord(kInstallTaskArguments, arguments);
}

std::optional<std::chrono::system_clock::time_point> PersistentStorage::GetMerrowBackupAgentInstallationStartDate()
{
    return Get<std::chrono::system_clock::time_point>(kInstallationStartDate, [](const std::string& text) {
        return ToTimePoint(text);
    });
}

void PersistentStorage::SetMerrowBackupAgentInstallationStartDate(std::chrono::system_clock::time_point start)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
    UpdateRecord(kInstallationStartDate, std::to_string(seconds));
}

}  // namespace Core
