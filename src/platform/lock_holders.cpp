#include "platform/lock_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/bounded_call.h"
#include "platform/full_io.h"
#include "platform/unique_fd.h"

namespace Util {

namespace {

using SearchClock = std::chrono::steady_clock;

// How much of /proc/locks is read for the process that took a flock: every lock of the machine is
// listed there, as many as its users please.
constexpr std::size_t kProcLocksBytes = 1 << 20;
// How much of this process's mount table is read: a line a mount. A longer table tells no mount for
// certain.
constexpr std::size_t kMountTableBytes = 1 << 20;
// How much of a descriptor's fdinfo is read for its flocks: its fields, then its flocks before
// other locks.
constexpr std::size_t kFdInfoBytes = 4096;
// How much of a descriptor's fdinfo is read for the file it is open on: its first fields ("pos",
// "flags", "mnt_id", "ino"), one short line each.
constexpr std::size_t kFdInfoFieldsBytes = 256;
// How much of a process's status is read: its user ids come in its first lines.
constexpr std::size_t kStatusBytes = 4096;
// How much of a descriptor's link is read: a path, or an anonymous file's name ("anon_inode:...").
constexpr std::size_t kLinkBytes = 4096;

struct ProcListingCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

// A search through /proc, cut at its deadline (the thread it runs on is given up on then too; the
// deadline only ends its work sooner).
class ProcSearch {
public:
    explicit ProcSearch(std::chrono::milliseconds limit) : deadline_(SearchClock::now() + limit) { }

    bool Cut() const { return SearchClock::now() >= deadline_; }

    // Up to `limit` bytes of a file of /proc; none when it cannot be read or the search is cut.
    std::optional<std::string> Read(const std::string& path, std::size_t limit) const
    {
        if (Cut())
            return std::nullopt;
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

private:
    SearchClock::time_point deadline_;
};

enum class Holds { Yes, No, Cut };

// Calls `visit` with each process /proc lists (its pid and the owner of its folder) until it says
// other than No.
Holds AnyProcess(const ProcSearch& search, const std::function<Holds(pid_t pid, uid_t owner)>& visit)
{
    const std::unique_ptr<DIR, ProcListingCloser> processes(::opendir("/proc"));
    if (!processes)
        return Holds::Cut;
    const int folder = ::dirfd(processes.get());
    while (const dirent* entry = ::readdir(processes.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0)
            continue;
        if (search.Cut())
            return Holds::Cut;
        struct stat owner { };
        if (::fstatat(folder, entry->d_name, &owner, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (const Holds holds = visit(static_cast<pid_t>(pid), owner.st_uid); holds != Holds::No)
            return holds;
    }
    return search.Cut() ? Holds::Cut : Holds::No;
}

// Calls `holds` with the fdinfo of each descriptor of the process (its folder in /proc) that is
// open on a file of a path, until it says yes. An anonymous file's descriptor (an epoll's, an
// eventfd's, a socket's, a pipe's) is passed over by its link, unread: the fdinfo of an epoll
// waits for its lock, which a thread adding a file that never answers holds.
Holds AnyDescriptor(const ProcSearch& search, const std::string& process,
                    const std::function<bool(const std::string& info)>& holds)
{
    const std::string folder = process + "/fd/";
    const std::unique_ptr<DIR, ProcListingCloser> listing(::opendir(folder.c_str()));
    if (!listing)
        return Holds::No;
    const int links = ::dirfd(listing.get());
    while (const dirent* entry = ::readdir(listing.get())) {
        if (entry->d_name[0] == '.')
            continue;
        if (search.Cut())
            return Holds::Cut;
        char link[kLinkBytes];
        const ssize_t length = ::readlinkat(links, entry->d_name, link, sizeof link);
        if (length <= 0 || link[0] != '/')
            continue;
        const std::optional<std::string> info = search.Read(process + "/fdinfo/" + entry->d_name, kFdInfoBytes);
        if (info && holds(*info))
            return Holds::Yes;
    }
    return search.Cut() ? Holds::Cut : Holds::No;
}

// The number after "\n<field>:" in a text of /proc whose fields stand a line each.
std::optional<unsigned long long> FieldOf(const std::string& text, const char* field)
{
    const std::string name = std::string("\n") + field + ":";
    const std::size_t at = ("\n" + text).find(name);
    if (at == std::string::npos)
        return std::nullopt;
    const char* start = text.c_str() + at + name.size() - 1;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(start, &end, 10);
    if (end == start || errno != 0)
        return std::nullopt;
    return value;
}

// A file system's device as the kernel numbers it: in mount tables, /proc/locks and fstat (where
// the file system gives no other number there).
struct Device {
    unsigned major = 0;
    unsigned minor = 0;
};

// A file as /proc shows it.
struct ProcFile {
    Device device;
    unsigned long long inode = 0;
};

// The device of the mount with the id, from this process's mount table ("36 35 98:0 /mnt1 /mnt2
// ..."); none when the table cannot be read whole or does not list it.
std::optional<Device> MountDevice(const ProcSearch& search, unsigned long long mount)
{
    const std::optional<std::string> table = search.Read("/proc/self/mountinfo", kMountTableBytes);
    if (!table || table->size() == kMountTableBytes)
        return std::nullopt;
    std::size_t at = 0;
    while (at < table->size()) {
        std::size_t end = table->find('\n', at);
        if (end == std::string::npos)
            end = table->size();
        const std::string line = table->substr(at, end - at);
        at = end + 1;
        char* next = nullptr;
        const unsigned long long id = std::strtoull(line.c_str(), &next, 10);
        if (next == line.c_str() || *next != ' ' || id != mount)
            continue;
        (void)std::strtoul(next, &next, 10);  // the parent's id
        if (*next != ' ')
            return std::nullopt;
        const char* device = next + 1;
        const unsigned long major = std::strtoul(device, &next, 10);
        if (next == device || *next != ':')
            return std::nullopt;
        device = next + 1;
        const unsigned long minor = std::strtoul(device, &next, 10);
        if (next == device || *next != ' ')
            return std::nullopt;
        return Device{static_cast<unsigned>(major), static_cast<unsigned>(minor)};
    }
    return std::nullopt;
}

// The file open on this process's descriptor, as /proc shows it; as fstat gives it where /proc does
// not tell.
std::optional<ProcFile> FileOf(const ProcSearch& search, int fd)
{
    struct stat status { };
    if (::fstat(fd, &status) != 0)
        return std::nullopt;
    ProcFile file{Device{::major(status.st_dev), ::minor(status.st_dev)}, status.st_ino};
    const std::optional<std::string> info = search.Read("/proc/self/fdinfo/" + std::to_string(fd), kFdInfoFieldsBytes);
    if (!info)
        return file;
    if (const std::optional<unsigned long long> mount = FieldOf(*info, "mnt_id")) {
        if (const std::optional<Device> device = MountDevice(search, *mount))
            file.device = *device;
    }
    if (const std::optional<unsigned long long> inode = FieldOf(*info, "ino"))
        file.inode = *inode;
    return file;
}

// The file as /proc/locks names it in a lock's line: "fe:00:10960279".
std::string LockKey(const ProcFile& file)
{
    char key[64];
    std::snprintf(key, sizeof key, "%02x:%02x:%llu", file.device.major, file.device.minor, file.inode);
    return key;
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
pid_t FlockTaker(const ProcSearch& search, const std::string& key)
{
    const std::optional<std::string> locks = search.Read("/proc/locks", kProcLocksBytes);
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

// Whether a descriptor's fdinfo lists the flock on the file: it is the open file that holds it.
bool ListsFlock(const std::string& info, const std::string& key)
{
    for (std::size_t at = info.find("lock:"); at != std::string::npos; at = info.find("lock:", at + 1)) {
        const std::size_t end = info.find('\n', at);
        if (FlockLinePid(info.substr(at, end == std::string::npos ? std::string::npos : end - at), key))
            return true;
    }
    return false;
}

struct Credentials {
    uid_t real;
    uid_t effective;
};

// The real and effective user of the process, from its status.
std::optional<Credentials> CredentialsOf(const ProcSearch& search, pid_t pid)
{
    const std::optional<std::string> status = search.Read("/proc/" + std::to_string(pid) + "/status", kStatusBytes);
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

bool Root(const std::optional<Credentials>& credentials)
{
    return credentials && credentials->real == 0 && credentials->effective == 0;
}

// The process's command name with anything but printable ASCII as "?".
std::string NameOf(const ProcSearch& search, pid_t pid)
{
    std::string name = search.Read("/proc/" + std::to_string(pid) + "/comm", 64).value_or("");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    for (char& c : name) {
        if (c < ' ' || c > '~')
            c = '?';
    }
    return name;
}

LockHolder FoundRoots(const ProcSearch& search, pid_t pid)
{
    LockHolder holder;
    holder.whose = LockHolder::Whose::Root;
    holder.pid = pid;
    holder.name = NameOf(search, pid);
    return holder;
}

// The search itself, on the thread given up on at its bound.
LockHolder SearchFlockHolder(int fd)
{
    const ProcSearch search(kLockHolderSearchLimit);
    LockHolder holder;
    const std::optional<ProcFile> file = FileOf(search, fd);
    if (!file)
        return holder;
    const std::string key = LockKey(*file);
    const auto listsFlock = [&key](const std::string& info) { return ListsFlock(info, key); };
    // A flock's line names the process that took it, which usually holds it still. A process not
    // root's is not looked into: what it shows is as long as its user pleases.
    if (const pid_t taker = FlockTaker(search, key); taker > 0 && Root(CredentialsOf(search, taker))) {
        const Holds holds = AnyDescriptor(search, "/proc/" + std::to_string(taker), listsFlock);
        if (holds == Holds::Cut)
            return holder;
        if (holds == Holds::Yes)
            return FoundRoots(search, taker);
    }
    // The one that took it let go of the open file (an updater that detached after taking it), is
    // not root's or is not known: whether a process of root's holds it. A process folder of another
    // owner belongs to a process whose effective user is that owner.
    std::optional<LockHolder> found;
    const Holds holds = AnyProcess(search, [&](pid_t pid, uid_t owner) {
        if (owner != 0 || !Root(CredentialsOf(search, pid)))
            return Holds::No;
        const Holds lists = AnyDescriptor(search, "/proc/" + std::to_string(pid), listsFlock);
        if (lists == Holds::Yes)
            found = FoundRoots(search, pid);
        return lists;
    });
    if (found)
        return *found;
    if (holds == Holds::Cut)
        return holder;
    holder.whose = LockHolder::Whose::Others;
    return holder;
}

}  // namespace

std::string LockHolder::Text() const
{
    if (pid > 0)
        return "process " + std::to_string(pid) + " (" + name + ") of root's";
    if (whose == Whose::Others)
        return "a process not root's";
    return "a process not named within " + std::to_string(kLockHolderSearchLimit.count()) + " ms";
}

LockHolder FlockHolder(int fd)
{
    // The work owns what it uses: a thread given up on keeps its descriptor and result to itself.
    auto file = std::make_shared<UniqueFd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    auto found = std::make_shared<LockHolder>();
    if (file->Get() < 0)
        return LockHolder();
    const BoundedCall outcome = RunWithin([file, found] { *found = SearchFlockHolder(file->Get()); },
                                          kLockHolderSearchLimit, -1, "lock holder");
    return outcome == BoundedCall::Done ? *found : LockHolder();
}

}  // namespace Util
