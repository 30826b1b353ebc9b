#include "config/persistent_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/full_io.h"
#include "platform/log.h"
#include "platform/private_files.h"
#include "platform/scope_guard.h"
#include "platform/unique_fd.h"

namespace Core {

namespace {

constexpr char kInstallationRunning[] = "MerrowBackupAgentInstallationRunning";
constexpr char kInstallTaskArguments[] = "MerrowBackupAgentInstallTaskArguments";
constexpr char kInstallationStartDate[] = "MerrowBackupAgentInstallationStartDate";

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

// The fields of an update try, in this order: in the rows of the last try that builds before the
// list kept, and in each row of the list.
constexpr std::size_t kUpdateTryFields = 6;
constexpr std::array<const char*, kUpdateTryFields> kLegacyUpdateTryRows = {"FailedUpdateVersion", "FailedUpdateMd5",
                                                                            "FailedUpdateTime",    "FailedUpdateError",
                                                                            "FailedUpdateBootId",  "FailedUpdateTried"};

// The rows of the list of tries, newest first: "UpdateTry1" to "UpdateTry16".
std::string UpdateTryRowName(std::size_t index)
{
    return "UpdateTry" + std::to_string(index + 1);
}

// Every row an update try may be kept in: the list's and the last try's of older builds.
std::vector<std::string> UpdateTryRowNames()
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kKeptUpdateTries; ++i)
        names.push_back(UpdateTryRowName(i));
    names.insert(names.end(), kLegacyUpdateTryRows.begin(), kLegacyUpdateTryRows.end());
    return names;
}

std::string Placeholders(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += i == 0 ? "?" : ", ?";
    return text;
}

std::array<std::string, kUpdateTryFields> Fields(const UpdateTry& updateTry)
{
    return {updateTry.version, updateTry.md5,    SecondsText(updateTry.time),
            updateTry.error,   updateTry.bootId, SecondsText(updateTry.tried)};
}

// None when a time is no number the clock can hold.
std::optional<UpdateTry> FromFields(const std::array<std::string, kUpdateTryFields>& fields)
{
    try {
        UpdateTry read;
        read.version = fields[0];
        read.md5 = fields[1];
        read.time = ToTimePoint(fields[2]);
        read.error = fields[3];
        read.bootId = fields[4];
        read.tried = ToClockTime<std::chrono::steady_clock>(fields[5]);
        return read;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A row of the list: the fields as netstrings ("<length>:<bytes>,"), so that any bytes the
// service or an error text holds come back as they were.
std::string EncodeUpdateTry(const UpdateTry& updateTry)
{
    std::string value;
    for (const std::string& field : Fields(updateTry))
        value += std::to_string(field.size()) + ":" + field + ",";
    return value;
}

std::optional<UpdateTry> DecodeUpdateTry(const std::string& value)
{
    std::array<std::string, kUpdateTryFields> fields;
    std::size_t at = 0;
    for (std::string& field : fields) {
        const std::size_t colon = value.find(':', at);
        if (colon == std::string::npos || colon == at || colon - at > 9)
            return std::nullopt;
        std::size_t length = 0;
        for (std::size_t i = at; i < colon; ++i) {
            if (value[i] < '0' || value[i] > '9')
                return std::nullopt;
            length = length * 10 + static_cast<std::size_t>(value[i] - '0');
        }
        const std::size_t start = colon + 1;
        if (value.size() - start < length + 1 || value[start + length] != ',')
            return std::nullopt;
        field = value.substr(start, length);
        at = start + length + 1;
    }
    if (at != value.size())
        return std::nullopt;
    return FromFields(fields);
}

// The files SQLite keeps beside a database.
constexpr std::array<const char*, 3> kJournals = {"-journal", "-wal", "-shm"};

// Gives an open regular file the mode; anything else is left to SQLite, which refuses it.
void MakePrivate(const Util::UniqueFd& file, mode_t mode)
{
    struct stat status { };
    if (file.Get() >= 0 && ::fstat(file.Get(), &status) == 0 && S_ISREG(status.st_mode) &&
        (status.st_mode & 07777) != mode)
        ::fchmod(file.Get(), mode);
}

// The database file (made when missing, marked as made here) and the journals an earlier
// connection left beside it, readable and writable by their owner alone; the database marked as
// made private in place when `inPlace`. No open waits on a FIFO.
void KeepDatabasePrivate(const std::string& path, bool inPlace)
{
    const Util::UniqueFd made(
        ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, Util::kPrivateFileMode));
    if (made.Get() >= 0) {
        // Whatever the umask; a file left unmarked is copied at the next start.
        if (::fchmod(made.Get(), Util::kPrivateFileMode) == 0)
            (void)Util::MarkAsPrivateCopy(made.Get());
    } else {
        MakePrivate(Util::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
                    inPlace ? Util::kMadePrivateInPlaceMode : Util::kPrivateFileMode);
    }
    for (const char* journal : kJournals)
        MakePrivate(Util::UniqueFd(::open((path + journal).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
                    Util::kPrivateFileMode);
}

// How long the copy of an older database may take, the wait for a lock a program of root's holds
// on it included: past it, the copy fails.
constexpr std::chrono::milliseconds kDatabaseCopyWait{2000};

using CopyClock = std::chrono::steady_clock;

// A database that a start did not make itself (an older build's, readable by others or made
// private in place, whoever may still hold it open or mapped), or beside which lies a journal
// others may have opened. No other process is looked at to tell.
bool NeedsPrivateCopy(const std::string& path)
{
    struct stat status { };
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    const Util::UniqueFd database(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (database.Get() < 0 || ::fstat(database.Get(), &status) != 0 || !Util::IsPrivateCopy(database.Get(), status))
        return true;
    for (const char* journal : kJournals) {
        if (::lstat((path + journal).c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            (Util::OpenToOthers(status) || status.st_uid != ::geteuid()))
            return true;
    }
    return false;
}

std::string ErrnoText(const char* call, int error = errno)
{
    return std::string(call) + ": " + std::strerror(error);
}

// SQLite's lock bytes in a database file: the pending and reserved bytes a writer takes, then the
// shared range that readers hold and a writer takes whole to write.
constexpr off_t kSqlitePendingByte = 0x40000000;
constexpr off_t kSqliteLockBytes = 2 + 510;

// Takes a read lock on the lock bytes before the deadline, as a reader of SQLite's does, so that
// a program of root's writing the database ends its write first. No user holds a write lock there:
// a descriptor opened for reading alone cannot take one.
bool ReadLockBefore(int fd, CopyClock::time_point deadline)
{
    struct flock lock { };
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kSqlitePendingByte;
    lock.l_len = kSqliteLockBytes;
    std::chrono::milliseconds pause{1};
    for (;;) {
        if (::fcntl(fd, F_SETLK, &lock) == 0)
            return true;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR)
            return false;
        const CopyClock::time_point now = CopyClock::now();
        if (now >= deadline)
            return false;
        // Nothing tells of a lock's end without waiting for it unbounded: the pause grows as
        // SQLite's own busy wait does.
        std::this_thread::sleep_for(std::min<CopyClock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

// Copies what `from` holds, from its start, to `to` before the deadline; none once done, else why not.
std::optional<std::string> CopyBefore(int from, int to, CopyClock::time_point deadline)
{
    constexpr std::size_t kBlock = 64 * 1024;
    std::vector<char> block(kBlock);
    for (;;) {
        if (CopyClock::now() >= deadline)
            return "the copy took longer than " + std::to_string(kDatabaseCopyWait.count()) + " ms";
        const Util::IoResult got = Util::ReadAll(from, block.data(), block.size());
        if (got.Failed())
            return ErrnoText("read", got.error);
        if (got.bytes > 0) {
            if (const Util::IoResult put = Util::WriteAll(to, block.data(), got.bytes); put.Failed())
                return ErrnoText("write", put.error);
        }
        if (got.bytes < block.size())
            return std::nullopt;
    }
}

// Copies the database file and the journal or write-ahead log beside it, as they stand, to the
// temporary's names, within the deadline. SQLite's locks on them play no part: neither a user's
// lock through a descriptor opened before nor a hot journal stops the copy.
std::optional<std::string> CopyFiles(const std::string& path, int copy, const std::string& temporary,
                                     CopyClock::time_point deadline)
{
    const Util::UniqueFd source(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (source.Get() < 0)
        return ErrnoText("open");
    if (!ReadLockBefore(source.Get(), deadline))
        return std::string("database is locked");
    if (std::optional<std::string> error = CopyBefore(source.Get(), copy, deadline))
        return error;
    for (const char* journal : {"-journal", "-wal"}) {
        const Util::UniqueFd from(::open((path + journal).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat status { };
        if (from.Get() < 0 && errno == ENOENT)
            continue;
        if (from.Get() < 0 || ::fstat(from.Get(), &status) != 0)
            return ErrnoText("open");
        if (!S_ISREG(status.st_mode))
            continue;
        const Util::UniqueFd to(::open((temporary + journal).c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Util::kPrivateFileMode));
        if (to.Get() < 0)
            return ErrnoText("open");
        if (std::optional<std::string> error = CopyBefore(from.Get(), to.Get(), deadline))
            return error;
    }
    return std::nullopt;
}

// Puts a fresh copy of the database, of mode 0600 and without a journal, in its place: the files
// copied as they stand to a temporary beside it, where SQLite rolls back a hot journal or takes in
// what a write-ahead log holds, within kDatabaseCopyWait. The journals the old file had go. No
// connection to the old file is ever opened. None once that is done, else why not.
std::optional<std::string> ReplaceByPrivateCopy(const std::string& path)
{
    const CopyClock::time_point deadline = CopyClock::now() + kDatabaseCopyWait;
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string temporary = folder + "/." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    const Util::UniqueFd copy(::mkostemp(temporary.data(), O_CLOEXEC));
    if (copy.Get() < 0)
        return ErrnoText("mkostemp");
    bool renamed = false;
    const auto remove = Util::MakeScopeGuard([&] {
        if (!renamed)
            ::unlink(temporary.c_str());
        for (const char* journal : kJournals)
            ::unlink((temporary + journal).c_str());
    });
    if (::fchmod(copy.Get(), Util::kPrivateFileMode) != 0)
        return ErrnoText("fchmod");
    // Where the mark cannot be set, the next start copies the database again.
    (void)Util::MarkAsPrivateCopy(copy.Get());
    if (std::optional<std::string> error = CopyFiles(path, copy.Get(), temporary, deadline))
        return error;
    try {
        SQLite::Database target(temporary, SQLite::OPEN_READWRITE);
        SQLite::Statement read(target, "SELECT count(*) FROM sqlite_master");
        read.executeStep();
        read.reset();
        target.exec("PRAGMA journal_mode=DELETE");
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    if (::fsync(copy.Get()) != 0)
        return ErrnoText("fsync");
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return ErrnoText("rename");
    renamed = true;
    for (const char* journal : kJournals)
        ::unlink((path + journal).c_str());
    const Util::UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.Get() >= 0)
        ::fsync(directory.Get());
    return std::nullopt;
}

}  // namespace

PersistentStorage::PersistentStorage(const std::string& path)
{
    try {
        // What a copy killed before its rename left beside the database.
        Util::RemoveLeftTemporaries(path, {"-journal", "-wal", "-shm"});
        // Where no copy can be made, the files are made private in place as they stand, with the
        // mark that has the next start try the copy again.
        bool inPlace = false;
        if (NeedsPrivateCopy(path)) {
            if (const std::optional<std::string> error = ReplaceByPrivateCopy(path)) {
                syslog(LOG_WARNING,
                       "Failed to replace the agent database %s by a private copy - %s; it is made private in place",
                       path.c_str(), error->c_str());
                inPlace = true;
            }
        }
        KeepDatabasePrivate(path, inPlace);
        database_ = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                       static_cast<int>(kAgentDatabaseBusyTimeout.count()));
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
        // An update that failed (the database busy past its wait) inserts nothing: a second row of
        // the name would never be read, the first one counting.
        Log::Debug("Failed to update record %s with value %s - %s", name.c_str(), value.c_str(), error.what());
        return;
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

std::vector<UpdateTry> PersistentStorage::ReadUpdateTries()
{
    if (!database_)
        throw std::logic_error("Storage not initialized");
    const std::vector<std::string> names = UpdateTryRowNames();
    SQLite::Statement select(*database_,
                             "SELECT name, value FROM settings WHERE name IN (" + Placeholders(names.size()) + ")");
    for (std::size_t i = 0; i < names.size(); ++i)
        select.bind(static_cast<int>(i + 1), names[i]);
    // As for every record, the first row of a name counts.
    std::map<std::string, std::string> values;
    while (select.executeStep())
        values.emplace(select.getColumn(0).getString(), select.getColumn(1).getString());

    std::vector<UpdateTry> tries;
    for (std::size_t i = 0; i < kKeptUpdateTries; ++i) {
        const auto row = values.find(UpdateTryRowName(i));
        if (row == values.end())
            continue;
        // A row that does not read costs its own try only.
        const std::optional<UpdateTry> read = DecodeUpdateTry(row->second);
        if (read &&
            std::none_of(tries.begin(), tries.end(), [&](const UpdateTry& kept) { return kept.SamePackage(*read); }))
            tries.push_back(*read);
    }
    // Builds before the list kept the last try alone, in a row a field; this build keeps the newest
    // of the list there too. A try there that is not the list's newest was kept since by an older build.
    std::array<std::string, kUpdateTryFields> legacy;
    for (std::size_t i = 0; i < kUpdateTryFields; ++i) {
        const auto row = values.find(kLegacyUpdateTryRows[i]);
        if (row == values.end())
            return tries;
        legacy[i] = row->second;
    }
    const std::optional<UpdateTry> last = FromFields(legacy);
    if (!last || (!tries.empty() && tries.front() == *last))
        return tries;
    tries.erase(
        std::remove_if(tries.begin(), tries.end(), [&](const UpdateTry& kept) { return kept.SamePackage(*last); }),
        tries.end());
    tries.insert(tries.begin(), *last);
    if (tries.size() > kKeptUpdateTries)
        tries.resize(kKeptUpdateTries);
    return tries;
}

void PersistentStorage::StoreUpdateTries(const std::vector<UpdateTry>& tries)
{
    const std::vector<std::string> names = UpdateTryRowNames();
    SQLite::Statement remove(*database_, "DELETE FROM settings WHERE name IN (" + Placeholders(names.size()) + ")");
    for (std::size_t i = 0; i < names.size(); ++i)
        remove.bind(static_cast<int>(i + 1), names[i]);
    remove.exec();
    const auto insert = [this](const std::string& name, const std::string& value) {
        SQLite::Statement statement(*database_, "INSERT INTO settings VALUES (?, ?)");
        statement.bind(1, name);
        statement.bind(2, value);
        statement.exec();
    };
    for (std::size_t i = 0; i < tries.size() && i < kKeptUpdateTries; ++i)
        insert(UpdateTryRowName(i), EncodeUpdateTry(tries[i]));
    if (tries.empty())
        return;
    const std::array<std::string, kUpdateTryFields> newest = Fields(tries.front());
    for (std::size_t i = 0; i < kUpdateTryFields; ++i)
        insert(kLegacyUpdateTryRows[i], newest[i]);
}

UpdateTries PersistentStorage::GetUpdateTries()
{
    std::lock_guard lock(mutex_);
    UpdateTries kept;
    try {
        kept.tries = ReadUpdateTries();
    } catch (const std::exception& error) {
        kept.error = error.what();
    }
    return kept;
}

std::optional<std::string> PersistentStorage::KeepUpdateTry(const UpdateTry& updateTry)
{
    std::lock_guard lock(mutex_);
    try {
        if (!database_)
            throw std::logic_error("Storage not initialized");
        // Written from the start: a read turned into a write could not wait for another writer.
        SQLite::Transaction transaction(*database_, SQLite::TransactionBehavior::IMMEDIATE);
        std::vector<UpdateTry> tries = ReadUpdateTries();
        tries.erase(std::remove_if(tries.begin(), tries.end(),
                                   [&](const UpdateTry& kept) { return kept.SamePackage(updateTry); }),
                    tries.end());
        tries.insert(tries.begin(), updateTry);
        StoreUpdateTries(tries);
        transaction.commit();
        return std::nullopt;
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

std::optional<std::string> PersistentStorage::ForgetUpdateTry(const std::string& md5)
{
    std::lock_guard lock(mutex_);
    try {
        if (!database_)
            throw std::logic_error("Storage not initialized");
        SQLite::Transaction transaction(*database_, SQLite::TransactionBehavior::IMMEDIATE);
        std::vector<UpdateTry> tries = ReadUpdateTries();
        tries.erase(std::remove_if(tries.begin(), tries.end(), [&](const UpdateTry& kept) { return kept.md5 == md5; }),
                    tries.end());
        StoreUpdateTries(tries);
        transaction.commit();
        return std::nullopt;
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

}  // namespace Core
