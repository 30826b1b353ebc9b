#include "platform/bounded_call.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/background_threads.h"
#include "platform/unique_fd.h"
#include "platform/waits.h"

namespace Util {

namespace {

// Trivially destroyed: a thread still blocked when the process exits may count down after
// the static destructors ran.
std::atomic<std::size_t> alive_calls{0};

struct Call {
    std::function<void()> work;
    std::shared_ptr<TurnWatch> turns = std::make_shared<TurnWatch>();
    UniqueFd done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::mutex mutex;
    bool finished = false;  // under mutex
};

bool TakeThread() noexcept
{
    std::size_t count = alive_calls.load();
    do {
        if (count >= kMaxBoundedCallThreads)
            return false;
    } while (!alive_calls.compare_exchange_weak(count, count + 1));
    return true;
}

}  // namespace

BoundedCall RunWithin(std::function<void()> work, std::chrono::milliseconds bound, int stopEvent, const char* name)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    if (Readable(stopEvent))
        return BoundedCall::Stopped;
    if (!TakeThread())
        return BoundedCall::NotStarted;
    std::shared_ptr<Call> call;
    try {
        call = std::make_shared<Call>();
        call->work = std::move(work);
        if (call->done.Get() < 0) {
            --alive_calls;
            return BoundedCall::NotStarted;
        }
        std::thread([call, name = std::string(name ? name : "")] {
            SetThreadName(name.c_str());
            TurnWatch::WatchThisThread(call->turns);
            try {
                call->work();
            } catch (...) {
            }
            TurnWatch::WatchThisThread(nullptr);
            // Counted no more before the caller hears of it: past here the thread touches only
            // what it owns.
            call->work = nullptr;
            --alive_calls;
            {
                const std::lock_guard lock(call->mutex);
                call->finished = true;
            }
            const std::uint64_t one = 1;
            (void)!::write(call->done.Get(), &one, sizeof one);
        }).detach();
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Could not start a thread: %s", error.what());
        --alive_calls;
        return BoundedCall::NotStarted;
    }

    for (;;) {
        // The turn a work holds is looked at when it would stall, and at most a stall limit after
        // the last look while it holds none: a call that enters a dead mount is given up on
        // within two limits, and a call that holds no turn wakes its caller a few times at most.
        const std::optional<std::chrono::steady_clock::duration> held = call->turns->HeldFor();
        if (held && *held >= kMountStallLimit)
            return BoundedCall::Stalled;
        const auto look = std::chrono::steady_clock::now() + (held ? kMountStallLimit - *held : kMountStallLimit);
        pollfd waits[2] = {{call->done.Get(), POLLIN, 0}, {stopEvent, POLLIN, 0}};
        const int ready = ::poll(waits, stopEvent >= 0 ? 2 : 1, PollTimeout(std::min(deadline, look)));
        {
            const std::lock_guard lock(call->mutex);
            if (call->finished)
                return BoundedCall::Done;
        }
        if (ready < 0 && errno != EINTR)
            return BoundedCall::TimedOut;
        if (ready > 0 && waits[1].revents != 0)
            return BoundedCall::Stopped;
        if (std::chrono::steady_clock::now() >= deadline)
            return BoundedCall::TimedOut;
    }
}

std::size_t BoundedCallThreads() noexcept
{
    return alive_calls.load();
}

bool DetachedThreads::Start(std::function<void()> body, const char* name) noexcept
{
    if (alive_.fetch_add(1) >= limit_) {
        --alive_;
        return false;
    }
    try {
        std::thread([this, body = std::move(body), name = std::string(name ? name : "")]() mutable {
            SetThreadName(name.c_str());
            try {
                body();
            } catch (...) {
            }
            // What the body held goes before the thread counts no more.
            body = nullptr;
            --alive_;
        }).detach();
        return true;
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Could not start a thread: %s", error.what());
        --alive_;
        return false;
    }
}

}  // namespace Util
