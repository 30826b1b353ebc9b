#include "platform/background_threads.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

BackgroundThreads::BackgroundThreads(std::size_t maxRunningCommands, std::size_t maxQueuedCommands,
                                     std::size_t maxRunningRuns, std::size_t maxQueuedRuns, std::size_t maxRunningViews,
                                     std::size_t maxQueuedViews, std::size_t maxRunningViewsPerFileSystem)
    : commands_{maxRunningCommands, maxQueuedCommands, "command", 0, {}},
      runs_{maxRunningRuns, maxQueuedRuns, "run", 0, {}},
      views_{maxRunningViews, maxQueuedViews, "view", maxRunningViewsPerFileSystem, {}}
{
}

BackgroundThreads::~BackgroundThreads()
{
    Close();
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

bool BackgroundThreads::Launch(std::function<void()>& body, const char* name, bool quiet)
{
    if (closed_)
        return false;
    // Shared with the thread, so that the body is still here when no thread could be made.
    auto held = std::make_shared<std::function<void()>>(std::move(body));
    try {
        std::thread([this, held, name = MakeThreadName(name)] {
            SetThreadName(name.data());
            std::function<void()> own = std::move(*held);
            try {
                own();
            } catch (const std::exception& error) {
                syslog(LOG_ERR, "Background thread ended by an exception: %s", error.what());
            } catch (...) {
                syslog(LOG_ERR, "Background thread ended by an unknown exception");
            }
            // What the thread holds goes before it counts as ended, so a waiter may release
            // what it used: its captures and the TLS library's state of this thread.
            own = nullptr;
            OPENSSL_thread_stop();
            Finished();
        }).detach();
    } catch (const std::system_error& error) {
        if (!quiet)
            syslog(LOG_ERR, "Could not start a thread: %s", error.what());
        body = std::move(*held);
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
    // A thread has ended: the kept bodies try again, oldest first, until one cannot start.
    while (!deferred_.empty() && !closed_) {
        Kept& next = deferred_.front();
        if (!Launch(next.body, next.name.c_str(), true))
            break;
        deferred_.erase(deferred_.begin());
    }
    idle_.notify_all();
}

bool BackgroundThreads::Start(std::function<void()> body, const char* name)
{
    std::lock_guard lock(mutex_);
    return Launch(body, name);
}

bool BackgroundThreads::StartWhenPossible(std::function<void()> body, const char* name)
{
    std::lock_guard lock(mutex_);
    if (closed_)
        return false;
    if (deferred_.empty() && Launch(body, name))
        return true;
    if (deferred_.size() >= kMaxDeferredStarts)
        return false;
    deferred_.push_back({std::move(body), name ? name : ""});
    return true;
}

BackgroundThreads::LaneState& BackgroundThreads::StateOf(Lane lane)
{
    return const_cast<LaneState&>(std::as_const(*this).StateOf(lane));
}

const BackgroundThreads::LaneState& BackgroundThreads::StateOf(Lane lane) const
{
    switch (lane) {
    case Lane::Runs:
        return runs_;
    case Lane::Views:
        return views_;
    case Lane::Commands:
        break;
    }
    return commands_;
}

bool BackgroundThreads::PlaceFree(const LaneState& lane, std::uint64_t place) const
{
    if (lane.maxPerPlace == 0)
        return true;
    const auto it = lane.placed.find(place);
    return it == lane.placed.end() || it->second < lane.maxPerPlace;
}

BackgroundThreads::Admission BackgroundThreads::Submit(std::function<void()> body, Lane lane, std::uint64_t place,
                                                       std::string label)
{
    std::lock_guard lock(mutex_);
    LaneState& state = StateOf(lane);
    if (state.maxPerPlace == 0)
        place = 0;
    if (closed_ || state.closed)
        return Admission::Closed;
    if (state.slots < state.maxRunning && PlaceFree(state, place)) {
        std::function<void()> slot = [this, &state, place, first = std::move(body)]() mutable {
            RunLane(state, place, std::move(first));
        };
        if (!Launch(slot, state.threadName))
            return Admission::NoThread;
        ++state.slots;
        if (state.maxPerPlace != 0)
            ++state.placed[place];
        return Admission::Taken;
    }
    if (state.queue.size() >= state.maxQueued) {
        if (lane == Lane::Commands)
            syslog(LOG_ERR, "Too many commands waiting for a thread; command dropped");
        if (lane == Lane::Views)
            syslog(LOG_ERR, "Too many file views waiting for a thread; view dropped");
        return Admission::QueueFull;
    }
    state.queue.push_back({place, std::move(body), std::move(label)});
    return Admission::Taken;
}

// One slot of a lane: runs its first body, then takes queued ones, the first whose place has a slot
// free, until none is left that may run.
void BackgroundThreads::RunLane(LaneState& lane, std::uint64_t place, std::function<void()> body)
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
        if (lane.maxPerPlace != 0 && --lane.placed[place] == 0)
            lane.placed.erase(place);
        const auto next = closed_ || lane.closed
            ? lane.queue.end()
            : std::find_if(lane.queue.begin(), lane.queue.end(),
                           [&](const QueuedBody& queued) { return PlaceFree(lane, queued.place); });
        if (next == lane.queue.end()) {
            --lane.slots;
            return;
        }
        place = next->place;
        body = std::move(next->body);
        lane.queue.erase(next);
        if (lane.maxPerPlace != 0)
            ++lane.placed[place];
    }
}

void BackgroundThreads::Forget(LaneState& lane, std::deque<QueuedBody>& forgotten)
{
    lane.closed = true;
    for (QueuedBody& queued : lane.queue)
        forgotten.push_back(std::move(queued));
    lane.queue.clear();
}

std::vector<std::string> BackgroundThreads::LabelsOf(const std::deque<QueuedBody>& forgotten)
{
    std::vector<std::string> labels;
    labels.reserve(forgotten.size());
    for (const QueuedBody& queued : forgotten)
        labels.push_back(queued.label);
    return labels;
}

std::vector<std::string> BackgroundThreads::CloseLane(Lane lane)
{
    std::deque<QueuedBody> dropped;
    {
        std::lock_guard lock(mutex_);
        Forget(StateOf(lane), dropped);
    }
    // The bodies go here, outside the lock.
    return LabelsOf(dropped);
}

std::vector<std::string> BackgroundThreads::Close()
{
    std::deque<QueuedBody> dropped;
    std::vector<Kept> droppedStarts;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (LaneState* lane : {&commands_, &views_, &runs_})
            Forget(*lane, dropped);
        droppedStarts.swap(deferred_);
    }
    // The bodies go here, outside the lock.
    return LabelsOf(dropped);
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

std::size_t BackgroundThreads::Queued(Lane lane) const
{
    std::lock_guard lock(mutex_);
    return StateOf(lane).queue.size();
}

std::size_t BackgroundThreads::Deferred() const
{
    std::lock_guard lock(mutex_);
    return deferred_.size();
}

BackgroundThreads& BackgroundThreads::Instance()
{
    // Never destroyed: detached threads may still run while static objects go at exit.
    static BackgroundThreads* instance = new BackgroundThreads();
    return *instance;
}

}  // namespace Util
