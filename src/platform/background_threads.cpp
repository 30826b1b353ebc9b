#include "platform/background_threads.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/resource.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/stop_line.h"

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

void* RunStarted(void* argument) noexcept
{
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    try {
        (*body)();
    } catch (...) {
    }
    return nullptr;
}

}  // namespace

int StartDetachedThread(std::function<void()>& body, std::size_t stackSize) noexcept
{
    std::unique_ptr<std::function<void()>> owned;
    try {
        owned = std::make_unique<std::function<void()>>(std::move(body));
    } catch (...) {
        return ENOMEM;
    }
    pthread_attr_t attributes;
    int error = ::pthread_attr_init(&attributes);
    if (error != 0) {
        body = std::move(*owned);
        return error;
    }
    if (stackSize != 0)
        ::pthread_attr_setstacksize(&attributes, stackSize);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    error = ::pthread_create(&thread, &attributes, RunStarted, owned.get());
    ::pthread_attr_destroy(&attributes);
    if (error != 0) {
        body = std::move(*owned);
        return error;
    }
    owned.release();
    return 0;
}

std::size_t ViewsForAddressSpace(std::size_t bound)
{
    std::uint64_t space = std::numeric_limits<std::uint64_t>::max();
    if (sizeof(void*) < 8)
        space = std::uint64_t{2} << 30;
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        space = std::min<std::uint64_t>(space, limit.rlim_cur);
    const std::uint64_t views = space / 2 / BackgroundThreads::kViewAddressSpace;
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(views, bound)));
}

void SetThreadName(const char* name) noexcept
{
    const ThreadName copy = MakeThreadName(name);
    if (copy[0])
        pthread_setname_np(pthread_self(), copy.data());
}

BackgroundThreads::BackgroundThreads(std::size_t maxRunningCommands, std::size_t maxQueuedCommands,
                                     std::size_t maxRunningRuns, std::size_t maxQueuedRuns)
    : BackgroundThreads(maxRunningCommands, maxQueuedCommands, maxRunningRuns, maxQueuedRuns, ViewAllowance{})
{
}

BackgroundThreads::BackgroundThreads(std::size_t maxRunningCommands, std::size_t maxQueuedCommands,
                                     std::size_t maxRunningRuns, std::size_t maxQueuedRuns, ViewAllowance views)
    : commands_{maxRunningCommands, maxQueuedCommands, "command", 0},
      runs_{maxRunningRuns, maxQueuedRuns, "run", 0},
      views_{views.viewsBeyondTheirOwn, views.viewsWaiting, "view", kViewStackSize,
             views.viewsOfItsOwn, views.fileSystemsViewed, views.viewsAtMost, views.viewsRunning}
{
}

BackgroundThreads::~BackgroundThreads()
{
    Close();
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

bool BackgroundThreads::Launch(std::function<void()>& body, const char* name, bool quiet, std::size_t stackSize)
{
    if (closed_)
        return false;
    // Shared with the thread, so that the body is still here when no thread could be made.
    auto held = std::make_shared<std::function<void()>>(std::move(body));
    std::function<void()> thread = [this, held, name = MakeThreadName(name)] {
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
    };
    if (const int error = StartDetachedThread(thread, stackSize); error != 0) {
        if (!quiet)
            syslog(LOG_ERR, "Could not start a thread: %s", std::strerror(error));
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

bool BackgroundThreads::MayTakeOwn(const LaneState& lane, const PlaceState& place)
{
    const std::size_t own = place.running - place.shared;
    return own < lane.ownPerPlace && (own > 0 || lane.placesOwning < lane.maxPlaces);
}

bool BackgroundThreads::MayStart(const LaneState& lane, const PlaceState& place) const
{
    if (lane.slots >= lane.atOnceNow)
        return false;
    if (lane.maxPerPlace != 0 && place.running >= lane.maxPerPlace)
        return false;
    return MayTakeOwn(lane, place) || lane.shared < lane.maxShared;
}

void BackgroundThreads::Occupy(LaneState& lane, std::uint64_t place)
{
    ++lane.slots;
    PlaceState& state = lane.places[place];
    if (MayTakeOwn(lane, state)) {
        if (state.running == state.shared)
            ++lane.placesOwning;
    } else {
        ++state.shared;
        ++lane.shared;
    }
    ++state.running;
}

void BackgroundThreads::Vacate(LaneState& lane, std::uint64_t place)
{
    --lane.slots;
    const auto it = lane.places.find(place);
    PlaceState& state = it->second;
    // A shared slot goes back first: slots of one place are alike, and others may need it.
    if (state.shared > 0) {
        --state.shared;
        --lane.shared;
    } else if (state.running == 1) {
        --lane.placesOwning;
    }
    if (--state.running == 0 && state.waiting.empty())
        lane.places.erase(it);
}

std::optional<BackgroundThreads::QueuedBody> BackgroundThreads::TakeNext(LaneState& lane)
{
    if (closed_ || lane.closed || lane.queued == 0)
        return std::nullopt;
    // The place with the fewest running first, the body that came first among equals.
    auto next = lane.places.end();
    for (auto it = lane.places.begin(); it != lane.places.end(); ++it) {
        const PlaceState& place = it->second;
        if (place.waiting.empty() || !MayStart(lane, place))
            continue;
        if (next == lane.places.end() || place.running < next->second.running ||
            (place.running == next->second.running &&
             place.waiting.front().arrival < next->second.waiting.front().arrival))
            next = it;
    }
    if (next == lane.places.end())
        return std::nullopt;
    QueuedBody body = std::move(next->second.waiting.front());
    next->second.waiting.pop_front();
    --lane.queued;
    Occupy(lane, body.place);
    lane.underWay.emplace(body.arrival, body.label);
    return body;
}

void BackgroundThreads::StartWaiting(LaneState& lane)
{
    while (std::optional<QueuedBody> next = TakeNext(lane)) {
        // Shared with the thread, so that the body is still here when no thread could be made.
        auto held = std::make_shared<QueuedBody>(std::move(*next));
        std::function<void()> slot = [this, &lane, held] { RunLane(lane, std::move(*held)); };
        if (!Launch(slot, lane.threadName, false, lane.stackSize)) {
            // It waits on, first in its line, for a thread that ends.
            Vacate(lane, held->place);
            lane.underWay.erase(held->arrival);
            lane.places[held->place].waiting.push_front(std::move(*held));
            ++lane.queued;
            return;
        }
    }
}

void BackgroundThreads::Enqueue(LaneState& lane, const Place& place, QueuedBody body, std::vector<QueuedBody>& dropped)
{
    PlaceState& own = lane.places[body.place];
    if (own.point.empty())
        own.point = place.point;
    if (lane.queued >= lane.maxQueued) {
        // The place with the most waiting, this body counted: the body's own among equals.
        std::uint64_t most = body.place;
        std::size_t mostWaiting = own.waiting.size() + 1;
        for (const auto& [key, state] : lane.places) {
            if (state.waiting.size() > mostWaiting) {
                most = key;
                mostWaiting = state.waiting.size();
            }
        }
        PlaceState& excess = lane.places[most];
        if (&lane == &views_)
            syslog(LOG_ERR, "Too many file views of the file system at %s waiting for a thread; view dropped",
                   excess.point.c_str());
        else if (&lane == &commands_)
            syslog(LOG_ERR, "Too many commands waiting for a thread; command dropped");
        if (most == body.place && (own.waiting.empty() || body.arrival > own.waiting.back().arrival)) {
            dropped.push_back(std::move(body));
            if (own.running == 0 && own.waiting.empty())
                lane.places.erase(most);
            return;
        }
        dropped.push_back(std::move(excess.waiting.back()));
        excess.waiting.pop_back();
        --lane.queued;
    }
    // In its turn: behind those that came before it.
    auto at = own.waiting.end();
    while (at != own.waiting.begin() && std::prev(at)->arrival > body.arrival)
        --at;
    own.waiting.insert(at, std::move(body));
    ++lane.queued;
}

std::vector<BackgroundThreads::QueuedBody> BackgroundThreads::TakeWaiting(LaneState& lane)
{
    std::vector<QueuedBody> waiting;
    for (auto it = lane.places.begin(); it != lane.places.end();) {
        for (QueuedBody& body : it->second.waiting)
            waiting.push_back(std::move(body));
        it->second.waiting.clear();
        it = it->second.running == 0 ? lane.places.erase(it) : std::next(it);
    }
    lane.queued = 0;
    std::sort(waiting.begin(), waiting.end(),
              [](const QueuedBody& one, const QueuedBody& other) { return one.arrival < other.arrival; });
    return waiting;
}

BackgroundThreads::Admission BackgroundThreads::Submit(std::function<void()> body, Lane lane, Place place,
                                                       std::string label)
{
    // Dropped bodies go after the lock: what they hold may take locks of its own.
    std::vector<QueuedBody> dropped;
    std::lock_guard lock(mutex_);
    LaneState& state = StateOf(lane);
    if (state.maxPerPlace == 0)
        place = {};
    if (closed_ || state.closed)
        return Admission::Closed;
    if (state.atOnce != SIZE_MAX)
        state.atOnceNow = ViewsForAddressSpace(state.atOnce);
    QueuedBody queued{place.fileSystem, state.arrivals++, 0, std::move(body), std::move(label)};
    const auto it = state.places.find(place.fileSystem);
    const bool first = it == state.places.end() || it->second.waiting.empty();
    if (first && MayStart(state, it == state.places.end() ? PlaceState{} : it->second)) {
        auto held = std::make_shared<QueuedBody>(std::move(queued));
        // Noted before the thread may take the body.
        const auto noted = state.underWay.emplace(held->arrival, held->label).first;
        std::function<void()> slot = [this, &state, held] { RunLane(state, std::move(*held)); };
        if (!Launch(slot, state.threadName, false, state.stackSize)) {
            state.underWay.erase(noted);
            return Admission::NoThread;
        }
        Occupy(state, place.fileSystem);
        if (std::string& point = state.places[place.fileSystem].point; point.empty())
            point = place.point;
        return Admission::Taken;
    }
    Enqueue(state, place, std::move(queued), dropped);
    const bool taken = dropped.empty() || dropped.back().arrival != state.arrivals - 1;
    return taken ? Admission::Taken : Admission::QueueFull;
}

namespace {

// What a view's body asked of its lane as it ran: where the rest of its view goes on.
struct ViewFrame {
    std::size_t moves;
    std::optional<BackgroundThreads::Place> place;
    std::function<void()> rest;
};
// The view whose body runs on this thread.
thread_local ViewFrame* running_view = nullptr;

}  // namespace

bool BackgroundThreads::MoveOn(Place place, std::function<void()> rest)
{
    ViewFrame* frame = running_view;
    if (!frame || frame->place || frame->moves >= kMaxViewMoves)
        return false;
    frame->place = std::move(place);
    frame->rest = std::move(rest);
    return true;
}

// One slot of a lane: runs its first body, then takes waiting ones (a view's rest where it moves
// on among them), the first that may start, until none is left that may.
void BackgroundThreads::RunLane(LaneState& lane, QueuedBody current)
{
    for (;;) {
        ViewFrame frame{current.moves, std::nullopt, nullptr};
        running_view = lane.maxPerPlace != 0 ? &frame : nullptr;
        try {
            current.body();
        } catch (const std::exception& error) {
            syslog(LOG_ERR, "Command thread ended by an exception: %s", error.what());
        } catch (...) {
            syslog(LOG_ERR, "Command thread ended by an unknown exception");
        }
        running_view = nullptr;
        current.body = nullptr;  // its captures go before the next one starts
        std::vector<QueuedBody> dropped;
        std::unique_lock lock(mutex_);
        Vacate(lane, current.place);
        lane.underWay.erase(current.arrival);
        if (frame.place) {
            // The view goes on in its turn, as a view of the place it moved to.
            QueuedBody moved{frame.place->fileSystem, current.arrival, current.moves + 1, std::move(frame.rest),
                             std::move(current.label)};
            if (closed_ || lane.closed)
                // Those waiting were named as they were forgotten: so is this one.
                StopLine::Name("%s not run: the daemon was stopping", moved.label.c_str());
            else
                Enqueue(lane, *frame.place, std::move(moved), dropped);
        }
        std::optional<QueuedBody> next = TakeNext(lane);
        if (next)
            StartWaiting(lane);
        lock.unlock();
        dropped.clear();
        if (!next)
            return;
        current = std::move(*next);
    }
}

std::vector<std::string> BackgroundThreads::LabelsOf(const std::vector<QueuedBody>& forgotten)
{
    std::vector<std::string> labels;
    labels.reserve(forgotten.size());
    for (const QueuedBody& queued : forgotten)
        labels.push_back(queued.label);
    return labels;
}

std::vector<std::string> BackgroundThreads::CloseLane(Lane lane)
{
    std::vector<QueuedBody> dropped;
    {
        std::lock_guard lock(mutex_);
        LaneState& state = StateOf(lane);
        state.closed = true;
        dropped = TakeWaiting(state);
    }
    // The bodies go here, outside the lock: what they hold may take locks of its own.
    return LabelsOf(dropped);
}

std::vector<std::string> BackgroundThreads::Close()
{
    std::vector<QueuedBody> dropped;
    std::vector<Kept> droppedStarts;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (LaneState* lane : {&commands_, &views_, &runs_}) {
            lane->closed = true;
            std::vector<QueuedBody> waiting = TakeWaiting(*lane);
            std::move(waiting.begin(), waiting.end(), std::back_inserter(dropped));
        }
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

std::vector<std::string> BackgroundThreads::UnderWay() const
{
    std::vector<std::string> labels;
    std::lock_guard lock(mutex_);
    for (const LaneState* lane : {&commands_, &views_, &runs_}) {
        for (const auto& [arrival, label] : lane->underWay)
            labels.push_back(label);
    }
    return labels;
}

std::size_t BackgroundThreads::Running() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t BackgroundThreads::Queued(Lane lane) const
{
    std::lock_guard lock(mutex_);
    return StateOf(lane).queued;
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
