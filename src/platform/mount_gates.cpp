#include "platform/mount_gates.h"

#include <limits.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace Util {

namespace {

using Clock = std::chrono::steady_clock;

struct MountState {
    std::condition_variable callFree;  // the call's turn was given back
    std::condition_variable childFree;  // the child's turn was given back
    bool calling = false;
    Clock::time_point callSince;
    bool probing = false;
    std::shared_ptr<ProcessGroup> leftChild;
    bool reported = false;  // its stall was logged
    int waiters = 0;
};

struct Gates {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<MountState>> mounts;
    bool overReported = false;  // kMaxStalledMounts was logged
};

// Never destroyed: a thread stranded in a call gives its turn back whenever the call returns.
Gates& TheGates()
{
    static Gates* const gates = new Gates;
    return *gates;
}

thread_local std::shared_ptr<TurnWatch> watched_turns;

std::int64_t Nanoseconds(Clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// With the gates' mutex held: whether the mount does not answer now; its first sight and its end
// are logged, once each.
bool StalledLocked(const std::string& mount, MountState& state, Clock::time_point now)
{
    bool stalled = state.calling && now - state.callSince >= kMountStallLimit;
    if (!stalled && state.leftChild) {
        if (state.leftChild->Alive())
            stalled = true;
        else
            state.leftChild.reset();
    }
    if (stalled && !state.reported) {
        state.reported = true;
        syslog(LOG_WARNING, "The file system at %s does not answer; it is asked nothing more until it does",
               EscapeName(mount).c_str());
    } else if (!stalled && state.reported && !state.calling) {
        state.reported = false;
        syslog(LOG_INFO, "The file system at %s answers again", EscapeName(mount).c_str());
    }
    return stalled;
}

// With the mutex held: the mounts whose call has stalled, each holding its thread.
std::size_t StalledCallsLocked(const Gates& gates, Clock::time_point now)
{
    std::size_t count = 0;
    for (const auto& [mount, state] : gates.mounts)
        count += state->calling && now - state->callSince >= kMountStallLimit;
    return count;
}

void EraseIfIdle(Gates& gates, const std::string& mount)
{
    const auto it = gates.mounts.find(mount);
    if (it == gates.mounts.end())
        return;
    const MountState& state = *it->second;
    if (!state.calling && !state.probing && !state.leftChild && !state.reported && state.waiters == 0)
        gates.mounts.erase(it);
}

MountState& StateOf(Gates& gates, const std::string& mount)
{
    std::unique_ptr<MountState>& state = gates.mounts[mount];
    if (!state)
        state = std::make_unique<MountState>();
    return *state;
}

// "\040" and the like, as the kernel writes a space, a tab, a line feed and a backslash.
std::string UnescapeMountField(const std::string& field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const bool escaped =
            field[i] == '\\' && i + 3 < field.size() && field.find_first_not_of("01234567", i + 1) >= i + 4;
        if (escaped) {
            text.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            text.push_back(field[i]);
        }
    }
    return text;
}

// Pushes the path's names so that the first comes off the back first; empty names stand for the
// slashes that ask for a folder ("a//b", "a/").
void PushNames(std::vector<std::string>& pending, const std::string& path)
{
    std::vector<std::string> names;
    std::size_t start = path.empty() || path[0] != '/' ? 0 : 1;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        names.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    pending.insert(pending.end(), names.rbegin(), names.rend());
}

std::optional<std::string> ReadLink(const std::string& path)
{
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
        return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

}  // namespace

MountTurn::MountTurn(std::string mount, Kind kind, MountAccess access)
    : mount_(std::move(mount)), kind_(kind), access_(access)
{
}

MountTurn::MountTurn(MountTurn&& other) noexcept
    : mount_(std::move(other.mount_)), kind_(other.kind_), access_(std::exchange(other.access_, MountAccess::TimedOut))
{
}

MountTurn MountTurn::Take(const std::string& mount, Clock::time_point deadline, Kind kind)
{
    Gates& gates = TheGates();
    std::unique_lock lock(gates.mutex);
    MountState& state = StateOf(gates, mount);
    ++state.waiters;
    MountAccess access = MountAccess::TimedOut;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (StalledLocked(mount, state, now)) {
            access = MountAccess::Stalled;
            break;
        }
        const bool busy = kind == Kind::Call ? state.calling : state.probing;
        if (!busy) {
            if (kind == Kind::Call && StalledCallsLocked(gates, now) >= kMaxStalledMounts) {
                if (!gates.overReported)
                    syslog(LOG_WARNING, "%zu file systems do not answer; no further one is asked", kMaxStalledMounts);
                gates.overReported = true;
                access = MountAccess::Stalled;
                break;
            }
            gates.overReported = false;
            if (kind == Kind::Call) {
                state.calling = true;
                state.callSince = now;
                if (watched_turns)
                    watched_turns->since_ = Nanoseconds(now);
            } else {
                state.probing = true;
            }
            access = MountAccess::Entered;
            break;
        }
        if (now >= deadline)
            break;
        // A call that holds the mount stalls it at its limit: the waiters look again then.
        const Clock::time_point until =
            state.calling ? std::min(deadline, state.callSince + kMountStallLimit) : deadline;
        (kind == Kind::Call ? state.callFree : state.childFree).wait_until(lock, until);
    }
    --state.waiters;
    if (access != MountAccess::Entered)
        EraseIfIdle(gates, mount);
    return MountTurn(mount, kind, access);
}

MountTurn::~MountTurn()
{
    if (access_ != MountAccess::Entered)
        return;
    Gates& gates = TheGates();
    const std::lock_guard lock(gates.mutex);
    MountState& state = StateOf(gates, mount_);
    if (kind_ == Kind::Call) {
        state.calling = false;
        if (watched_turns)
            watched_turns->since_ = 0;
        StalledLocked(mount_, state, Clock::now());
        state.callFree.notify_all();
        // A child's waiters look again at a stall that has ended.
        state.childFree.notify_all();
    } else {
        state.probing = false;
        state.childFree.notify_all();
    }
    EraseIfIdle(gates, mount_);
}

void MarkStalledWhile(const std::string& mount, std::shared_ptr<ProcessGroup> group)
{
    if (!group)
        return;
    Gates& gates = TheGates();
    const std::lock_guard lock(gates.mutex);
    MountState& state = StateOf(gates, mount);
    state.leftChild = std::move(group);
    StalledLocked(mount, state, Clock::now());
    state.callFree.notify_all();
    state.childFree.notify_all();
}

bool MountStalled(const std::string& mount)
{
    Gates& gates = TheGates();
    const std::lock_guard lock(gates.mutex);
    const auto it = gates.mounts.find(mount);
    if (it == gates.mounts.end())
        return false;
    const bool stalled = StalledLocked(mount, *it->second, Clock::now());
    EraseIfIdle(gates, mount);
    return stalled;
}

std::size_t StalledMounts()
{
    Gates& gates = TheGates();
    const std::lock_guard lock(gates.mutex);
    const Clock::time_point now = Clock::now();
    std::size_t count = 0;
    for (auto& [mount, state] : gates.mounts)
        count += StalledLocked(mount, *state, now);
    return count;
}

std::optional<Clock::duration> TurnWatch::HeldFor() const
{
    const std::int64_t since = since_.load();
    if (since == 0)
        return std::nullopt;
    return std::chrono::nanoseconds(Nanoseconds(Clock::now()) - since);
}

void TurnWatch::WatchThisThread(std::shared_ptr<TurnWatch> watch)
{
    watched_turns = std::move(watch);
}

MountTable MountTable::Read()
{
    std::vector<std::string> points;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        // The mount id, the parent's, the device, the root within its file system, the mount point.
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i) {
            if (i == 4)
                points.push_back(UnescapeMountField(field));
        }
    }
    return MountTable(std::move(points));
}

MountTable::MountTable(std::vector<std::string> points) : points_(std::move(points))
{
    points_.push_back("/");
    std::sort(points_.begin(), points_.end());
    points_.erase(std::unique(points_.begin(), points_.end()), points_.end());
}

bool MountTable::IsMountPoint(const std::string& path) const
{
    return std::binary_search(points_.begin(), points_.end(), path);
}

const std::string& MountTable::MountOf(const std::string& path) const
{
    std::string prefix = path;
    while (prefix.size() > 1) {
        const auto it = std::lower_bound(points_.begin(), points_.end(), prefix);
        if (it != points_.end() && *it == prefix)
            return *it;
        const std::size_t slash = prefix.rfind('/');
        prefix.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
    }
    return *std::lower_bound(points_.begin(), points_.end(), std::string("/"));
}

std::optional<ResolvedPath> ResolvePath(const MountTable& table, const std::string& path, Clock::time_point deadline,
                                        MountAccess& access, const std::string& base)
{
    access = MountAccess::Entered;
    std::vector<std::string> pending;
    PushNames(pending, path);
    // Without symbolic links; empty: "/".
    std::string resolved = path.empty() || path[0] == '/' || base == "/" ? std::string() : base;
    std::optional<struct stat> found;  // what `resolved` names, once looked up
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        // Only a folder has names below it, and "" or "." after a name asks for one.
        if (found && !S_ISDIR(found->st_mode))
            return std::nullopt;
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            resolved.resize(resolved.empty() ? 0 : resolved.rfind('/'));
            found.reset();
            continue;
        }
        const std::string candidate = resolved + "/" + name;
        struct stat status { };
        std::optional<std::string> target;
        {
            const MountTurn turn = MountTurn::Take(table.MountOf(candidate), deadline);
            if (!turn) {
                access = turn.Access();
                return std::nullopt;
            }
            if (::lstat(candidate.c_str(), &status) != 0)
                return std::nullopt;
            if (S_ISLNK(status.st_mode) && !(target = ReadLink(candidate)))
                return std::nullopt;
        }
        if (target) {
            if (++links > kMaxLinksOnPath)
                return std::nullopt;
            if ((*target)[0] == '/')
                resolved.clear();
            found.reset();
            PushNames(pending, *target);
            continue;
        }
        resolved = candidate;
        found = status;
    }

    ResolvedPath result;
    result.path = resolved.empty() ? "/" : resolved;
    result.mount = table.MountOf(result.path);
    if (!found) {
        const MountTurn turn = MountTurn::Take(result.mount, deadline);
        if (!turn) {
            access = turn.Access();
            return std::nullopt;
        }
        struct stat status { };
        if (::lstat(result.path.c_str(), &status) != 0)
            return std::nullopt;
        found = status;
    }
    result.status = *found;
    return result;
}

}  // namespace Util
