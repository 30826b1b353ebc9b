#include "actions/file_views.h"

#include <fcntl.h>
#include <poll.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "actions/view_steps.h"
#include "platform/background_threads.h"
#include "platform/bounded_call.h"
#include "platform/descriptors.h"
#include "platform/log.h"
#include "platform/mount_gates.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"
#include "platform/waits.h"

namespace Actions {
namespace Views {

// The mount that holds the path as written: "." and ".." taken as written, a relative path from "/",
// read from the mount table alone, no file system asked.
Util::Mount MountAsWritten(const std::string& path)
{
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string name = path.substr(start, slash - start);
        if (name == "..") {
            if (!names.empty())
                names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        start = slash + 1;
    }
    std::string normal;
    for (const std::string& name : names)
        normal += "/" + name;
    return Util::MountTable::Read().MountOf(normal.empty() ? "/" : normal);
}

// A view's way to the path, placed on the mount that holds it as written where views are placed.
std::shared_ptr<ViewWay> PlacedWay(const Environment& environment, const std::string& path)
{
    return std::make_shared<ViewWay>(path, environment.moveView ? std::optional(MountAsWritten(path)) : std::nullopt);
}

// Walks the view's way as far as its place allows, on the stage's reading thread: what the path
// names, or none. Where the rest of the view (the walk on, or the work on what the path names) asks
// another file system, none comes back and `movesTo` names the mount there.
std::optional<Util::ResolvedPath> WalkHere(Util::MountCalls& calls, const Util::MountTable& table, ViewWay& way,
                                           std::optional<Util::Mount>& movesTo)
{
    const Util::MayCall may = way.on ? Util::OnTheWayTo(table, *way.on) : Util::MayCall();
    switch (way.walk.Go(calls, table, may)) {
    case Util::PathWalk::Stage::Resolved:
        break;
    case Util::PathWalk::Stage::Left:
        movesTo = way.walk.LeftFor();
        return std::nullopt;
    case Util::PathWalk::Stage::Failed:
        return std::nullopt;
    }
    if (way.on && !Util::SameFileSystem(way.walk.Found().mount, *way.on)) {
        movesTo = way.walk.Found().mount;
        return std::nullopt;
    }
    return way.walk.Take();
}

// Hands the rest of the view on to the mount's file system; false, logged, when it cannot.
bool MoveView(const Environment& environment, ViewWay& way, const Util::Mount& to, const std::string& path,
              std::function<void()> rest)
{
    way.on = to;
    if (environment.moveView(to, std::move(rest)))
        return true;
    syslog(LOG_WARNING, "Reading %s refused: its path leads into other file systems more than %zu times",
           Util::EscapeName(path).c_str(), Util::BackgroundThreads::kMaxViewMoves);
    return false;
}

// A view's copy of its stop, counted against its share of the views' descriptors until it is closed.
std::shared_ptr<Util::UniqueFd> CopyStop(int stopEvent, const std::shared_ptr<Util::DescriptorShare>& share)
{
    const int copy = stopEvent >= 0 ? ::fcntl(stopEvent, F_DUPFD_CLOEXEC, 0) : -1;
    if (copy < 0)
        return std::make_shared<Util::UniqueFd>();
    share->Opened();
    return std::shared_ptr<Util::UniqueFd>(new Util::UniqueFd(copy), [share](Util::UniqueFd* stop) {
        delete stop;
        share->Closed();
    });
}

FailingCalls::Next FailingCalls::Pause(Util::MountCalls& calls, const StopWatch& stop)
{
    const Clock::time_point now = Clock::now();
    if (!since_)
        since_ = now;
    else if (now - *since_ >= Util::kMountStallLimit)
        return Next::GiveUp;
    calls.Release();
    const std::shared_ptr<Util::UniqueFd> stopping = stop.Hold();
    if (!stopping)
        return Next::Stopped;
    pollfd wait{stopping->Get(), POLLIN, 0};
    ::poll(&wait, 1, Util::PollTimeout(std::min(now + pause_, calls.Deadline())));
    if (Util::Readable(stopping->Get()) || Clock::now() >= calls.Deadline())
        return Next::Stopped;
    pause_ = std::min(pause_ * 2, kRetryPauseLimit);
    return Next::Again;
}

namespace {

std::string ReopenPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

int OpenToRead(int handle)
{
    const int fd = ::open(ReopenPath(handle).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    return fd;
}


// Logs how a bounded read of `path` ended, when it did not simply succeed: refused by its mount
// (`access`, read once the call is done), past its bound, stalled, or without a thread. A stop is
// not logged.
void LogReadOutcome(const std::string& path, Util::BoundedCall outcome, std::chrono::milliseconds bound,
                    Util::MountAccess access)
{
    switch (outcome) {
    case Util::BoundedCall::Done:
        if (access != Util::MountAccess::Entered)
            Log::Debug("Reading %s refused: its file system does not answer or is busy",
                       Util::EscapeName(path).c_str());
        break;
    case Util::BoundedCall::TimedOut:
        syslog(LOG_WARNING, "Reading %s did not end within %lld ms; refused", Util::EscapeName(path).c_str(),
               static_cast<long long>(bound.count()));
        break;
    case Util::BoundedCall::Stalled:
        Log::Debug("Reading %s refused: its file system does not answer", Util::EscapeName(path).c_str());
        break;
    case Util::BoundedCall::NotStarted:
        syslog(LOG_WARNING, "Reading %s refused: %zu reads still wait on file systems that do not answer",
               Util::EscapeName(path).c_str(), Util::BoundedCallThreads());
        break;
    case Util::BoundedCall::Stopped:
        break;
    }
}

// The time left until the deadline.
std::chrono::milliseconds Left(Clock::time_point deadline)
{
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(0));
}

// A view's share of the views' descriptors, waited for in turn (a view of a file system that holds
// none first) until its deadline; none at the stop or past the deadline (logged as a read that did
// not end in time).
std::shared_ptr<Util::DescriptorShare> TakeShare(const std::string& path, Clock::time_point deadline,
                                                 std::chrono::milliseconds bound, int stopEvent, const ViewWay& way)
{
    std::shared_ptr<Util::DescriptorShare> share = Util::DescriptorShare::Take(
        deadline, stopEvent, Util::DescriptorShare::Kind::View, way.on ? Util::FileSystemOf(*way.on) : 0);
    if (!share && !Util::Readable(stopEvent))
        LogReadOutcome(path, Util::BoundedCall::TimedOut, bound, Util::MountAccess::Entered);
    return share;
}

}  // namespace Views

std::string CleanFolderPath(std::string path)
{
    if (!path.empty() && path.back() == '\\')
        path.pop_back();
    std::size_t position = path.find("\\/");
    while (position != std::string::npos) {
        if (position < 4)
            path.erase(position, 2);
        else
            path.replace(position, 2, "/");
        position = path.find("\\/", position + 1);
    }
    return path;
}

Util::Mount ViewedMount(const std::string& argument, bool folder)
{
    return Views::MountAsWritten(Util::UnescapeName(folder ? CleanFolderPath(argument) : argument));
}

}  // namespace Actions
