// Timer: calls a callback once or periodically on a worker thread of its own.
// A callback may start or stop its own timer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace Util {

class ITimer {
public:
    virtual ~ITimer() = default;
    virtual void StartOnce(const std::chrono::milliseconds& interval, std::function<void()> callback) noexcept = 0;
    virtual void StartPeriodic(const std::chrono::milliseconds& interval, std::function<void()> callback) noexcept = 0;
    virtual void Stop() noexcept = 0;
    // Names the worker threads from their next start on (the first 15 characters).
    virtual void SetThreadName(const char* /*name*/) noexcept {}
};

// Each start runs a new worker thread that waits out the interval and calls the callback; a start
// or stop from another thread ends the previous worker and waits for it (and for a callback in
// progress). A start from inside the callback hands the new arming to the running worker, which
// takes it up once the callback returns; a stop from there ends the worker after the callback.
class Timer final : public ITimer {
public:
    Timer();
    ~Timer() override;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void StartOnce(const std::chrono::milliseconds& interval, std::function<void()> callback) noexcept override;
    void StartPeriodic(const std::chrono::milliseconds& interval, std::function<void()> callback) noexcept override;
    void Stop() noexcept override;
    void SetThreadName(const char* name) noexcept override;

    struct State;  // shared with the worker, so a worker never outlives what it reads

private:
    void Start(const std::chrono::milliseconds& interval, std::function<void()> callback, bool repeat) noexcept;
    void FireInternal();

    std::shared_ptr<State> state_;
};

}  // namespace Util
