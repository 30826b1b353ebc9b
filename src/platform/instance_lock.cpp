#include "platform/instance_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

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

// Puts a copy of mode 0600 in the file's place; the copy, open. `held` reads the file from its start.
UniqueFd ReplaceByPrivateCopy(const std::string& path, int held)
{
    Replacement how;
    how.mode = kLockFileMode;
    if (!ReplaceFileFrom(path, how, [held](int copy) { return CopyAll(held, copy) == CopyResult::Done; }))
        return UniqueFd();
    return UniqueFd(OpenLockFile(path));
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
    // A descriptor a user opened while others could read the file would still reach the lock on
    // it: the lock goes on a new file. Where no copy can be made the mode changes in place.
    if ((status.st_mode & 077) != 0) {
        UniqueFd copy = ReplaceByPrivateCopy(path, file.Get());
        if (copy.Get() >= 0)
            file = std::move(copy);
        else
            ::fchmod(file.Get(), kLockFileMode);
        if (::fstat(file.Get(), &status) != 0)
            return UniqueFd();
        if (const std::string fault = LockFileFault(status); !fault.empty())
            return Refuse(refused, fault);
    }
    if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0)
        return UniqueFd();
    // Another instance that replaced the file meanwhile locks the file the path names now.
    struct stat named { };
    if (::lstat(path.c_str(), &named) != 0 || !SameFile(named, status)) {
        errno = EWOULDBLOCK;
        return UniqueFd();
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
