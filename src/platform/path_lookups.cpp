#include "platform/path_lookups.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/bounded_call.h"
#include "platform/file_system_allowance.h"
#include "platform/mount_gates.h"

namespace Util {

namespace {

using Clock = std::chrono::steady_clock;

// Shared with the calls, which may outlive the caller.
struct Lookups {
    explicit Lookups(std::vector<std::string> wanted)
        : paths(std::move(wanted)), answered(paths.size(), false), found(paths.size(), false)
    {
    }

    const std::vector<std::string> paths;
    std::mutex mutex;
    std::vector<bool> answered;  // under mutex
    std::vector<bool> found;  // under mutex
};

// The paths not yet answered, grouped by the file system the table places them on (the mount on top
// at the longest mount point of the path as written; where a link leads elsewhere the gates still
// charge each call to its own file system), each file system's paths dealt into up to
// kFileSystemAllowance.callsAtOnce groups, as many as it takes calls at once, so that the programs
// on a slow share are looked up beside each other; the groups with the most paths first.
std::vector<std::vector<std::size_t>> PendingByFileSystem(Lookups& lookups, const MountTable& table,
                                                          const std::string& workingFolder)
{
    std::map<FileSystemKey, std::vector<std::size_t>> groups;
    {
        const std::lock_guard lock(lookups.mutex);
        for (std::size_t i = 0; i < lookups.paths.size(); ++i) {
            if (lookups.answered[i])
                continue;
            const std::string& path = lookups.paths[i];
            const Mount mount = table.MountOf(path[0] == '/' ? path : workingFolder + "/" + path);
            groups[FileSystemOf(mount)].push_back(i);
        }
    }
    std::vector<std::vector<std::size_t>> pending;
    for (const auto& [key, group] : groups) {
        const std::size_t parts = std::min(group.size(), kFileSystemAllowance.callsAtOnce);
        const std::size_t first = pending.size();
        pending.resize(first + parts);
        for (std::size_t i = 0; i < group.size(); ++i)
            pending[first + i % parts].push_back(group[i]);
    }
    std::stable_sort(pending.begin(), pending.end(),
                     [](const auto& one, const auto& other) { return one.size() > other.size(); });
    return pending;
}

std::string WorkingFolder()
{
    std::string path = "/";
    if (char* folder = ::getcwd(nullptr, 0)) {
        if (folder[0] == '/')
            path = folder;
        std::free(folder);
    }
    return path;
}

}  // namespace

std::vector<bool> PathsThatExist(const std::vector<std::string>& paths, std::chrono::milliseconds bound, int stopEvent)
{
    const Clock::time_point deadline = Clock::now() + bound;
    const auto lookups = std::make_shared<Lookups>(paths);
    for (std::size_t i = 0; i < paths.size(); ++i)
        lookups->answered[i] = paths[i].empty();
    const auto table = std::make_shared<const MountTable>(MountTable::Read());
    const std::string workingFolder = WorkingFolder();
    for (;;) {
        std::vector<std::vector<std::size_t>> groups = PendingByFileSystem(*lookups, *table, workingFolder);
        if (groups.empty() || Clock::now() >= deadline)
            break;
        std::vector<std::function<void()>> works;
        for (std::vector<std::size_t>& group : groups) {
            works.push_back([lookups, table, group = std::move(group), deadline] {
                MountCalls calls(deadline);
                for (const std::size_t i : group) {
                    const bool found = ResolvePath(calls, *table, lookups->paths[i]).has_value();
                    const std::lock_guard lock(lookups->mutex);
                    lookups->answered[i] = true;
                    lookups->found[i] = found;
                }
            });
        }
        const std::vector<BoundedCall> outcomes =
            RunEachWithin(std::move(works), kMaxLookupsAtOnce, deadline, stopEvent, "path-lookup");
        // A group that stalled left its path unanswered, and those after it: they go on, where that
        // file system is refused at once.
        if (std::find(outcomes.begin(), outcomes.end(), BoundedCall::Stalled) == outcomes.end())
            break;
    }
    const std::lock_guard lock(lookups->mutex);
    std::vector<bool> found(paths.size(), false);
    for (std::size_t i = 0; i < paths.size(); ++i)
        found[i] = lookups->answered[i] && lookups->found[i];
    return found;
}

}  // namespace Util
