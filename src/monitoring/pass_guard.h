// Clears a "pass running" flag under its mutex however the pass ends.
#pragma once

#include <mutex>

namespace Monitoring {

class PassGuard {
public:
    PassGuard(std::mutex& mutex, bool& flag) : mutex_(mutex), flag_(flag) {}
    ~PassGuard()
    {
        std::lock_guard lock(mutex_);
        flag_ = false;
    }
    PassGuard(const PassGuard&) = delete;
    PassGuard& operator=(const PassGuard&) = delete;

private:
    std::mutex& mutex_;
    bool& flag_;
};

}  // namespace Monitoring
