#include "platform/stop_token.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace Util {

StopToken::StopToken(std::chrono::milliseconds grace)
    : grace_(std::max(grace, std::chrono::milliseconds(0))),
      event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      graceEvent_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK))
{
}

bool StopToken::Start()
{
    std::lock_guard lock(mutex_);
    if (requested_)
        return false;
    running_ = true;
    return true;
}

void StopToken::Request()
{
    {
        std::lock_guard lock(mutex_);
        if (!requested_) {
            const Clock::time_point now = Clock::now();
            requestedAt_ = now.time_since_epoch().count();
            if (graceEvent_.Get() >= 0) {
                // An absolute time on the steady clock's own clock: never 0, so the timer is armed
                // also without a grace, and fires at once then.
                const auto end = std::chrono::duration_cast<std::chrono::nanoseconds>((now + grace_).time_since_epoch());
                itimerspec at{};
                at.it_value.tv_sec = static_cast<time_t>(end.count() / 1000000000);
                at.it_value.tv_nsec = static_cast<long>(end.count() % 1000000000);
                ::timerfd_settime(graceEvent_.Get(), TFD_TIMER_ABSTIME, &at, nullptr);
            }
            requested_ = true;
            if (event_.Get() >= 0) {
                const std::uint64_t one = 1;
                (void)!::write(event_.Get(), &one, sizeof one);
            }
        }
        running_ = false;
    }
    changed_.notify_all();
}

bool StopToken::WaitFor(std::chrono::milliseconds duration) const
{
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, duration, [this] { return !running_; });
}

StopToken::Clock::time_point StopToken::GraceEnd() const
{
    if (!requested_)
        return Clock::time_point::max();
    return Clock::time_point(Clock::duration(requestedAt_.load())) + grace_;
}

void StopToken::Reset()
{
    std::lock_guard lock(mutex_);
    requested_ = false;
    running_ = false;
    std::uint64_t count = 0;
    if (event_.Get() >= 0)
        (void)!::read(event_.Get(), &count, sizeof count);
    if (graceEvent_.Get() >= 0) {
        const itimerspec disarmed{};
        ::timerfd_settime(graceEvent_.Get(), 0, &disarmed, nullptr);
    }
}

}  // namespace Util
