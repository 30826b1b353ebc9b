#include "platform/path_lookups.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/bounded_call.h"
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

}  // namespace

std::vector<bool> PathsThatExist(const std::vector<std::string>& paths, std::chrono::milliseconds bound, int stopEvent)
{
    const Clock::time_point deadline = Clock::now() + bound;
    const auto lookups = std::make_shared<Lookups>(paths);
    for (std::size_t i = 0; i < paths.size(); ++i)
        lookups->answered[i] = paths[i].empty();
    const auto table = std::make_shared<const MountTable>(MountTable::Read());
    for (;;) {
        std::vector<std::size_t> pending;
        {
            const std::lock_guard lock(lookups->mutex);
            for (std::size_t i = 0; i < paths.size(); ++i) {
                if (!lookups->answered[i])
                    pending.push_back(i);
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (pending.empty() || left.count() <= 0)
            break;
        const BoundedCall outcome = RunWithin(
            [lookups, table, pending = std::move(pending), deadline] {
                MountCalls calls(deadline);
                for (const std::size_t i : pending) {
                    const bool found = ResolvePath(calls, *table, lookups->paths[i]).has_value();
                    const std::lock_guard lock(lookups->mutex);
                    lookups->answered[i] = true;
                    lookups->found[i] = found;
                }
            },
            left, stopEvent, "path-lookup");
        // A call that stalled left its path unanswered; its mount is refused at once from now on.
        if (outcome != BoundedCall::Stalled)
            break;
    }
    const std::lock_guard lock(lookups->mutex);
    std::vector<bool> found(paths.size(), false);
    for (std::size_t i = 0; i < paths.size(); ++i)
        found[i] = lookups->answered[i] && lookups->found[i];
    return found;
}

}  // namespace Util
