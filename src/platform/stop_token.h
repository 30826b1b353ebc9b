// The stop that every loop of a run watches: the run starts once, a stop request ends it for
// good and wakes every wait at once. A stop requested before the start wins. The token also
// carries its grace: how long after the request the work that carries a result (an answer, a
// notification on its way) may still finish before it is cut, one deadline for all of it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/unique_fd.h"

namespace Util {

class StopToken {
public:
    using Clock = std::chrono::steady_clock;

    // `grace`: from the request to the end of the grace; none (0) by default.
    explicit StopToken(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

    // Starts the run; false when a stop was requested before.
    bool Start();
    // Ends the run for good and wakes every wait.
    void Request();
    // True once a stop was requested, also before the start.
    bool Requested() const { return requested_.load(); }
    // True between the start and a stop request.
    bool Running() const { return running_.load(); }
    // Sleeps for the duration, or less when a stop is requested; false when the run is not on
    // (at once before the start and after a stop request).
    bool WaitFor(std::chrono::milliseconds duration) const;
    // Readable from the stop request on (until a Reset), for a poll that waits on descriptors;
    // -1 when none could be made.
    int Event() const { return event_.Get(); }
    // Readable from the end of the grace on (until a Reset), for what carries a result and so
    // waits for the grace's end rather than the stop; -1 when none could be made.
    int GraceEvent() const { return graceEvent_.Get(); }
    std::chrono::milliseconds Grace() const { return grace_; }
    // When the grace ends: the request's time plus the grace; the far future before a request.
    Clock::time_point GraceEnd() const;
    // Back to before the start, the stop request forgotten (for tests).
    void Reset();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    // Written under mutex_; read without it by the loops that only ask.
    std::atomic<bool> requested_{false};
    std::atomic<bool> running_{false};
    // When the stop was requested; written before requested_ is set.
    std::atomic<Clock::rep> requestedAt_{0};
    const std::chrono::milliseconds grace_;
    UniqueFd event_;
    // A timer armed at the request for the grace's end.
    UniqueFd graceEvent_;
};

}  // namespace Util
