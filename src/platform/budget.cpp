#include "platform/budget.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "platform/unique_fd.h"
#include "platform/waits.h"

namespace Util {

namespace {

// Where no eventfd can be made for a waiter, how often it looks again.
constexpr std::chrono::milliseconds kLookWithoutEvent{50};

}  // namespace

Budget::Budget(Rules rules) : rules_(std::move(rules)) { }

std::size_t Budget::HeldForLocked(std::uint64_t key) const
{
    const auto it = heldFor_.find(key);
    return it == heldFor_.end() ? 0 : it->second;
}

bool Budget::MayTakeLocked(std::uint64_t key, std::size_t amount, std::uint64_t ticket) const
{
    const std::size_t capacity = rules_.capacity ? rules_.capacity() : SIZE_MAX;
    const auto overOwnPart = [this](std::size_t own, std::size_t more) {
        return rules_.perKey != 0 && own > 0 && own + more > rules_.perKey;
    };
    const std::size_t own = HeldForLocked(key);
    const bool first = own == 0;
    if (overOwnPart(own, amount))
        return false;
    if (held_ > 0 && (held_ + amount > capacity || (!first && held_ + amount + rules_.keptFree > capacity)))
        return false;
    for (const Waiter& waiter : waiters_) {
        if (waiter.ticket == ticket)
            continue;
        const std::size_t theirs = HeldForLocked(waiter.key);
        // One held up by its own key's part holds up no other.
        if (overOwnPart(theirs, waiter.amount))
            continue;
        const bool theirsFirst = theirs == 0;
        if ((theirsFirst && !first) || (theirsFirst == first && waiter.ticket < ticket))
            return false;
    }
    return true;
}

void Budget::TakeLocked(std::uint64_t key, std::size_t amount)
{
    held_ += amount;
    heldFor_[key] += amount;
}

void Budget::WakeLocked() const
{
    const std::uint64_t one = 1;
    for (const Waiter& waiter : waiters_) {
        if (waiter.wake >= 0)
            (void)!::write(waiter.wake, &one, sizeof one);
    }
}

bool Budget::Take(std::uint64_t key, std::size_t amount, Clock::time_point deadline, int stopEvent)
{
    std::unique_lock lock(mutex_);
    if (MayTakeLocked(key, amount, UINT64_MAX)) {
        TakeLocked(key, amount);
        return true;
    }
    UniqueFd wake;
    if (!rules_.wakeEvents || wakeEvents_ < rules_.wakeEvents()) {
        wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        wakeEvents_ += wake.Get() >= 0;
    }
    const std::uint64_t ticket = nextTicket_++;
    waiters_.push_back({ticket, key, amount, wake.Get()});
    bool took = false;
    for (;;) {
        lock.unlock();
        const Clock::time_point until =
            wake.Get() >= 0 ? deadline : std::min(deadline, Clock::now() + kLookWithoutEvent);
        pollfd waits[2] = {{wake.Get(), POLLIN, 0}, {stopEvent, POLLIN, 0}};
        ::poll(waits, 2, PollTimeout(until));
        lock.lock();
        std::uint64_t count = 0;
        if (wake.Get() >= 0)
            (void)!::read(wake.Get(), &count, sizeof count);
        if (MayTakeLocked(key, amount, ticket)) {
            TakeLocked(key, amount);
            took = true;
            break;
        }
        if (Readable(stopEvent) || Clock::now() >= deadline)
            break;
    }
    waiters_.erase(std::find_if(waiters_.begin(), waiters_.end(),
                                [ticket](const Waiter& waiter) { return waiter.ticket == ticket; }));
    wakeEvents_ -= wake.Get() >= 0;
    // Those behind it may go now.
    WakeLocked();
    return took;
}

bool Budget::TryTake(std::uint64_t key, std::size_t amount)
{
    const std::lock_guard lock(mutex_);
    if (!MayTakeLocked(key, amount, UINT64_MAX))
        return false;
    TakeLocked(key, amount);
    return true;
}

void Budget::TakeNow(std::uint64_t key, std::size_t amount)
{
    const std::lock_guard lock(mutex_);
    TakeLocked(key, amount);
}

void Budget::Give(std::uint64_t key, std::size_t amount)
{
    const std::lock_guard lock(mutex_);
    const auto it = heldFor_.find(key);
    if (it == heldFor_.end())
        return;
    amount = std::min(amount, it->second);
    held_ -= amount;
    it->second -= amount;
    if (it->second == 0)
        heldFor_.erase(it);
    WakeLocked();
}

std::size_t Budget::Held() const
{
    const std::lock_guard lock(mutex_);
    return held_;
}

std::size_t Budget::HeldFor(std::uint64_t key) const
{
    const std::lock_guard lock(mutex_);
    return HeldForLocked(key);
}

std::size_t Budget::Waiting() const
{
    const std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace Util
