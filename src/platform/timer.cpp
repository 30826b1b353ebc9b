#include "platform/timer.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/background_threads.h"

namespace Util {

using std::chrono::milliseconds;

struct Timer::State {
    std::mutex mutex;
    std::condition_variable changed;  // signalled when the arming changes
    std::uint64_t arming = 0;         // bumped by every start and stop
    bool running = false;
    bool repeat = false;
    milliseconds interval{0};
    std::shared_ptr<const std::function<void()>> callback;
    std::thread worker;
    std::thread::id workerId;  // the thread that owns the current arming; empty once handed back
    std::array<char, 16> name{};  // of the worker threads; empty: unnamed
};

namespace {

// Longer waits are as good as forever and keep the deadline arithmetic in range.
constexpr milliseconds kLongestWait = std::chrono::hours(24 * 365 * 10);

// Ends the use of a worker thread object without ever joining the calling thread.
void Release(std::thread& thread) noexcept {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return;
    }
    try {
        thread.join();
    } catch (const std::system_error&) {
        thread.detach();
    }
}

// Asks every worker to end and waits for each; the mutex is released while waiting.
void Retire(Timer::State& state, std::unique_lock<std::mutex>& lock) noexcept {
    for (;;) {
        state.running = false;
        ++state.arming;
        state.workerId = {};
        std::thread old = std::move(state.worker);
        if (!old.joinable()) return;
        lock.unlock();
        state.changed.notify_all();
        Release(old);
        lock.lock();
    }
}

void Work(const std::shared_ptr<Timer::State>& shared) {
    Timer::State& state = *shared;
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(state.mutex);
    SetThreadName(state.name.data());
    while (state.running && state.workerId == self) {
        const std::uint64_t arming = state.arming;
        const auto wait = std::clamp(state.interval, milliseconds(0), kLongestWait);
        const auto deadline = std::chrono::steady_clock::now() + wait;
        if (state.changed.wait_until(lock, deadline, [&] { return state.arming != arming; })) continue;

        auto callback = state.callback;
        lock.unlock();
        (*callback)();
        callback.reset();
        lock.lock();
        // A start or stop made inside the callback has changed the arming: the loop takes it up.
        if (state.arming == arming && !state.repeat) state.running = false;
    }
}

}  // namespace

Timer::Timer() : state_(std::make_shared<State>()) {}

Timer::~Timer() {
    std::unique_lock lock(state_->mutex);
    if (state_->workerId == std::this_thread::get_id()) {
        // Destroyed by its own callback: the worker keeps the state alive and ends when the callback returns.
        state_->running = false;
        ++state_->arming;
        if (state_->worker.joinable()) state_->worker.detach();
        return;
    }
    Retire(*state_, lock);
}

void Timer::StartOnce(const milliseconds& interval, std::function<void()> callback) noexcept {
    Start(interval, std::move(callback), false);
}

void Timer::StartPeriodic(const milliseconds& interval, std::function<void()> callback) noexcept {
    Start(interval, std::move(callback), true);
}

void Timer::Start(const milliseconds& interval, std::function<void()> callback, bool repeat) noexcept {
    try {
        auto shared = std::make_shared<const std::function<void()>>(std::move(callback));
        std::unique_lock lock(state_->mutex);
        const bool fromCallback = state_->workerId == std::this_thread::get_id();
        if (!fromCallback) Retire(*state_, lock);
        state_->interval = interval;
        state_->repeat = repeat;
        state_->callback = std::move(shared);
        if (!fromCallback) FireInternal();
        ++state_->arming;
        state_->running = true;
    } catch (const std::exception&) {
        // The start is abandoned: no callback will come.
    }
}

// Runs a new worker for the current arming; called with the mutex held.
void Timer::FireInternal() {
    std::thread worker(Work, state_);
    state_->workerId = worker.get_id();
    state_->worker = std::move(worker);
}

void Timer::SetThreadName(const char* name) noexcept {
    std::lock_guard lock(state_->mutex);
    state_->name = {};
    if (name) std::strncpy(state_->name.data(), name, state_->name.size() - 1);
}

void Timer::Stop() noexcept {
    try {
        std::unique_lock lock(state_->mutex);
        if (state_->workerId == std::this_thread::get_id()) {
            // Inside the callback: the worker ends when it returns; the next start, stop or destruction joins it.
            state_->running = false;
            ++state_->arming;
            return;
        }
        Retire(*state_, lock);
    } catch (const std::exception&) {
    }
}

}  // namespace Util
