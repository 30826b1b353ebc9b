// Small helpers of the waits on descriptors and deadlines. Async-signal-safe.
#pragma once

#include <chrono>

namespace Util {

// True when the descriptor has something to read now; false for -1.
bool Readable(int fd) noexcept;
// The time left until the deadline as poll's timeout: 0 once it passed, at most a day.
int PollTimeout(std::chrono::steady_clock::time_point deadline) noexcept;
// The monotonic clock in milliseconds, for deadlines where only async-signal-safe calls may run.
long long MonotonicMilliseconds() noexcept;

}  // namespace Util
