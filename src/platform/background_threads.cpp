#include "platform/background_threads.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <syslog.h>

#include <array>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace Util {

namespace {

// A thread name as the kernel keeps it: at most 15 characters and the terminating zero.
using ThreadName = std::array<char, 16>;

ThreadName MakeThreadName(const char* name)
{
    ThreadName copy{};
    if (name)
        std::strncpy(copy.data(), name, copy.size() - 1);
    return copy;
}

}  // namespace

void SetThreadName(const char* name) noexcept
{
    const ThreadName copy = MakeThreadName(name);
    if (copy[0])
        pthread_setname_np(pthread_self(), copy.data());
}

BackgroundThreads::BackgroundThreads(std::size_t maxRunningCommands, std::size_t maxQueuedCommands)
    : maxRunningCommands_(maxRunningCommands), maxQueuedCommands_(maxQueuedCommands)
{
}

BackgroundThreads::~BackgroundThreads()
{
    Close();
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

bool BackgroundThreads::Launch(std::function<void()> body, const char* name)
{
    if (closed_)
        return false;
    try {
        std::thread([this, body = std::move(body), name = MakeThreadName(name)]() mutable {
            SetThreadName(name.data());
            try {
                body();
            } catch (const std::exception& error) {
                syslog(LOG_ERR, "Background thread ended by an exception: %s", error.what());
            } catch (...) {
                syslog(LOG_ERR, "Background thread ended by an unknown exception");
            }
            // What the thread holds goes before it counts as ended, so a waiter may release
            // what it used: its captures and the TLS library's state of this thread.
            body = nullptr;
            OPENSSL_thread_stop();
            Finished();
        }).detach();
    } catch (const std::system_error& error) {
        syslog(LOG_ERR, "Could not start a thread: %s", error.what());
        return false;
    }
    ++running_;
    return true;
}

void BackgroundThreads::Finished()
{
    // The last touch of this object by the thread: a waiter may destroy it right after.
    std::lock_guard lock(mutex_);
    --running_;
    idle_.notify_all();
}

bool BackgroundThreads::Start(std::function<void()> body, const char* name)
{
    std::lock_guard lock(mutex_);
    return Launch(std::move(body), name);
}

bool BackgroundThreads::Submit(std::function<void()> body)
{
    std::lock_guard lock(mutex_);
    if (closed_)
        return false;
    if (commandSlots_ < maxRunningCommands_) {
        if (!Launch([this, first = std::move(body)]() mutable { RunCommands(std::move(first)); }, "command"))
            return false;
        ++commandSlots_;
        return true;
    }
    if (queue_.size() >= maxQueuedCommands_) {
        syslog(LOG_ERR, "Too many commands waiting for a thread; command dropped");
        return false;
    }
    queue_.push_back(std::move(body));
    return true;
}

// One command slot: runs its first body, then takes queued ones until the queue is empty.
void BackgroundThreads::RunCommands(std::function<void()> body)
{
    for (;;) {
        try {
            body();
        } catch (const std::exception& error) {
            syslog(LOG_ERR, "Command thread ended by an exception: %s", error.what());
        } catch (...) {
            syslog(LOG_ERR, "Command thread ended by an unknown exception");
        }
        body = nullptr;  // its captures go before the next one starts
        std::lock_guard lock(mutex_);
        if (queue_.empty() || closed_) {
            --commandSlots_;
            return;
        }
        body = std::move(queue_.front());
        queue_.pop_front();
    }
}

void BackgroundThreads::Close()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(queue_);
    }
}

bool BackgroundThreads::WaitIdle(std::chrono::steady_clock::duration bound)
{
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, bound, [this] { return running_ == 0; });
}

std::size_t BackgroundThreads::Running() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t BackgroundThreads::Queued() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}

BackgroundThreads& BackgroundThreads::Instance()
{
    // Never destroyed: detached threads may still run while static objects go at exit.
    static BackgroundThreads* instance = new BackgroundThreads();
    return *instance;
}

}  // namespace Util
