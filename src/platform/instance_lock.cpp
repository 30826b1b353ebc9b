#include "platform/instance_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "platform/full_io.h"
#include "platform/replace_file.h"

namespace Util {

namespace {

constexpr mode_t kLockFileMode = 0600;

struct FolderCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

int OpenLockFile(const std::string& path)
{
    return ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockFileMode);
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

// Puts a copy of mode 0600 in the file's place, locked before it is renamed there: the copy's
// descriptor, which holds the lock, or none (errno telling why). `held` holds the lock on the file
// replaced, and is read from its start.
UniqueFd ReplaceByLockedPrivateCopy(const std::string& path, int held)
{
    UniqueFd locked;
    Replacement how;
    how.mode = kLockFileMode;
    const bool replaced = ReplaceFileFrom(path, how, [held, &locked](int copy) {
        if (CopyAll(held, copy) != CopyResult::Done)
            return false;
        locked = UniqueFd(::fcntl(copy, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        return locked.Get() >= 0 && ::flock(locked.Get(), LOCK_EX | LOCK_NB) == 0;
    });
    if (!replaced)
        return UniqueFd();
    return locked;
}

UniqueFd Refuse(std::string* refused, const std::string& why)
{
    if (refused)
        *refused = why;
    errno = EPERM;
    return UniqueFd();
}

}  // namespace

UniqueFd TakeInstanceLock(const std::string& path, std::string* refused)
{
    for (int opened = 0; opened < kLockFileOpens; ++opened) {
        UniqueFd file(OpenLockFile(path));
        struct stat status { };
        if (file.Get() < 0) {
            const int error = errno;
            if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
                return Refuse(refused, TypeText(status.st_mode));
            errno = error;
            return UniqueFd();
        }
        if (::fstat(file.Get(), &status) != 0)
            return UniqueFd();
        if (const std::string fault = LockFileFault(status); !fault.empty())
            return Refuse(refused, fault);
        // Whoever holds the lock on the file, an older build's daemon or updater among them, keeps it.
        if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0)
            return UniqueFd();
        // Another start that replaced the file meanwhile holds the lock on the file the path names now.
        struct stat named { };
        if (::lstat(path.c_str(), &named) != 0 || !SameFile(named, status))
            continue;
        // A descriptor a user opened while others could read the file (an older build left it so)
        // would reach the lock on it: the lock goes on a private copy, taken before the copy takes
        // the file's place and while the file's own is still held, so that no start finds either
        // free. Where no copy can be made the mode changes in place.
        if ((status.st_mode & 077) != 0) {
            UniqueFd copy = ReplaceByLockedPrivateCopy(path, file.Get());
            if (copy.Get() >= 0) {
                file = std::move(copy);
            } else {
                const int error = errno;
                syslog(
                    LOG_WARNING,
                    "Failed to replace the instance lock file %s by a private copy - %s; it is made private in place",
                    path.c_str(), std::strerror(error));
                ::fchmod(file.Get(), kLockFileMode);  // a read-only file system keeps the mode, and the lock holds
            }
        }
        // A child's standard streams never take its number.
        if (file.Get() <= STDERR_FILENO) {
            UniqueFd moved(::fcntl(file.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
            if (moved.Get() < 0)
                return UniqueFd();
            file = std::move(moved);
        }
        return file;
    }
    errno = EWOULDBLOCK;
    return UniqueFd();
}

UniqueFd KeepInheritedInstanceLock(const std::string& path)
{
    struct stat file { };
    if (::lstat(path.c_str(), &file) != 0 || !LockFileFault(file).empty())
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
        if (::fstat(fd, &status) != 0 || !SameFile(status, file))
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
