#include "platform/stop_token.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <cstdint>

namespace Util {

StopToken::StopToken(std::chrono::milliseconds grace)
    : grace_(std::max(grace, std::chrono::milliseconds(0))), event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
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
            requestedAt_ = Clock::now().time_since_epoch().count();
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
}

}  // namespace Util
