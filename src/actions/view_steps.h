// The steps every file or folder view takes, whatever it reads (inside the actions library only):
//  - its place (the file system whose allowance it runs on) and its walk to the path (ViewWay);
//  - its move to another file system's place;
//  - its stop;
//  - its share of the views' descriptors (platform/descriptors.h);
//  - the bounded wait for its reading thread.
// What one file system may hold for its views, and when a view waits: platform/file_system_allowance.h.
//
// The reading of a file's window is in file_window.cpp, the listing of a folder in
// folder_listing.cpp, the typing of files in file_typing.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "actions/actions_environment.h"
#include "platform/bounded_call.h"
#include "platform/descriptors.h"
#include "platform/mount_gates.h"
#include "platform/unique_fd.h"
#include "platform/waits.h"

namespace Actions::Views {

using Clock = std::chrono::steady_clock;

// A view's way to its path, from the place it holds to the next. It holds the walk so far, and the
// mount whose file system is the view's place. None: the view is not placed, and its walk asks any
// file system.
// The view shares it with the reading thread of each stage, which may outlive the view's wait. The
// view takes it back only from a stage that ended.
struct ViewWay {
    Util::PathWalk walk;
    std::optional<Util::Mount> on;

    ViewWay(std::string path, std::optional<Util::Mount> place) : walk(std::move(path)), on(std::move(place)) { }
};

// The mount that holds the path as written: "." and ".." taken as written, a relative path from "/",
// read from the mount table alone, no file system asked.
Util::Mount MountAsWritten(const std::string& path);

// A view's way to the path, placed on the mount that holds it as written where views are placed.
std::shared_ptr<ViewWay> PlacedWay(const Environment& environment, const std::string& path);

// Walks the view's way as far as its place allows, on the stage's reading thread: what the path
// names, or none. Where the rest of the view (the walk on, or the work on what the path names) asks
// another file system, none comes back and `movesTo` names the mount there.
std::optional<Util::ResolvedPath> WalkHere(Util::MountCalls& calls, const Util::MountTable& table, ViewWay& way,
                                           std::optional<Util::Mount>& movesTo);

// Hands the rest of the view on to the mount's file system; false, logged, when it cannot.
bool MoveView(const Environment& environment, ViewWay& way, const Util::Mount& to, const std::string& path,
              std::function<void()> rest);

// The stop of a view as its threads see it: they hold its descriptor only while they wait on it,
// so that a thread given up on holds none. Once the view is gone the stop has come.
class StopWatch {
public:
    explicit StopWatch(const std::shared_ptr<Util::UniqueFd>& stop) : stop_(stop) { }

    bool Came() const
    {
        const std::shared_ptr<Util::UniqueFd> stop = stop_.lock();
        return !stop || Util::Readable(stop->Get());
    }
    // Kept for a wait; null once the view is gone.
    std::shared_ptr<Util::UniqueFd> Hold() const { return stop_.lock(); }

private:
    std::weak_ptr<Util::UniqueFd> stop_;
};

// A view's copy of its stop, counted against its share of the views' descriptors until it is closed.
std::shared_ptr<Util::UniqueFd> CopyStop(int stopEvent, const std::shared_ptr<Util::DescriptorShare>& share);

// The longest pause before a call that failed at once is made again (see FailingCalls).
inline constexpr std::chrono::milliseconds kRetryPauseLimit{100};

// Calls of one file that fail at once without giving anything: EINTR, or EAGAIN where the file was
// opened without blocking. Each is made again after a pause. The pause starts at a millisecond and
// doubles up to kRetryPauseLimit. It is taken outside the mount's turn, so such a file costs
// neither a core nor the turn. Once failures alone have gone on for the stall limit, the file makes
// no progress and is given up, like one whose call stalls.
class FailingCalls {
public:
    enum class Next {
        Again,
        // Failures alone for Util::kMountStallLimit.
        GiveUp,
        // The stop or the deadline came during the pause.
        Stopped,
    };

    // After a call that failed so.
    Next Pause(Util::MountCalls& calls, const StopWatch& stop);
    // After a call that gave something.
    void Reset()
    {
        since_.reset();
        pause_ = std::chrono::milliseconds(1);
    }

private:
    std::optional<Clock::time_point> since_;  // the first of the failures in a row
    std::chrono::milliseconds pause_{1};
};

// Opens what the descriptor (O_PATH) names to read it, without blocking and without the kernel's
// read-ahead. Each read then asks the file system for its own bytes alone, so its time is its
// piece's at the disk's pace, never that of a window of megabytes read ahead.
int OpenToRead(int handle);

// Logs how a bounded read of `path` ended, when it did not simply succeed: refused by its mount
// (`access`, read once the call is done), past its bound, stalled, or without a thread. A stop is
// not logged.
void LogReadOutcome(const std::string& path, Util::BoundedCall outcome, std::chrono::milliseconds bound,
                    Util::MountAccess access);

// The time left until the deadline.
std::chrono::milliseconds Left(Clock::time_point deadline);

// A view's share of the views' descriptors. Shares are waited for in turn, until the deadline. A view
// of a file system that holds none goes first. None at the stop or past the deadline (logged as a
// read that did not end in time).
std::shared_ptr<Util::DescriptorShare> TakeShare(const std::string& path, Clock::time_point deadline,
                                                 std::chrono::milliseconds bound, int stopEvent, const ViewWay& way);

// Runs `read` on a bounded call's thread and waits for it up to the deadline (the end of its bound),
// or until `stopEvent` is readable. `read` owns all it uses, and says in its argument when a mount
// refused it. Gives what `read` gave; none when it did not end in time, its mount stalled under it,
// the stop came first, or every such thread was taken. A mount that does not answer is logged by its
// gate, once.
template <typename Read>
auto ReadWithin(const std::string& path, Read read, Clock::time_point deadline, std::chrono::milliseconds bound,
                int stopEvent, const char* name) -> decltype(read(std::declval<Util::MountAccess&>()))
{
    struct Outcome {
        decltype(read(std::declval<Util::MountAccess&>())) value;
        Util::MountAccess access = Util::MountAccess::Entered;
    };
    const auto result = std::make_shared<Outcome>();
    const Util::BoundedCall outcome = Util::RunWithin(
        [result, read = std::move(read)] { result->value = read(result->access); }, Left(deadline), stopEvent, name);
    if (outcome != Util::BoundedCall::Done) {
        LogReadOutcome(path, outcome, bound, Util::MountAccess::Entered);
        return {};
    }
    LogReadOutcome(path, outcome, bound, result->access);
    return std::move(result->value);
}

}  // namespace Actions::Views
