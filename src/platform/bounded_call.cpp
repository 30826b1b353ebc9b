#include "platform/bounded_call.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/background_threads.h"
#include "platform/descriptors.h"
#include "platform/waits.h"

namespace Util {

namespace {

// Trivially destroyed: a thread still blocked when the process exits may count down after
// the static destructors ran.
std::atomic<std::size_t> alive_calls{0};

// The caller's side of a call: the thread holds it only to tell that it finished, so that a thread
// given up on holds no descriptor of it. Its event counts against the caller's share of the views'
// descriptors, if it has one.
struct Call {
    std::shared_ptr<TurnWatch> turns = std::make_shared<TurnWatch>();
    CountedFd done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::mutex mutex;
    bool finished = false;  // under mutex
};

// Starts the body on a detached thread with a stack of kBoundedCallStackSize; false, logged, when
// none could be made.
bool StartSmall(std::function<void()> body) noexcept
{
    if (const int error = StartDetachedThread(body, kBoundedCallStackSize); error != 0) {
        syslog(LOG_ERR, "Could not start a thread: %s", std::strerror(error));
        return false;
    }
    return true;
}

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

namespace {

// Starts the work on a counted thread of its own; null when every thread is taken or none could be
// made.
std::shared_ptr<Call> StartCall(std::function<void()> work, const char* name)
{
    if (!TakeThread())
        return nullptr;
    std::shared_ptr<Call> call;
    try {
        call = std::make_shared<Call>();
        if (call->done.Get() < 0) {
            --alive_calls;
            return nullptr;
        }
        const bool started = StartSmall([work = std::move(work), turns = call->turns, told = std::weak_ptr<Call>(call),
                                         name = std::string(name ? name : "")]() mutable {
            SetThreadName(name.c_str());
            TurnWatch::WatchThisThread(turns);
            try {
                work();
            } catch (...) {
            }
            TurnWatch::WatchThisThread(nullptr);
            // Counted no more before the caller hears of it: past here the thread touches only
            // what it owns.
            work = nullptr;
            --alive_calls;
            // A caller that gave up on it is gone, with what it waited on.
            if (const std::shared_ptr<Call> caller = told.lock()) {
                {
                    const std::lock_guard lock(caller->mutex);
                    caller->finished = true;
                }
                const std::uint64_t one = 1;
                (void)!::write(caller->done.Get(), &one, sizeof one);
            }
        });
        if (!started) {
            --alive_calls;
            return nullptr;
        }
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Could not start a thread: %s", error.what());
        --alive_calls;
        return nullptr;
    }
    return call;
}

bool Finished(Call& call)
{
    const std::lock_guard lock(call.mutex);
    return call.finished;
}

}  // namespace

BoundedCall RunWithin(std::function<void()> work, std::chrono::milliseconds bound, int stopEvent, const char* name)
{
    std::vector<std::function<void()>> works;
    works.push_back(std::move(work));
    return RunEachWithin(std::move(works), 1, std::chrono::steady_clock::now() + bound, stopEvent, name).front();
}

std::vector<BoundedCall> RunEachWithin(std::vector<std::function<void()>> works, std::size_t atOnce,
                                       std::chrono::steady_clock::time_point deadline, int stopEvent, const char* name)
{
    using Clock = std::chrono::steady_clock;
    std::vector<BoundedCall> outcomes(works.size(), BoundedCall::TimedOut);
    atOnce = std::clamp<std::size_t>(atOnce, 1, kMaxLookupsAtOnce);
    struct Running {
        std::size_t index;
        std::shared_ptr<Call> call;
    };
    std::vector<Running> running;
    std::size_t next = 0;
    const auto stopAll = [&] {
        for (const Running& run : running)
            outcomes[run.index] = BoundedCall::Stopped;
        for (std::size_t i = next; i < works.size(); ++i)
            outcomes[i] = BoundedCall::Stopped;
        return outcomes;
    };
    for (;;) {
        if (Readable(stopEvent))
            return stopAll();
        Clock::time_point now = Clock::now();
        while (running.size() < atOnce && next < works.size() && now < deadline) {
            std::shared_ptr<Call> call = StartCall(std::move(works[next]), name);
            if (call)
                running.push_back({next, std::move(call)});
            else
                outcomes[next] = BoundedCall::NotStarted;
            ++next;
        }
        if (running.empty())
            return outcomes;
        // The call a work runs within a turn is looked at once it has run kCallLookEvery, as its
        // gate asks (its thread each kCallLookEvery, the file system at its stall), and at most a
        // stall limit after the last look while it runs none: a call that enters a dead file system
        // is given up on at its stall, one that waits on a slow one that answers is not, and a call
        // that holds no turn wakes its caller a few times at most.
        Clock::time_point look = deadline;
        bool ended = false;
        now = Clock::now();
        for (auto it = running.begin(); it != running.end();) {
            const std::optional<Clock::duration> held = it->call->turns->HeldFor();
            const bool finished = Finished(*it->call);
            const bool stalled = !finished && held && *held >= kCallLookEvery && it->call->turns->Stalled();
            if (finished || (stalled && *held >= kMountStallLimit)) {
                outcomes[it->index] = finished ? BoundedCall::Done : BoundedCall::Stalled;
                it = running.erase(it);
                ended = true;
                continue;
            }
            if (!held)
                look = std::min(look, now + kMountStallLimit);
            else if (*held < kCallLookEvery)
                look = std::min(look, now + (kCallLookEvery - *held));
            else if (stalled)
                look = std::min(look, now + (kMountStallLimit - *held));
            else
                look = std::min(look, std::max(it->call->turns->NextLook(), now + std::chrono::milliseconds(10)));
            ++it;
        }
        if (ended)
            continue;
        if (now >= deadline)
            return outcomes;
        std::vector<pollfd> waits;
        for (const Running& run : running)
            waits.push_back({run.call->done.Get(), POLLIN, 0});
        if (stopEvent >= 0)
            waits.push_back({stopEvent, POLLIN, 0});
        if (::poll(waits.data(), waits.size(), PollTimeout(std::min(deadline, look))) < 0 && errno != EINTR)
            return outcomes;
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
        const bool started = StartSmall([this, body = std::move(body), name = std::string(name ? name : "")]() mutable {
            SetThreadName(name.c_str());
            try {
                body();
            } catch (...) {
            }
            // What the body held goes before the thread counts no more.
            body = nullptr;
            --alive_;
        });
        if (!started)
            --alive_;
        return started;
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Could not start a thread: %s", error.what());
        --alive_;
        return false;
    }
}

}  // namespace Util
