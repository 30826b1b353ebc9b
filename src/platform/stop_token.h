// The stop that every loop of a run watches: the run starts once, a stop request ends it for
// good and wakes every wait at once. A stop requested before the start wins.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/unique_fd.h"

namespace Util {

class StopToken {
public:
    StopToken();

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
    // Back to before the start, the stop request forgotten (for tests).
    void Reset();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    // Written under mutex_; read without it by the loops that only ask.
    std::atomic<bool> requested_{false};
    std::atomic<bool> running_{false};
    UniqueFd event_;
};

}  // namespace Util
