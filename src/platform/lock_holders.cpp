#include "platform/lock_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/full_io.h"
#include "platform/unique_fd.h"

namespace Util {

namespace {

using SearchClock = std::chrono::steady_clock;

// How much of /proc/locks is read for the process that took a flock: every lock of the machine is
// listed there, as many as its users please.
constexpr std::size_t kProcLocksBytes = 1 << 20;
// How much of a mount table is read: a line a mount. A longer table tells no mount for certain.
constexpr std::size_t kMountTableBytes = 1 << 20;
// How much of a descriptor's fdinfo is read for its flocks: its fields, then its flocks before
// other locks.
constexpr std::size_t kFdInfoBytes = 4096;
// How much of a descriptor's fdinfo is read for the file it is open on: its first fields ("pos",
// "flags", "mnt_id", "ino"), one short line each.
constexpr std::size_t kFdInfoFieldsBytes = 256;
// How much of a process's status is read: its user ids come in its first lines.
constexpr std::size_t kStatusBytes = 4096;
// The search for a flock's holder looks into root's processes alone, which no user can make
// many of: its time bounds it.
constexpr std::size_t kLockHolderSearchBytes = std::numeric_limits<std::size_t>::max();

struct ProcListingCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

// A search through /proc, cut at its deadline or once it has read its bytes of what others'
// processes show (their descriptors and mount tables, as many as they please).
class ProcSearch {
public:
    ProcSearch(std::chrono::milliseconds limit, std::size_t bytes)
        : deadline_(SearchClock::now() + limit), bytesLeft_(bytes)
    {
    }

    // Whether the search is past its deadline or its bytes.
    bool Cut()
    {
        if (!cut_ && SearchClock::now() >= deadline_)
            cut_ = true;
        return cut_;
    }

    // Up to `limit` bytes of a file of /proc; none when it cannot be read or the search is cut.
    std::optional<std::string> Read(const std::string& path, std::size_t limit)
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

    // Read, counted against the search's bytes: none, the search cut, where fewer are left than
    // the file gives.
    std::optional<std::string> ReadCounted(const std::string& path, std::size_t limit)
    {
        const std::size_t room = std::min(limit, bytesLeft_);
        std::optional<std::string> text = room == 0 ? std::nullopt : Read(path, room);
        if (room == 0 || (text && text->size() == room && room < limit)) {
            cut_ = true;
            return std::nullopt;
        }
        if (text)
            bytesLeft_ -= text->size();
        return text;
    }

private:
    SearchClock::time_point deadline_;
    std::size_t bytesLeft_;
    bool cut_ = false;
};

enum class Holds { Yes, No, Cut };

// Calls `visit` with each process /proc lists (its pid and the owner of its folder) until it says
// other than No.
Holds AnyProcess(ProcSearch& search, const std::function<Holds(pid_t pid, uid_t owner)>& visit)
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

// Calls `holds` with the fdinfo (its first `bytes`) of each descriptor of the process (its folder
// in /proc) until it says yes; `unseen` when this process may not look at its descriptors.
Holds AnyDescriptor(ProcSearch& search, const std::string& process, std::size_t bytes,
                    const std::function<bool(const std::string& info)>& holds, Holds unseen = Holds::No)
{
    const std::string folder = process + "/fdinfo/";
    const std::unique_ptr<DIR, ProcListingCloser> listing(::opendir(folder.c_str()));
    if (!listing)
        return errno == EACCES || errno == EPERM ? unseen : Holds::No;
    while (const dirent* entry = ::readdir(listing.get())) {
        if (entry->d_name[0] == '.')
            continue;
        if (search.Cut())
            return Holds::Cut;
        const std::optional<std::string> info = search.ReadCounted(folder + entry->d_name, bytes);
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

    bool operator==(const Device& other) const { return major == other.major && minor == other.minor; }
};

// A file as /proc shows it.
struct ProcFile {
    Device device;
    unsigned long long inode = 0;
};

// Each mount's device by its id, from a process's mount table ("36 35 98:0 /mnt1 /mnt2 ...").
using MountDevices = std::map<unsigned long, Device>;

// The mount table of the process (its folder in /proc; another's counted against the search's
// bytes); none when it cannot be read whole.
std::optional<MountDevices> MountTableOf(ProcSearch& search, const std::string& process)
{
    const std::optional<std::string> table = process == "/proc/self"
        ? search.Read(process + "/mountinfo", kMountTableBytes)
        : search.ReadCounted(process + "/mountinfo", kMountTableBytes);
    if (!table || table->size() == kMountTableBytes)
        return std::nullopt;
    MountDevices devices;
    std::size_t at = 0;
    while (at < table->size()) {
        std::size_t end = table->find('\n', at);
        if (end == std::string::npos)
            end = table->size();
        const std::string line = table->substr(at, end - at);
        at = end + 1;
        char* next = nullptr;
        const unsigned long id = std::strtoul(line.c_str(), &next, 10);
        if (next == line.c_str() || *next != ' ')
            continue;
        (void)std::strtoul(next, &next, 10);  // the parent's id
        if (*next != ' ')
            continue;
        const char* device = next + 1;
        const unsigned long major = std::strtoul(device, &next, 10);
        if (next == device || *next != ':')
            continue;
        device = next + 1;
        const unsigned long minor = std::strtoul(device, &next, 10);
        if (next == device || *next != ' ')
            continue;
        devices[id] = Device{static_cast<unsigned>(major), static_cast<unsigned>(minor)};
    }
    return devices;
}

std::optional<Device> DeviceOf(const MountDevices& mounts, std::optional<unsigned long long> mount)
{
    if (!mount)
        return std::nullopt;
    const auto found = mounts.find(static_cast<unsigned long>(*mount));
    if (found == mounts.end())
        return std::nullopt;
    return found->second;
}

// The file open on this process's descriptor, as /proc shows it in the mount table given; as fstat
// gives it where /proc does not tell.
std::optional<ProcFile> FileOf(ProcSearch& search, const std::optional<MountDevices>& mounts, int fd)
{
    struct stat status { };
    if (::fstat(fd, &status) != 0)
        return std::nullopt;
    ProcFile file{Device{::major(status.st_dev), ::minor(status.st_dev)}, status.st_ino};
    const std::optional<std::string> info = search.Read("/proc/self/fdinfo/" + std::to_string(fd), kFdInfoFieldsBytes);
    if (!info || !mounts)
        return file;
    if (const std::optional<Device> device = DeviceOf(*mounts, FieldOf(*info, "mnt_id")))
        file.device = *device;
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
pid_t FlockTaker(ProcSearch& search, const std::string& key)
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
std::optional<Credentials> CredentialsOf(ProcSearch& search, pid_t pid)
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

bool Root(const Credentials& credentials)
{
    return credentials.real == 0 && credentials.effective == 0;
}

// The process's command name with anything but printable ASCII as "?".
std::string NameOf(ProcSearch& search, pid_t pid)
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

LockHolder Found(ProcSearch& search, pid_t pid, const Credentials& credentials)
{
    LockHolder holder;
    holder.whose = Root(credentials) ? LockHolder::Whose::Root : LockHolder::Whose::Others;
    holder.pid = pid;
    holder.name = NameOf(search, pid);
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

LockHolder FlockHolder(int fd)
{
    ProcSearch search(kLockHolderSearchLimit, kLockHolderSearchBytes);
    LockHolder holder;
    const std::optional<ProcFile> file = FileOf(search, MountTableOf(search, "/proc/self"), fd);
    if (!file)
        return holder;
    const std::string key = LockKey(*file);
    const auto listsFlock = [&key](const std::string& info) { return ListsFlock(info, key); };
    // A flock's line names the process that took it, which usually holds it still.
    if (const pid_t taker = FlockTaker(search, key); taker > 0) {
        const std::optional<Credentials> credentials = CredentialsOf(search, taker);
        const Holds holds =
            credentials ? AnyDescriptor(search, "/proc/" + std::to_string(taker), kFdInfoBytes, listsFlock) : Holds::No;
        if (holds == Holds::Cut)
            return holder;
        if (holds == Holds::Yes)
            return Found(search, taker, *credentials);
    }
    // The one that took it let go of the open file (an updater that detached after taking it) or
    // is not known: whether a process of root's holds it. Only root's processes are looked into,
    // so no user's descriptors lengthen the search. A process folder of another owner belongs to a
    // process whose effective user is that owner.
    std::optional<LockHolder> found;
    const Holds holds = AnyProcess(search, [&](pid_t pid, uid_t owner) {
        if (owner != 0)
            return Holds::No;
        const std::optional<Credentials> credentials = CredentialsOf(search, pid);
        if (!credentials || !Root(*credentials))
            return Holds::No;
        const Holds lists = AnyDescriptor(search, "/proc/" + std::to_string(pid), kFdInfoBytes, listsFlock);
        if (lists == Holds::Yes)
            found = Found(search, pid, *credentials);
        return lists;
    });
    if (found)
        return *found;
    if (holds == Holds::Cut)
        return holder;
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
    ProcSearch search(kLockHolderSearchLimit, kLockHolderSearchBytes);
    const std::optional<Credentials> credentials = CredentialsOf(search, lock.l_pid);
    return !credentials || !Root(*credentials);
}

bool HeldOpenByOthers(const std::vector<int>& fds, std::size_t bytes)
{
    ProcSearch search(kOpenFileSearchLimit, bytes);
    const std::optional<MountDevices> mounts = MountTableOf(search, "/proc/self");
    if (!mounts)
        return true;
    std::vector<ProcFile> files;
    for (const int fd : fds) {
        const std::optional<ProcFile> file = FileOf(search, mounts, fd);
        if (!file)
            return true;
        files.push_back(*file);
    }
    if (files.empty())
        return false;
    const Holds held = AnyProcess(search, [&](pid_t pid, uid_t owner) {
        // A process folder of root's may also be a user's process that may not be looked into by
        // others (one not dumpable): its status tells.
        if (owner == 0) {
            const std::optional<Credentials> credentials = CredentialsOf(search, pid);
            if (!credentials || Root(*credentials))
                return search.Cut() ? Holds::Cut : Holds::No;
        }
        const std::string process = "/proc/" + std::to_string(pid);
        // A descriptor on a mount of another mount namespace is looked up in the holder's own
        // table, read once; one on a mount in neither (a pipe's, a socket's) is on no file here. A
        // process whose descriptors this one may not look at counts as holding the files.
        std::optional<std::optional<MountDevices>> theirs;
        const auto reaches = [&](const std::string& info) {
            const std::optional<unsigned long long> mount = FieldOf(info, "mnt_id");
            // A kernel that shows no inode: a descriptor on the device counts.
            const std::optional<unsigned long long> inode = FieldOf(info, "ino");
            for (const ProcFile& file : files) {
                if (inode && *inode != file.inode)
                    continue;
                std::optional<Device> device = DeviceOf(*mounts, mount);
                if (!device) {
                    if (!theirs)
                        theirs = MountTableOf(search, process);
                    if (!*theirs)
                        return true;
                    device = DeviceOf(**theirs, mount);
                }
                if (device && *device == file.device)
                    return true;
            }
            return false;
        };
        return AnyDescriptor(search, process, kFdInfoFieldsBytes, reaches, Holds::Yes);
    });
    return held != Holds::No;
}

}  // namespace Util
