// A gate that test bodies wait at until the test opens it, counting those waiting; the waits are
// bounded only to turn a hang into a failure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Support {

class Gate {
public:
    Gate() = default;
    // A gate for many bodies, which a busy machine may take long to bring to it.
    explicit Gate(std::chrono::seconds limit) : limit_(limit) {}

    // Waits at the gate until it opens.
    void Pass()
    {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, limit_, [&] { return open_; });
    }
    void Open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until so many bodies have come to the gate.
    bool WaitForWaiting(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit_, [&] { return waiting_ >= count; });
    }

private:
    std::chrono::seconds limit_{60};
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

}  // namespace Support
