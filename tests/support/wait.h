// Waits for a condition that another thread or process brings about, looking now and then;
// the deadline only turns a hang into a failure.
#pragma once

#include <chrono>
#include <thread>

namespace Support {

// How long the tests wait for what they expect, a helper's start included: far beyond what a
// machine busy with other builds needs, so that only a hang fails.
inline constexpr std::chrono::seconds kGenerousDeadline{60};

// True once the condition holds; false when it still does not after the limit. It is looked at
// again after each pause of `every`.
template <typename Condition>
bool WaitUntil(Condition&& condition, std::chrono::steady_clock::duration limit = kGenerousDeadline,
               std::chrono::milliseconds every = std::chrono::milliseconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace Support
