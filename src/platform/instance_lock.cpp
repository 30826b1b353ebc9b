#include "platform/instance_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/full_io.h"
#include "platform/lock_holders.h"
#include "platform/private_files.h"

namespace Util {

namespace {

struct FolderCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

// Opens the lock file; where it is missing, makes it, 0600 and marked as a file made here, which
// no one else ever opened (`created` tells). EEXIST where another process made it meanwhile.
int OpenLockFile(const std::string& path, bool& created)
{
    created = false;
    const int file = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file >= 0 || errno != ENOENT)
        return file;
    const int made =
        ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kPrivateFileMode);
    if (made >= 0) {
        created = true;
        // Whatever the umask; a file left unmarked is copied at the next start.
        if (::fchmod(made, kPrivateFileMode) == 0)
            (void)MarkAsPrivateCopy(made);
    }
    return made;
}

std::string TypeText(mode_t mode)
{
    if (S_ISLNK(mode))
        return "it is a symbolic link";
    if (S_ISDIR(mode))
        return "it is a folder";
    if (S_ISFIFO(mode))
        return "it is a FIFO";
    if (S_ISSOCK(mode))
        return "it is a socket";
    return "it is no regular file";
}

// Why the file may not carry the lock; empty when it may: a regular file of this process's user.
std::string LockFileFault(const struct stat& status)
{
    if (!S_ISREG(status.st_mode))
        return TypeText(status.st_mode);
    if (status.st_uid != ::geteuid())
        return "it is owned by uid " + std::to_string(status.st_uid) + ", not " + std::to_string(::geteuid());
    return {};
}

bool SameFile(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// How many times a start opens the file anew after another start replaced it between the open
// and the lock: each replacement leaves a private file, which is never replaced again.
constexpr int kLockFileOpens = 8;

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// A start's guard beside the lock file: "." and its name ".new".
std::string GuardPath(const std::string& lockFile)
{
    return FolderOf(lockFile) + "/." + lockFile.substr(lockFile.rfind('/') + 1) + ".new";
}

// A start's guard: a file of this process's user beside the lock file, locked while the start
// decides on the lock file and replaces it, so that of starts racing one alone replaces the file,
// also where a lock no process of root's holds on it is passed over. The copy that replaces the
// file is the guard itself, renamed in its place with its lock; where no copy can be made, the
// start keeps the guard, in its place, as its lock. No user can open it: the folder and the file
// are root's. A guard left by a killed or ended start is taken again; one the start did not put in
// place or keep is removed while it is still locked.
class Guard {
public:
    explicit Guard(const std::string& lockFile) : path_(GuardPath(lockFile))
    {
        for (int opened = 0; opened < kLockFileOpens; ++opened) {
            UniqueFd file(
                ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kPrivateFileMode));
            struct stat status { };
            if (file.Get() < 0 || ::fstat(file.Get(), &status) != 0) {
                error_ = errno;
                return;
            }
            if (!LockFileFault(status).empty()) {
                error_ = EPERM;
                return;
            }
            if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
                error_ = errno;
                file_ = std::move(file);  // tells who holds it
                return;
            }
            // Another start put the guard in the lock file's place, or removed it, before the lock.
            struct stat named { };
            if (::lstat(path_.c_str(), &named) == 0 && SameFile(named, status)) {
                file_ = std::move(file);
                held_ = true;
                return;
            }
        }
        error_ = EWOULDBLOCK;
    }
    ~Guard()
    {
        const int error = errno;
        if (held_)
            ::unlink(path_.c_str());
        file_.Reset();
        errno = error;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Another start holds the guard (Descriptor() is open on it, when it could be opened).
    bool HeldElsewhere() const { return !held_ && error_ == EWOULDBLOCK; }
    int Descriptor() const { return file_.Get(); }
    const std::string& Path() const { return path_; }

    // Fills the guard with what `from` holds (read from its start), makes it 0600 and renames it
    // to `path`, which must still name `named`: the guard's descriptor, which holds the lock on the
    // file in place, or none (errno telling why).
    UniqueFd PutInPlaceOf(const std::string& path, int from, const struct stat& named)
    {
        if (!held_) {
            errno = error_;
            return UniqueFd();
        }
        if (::ftruncate(file_.Get(), 0) != 0 || ::lseek(from, 0, SEEK_SET) != 0 ||
            CopyAll(from, file_.Get()) != CopyResult::Done || ::fchmod(file_.Get(), kPrivateFileMode) != 0 ||
            ::fsync(file_.Get()) != 0)
            return UniqueFd();
        // Where the mark cannot be set, the next start copies the file again.
        (void)MarkAsPrivateCopy(file_.Get());
        struct stat now { };
        if (::lstat(path.c_str(), &now) != 0 || !SameFile(now, named)) {
            errno = EAGAIN;
            return UniqueFd();
        }
        if (::rename(path_.c_str(), path.c_str()) != 0)
            return UniqueFd();
        const UniqueFd folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.Get() >= 0)
            ::fsync(folder.Get());  // the rename is done; a failure here changes nothing we could undo
        held_ = false;
        return std::move(file_);
    }

    // The guard's descriptor, which holds the lock on it, left in its place and emptied: the start
    // holds it as its lock. None when the guard is not held.
    UniqueFd Keep()
    {
        if (!held_)
            return UniqueFd();
        (void)::ftruncate(file_.Get(), 0);  // what a copy that failed wrote goes; the lock stays
        held_ = false;
        return std::move(file_);
    }

private:
    std::string path_;
    UniqueFd file_;
    bool held_ = false;
    int error_ = 0;
};

UniqueFd Refuse(std::string* refused, const std::string& why)
{
    if (refused)
        *refused = why;
    errno = EPERM;
    return UniqueFd();
}

UniqueFd Held(std::string* holder, const std::string& who)
{
    if (holder)
        *holder = who;
    errno = EWOULDBLOCK;
    return UniqueFd();
}

// The lock's descriptor, above the standard streams (a child's never take its number); what is
// left of copies killed before their rename goes.
UniqueFd Taken(const std::string& path, UniqueFd file)
{
    RemoveLeftTemporaries(path);
    if (file.Get() > STDERR_FILENO)
        return file;
    return UniqueFd(::fcntl(file.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// The holder of a lock on a file only root can open (a start's guard, or a lock file a start made):
// a process of root's, named where the search finds it.
std::string RootsHolder(int fd)
{
    const LockHolder found = FlockHolder(fd);
    if (found.pid > 0)
        return found.Text();
    return found.whose == LockHolder::Whose::Unknown
        ? "a process of root's, not named within " + std::to_string(kLockHolderSearchLimit.count()) + " ms"
        : std::string("a process of root's");
}

}  // namespace

UniqueFd TakeInstanceLock(const std::string& path, std::string* refused, std::string* holder)
{
    // Every start takes the guard first. No user can open it: whoever holds it is root's.
    Guard guard(path);
    if (guard.HeldElsewhere())
        return Held(holder, guard.Descriptor() >= 0 ? RootsHolder(guard.Descriptor()) : "a process of root's");
    for (int opened = 0; opened < kLockFileOpens; ++opened) {
        bool created = false;
        UniqueFd file(OpenLockFile(path, created));
        struct stat status { };
        if (file.Get() < 0) {
            const int error = errno;
            if (error == EEXIST)
                continue;
            if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
                return Refuse(refused, TypeText(status.st_mode));
            errno = error;
            return UniqueFd();
        }
        if (::fstat(file.Get(), &status) != 0)
            return UniqueFd();
        if (const std::string fault = LockFileFault(status); !fault.empty())
            return Refuse(refused, fault);
        // A file a start made is root's alone: no one else ever opened it, and no one's lock but
        // root's is on it. Any other (an older build's, readable by others or made private in
        // place) is replaced by a private copy, whoever may still hold it open or mapped.
        const bool made = created || IsPrivateCopy(file.Get(), status);
        if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK)
                return UniqueFd();
            if (made)
                return Held(holder, RootsHolder(file.Get()));
            // An older file: a process of root's that holds the lock (an older build's daemon or
            // updater) keeps it. Any other lock (a user's, through a descriptor opened while others
            // could read the file), also one whose holder is not named within the search's bound,
            // is passed over: the lock goes on a private copy in the file's place, taken again
            // first in case it was let go meanwhile.
            const LockHolder found = FlockHolder(file.Get());
            if (found.whose == LockHolder::Whose::Root)
                return Held(holder, found.Text());
            (void)::flock(file.Get(), LOCK_EX | LOCK_NB);
            UniqueFd copy = guard.PutInPlaceOf(path, file.Get(), status);
            if (copy.Get() >= 0) {
                syslog(LOG_WARNING,
                       "The instance lock file %s is locked by %s and no process of root's is known to hold it: the "
                       "lock is taken on a private copy",
                       path.c_str(), found.Text().c_str());
                return Taken(path, std::move(copy));
            }
            // Where no copy can be made (a full file system), the start holds the guard as its lock,
            // which every start takes first, and the file is marked for the next start's copy.
            const int error = errno;
            UniqueFd kept = guard.Keep();
            if (kept.Get() < 0)
                return Held(holder, found.Text() + "; no private copy can be made: " + std::strerror(error));
            ::fchmod(file.Get(), kMadePrivateInPlaceMode);
            syslog(LOG_WARNING,
                   "The instance lock file %s is locked by %s and no process of root's is known to hold it; no "
                   "private copy can be made - %s: the lock is taken on %s",
                   path.c_str(), found.Text().c_str(), std::strerror(error), guard.Path().c_str());
            return Taken(path, std::move(kept));
        }
        // Another start that replaced the file meanwhile holds the lock on the file the path names now.
        struct stat named { };
        if (::lstat(path.c_str(), &named) != 0 || !SameFile(named, status))
            continue;
        // An older file: a descriptor or mapping a user took while others could read it (or before
        // it was made private in place) would reach it, and the lock on it. The lock goes on a
        // private copy, taken before the copy takes the file's place and while the file's own is
        // still held, so that no start finds either free. Where no copy can be made the mode
        // changes in place, with the mark that has the next start try the copy again.
        if (!made) {
            UniqueFd copy = guard.PutInPlaceOf(path, file.Get(), status);
            if (copy.Get() >= 0) {
                file = std::move(copy);
            } else {
                const int error = errno;
                syslog(
                    LOG_WARNING,
                    "Failed to replace the instance lock file %s by a private copy - %s; it is made private in place",
                    path.c_str(), std::strerror(error));
                // A read-only file system keeps the mode, and the lock holds.
                ::fchmod(file.Get(), kMadePrivateInPlaceMode);
            }
        }
        return Taken(path, std::move(file));
    }
    errno = EWOULDBLOCK;
    return UniqueFd();
}

void LogLockNotTaken(const std::string& path, int error, const std::string& holder)
{
    syslog(LOG_ERR, "Error acquiring unique lock. Another process may use the file. Code: %d, %s", error,
           std::strerror(error));
    if (!holder.empty())
        syslog(LOG_WARNING, "The instance lock file %s is held by %s", path.c_str(), holder.c_str());
}

UniqueFd KeepInheritedInstanceLock(const std::string& path)
{
    // The lock file, or the guard a start kept as its lock.
    std::vector<struct stat> files;
    for (const std::string& candidate : {path, GuardPath(path)}) {
        struct stat file { };
        if (::lstat(candidate.c_str(), &file) == 0 && LockFileFault(file).empty())
            files.push_back(file);
    }
    if (files.empty())
        return UniqueFd();
    const std::unique_ptr<DIR, FolderCloser> folder(::opendir("/proc/self/fd"));
    if (!folder)
        return UniqueFd();
    const int listing = ::dirfd(folder.get());
    while (const dirent* entry = ::readdir(folder.get())) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || number <= STDERR_FILENO || number == listing)
            continue;
        const int fd = static_cast<int>(number);
        struct stat status { };
        if (::fstat(fd, &status) != 0 ||
            std::none_of(files.begin(), files.end(), [&](const struct stat& file) { return SameFile(status, file); }))
            continue;
        // Another open file of it is held by someone else: not the one handed over.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
            continue;
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        return UniqueFd(fd);
    }
    return UniqueFd();
}

}  // namespace Util
