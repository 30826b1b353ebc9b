// A budget of units (descriptors, bytes) that callers take and give back, each for a key (the
// file system the units are for). A caller that finds too little free waits its turn, up to its
// deadline or its stop, and is woken as units come back: never a failure for want of room, and
// never a wait past what the caller allows. Turns go in order of arrival, in two lines: a key
// that holds nothing yet goes before keys that hold some, so that keys holding much (a slow file
// system's work) keep nothing from a key that needs its first units; within each line none is
// passed by a later one, so none starves. A key at its own part waits without holding up others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace Util {

class Budget {
public:
    using Clock = std::chrono::steady_clock;

    struct Rules {
        // The units there are; read at each look, so that it may follow a limit that changes.
        std::function<std::size_t()> capacity;
        // What one key holds at most (0: no part of its own); a first take larger than the part
        // goes alone.
        std::size_t perKey = 0;
        // Kept free for keys that hold nothing: a key that holds some takes more only while so
        // much stays free after it.
        std::size_t keptFree = 0;
        // The waiters woken by an event of their own at once (read at each wait; none: any); the
        // others look again every kLookWithoutEvent. For a budget of descriptors, whose waiters'
        // events are descriptors too.
        std::function<std::size_t()> wakeEvents = nullptr;
    };

    explicit Budget(Rules rules);
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // Takes the amount for the key, waiting its turn until the deadline or until `stopEvent` (-1:
    // none) is readable; false then, with nothing taken. An amount larger than the capacity is
    // taken once nothing else is held.
    bool Take(std::uint64_t key, std::size_t amount, Clock::time_point deadline, int stopEvent);
    // The same without waiting: false when it would wait.
    bool TryTake(std::uint64_t key, std::size_t amount);
    // Takes the amount at once, without waiting, also past the capacity: for what a holder
    // already had to have (a descriptor it opened).
    void TakeNow(std::uint64_t key, std::size_t amount);
    void Give(std::uint64_t key, std::size_t amount);

    std::size_t Held() const;
    std::size_t HeldFor(std::uint64_t key) const;
    std::size_t Waiting() const;

private:
    struct Waiter {
        std::uint64_t ticket;
        std::uint64_t key;
        std::size_t amount;
        int wake;  // an eventfd written when units come back
    };

    std::size_t HeldForLocked(std::uint64_t key) const;
    // Whether the key may take the amount now, before the waiters with a later ticket (none: it
    // comes after every waiter).
    bool MayTakeLocked(std::uint64_t key, std::size_t amount, std::uint64_t ticket) const;
    void TakeLocked(std::uint64_t key, std::size_t amount);
    void WakeLocked() const;

    const Rules rules_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    std::map<std::uint64_t, std::size_t> heldFor_;  // the keys that hold some
    std::vector<Waiter> waiters_;  // in order of arrival
    std::size_t wakeEvents_ = 0;  // of the waiters, those with an event of their own
    std::uint64_t nextTicket_ = 0;
};

}  // namespace Util
