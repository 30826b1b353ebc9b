// Counted detached threads: every body started here is counted until it returns, so that a
// shutdown can wait for all of them within a bound before it releases what they use. Command
// bodies (one per command of a service reply) also share a small number of running slots and a
// bounded queue, so that no reply decides how many threads the process makes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace Util {

// Names the calling thread as ps and /proc show it (the first 15 characters).
void SetThreadName(const char* name) noexcept;

class BackgroundThreads {
public:
    // Command bodies running at once, and waiting behind them; past both a body is dropped.
    static constexpr std::size_t kMaxRunningCommands = 16;
    static constexpr std::size_t kMaxQueuedCommands = 256;

    explicit BackgroundThreads(std::size_t maxRunningCommands = kMaxRunningCommands,
                               std::size_t maxQueuedCommands = kMaxQueuedCommands);
    // Waits, unbounded, for the counted threads: the process-wide instance is never destroyed.
    ~BackgroundThreads();
    BackgroundThreads(const BackgroundThreads&) = delete;
    BackgroundThreads& operator=(const BackgroundThreads&) = delete;

    // Starts the body on a counted detached thread, named `name` when one is given; false (body
    // dropped) when no thread could be started or the instance is closed.
    bool Start(std::function<void()> body, const char* name = nullptr);
    // Runs a command body on one of the command slots, at once or after those queued before it;
    // false (body dropped) when the queue is full, no thread could be started or it is closed.
    bool Submit(std::function<void()> body);

    // Refuses every later body and forgets the queued ones.
    void Close();
    // Waits until no counted thread runs; false when some still run after the bound.
    bool WaitIdle(std::chrono::steady_clock::duration bound);

    std::size_t Running() const;
    std::size_t Queued() const;

    // The process-wide instance the daemon's threads are started on.
    static BackgroundThreads& Instance();

private:
    bool Launch(std::function<void()> body, const char* name);  // mutex held
    void RunCommands(std::function<void()> first);
    void Finished();

    const std::size_t maxRunningCommands_;
    const std::size_t maxQueuedCommands_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::size_t running_ = 0;
    std::size_t commandSlots_ = 0;
    bool closed_ = false;
};

}  // namespace Util
