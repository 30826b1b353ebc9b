#include "platform/live_groups.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/session_signals.h"
#include "platform/waits.h"

namespace Util {
namespace LiveGroups {

namespace {

// An entry holds a group id (below 2^22 on Linux) and these marks.
constexpr int kSession = 1 << 27;   // the group's leader leads its session
constexpr int kReserved = 1 << 28;  // taken for a group that is being started
constexpr int kEnded = 1 << 29;     // EndAll sent it SIGTERM (or reached it while it started)
constexpr int kBusy = 1 << 30;      // EndAll is signalling it: the owner waits before it frees it
constexpr int kGroupMask = kSession - 1;

static_assert(std::atomic<int>::is_always_lock_free, "the table is read from signal paths");
static_assert(std::atomic<bool>::is_always_lock_free, "the table is read from signal paths");

std::atomic<int> entries[kMaxLiveGroups];
std::atomic<bool> closed{false};
// Written whenever an entry is freed, so that EndAll waits on an event.
const int released = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

// The group of an entry's value, and the rest of its session when its leader leads one.
void SignalGroup(int value, int signal) noexcept
{
    const pid_t group = value & kGroupMask;
    ::kill(-group, signal);
    if ((value & kSession) != 0)
        SignalSessionGroups(group, signal);
}

// Signals the group of the entry unless it is free, still starting or another EndAll has it.
bool SignalEntry(std::atomic<int>& entry, int signal, int mark) noexcept
{
    for (;;) {
        int value = entry.load();
        if ((value & kGroupMask) == 0 || (value & kBusy) != 0)
            return false;
        if (!entry.compare_exchange_weak(value, value | kBusy | mark))
            continue;
        SignalGroup(value, signal);
        entry.store(value | mark);
        return true;
    }
}

}  // namespace

int Reserve() noexcept
{
    if (closed.load())
        return -1;
    for (std::size_t i = 0; i < kMaxLiveGroups; ++i) {
        int free = 0;
        if (entries[i].compare_exchange_strong(free, kReserved)) {
            if (!closed.load())
                return static_cast<int>(i);
            Release(static_cast<int>(i));
            return -1;
        }
    }
    return -1;
}

void Publish(int entry, pid_t group, bool session) noexcept
{
    if (entry < 0 || static_cast<std::size_t>(entry) >= kMaxLiveGroups || group <= 0 || group > kGroupMask)
        return;
    const int published = static_cast<int>(group) | (session ? kSession : 0);
    std::atomic<int>& slot = entries[entry];
    for (;;) {
        int value = slot.load();
        if ((value & kBusy) != 0) {
            ::sched_yield();
            continue;
        }
        if (slot.compare_exchange_weak(value, published | (value & kEnded))) {
            if ((value & kEnded) != 0)
                SignalGroup(published, SIGKILL);
            return;
        }
    }
}

void Release(int entry) noexcept
{
    if (entry < 0 || static_cast<std::size_t>(entry) >= kMaxLiveGroups)
        return;
    std::atomic<int>& slot = entries[entry];
    for (;;) {
        int value = slot.load();
        if ((value & kBusy) != 0) {
            ::sched_yield();
            continue;
        }
        if (!slot.compare_exchange_weak(value, 0))
            continue;
        if ((value & kEnded) != 0 && (value & kGroupMask) != 0)
            SignalGroup(value, SIGKILL);
        const uint64_t one = 1;
        if (released >= 0)
            (void)!::write(released, &one, sizeof one);
        return;
    }
}

std::size_t Count() noexcept
{
    std::size_t count = 0;
    for (const std::atomic<int>& entry : entries)
        count += entry.load() != 0;
    return count;
}

std::size_t EndAll(std::chrono::milliseconds grace) noexcept
{
    closed.store(true);
    std::size_t signalled = 0;
    for (std::atomic<int>& entry : entries) {
        // An entry still starting is marked: its owner kills the group as it publishes it.
        int value = kReserved;
        if (entry.compare_exchange_strong(value, kReserved | kEnded))
            continue;
        signalled += SignalEntry(entry, SIGTERM, kEnded);
    }

    const long long deadline = MonotonicMilliseconds() + grace.count();
    for (;;) {
        const long long left = deadline - MonotonicMilliseconds();
        if (Count() == 0 || left <= 0)
            break;
        if (released < 0) {
            const timespec pause{0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
            continue;
        }
        pollfd wait{released, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left)) > 0) {
            uint64_t count = 0;
            (void)!::read(released, &count, sizeof count);
        }
    }

    for (std::atomic<int>& entry : entries)
        SignalEntry(entry, SIGKILL, 0);
    return signalled;
}

void Reopen() noexcept
{
    closed.store(false);
}

}  // namespace LiveGroups
}  // namespace Util
