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
constexpr int kSpared = 1 << 25;    // carries a result: a sparing EndAll leaves it to its owner
constexpr int kStuck = 1 << 26;     // a left child kept its live entry: no left one was free
constexpr int kSession = 1 << 27;   // the group's leader leads its session
constexpr int kReserved = 1 << 28;  // taken for a group that is being started
constexpr int kEnded = 1 << 29;     // EndAll sent it SIGTERM (or reached it while it started)
constexpr int kBusy = 1 << 30;      // EndAll is signalling it: the owner waits before it frees it
constexpr int kGroupMask = kSpared - 1;

static_assert(std::atomic<int>::is_always_lock_free, "the table is read from signal paths");
static_assert(std::atomic<bool>::is_always_lock_free, "the table is read from signal paths");

// The live entries first, then those of the left children.
constexpr std::size_t kEntries = kMaxLiveGroups + kMaxLeftChildren;
std::atomic<int> entries[kEntries];
// Closed by EndAll: no group starts any more, but for one that carries a result while the stop
// spares those (`sparedOnly`), whose owner ends it as the stop's grace ends.
std::atomic<bool> closed{false};
std::atomic<bool> sparedOnly{false};
// Written whenever an entry is freed, so that EndAll waits on an event.
const int released = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

bool Valid(int entry) noexcept
{
    return entry >= 0 && static_cast<std::size_t>(entry) < kEntries;
}

bool IsLive(int entry) noexcept
{
    return entry >= 0 && static_cast<std::size_t>(entry) < kMaxLiveGroups;
}

// The group of an entry's value, and the rest of its session when its leader leads one.
void SignalGroup(int value, int signal) noexcept
{
    const pid_t group = value & kGroupMask;
    ::kill(-group, signal);
    if ((value & kSession) != 0)
        SignalSessionGroups(group, signal);
}

// What one round of EndAll signals: each group at once, the other groups of the sessions among
// them after, all in one scan of the process table (session_signals.h). An entry whose session
// is still to be scanned stays marked busy until then, so that its leader is not reaped while its
// id names the session.
class SignalRound {
public:
    // Signals the group of the entry unless it is free, still starting, another EndAll has it,
    // or it has one of the `skipped` marks.
    bool Signal(std::atomic<int>& entry, int signal, int mark, int skipped = 0) noexcept
    {
        for (;;) {
            int value = entry.load();
            if ((value & kGroupMask) == 0 || (value & kBusy) != 0 || (value & skipped) != 0)
                return false;
            if (!entry.compare_exchange_weak(value, value | kBusy | mark))
                continue;
            const pid_t group = value & kGroupMask;
            ::kill(-group, signal);
            if ((value & kSession) == 0) {
                entry.store(value | mark);
                return true;
            }
            // A round signals each entry once at most: there is room for all.
            entries_[held_] = {&entry, value | mark};
            sessions_[held_] = {group, signal};
            ++held_;
            return true;
        }
    }

    // Scans for the sessions' other groups once and lets their entries go.
    void Finish() noexcept
    {
        SignalSessions(sessions_, held_);
        for (std::size_t i = 0; i < held_; ++i)
            entries_[i].entry->store(entries_[i].value);
        held_ = 0;
    }

private:
    struct Held {
        std::atomic<int>* entry;
        int value;  // stored back once the scan is done
    };
    Held entries_[kEntries];
    SessionSignal sessions_[kEntries];
    std::size_t held_ = 0;
};

// Frees the entry once no EndAll is signalling it; its value before.
int Clear(std::atomic<int>& slot) noexcept
{
    for (;;) {
        int value = slot.load();
        if ((value & kBusy) != 0) {
            ::sched_yield();
            continue;
        }
        if (!slot.compare_exchange_weak(value, 0))
            continue;
        const uint64_t one = 1;
        if (released >= 0)
            (void)!::write(released, &one, sizeof one);
        return value;
    }
}

// Entries in use within [first, last) that have the marks given and none of those excluded.
std::size_t CountIn(std::size_t first, std::size_t last, int marks = 0, int excluded = 0) noexcept
{
    std::size_t count = 0;
    for (std::size_t i = first; i < last; ++i) {
        const int value = entries[i].load();
        count += value != 0 && (value & marks) == marks && (value & excluded) == 0;
    }
    return count;
}

}  // namespace

int Reserve(bool spared) noexcept
{
    const auto refused = [spared] { return closed.load() && !(spared && sparedOnly.load()); };
    if (refused())
        return -1;
    for (std::size_t i = 0; i < kMaxLiveGroups; ++i) {
        int free = 0;
        if (entries[i].compare_exchange_strong(free, kReserved | (spared ? kSpared : 0))) {
            if (!refused())
                return static_cast<int>(i);
            Release(static_cast<int>(i));
            return -1;
        }
    }
    return -1;
}

void Publish(int entry, pid_t group, bool session) noexcept
{
    if (!IsLive(entry) || group <= 0 || group > kGroupMask)
        return;
    const int published = static_cast<int>(group) | (session ? kSession : 0);
    std::atomic<int>& slot = entries[entry];
    for (;;) {
        int value = slot.load();
        if ((value & kBusy) != 0) {
            ::sched_yield();
            continue;
        }
        if (slot.compare_exchange_weak(value, published | (value & (kEnded | kSpared)))) {
            if ((value & kEnded) != 0)
                SignalGroup(published, SIGKILL);
            return;
        }
    }
}

int Leave(int entry) noexcept
{
    if (!IsLive(entry))
        return entry;
    std::atomic<int>& live = entries[entry];
    const int listed = live.load() & (kGroupMask | kSession);
    if ((listed & kGroupMask) == 0)
        return entry;
    for (std::size_t i = kMaxLiveGroups; i < kEntries; ++i) {
        int free = 0;
        // Listed twice for a moment, the group may be signalled twice by an EndAll: harmless, as
        // its leader is not reaped. Its members were killed: the live entry goes without a signal.
        if (entries[i].compare_exchange_strong(free, listed)) {
            Clear(live);
            return static_cast<int>(i);
        }
    }
    for (;;) {
        int value = live.load();
        if ((value & kBusy) != 0) {
            ::sched_yield();
            continue;
        }
        if (live.compare_exchange_weak(value, value | kStuck))
            return entry;
    }
}

void Release(int entry) noexcept
{
    if (!Valid(entry))
        return;
    const int value = Clear(entries[entry]);
    if ((value & kEnded) != 0 && (value & kGroupMask) != 0)
        SignalGroup(value, SIGKILL);
}

std::size_t Count() noexcept
{
    return CountIn(0, kMaxLiveGroups);
}

std::size_t LeftCount() noexcept
{
    return CountIn(kMaxLiveGroups, kEntries);
}

std::string RefusalReason()
{
    if (closed.load())
        return "the daemon is ending";
    std::string reason = "all " + std::to_string(kMaxLiveGroups) + " are in use";
    if (const std::size_t stuck = CountIn(0, kMaxLiveGroups, kStuck); stuck > 0)
        reason += ", " + std::to_string(stuck) + " of them by killed children stuck in the kernel";
    return reason;
}

std::size_t EndAll(std::chrono::milliseconds grace, bool spareResults) noexcept
{
    // A stop that spares nothing closes the table to every group, also after one that spared some.
    if (!spareResults || !closed.load())
        sparedOnly.store(spareResults);
    closed.store(true);
    const int spared = spareResults ? kSpared : 0;
    SignalRound round;
    // The left children were killed already: nothing of their groups is waited for.
    for (std::size_t i = kMaxLiveGroups; i < kEntries; ++i)
        round.Signal(entries[i], SIGKILL, kEnded);
    std::size_t signalled = 0;
    for (std::size_t i = 0; i < kMaxLiveGroups; ++i) {
        std::atomic<int>& entry = entries[i];
        // An entry still starting is marked: its owner kills the group as it publishes it.
        int value = kReserved;
        if (entry.compare_exchange_strong(value, kReserved | kEnded))
            continue;
        if (!spareResults && value == (kReserved | kSpared)) {
            if (entry.compare_exchange_strong(value, kReserved | kSpared | kEnded))
                continue;
        }
        if ((value & kStuck) != 0)
            round.Signal(entry, SIGKILL, kEnded);
        else
            signalled += round.Signal(entry, SIGTERM, kEnded, spared);
    }
    round.Finish();

    // The owners of the live groups release them as their leaders end; a stuck one never does.
    const long long deadline = MonotonicMilliseconds() + grace.count();
    for (;;) {
        const long long left = deadline - MonotonicMilliseconds();
        if (CountIn(0, kMaxLiveGroups, 0, kStuck | spared) == 0 || left <= 0)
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
        round.Signal(entry, SIGKILL, 0, spared);
    round.Finish();
    return signalled;
}

void Reopen() noexcept
{
    closed.store(false);
    sparedOnly.store(false);
}

}  // namespace LiveGroups
}  // namespace Util
