#include "platform/lock_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/full_io.h"
#include "platform/unique_fd.h"

namespace Util {

namespace {

using SearchClock = std::chrono::steady_clock;

// How much of /proc/locks is read for the process that took a flock: every lock of the machine is
// listed there, as many as its users please.
constexpr std::size_t kProcLocksBytes = 1 << 20;
// How much of a descriptor's fdinfo is read: its fields, then its flocks before other locks.
constexpr std::size_t kFdInfoBytes = 4096;
// How much of a process's status is read: its user ids come in its first lines.
constexpr std::size_t kStatusBytes = 4096;

struct ProcListingCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

// The file as /proc names it in a lock's line: "fe:00:10960279".
std::string LockKey(const struct stat& file)
{
    char key[64];
    std::snprintf(key, sizeof key, "%02x:%02x:%llu", ::major(file.st_dev), ::minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    return key;
}

// Up to `limit` bytes of a file of /proc; none when it cannot be read.
std::optional<std::string> ReadProc(const std::string& path, std::size_t limit)
{
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.Get() < 0)
        return std::nullopt;
    std::string text(limit, '\0');
    const IoResult got = ReadAll(file.Get(), text.data(), text.size());
    if (got.Failed())
        return std::nullopt;
    text.resize(got.bytes);
    return text;
}

// A granted flock's line of the file ("16: FLOCK  ADVISORY  WRITE 28735 fe:00:10960279 0 EOF", also
// after "lock:\t" in fdinfo), not a waiter's ("16: -> FLOCK ..."): the pid it names, or none.
std::optional<long> FlockLinePid(const std::string& line, const std::string& key)
{
    const std::size_t type = line.find(" FLOCK ");
    if (type == std::string::npos || line.find("->") != std::string::npos)
        return std::nullopt;
    const std::size_t file = line.find(" " + key + " ", type);
    if (file == std::string::npos)
        return std::nullopt;
    const std::size_t start = line.rfind(' ', file - 1);
    if (start == std::string::npos)
        return std::nullopt;
    return std::strtol(line.c_str() + start + 1, nullptr, 10);
}

// The process that took the flock on the file, as /proc/locks names it; 0 when it names none
// within kProcLocksBytes (-1 or 0 there: one that this process cannot see).
pid_t FlockTaker(const std::string& key)
{
    const std::optional<std::string> locks = ReadProc("/proc/locks", kProcLocksBytes);
    if (!locks)
        return 0;
    std::size_t at = 0;
    while (at < locks->size()) {
        std::size_t end = locks->find('\n', at);
        if (end == std::string::npos)
            end = locks->size();
        if (const std::optional<long> pid = FlockLinePid(locks->substr(at, end - at), key); pid && *pid > 0)
            return static_cast<pid_t>(*pid);
        at = end + 1;
    }
    return 0;
}

enum class Holds { Yes, No, Cut };

// Whether one of the process's descriptors is the open file that holds the flock on the file:
// its fdinfo then lists that flock.
Holds HoldsFlock(pid_t pid, const std::string& key, SearchClock::time_point deadline)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fdinfo/";
    const std::unique_ptr<DIR, ProcListingCloser> listing(::opendir(folder.c_str()));
    if (!listing)
        return Holds::No;
    while (const dirent* entry = ::readdir(listing.get())) {
        if (entry->d_name[0] == '.')
            continue;
        if (SearchClock::now() >= deadline)
            return Holds::Cut;
        const std::optional<std::string> info = ReadProc(folder + entry->d_name, kFdInfoBytes);
        if (!info)
            continue;
        for (std::size_t at = info->find("lock:"); at != std::string::npos; at = info->find("lock:", at + 1)) {
            const std::size_t end = info->find('\n', at);
            if (FlockLinePid(info->substr(at, end == std::string::npos ? std::string::npos : end - at), key))
                return Holds::Yes;
        }
    }
    return Holds::No;
}

struct Credentials {
    uid_t real;
    uid_t effective;
};

// The real and effective user of the process, from its status.
std::optional<Credentials> CredentialsOf(pid_t pid)
{
    const std::optional<std::string> status = ReadProc("/proc/" + std::to_string(pid) + "/status", kStatusBytes);
    if (!status)
        return std::nullopt;
    const std::size_t line = status->find("\nUid:");
    if (line == std::string::npos)
        return std::nullopt;
    char* end = nullptr;
    const unsigned long real = std::strtoul(status->c_str() + line + 5, &end, 10);
    const unsigned long effective = std::strtoul(end, nullptr, 10);
    return Credentials{static_cast<uid_t>(real), static_cast<uid_t>(effective)};
}

bool Root(const Credentials& credentials)
{
    return credentials.real == 0 && credentials.effective == 0;
}

// The process's command name with anything but printable ASCII as "?".
std::string NameOf(pid_t pid)
{
    std::string name = ReadProc("/proc/" + std::to_string(pid) + "/comm", 64).value_or("");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    for (char& c : name) {
        if (c < ' ' || c > '~')
            c = '?';
    }
    return name;
}

LockHolder Found(pid_t pid, const Credentials& credentials)
{
    LockHolder holder;
    holder.whose = Root(credentials) ? LockHolder::Whose::Root : LockHolder::Whose::Others;
    holder.pid = pid;
    holder.name = NameOf(pid);
    holder.uid = credentials.real;
    return holder;
}

}  // namespace

std::string LockHolder::Text() const
{
    if (pid > 0) {
        std::string text = "process " + std::to_string(pid) + " (" + name + ")";
        if (whose != Whose::Root)
            text += " of uid " + std::to_string(uid);
        return text;
    }
    if (whose == Whose::Others)
        return "a process not root's";
    return "a process not found within " + std::to_string(kLockHolderSearchLimit.count()) + " ms";
}

LockHolder FlockHolder(const struct stat& file)
{
    const SearchClock::time_point deadline = SearchClock::now() + kLockHolderSearchLimit;
    const std::string key = LockKey(file);
    LockHolder holder;
    // A flock's line names the process that took it, which usually holds it still.
    if (const pid_t taker = FlockTaker(key); taker > 0) {
        const std::optional<Credentials> credentials = CredentialsOf(taker);
        const Holds holds = credentials ? HoldsFlock(taker, key, deadline) : Holds::No;
        if (holds == Holds::Cut)
            return holder;
        if (holds == Holds::Yes)
            return Found(taker, *credentials);
    }
    // The one that took it let go of the open file (an updater that detached after taking it) or
    // is not known: whether a process of root's holds it. Only root's processes are looked into,
    // so no user's descriptors lengthen the search. A process directory of another owner belongs
    // to a process whose effective user is that owner.
    const std::unique_ptr<DIR, ProcListingCloser> processes(::opendir("/proc"));
    if (!processes)
        return holder;
    const int folder = ::dirfd(processes.get());
    while (const dirent* entry = ::readdir(processes.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0)
            continue;
        if (SearchClock::now() >= deadline)
            return holder;
        struct stat owner { };
        if (::fstatat(folder, entry->d_name, &owner, AT_SYMLINK_NOFOLLOW) != 0 || owner.st_uid != 0)
            continue;
        const std::optional<Credentials> credentials = CredentialsOf(static_cast<pid_t>(pid));
        if (!credentials || !Root(*credentials))
            continue;
        const Holds holds = HoldsFlock(static_cast<pid_t>(pid), key, deadline);
        if (holds == Holds::Cut)
            return holder;
        if (holds == Holds::Yes)
            return Found(static_cast<pid_t>(pid), *credentials);
    }
    holder.whose = LockHolder::Whose::Others;
    return holder;
}

bool LockedByOthers(int fd)
{
    struct flock lock { };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK)
        return false;
    if (lock.l_pid <= 0)
        return true;
    const std::optional<Credentials> credentials = CredentialsOf(lock.l_pid);
    return !credentials || !Root(*credentials);
}

}  // namespace Util
