#include "platform/stop_token.h"

namespace Util {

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
        requested_ = true;
        running_ = false;
    }
    changed_.notify_all();
}

bool StopToken::WaitFor(std::chrono::milliseconds duration) const
{
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, duration, [this] { return !running_; });
}

void StopToken::Reset()
{
    std::lock_guard lock(mutex_);
    requested_ = false;
    running_ = false;
}

}  // namespace Util
