#include "actions/file_views.h"

#include <dirent.h>
#include <fcntl.h>
#include <magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "actions/typing_buffers.h"
#include "platform/background_threads.h"
#include "platform/bounded_call.h"
#include "platform/descriptors.h"
#include "platform/log.h"
#include "platform/mount_gates.h"
#include "platform/scope_guard.h"
#include "platform/stop_line.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"
#include "platform/waits.h"
#include "service/connection.h"

namespace Actions {
namespace {

using Clock = std::chrono::steady_clock;

// Entries between two looks at the stop.
constexpr std::size_t kStopLookEvery = 16;
// The longest pause before a call that failed at once is made again (see FailingCalls).
constexpr std::chrono::milliseconds kRetryPauseLimit{100};

std::string FileName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& folder, const std::string& name)
{
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

std::string ReopenPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// A view's way to its path, from the place it holds to the next: the walk so far, and the mount
// whose file system the view's place is on (none: the view is not placed, and its walk asks any
// file system). Shared by the view and the reading thread of each stage, which may outlive the
// view's wait: the view takes it back only from a stage that ended.
struct ViewWay {
    Util::PathWalk walk;
    std::optional<Util::Mount> on;

    ViewWay(std::string path, std::optional<Util::Mount> place) : walk(std::move(path)), on(std::move(place)) { }
};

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

// What a stage of a file's view read: the text, or none; where the rest of the view asks another
// file system, none, and the mount there.
struct FileRead {
    std::optional<std::string> text;
    std::optional<Util::Mount> movesTo;

    FileRead() = default;
    FileRead(std::nullopt_t) { }
    FileRead(std::string read) : text(std::move(read)) { }
};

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

// The file types of `file -i` (libmagic, the library `file` is built on): TEXT where the MIME type
// holds "text/". Its database is loaded once for all the listings that type files at the time, and
// closed once none does, so nothing stays loaded between listings; its cookie types one file at a
// time.
class FileTypes {
public:
    // None when the database cannot be loaded (logged).
    static std::shared_ptr<FileTypes> Use()
    {
        // Never destroyed: a typing thread may outlive the static objects at exit.
        static std::mutex* const mutex = new std::mutex;
        static std::weak_ptr<FileTypes>* const loaded = new std::weak_ptr<FileTypes>;
        const std::lock_guard lock(*mutex);
        if (std::shared_ptr<FileTypes> types = loaded->lock())
            return types;
        magic_t cookie = magic_open(MAGIC_MIME_TYPE);
        if (cookie && magic_load(cookie, nullptr) != 0) {
            syslog(LOG_ERR, "Could not load the file types: %s", magic_error(cookie));
            magic_close(cookie);
            cookie = nullptr;
        }
        if (!cookie)
            return nullptr;
        std::size_t bytesMax = 0;
        if (magic_getparam(cookie, MAGIC_PARAM_BYTES_MAX, &bytesMax) != 0 || bytesMax == 0)
            bytesMax = 1u << 20;
        std::shared_ptr<FileTypes> types(new FileTypes(cookie, bytesMax));
        *loaded = types;
        return types;
    }
    ~FileTypes() { magic_close(cookie_); }
    FileTypes(const FileTypes&) = delete;
    FileTypes& operator=(const FileTypes&) = delete;

    // As many bytes as `file` reads of a file.
    std::size_t BytesMax() const { return bytesMax_; }

    bool IsText(const char* bytes, std::size_t size)
    {
        const std::lock_guard lock(mutex_);
        const char* mime = magic_buffer(cookie_, bytes, size);
        return mime && std::strstr(mime, "text/") != nullptr;
    }

private:
    FileTypes(magic_t cookie, std::size_t bytesMax) : cookie_(cookie), bytesMax_(bytesMax) { }

    std::mutex mutex_;
    magic_t cookie_;
    const std::size_t bytesMax_;
};

// What the typing of one file system's files needs beside the piece being read: the file types, the
// file system's typing buffers and the one lent for the file being typed. Whoever waits for the
// typing holds it; the typing thread takes it only between its calls (a weak pointer), so that once
// the wait was given up a thread stranded in a read keeps its piece alone, and the buffer goes back
// at once.
struct TypingKit {
    std::shared_ptr<FileTypes> types;
    std::shared_ptr<TypingBuffers> buffers;
    std::unique_ptr<TypingBuffer> lent;

    TypingKit(std::shared_ptr<FileTypes> use, Util::FileSystemKey fileSystem)
        : types(std::move(use)), buffers(TypingBuffers::For(fileSystem, MappedBytes::PageRound(types->BytesMax())))
    {
    }
    ~TypingKit() { Done(); }
    TypingKit(const TypingKit&) = delete;
    TypingKit& operator=(const TypingKit&) = delete;

    // For the file system's files; none when the file types cannot be loaded.
    static std::shared_ptr<TypingKit> Make(Util::FileSystemKey fileSystem)
    {
        std::shared_ptr<FileTypes> types = FileTypes::Use();
        return types ? std::make_shared<TypingKit>(std::move(types), fileSystem) : nullptr;
    }

    // The file was typed (or given up): its buffer goes back, for the next file.
    void Done() { buffers->GiveBack(std::move(lent)); }
};

// Calls of one file that fail at once without giving anything (EINTR; EAGAIN where the file was
// opened without blocking): each is made again after a pause, from a millisecond growing to
// kRetryPauseLimit, taken outside the mount's turn, so that such a file costs neither a core nor the
// turn. Once failures alone have gone on for the stall limit, the file makes no progress and is given
// up, as one whose call stalls.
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
    Next Pause(Util::MountCalls& calls, const StopWatch& stop)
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

// How the typing of one file ended.
enum class Typed {
    Text,
    // Not text, or not to be typed: empty, or not to be opened.
    Other,
    // Not typed: its reads failed again and again for the stall limit.
    Failing,
    // Not typed: its name no longer leads to a regular file.
    NotRegular,
    // Not typed, nor is any file after it: the typing is cut (its mount refused a call, the deadline
    // passed or the stop came, or the view took what was found).
    TypingCut,
};

// Opens what the descriptor (O_PATH) names to read it, without blocking, and without the kernel's
// read-ahead: each read then asks the file system for its own bytes alone, so that its time is its
// piece's at the disk's pace, never that of a window of megabytes read ahead.
int OpenToRead(int handle)
{
    const int fd = ::open(ReopenPath(handle).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    return fd;
}

// Types the regular file the descriptor (O_PATH, closed once the file is open) names: its bytes
// are read within its mount's turn, in pieces, without blocking, and typed outside it. A file whose
// bytes to type fit in a piece is read into the piece alone; a bigger one into a buffer of its file
// system's typing buffers, lent before the file is opened, outside its turn (waiting while they are
// all lent), and taken back once it is typed. An empty file is not text, as `file -i` names it
// inode/x-empty without reading it; nor is one that cannot be opened. A file that grew past a piece
// after its status was read is typed on its first piece.
Typed TypeFile(Util::MountCalls& calls, const Util::Mount& mount, Util::CountedFd handle, const struct stat& status,
               const std::weak_ptr<TypingKit>& kit, MappedBytes& piece, const StopWatch& stop)
{
    if (status.st_size == 0)
        return Typed::Other;
    if (!piece.Data())
        return Typed::Other;
    std::size_t bytesMax = 0;
    bool big = false;
    {
        std::shared_ptr<TypingKit> held = kit.lock();
        if (!held)
            return Typed::TypingCut;
        bytesMax = held->types->BytesMax();
        big = bytesMax > piece.Size() && static_cast<std::uint64_t>(status.st_size) > piece.Size();
        if (big && !(held->lent = held->buffers->Lend(Clock::now(), -1))) {
            // Nothing waits within the mount's turn, and the wait holds the buffers alone.
            calls.Release();
            const std::shared_ptr<TypingBuffers> buffers = held->buffers;
            held.reset();
            const std::shared_ptr<Util::UniqueFd> stopping = stop.Hold();
            std::unique_ptr<TypingBuffer> lent = stopping ? buffers->Lend(calls.Deadline(), stopping->Get()) : nullptr;
            if (!lent)
                return Typed::TypingCut;
            if (!(held = kit.lock())) {
                buffers->GiveBack(std::move(lent));
                return Typed::TypingCut;
            }
            held->lent = std::move(lent);
        }
    }
    const auto done = Util::MakeScopeGuard([&] {
        if (const std::shared_ptr<TypingKit> held = kit.lock())
            held->Done();
    });
    Util::CountedFd file;
    // A FUSE file's close asks its server too: within a turn.
    const auto close = Util::MakeScopeGuard([&] { calls.Close(mount, file); });
    if (!calls.Make(mount, [&] { file.Reset(OpenToRead(handle.Get())); }))
        return Typed::TypingCut;
    if (file.Get() < 0)
        return Typed::Other;
    handle.Reset();
    // The bytes one read of BytesMax would give, as `file` reads them, here piece by piece: on to a
    // short read at the file's end, and on past a short read short of it.
    std::size_t got = 0;
    FailingCalls failing;
    while (got < bytesMax) {
        if (Clock::now() >= calls.Deadline())
            return Typed::TypingCut;
        // A small file's pieces follow one another in the piece; a big file's each go to its buffer
        // through the buffer's piece, which a read stranded in it keeps.
        std::shared_ptr<MappedBytes> bigPiece;
        if (big) {
            const std::shared_ptr<TypingKit> held = kit.lock();
            if (!held || !held->lent)
                return Typed::TypingCut;
            bigPiece = held->lent->piece;
            if (!bigPiece->Data())
                return Typed::Other;
        }
        const std::size_t ask = big ? std::min(bigPiece->Size(), bytesMax - got) : std::min(piece.Size(), bytesMax) - got;
        if (ask == 0)
            break;
        char* const into = big ? bigPiece->Data() : piece.Data() + got;
        ssize_t count = -1;
        int error = 0;
        if (!calls.Make(mount, [&] {
                count = ::read(file.Get(), into, ask);
                error = errno;
            }))
            return Typed::TypingCut;
        if (count < 0 && (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)) {
            const FailingCalls::Next next = failing.Pause(calls, stop);
            if (next == FailingCalls::Next::Again)
                continue;
            return next == FailingCalls::Next::GiveUp ? Typed::Failing : Typed::TypingCut;
        }
        if (count <= 0)
            break;
        failing.Reset();
        if (big) {
            const std::shared_ptr<TypingKit> held = kit.lock();
            if (!held || !held->lent)
                return Typed::TypingCut;
            std::memcpy(held->lent->bytes.Data() + got, into, static_cast<std::size_t>(count));
        }
        got += static_cast<std::size_t>(count);
        if (static_cast<std::size_t>(count) < ask && static_cast<off_t>(got) >= status.st_size)
            break;
    }
    calls.Close(mount, file);
    calls.Yield();
    const std::shared_ptr<TypingKit> held = kit.lock();
    if (!held)
        return Typed::TypingCut;
    const char* bytes = big ? (held->lent ? held->lent->bytes.Data() : nullptr) : piece.Data();
    return bytes && held->types->IsText(bytes, got) ? Typed::Text : Typed::Other;
}

// ReadFileWindow's work, on the reading thread. On a file system that does not answer any call
// here may block (each lookup, the open, each read of at most a piece): each is made within its
// mount's turn, so the mount is refused to later calls once one has stalled. Where the file honours O_NONBLOCK the
// reads do not block, and a poll waits for more, up to kFileWaitLimit. A read that fails at once
// (EINTR, or nothing to give after a poll found the file readable) is made again after a pause; once
// such failures alone have gone on for the stall limit the file is refused (logged), as it is at the
// deadline or the stop.
FileRead ReadWindowNow(const std::string& path, std::size_t window, Clock::time_point deadline, const StopWatch& stop,
                       ViewWay& way, Util::MountAccess& access)
{
    // Opening a device or a FIFO has effects of its own (a watchdog armed, a tape rewound, a
    // writer woken): the path is looked up without opening what it names, its type checked, and
    // only a regular file is then opened, the same inode through the descriptor.
    Util::MountCalls calls(deadline);
    FileRead read;
    std::optional<Util::ResolvedPath> where = WalkHere(calls, Util::MountTable::Read(), way, read.movesTo);
    access = calls.Refusal();
    if (!where || !S_ISREG(where->status.st_mode))
        return read;
    const Util::Mount& mount = where->mount;
    Util::CountedFd file;
    // A FUSE file's close asks its server too: within a turn.
    const auto close = Util::MakeScopeGuard([&] { calls.Close(mount, file); });
    std::size_t limit = window;
    const bool opened = calls.Make(mount, [&] {
        file.Reset(OpenToRead(where->handle.Get()));
        if (file.Get() >= 0 && ::lseek(file.Get(), -static_cast<off_t>(window), SEEK_END) < 0) {
            // Shorter than the window: the whole file, read from its start.
            ::lseek(file.Get(), 0, SEEK_SET);
            limit = std::max(window, kUnseekableReadLimit);
        }
    });
    access = calls.Refusal();
    if (!opened || file.Get() < 0)
        return std::nullopt;
    // What it names is open.
    where->handle.Reset();
    std::string text;
    std::size_t got = 0;
    bool polled = false;  // the last poll found the file readable
    FailingCalls failing;
    while (got < limit) {
        if (Clock::now() >= deadline)
            return std::nullopt;
        const std::size_t ask = std::min(kReadPiece, limit - got);
        text.resize(got + ask);
        ssize_t count = -1;
        int error = 0;
        if (!calls.Make(mount, [&] {
                count = ::read(file.Get(), text.data() + got, ask);
                error = errno;
            })) {
            access = calls.Refusal();
            return std::nullopt;
        }
        if (count > 0) {
            got += static_cast<std::size_t>(count);
            polled = false;
            failing.Reset();
            continue;
        }
        if (count == 0 || (error != EINTR && error != EAGAIN && error != EWOULDBLOCK))
            break;
        if (error == EINTR || polled) {
            const FailingCalls::Next next = failing.Pause(calls, stop);
            if (next == FailingCalls::Next::Again)
                continue;
            if (next == FailingCalls::Next::GiveUp)
                syslog(LOG_WARNING, "Reading %s refused: its reads failed again and again for %lld ms",
                       Util::EscapeName(path).c_str(), static_cast<long long>(Util::kMountStallLimit.count()));
            return std::nullopt;
        }
        // Nothing waits for the file within the mount's turn.
        calls.Release();
        const std::shared_ptr<Util::UniqueFd> stopping = stop.Hold();
        if (!stopping)
            return std::nullopt;
        pollfd waits[2] = {{file.Get(), POLLIN, 0}, {stopping->Get(), POLLIN, 0}};
        const int ready = ::poll(waits, 2, Util::PollTimeout(std::min(deadline, Clock::now() + kFileWaitLimit)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || waits[1].revents != 0)
            return std::nullopt;
        polled = true;
    }
    text.resize(got);
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    return text;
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

// Runs `read` (which owns all it uses, and says in its argument when a mount refused it) on a
// bounded call's thread and waits for it up to the deadline (the end of its bound), or until
// `stopEvent` is readable; what it gave, or none when it did not end in time, its mount stalled
// under it, the stop came first, or every such thread was taken. A mount that does not answer is
// logged by its gate, once.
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

// What a lookup of an entry gives: its status where it could be read, whether it is a text file,
// and whether its reads failed again and again (then it is not typed).
struct EntryFound {
    std::optional<struct stat> status;
    bool text = false;
    bool failing = false;
};

// Entries of one listing that are asked on another mount than the folder's (a mount point, a link
// into another mount), on a thread beside the listing's: a dead mount strands that thread, not the
// listing. Each name is looked up again from the folder, the part past the folder's mount asked in
// the turn of the mount it leads to. The thread's descriptors are a share of the views' of their
// own. What it finds stays here, for the listing to take whenever it stops waiting.
struct EntriesElsewhere {
    Util::Mount mount;
    std::shared_ptr<const Util::MountTable> table;
    std::shared_ptr<const Util::ResolvedPath> folder;
    StopWatch stop{nullptr};
    Clock::time_point deadline;
    // Held by the listing while it waits for this thread.
    std::weak_ptr<TypingKit> kit;
    struct Entry {
        std::size_t item;
        std::string name;
        bool typed;  // a regular file of its own (not through a link): typed there
    };
    std::vector<Entry> entries;

    std::mutex mutex;
    std::vector<std::pair<std::size_t, EntryFound>> found;  // under mutex
    std::shared_ptr<Util::DescriptorShare> share;  // under mutex

    void Run()
    {
        std::shared_ptr<Util::DescriptorShare> taken;
        if (const std::shared_ptr<Util::UniqueFd> stopping = stop.Hold())
            taken = Util::DescriptorShare::Take(deadline, stopping->Get(), Util::DescriptorShare::Kind::Beside);
        if (!taken)
            return;
        {
            const std::lock_guard lock(mutex);
            share = taken;
        }
        // What is not held any more goes back as the thread ends, not once its siblings have.
        const auto giveBack = Util::MakeScopeGuard([this] {
            const std::lock_guard lock(mutex);
            if (share)
                share->Trim();
            share.reset();
        });
        const Util::DescriptorShare::Use use(std::move(taken));
        Util::MountCalls calls(deadline);
        MappedBytes piece(kReadPiece);
        // Without a kit (the file types could not be loaded), the entries are not typed.
        const bool typing = !kit.expired();
        for (const Entry& entry : entries) {
            if (stop.Came())
                return;
            std::optional<Util::ResolvedPath> where = Util::ResolvePath(calls, *table, entry.name, folder.get());
            if (!where && calls.Refusal() != Util::MountAccess::Entered)
                return;
            if (!where)
                continue;
            EntryFound result;
            result.status = where->status;
            const Typed typed = typing && entry.typed && S_ISREG(where->status.st_mode)
                ? TypeFile(calls, where->mount, std::move(where->handle), where->status, kit, piece, stop)
                : Typed::Other;
            result.text = typed == Typed::Text;
            result.failing = typed == Typed::Failing;
            const std::lock_guard lock(mutex);
            found.emplace_back(entry.item, result);
            if (typed == Typed::TypingCut)
                return;
        }
    }
};

// A regular file of the folder's own mount, to be typed by its name once the entries are read.
struct FileToType {
    std::size_t item;
    std::string name;
};

// What a listing found, as its view takes it.
struct ListingFound {
    // The folder was opened: the items are its listing.
    bool opened = false;
    // Every entry was read (up to kMaxFolderEntries).
    bool entriesRead = false;
    std::vector<Core::FolderItem> items;
    // The files of the folder's own mount to type, and those whose typing ended.
    std::size_t files = 0;
    std::size_t typed = 0;
    // Files whose typing ended untyped: their reads failed again and again (on any mount), or their
    // name no longer led to a regular file.
    std::size_t failing = 0;
    std::size_t notRegular = 0;
    // Why the last call of the listing was refused, if it was.
    Util::MountAccess refusal = Util::MountAccess::Entered;
    // Where the rest of the view goes on: the walk to the folder, or the folder, asks another file
    // system than the view's place.
    std::optional<Util::Mount> movesTo;
};

// One listing's state, shared by the view and the thread that reads the folder, which may outlive
// the view's wait. Each entry is published as it is read, its status and type as they are found,
// so that a view that stops waiting sends what was found so far. Once the view took it (Close), the
// reading thread stops at its next step, and all that the listing held is gone but the piece that a
// thread stranded in a read holds.
struct Listing {
    std::string folder;
    std::shared_ptr<ViewWay> way;
    Clock::time_point deadline;
    StopWatch stop{nullptr};
    // What the reading thread's descriptors count against; what it still holds once the view took
    // what was found counts on until it is closed.
    std::shared_ptr<Util::DescriptorShare> share;

    std::mutex mutex;
    bool closed = false;  // the view took what was found
    ListingFound found;
    std::vector<FileToType> files;
    std::shared_ptr<TypingKit> kit;  // the typing of `files`
    // The folder (O_PATH) while its files are typed: the thread holds it only for each lookup, so
    // that one stranded in a read holds none of it.
    std::shared_ptr<Util::CountedFd> handle;

    // Makes the change under the mutex; false (no change) once the view took what was found.
    template <typename Change> bool Update(Change&& change)
    {
        const std::lock_guard lock(mutex);
        if (closed)
            return false;
        change();
        return true;
    }

    // What was found; the reading thread is told to stop.
    ListingFound Close()
    {
        if (share)
            share->Trim();
        std::shared_ptr<TypingKit> typing;
        std::shared_ptr<Util::CountedFd> folder;
        std::vector<FileToType> dropped;
        const std::lock_guard lock(mutex);
        closed = true;
        typing.swap(kit);
        folder.swap(handle);
        dropped.swap(files);
        return std::move(found);
    }
};

// The folder's mount, and the stream it is read from with the count of its descriptor.
struct OpenFolder {
    Util::ResolvedPath where;
    DIR* directory = nullptr;
    Util::CountedFd counted;
};

// Reads the folder's entries on the listing's thread, asking its own mount only: each entry's lookup
// and status are asked without crossing into another mount (openat2 with RESOLVE_NO_XDEV), so that
// one mounted on an entry, also since the listing began, is never asked within this mount's turn.
// The entries that lead to another mount are asked beside it. False when the listing ends before its
// files are typed, each case told where it matters: a refusal of the folder's mount (kept as
// calls.Refusal(), logged by the view with what was read), the deadline (the view's wait ends then
// too, and logs it), the stop (not logged), or the view took what was found (nothing more to tell).
bool ReadEntries(Listing& listing, const Util::MountTable& table, std::shared_ptr<const Util::MountTable> sharedTable,
                 Util::MountCalls& calls, OpenFolder& open)
{
    const Util::Mount& own = open.where.mount;
    const int folderHandle = open.where.handle.Get();
    // One thread for each file system, however many of its mounts the folder holds.
    std::map<Util::FileSystemKey, std::shared_ptr<EntriesElsewhere>> elsewhere;
    const auto askElsewhere = [&](const Util::Mount& mount, std::size_t item, const std::string& name, bool typed) {
        std::shared_ptr<EntriesElsewhere>& entries = elsewhere[Util::FileSystemOf(mount)];
        if (!entries) {
            entries = std::make_shared<EntriesElsewhere>();
            entries->mount = mount;
        }
        entries->entries.push_back({item, name, typed});
    };
    std::size_t listed = 0;
    for (std::size_t count = 0;; ++count) {
        if (Clock::now() >= listing.deadline || (count % kStopLookEvery == 0 && listing.stop.Came()))
            return false;
        std::string name;
        unsigned char type = DT_UNKNOWN;
        bool more = false;
        if (!calls.Make(own, [&] {
                if (const dirent* entry = ::readdir(open.directory)) {
                    name = entry->d_name;
                    type = entry->d_type;
                    more = true;
                }
            }))
            return false;
        if (!more)
            break;
        if (name == "." || name == "..")
            continue;
        if (listed >= kMaxFolderEntries) {
            syslog(LOG_WARNING, "Folder %s holds more than %zu entries; the rest is left out",
                   Util::EscapeName(listing.folder).c_str(), kMaxFolderEntries);
            break;
        }
        const std::size_t index = listed++;
        // Names are listed as they are, bytes that are not text escaped, so that a listed path
        // leads back to this entry and to no other.
        Core::FolderItem item;
        item.name = Util::EscapeName(name);
        item.path = Util::EscapeName(JoinPath(listing.folder, name));
        item.type = type == DT_DIR ? Core::FolderItemType::Folder : Core::FolderItemType::File;
        if (!listing.Update([&] { listing.found.items.push_back(std::move(item)); }))
            return false;

        // Looked up on the folder's mount; where another mount is mounted on the name, the name is
        // looked up as a mount point (the folder's mount's call) and where it led asked of that
        // mount, beside the listing.
        Util::NameOnMount looked;
        struct stat status { };
        bool statted = false;
        if (!calls.Make(own, [&] {
                looked = Util::OpenOnMount(folderHandle, name, own.id);
                if (looked.handle.Get() >= 0 && !looked.crosses)
                    statted = ::fstat(looked.handle.Get(), &status) == 0;
            }))
            return false;
        Util::CountedFd handle = std::move(looked.handle);
        if (!looked.crosses)
            handle.Reset();
        if (looked.crosses) {
            int fd = handle.Get();
            if (fd < 0) {
                if (!calls.Make(own, [&] {
                        handle.Reset(::openat(folderHandle, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
                    }))
                    return false;
                fd = handle.Get();
            }
            const std::optional<Util::MountId> id = fd >= 0 ? Util::MountIdOf(fd) : std::nullopt;
            if (id && *id != own.id) {
                Util::Mount mount = table.Find(*id);
                if (mount.point.empty() && open.where.path)
                    mount.point = JoinPath(*open.where.path, name);
                askElsewhere(mount, index, name, type == DT_REG || type == DT_UNKNOWN);
                continue;
            }
            if (fd >= 0 && !calls.Make(own, [&] { statted = ::fstat(fd, &status) == 0; }))
                return false;
        }
        if (statted && S_ISLNK(status.st_mode)) {
            // A link is followed as far as the folder's mount goes; where it leads to another mount,
            // the rest is asked beside the listing.
            std::optional<Util::Mount> leftFor;
            const std::optional<Util::ResolvedPath> target =
                Util::ResolvePath(calls, table, name, &open.where, &own, &leftFor);
            if (target) {
                const bool folder = S_ISDIR(target->status.st_mode);
                if (!listing.Update([&] {
                        Core::FolderItem& sent = listing.found.items[index];
                        sent.modified = target->status.st_mtime;
                        sent.type = folder ? Core::FolderItemType::Folder : Core::FolderItemType::File;
                    }))
                    return false;
            } else if (leftFor) {
                askElsewhere(*leftFor, index, name, false);
            } else if (calls.Refusal() != Util::MountAccess::Entered) {
                return false;
            } else if (!listing.Update([&] { listing.found.items[index].type = Core::FolderItemType::File; })) {
                return false;
            }
            continue;
        }
        if (!statted)
            continue;
        if (!listing.Update([&] {
                Core::FolderItem& sent = listing.found.items[index];
                sent.modified = status.st_mtime;
                if (type == DT_UNKNOWN)
                    sent.type = S_ISDIR(status.st_mode) ? Core::FolderItemType::Folder : Core::FolderItemType::File;
                if (S_ISREG(status.st_mode) && status.st_size > 0)
                    listing.files.push_back({index, name});
            }))
            return false;
    }
    // Its stream goes before the entries elsewhere are asked and its files typed: a thread stranded
    // there holds no more than it needs.
    calls.Close(own, open.directory, open.counted);
    calls.Release();
    if (!listing.Update([&] {
            listing.found.entriesRead = true;
            listing.found.files = listing.files.size();
        }))
        return false;
    if (elsewhere.empty())
        return true;

    // The entries on other mounts, a thread for each file system (a few at a time), until the deadline:
    // those not found by then are listed without their status.
    auto folder = std::make_shared<Util::ResolvedPath>();
    folder->handle.Reset(::fcntl(folderHandle, F_DUPFD_CLOEXEC, 0));
    folder->mount = open.where.mount;
    folder->status = open.where.status;
    folder->path = open.where.path;
    std::vector<std::shared_ptr<EntriesElsewhere>> asked;
    // The typing of the entries of each mount, while this listing waits for it.
    std::vector<std::shared_ptr<TypingKit>> kits;
    std::vector<std::function<void()>> works;
    for (auto& [id, entries] : elsewhere) {
        entries->table = sharedTable;
        entries->folder = folder;
        entries->stop = listing.stop;
        entries->deadline = listing.deadline;
        const bool typed = std::any_of(entries->entries.begin(), entries->entries.end(),
                                       [](const EntriesElsewhere::Entry& entry) { return entry.typed; });
        if (typed) {
            if (std::shared_ptr<TypingKit> kit = TypingKit::Make(id)) {
                entries->kit = kit;
                kits.push_back(std::move(kit));
            }
        }
        asked.push_back(entries);
        works.push_back([entries = entries] { entries->Run(); });
    }
    if (const std::shared_ptr<Util::UniqueFd> stopping = listing.stop.Hold())
        Util::RunEachWithin(std::move(works), Util::kMaxCallsAtOnce, listing.deadline, stopping->Get(), "entry-read");
    kits.clear();
    folder.reset();
    // A thread given up on keeps only what it holds.
    for (const std::shared_ptr<EntriesElsewhere>& entries : asked) {
        const std::lock_guard lock(entries->mutex);
        if (entries->share)
            entries->share->Trim();
    }
    if (listing.stop.Came())
        return false;
    for (const std::shared_ptr<EntriesElsewhere>& entries : asked) {
        const std::lock_guard lock(entries->mutex);
        const bool taken = listing.Update([&] {
            for (const auto& [index, result] : entries->found) {
                Core::FolderItem& item = listing.found.items[index];
                item.modified = result.status->st_mtime;
                if (item.type != Core::FolderItemType::Folder)
                    item.type =
                        S_ISDIR(result.status->st_mode) ? Core::FolderItemType::Folder : Core::FolderItemType::File;
                if (result.text) {
                    item.fileType = Core::FileType::Text;
                    item.previewEnabled = true;
                }
                listing.found.failing += result.failing;
            }
        });
        if (!taken)
            return false;
    }
    return true;
}

// Types the files of the folder's own mount, in the listing's order, each by its name: asked again
// without crossing into another mount or following a link, what the name leads to then is typed
// while it is a regular file, whatever its inode number (FUSE file systems number a node afresh
// once the kernel forgot it). One that has become something else is left untyped and counted, as is
// one whose reads fail again and again. Each type, and how far the typing got, is published as
// found. Ends at the stop, a refusal of the mount, the deadline, or once the view took what was
// found.
void TypeFiles(Listing& listing, OpenFolder& open, Util::MountCalls& calls)
{
    std::size_t count = 0;
    if (!listing.Update([&] { count = listing.files.size(); }) || count == 0)
        return;
    std::shared_ptr<TypingKit> made = TypingKit::Make(Util::FileSystemOf(open.where.mount));
    const std::weak_ptr<TypingKit> kit = made;
    std::weak_ptr<Util::CountedFd> folder;
    if (!listing.Update([&] {
            // Without the file types, nothing is left to type.
            if (!made)
                listing.found.files = 0;
            listing.kit = std::move(made);
            listing.handle = std::make_shared<Util::CountedFd>(std::move(open.where.handle));
            folder = listing.handle;
        }) ||
        kit.expired())
        return;
    MappedBytes piece(kReadPiece);
    const Util::Mount& own = open.where.mount;
    for (std::size_t i = 0; i < count; ++i) {
        if (listing.stop.Came() || Clock::now() >= listing.deadline)
            return;
        FileToType file;
        if (!listing.Update([&] { file = listing.files[i]; }))
            return;
        Util::CountedFd handle;
        struct stat status { };
        bool statted = false;
        {
            const std::shared_ptr<Util::CountedFd> at = folder.lock();
            if (!at || !calls.Make(own, [&] {
                    Util::NameOnMount found = Util::OpenOnMount(at->Get(), file.name, own.id);
                    handle = std::move(found.handle);
                    statted = handle.Get() >= 0 && !found.crosses && ::fstat(handle.Get(), &status) == 0;
                }))
                return;
        }
        // Still a regular file: nothing else is ever opened.
        Typed typed = Typed::NotRegular;
        if (statted && S_ISREG(status.st_mode)) {
            typed = TypeFile(calls, own, std::move(handle), status, kit, piece, listing.stop);
            if (typed == Typed::TypingCut)
                return;
            if (typed == Typed::Text || typed == Typed::Other)
                Log::Debug("file type : %s", typed == Typed::Text ? "text" : "other");
        }
        const bool taken = listing.Update([&] {
            if (typed == Typed::Text) {
                listing.found.items[file.item].fileType = Core::FileType::Text;
                listing.found.items[file.item].previewEnabled = true;
            }
            listing.found.failing += typed == Typed::Failing;
            listing.found.notRegular += typed == Typed::NotRegular;
            listing.found.typed = i + 1;
        });
        if (!taken)
            return;
    }
}

// The listing's work, on its bounded call's thread: the entries, then their types.
void ListNow(const std::shared_ptr<Listing>& listing)
{
    const auto table = std::make_shared<const Util::MountTable>(Util::MountTable::Read());
    Util::MountCalls calls(listing->deadline);
    const auto refused = [&] { listing->Update([&] { listing->found.refusal = calls.Refusal(); }); };
    OpenFolder open;
    {
        std::optional<Util::Mount> movesTo;
        std::optional<Util::ResolvedPath> where = WalkHere(calls, *table, *listing->way, movesTo);
        if (movesTo) {
            listing->Update([&] { listing->found.movesTo = std::move(movesTo); });
            return;
        }
        if (!where || !S_ISDIR(where->status.st_mode))
            return refused();
        open.where = std::move(*where);
    }
    Util::CountedFd fd;
    // Its blocks are read as they are listed, none ahead (see OpenToRead).
    if (!calls.Make(open.where.mount, [&] {
            fd.Reset(::openat(open.where.handle.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (fd.Get() >= 0)
                ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_RANDOM);
        }))
        return refused();
    if (fd.Get() < 0)
        return;
    if (!(open.directory = ::fdopendir(fd.Get()))) {
        calls.Close(open.where.mount, fd);
        return;
    }
    fd.HandOver();
    open.counted = std::move(fd);
    // A FUSE folder's close asks its server too: within a turn.
    const auto close = Util::MakeScopeGuard([&] { calls.Close(open.where.mount, open.directory, open.counted); });
    if (!listing->Update([&] { listing->found.opened = true; }))
        return;
    if (!ReadEntries(*listing, *table, table, calls, open))
        return refused();
    TypeFiles(*listing, open, calls);
    refused();
}

// Logs what a listing left out, in one line, with its folder: the entries not read where it was cut
// short, else the files left untyped and why (the typing cut short, reads that failed again and
// again, names that no longer led to a regular file).
void LogLeftOut(const std::string& folder, Util::BoundedCall outcome, const ListingFound& found,
                std::chrono::milliseconds bound)
{
    const bool cut = !found.entriesRead || found.typed < found.files;
    const std::size_t untyped = found.failing + found.notRegular;
    if (!cut && untyped == 0)
        return;
    std::string why;
    if (cut) {
        const bool stalled = outcome == Util::BoundedCall::Stalled || found.refusal == Util::MountAccess::Stalled;
        const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
        why = stalled ? "its file system stopped answering" : "it did not end within " + std::to_string(seconds) + " s";
    }
    if (!found.entriesRead) {
        syslog(LOG_WARNING, "Listing %s cut after %zu entries: %s", Util::EscapeName(folder).c_str(),
               found.items.size(), why.c_str());
        return;
    }
    const auto add = [&why](const std::string& reason) { why += (why.empty() ? "" : "; ") + reason; };
    if (found.failing > 0)
        add(std::to_string(found.failing) + " whose reads failed again and again for " +
            std::to_string(Util::kMountStallLimit.count()) + " ms");
    if (found.notRegular > 0)
        add(std::to_string(found.notRegular) + " no longer a regular file");
    const std::size_t left = found.files - found.typed + untyped;
    if (cut)
        syslog(LOG_WARNING, "Typing the files of %s cut with %zu of them left untyped: %s",
               Util::EscapeName(folder).c_str(), left, why.c_str());
    else
        syslog(LOG_WARNING, "Typing the files of %s left %zu of them untyped: %s", Util::EscapeName(folder).c_str(),
               left, why.c_str());
}

// A file's stage of a view on the view's place: ReadFileWindow's read, or where the rest of the view
// goes on.
FileRead ReadWindowHere(const std::string& path, std::size_t window, std::chrono::milliseconds bound, int stopEvent,
                        std::shared_ptr<ViewWay> way)
{
    const auto deadline = Clock::now() + bound;
    const std::shared_ptr<Util::DescriptorShare> share = TakeShare(path, deadline, bound, stopEvent, *way);
    if (!share)
        return std::nullopt;
    // The reading thread may outlive this call: what it uses is its own; the stop it sees while
    // this call waits. The stop's copy and the call's event count against the share.
    const Util::DescriptorShare::Use counted(share);
    const std::shared_ptr<Util::UniqueFd> stop = CopyStop(stopEvent, share);
    FileRead read = ReadWithin(
        path,
        [stop = StopWatch(stop), share, path, window, deadline, way = std::move(way)](Util::MountAccess& access) {
            const Util::DescriptorShare::Use use(share);
            return ReadWindowNow(path, window, deadline, stop, *way, access);
        },
        deadline, bound, stopEvent, "file-read");
    share->Trim();
    return read;
}

// Reads the file on the view's place and sends it; where the rest of the view asks another file
// system, it moves on there instead, to go on from where it was.
void ReadAndSend(const Environment& environment, const std::string& path, bool tail,
                 const std::shared_ptr<ViewWay>& way)
{
    // The view carries an answer: a stop lets the read go on until the grace ends.
    const int graceEvent = environment.stop ? environment.stop->GraceEvent() : -1;
    const std::string file = Util::UnescapeName(path);
    FileRead read =
        ReadWindowHere(file, tail ? kFileTailWindow : kFileContentWindow, kFileReadTimeLimit, graceEvent, way);
    if (read.movesTo && !Util::Readable(graceEvent) &&
        MoveView(environment, *way, *read.movesTo, file,
                 [environment, path, tail, way] { ReadAndSend(environment, path, tail, way); }))
        return;
    const std::optional<std::string>& text = read.text;
    if (!text && graceEvent >= 0 && Util::Readable(graceEvent)) {
        Util::StopLine::Name("%s of %s not sent: the stop ended its collection",
                             tail ? "SetFileTail" : "SetFileContent", Util::SanitizeUtf8(path).c_str());
        return;
    }
    if (!text) {
        Log::Debug("Can't read the %s file", path.c_str());
        return;
    }
    Log::Debug("%s output for file %s : %zu bytes", tail ? "Tail" : "Content", path.c_str(), text->size());

    // The item names the file as the command did (escapes and all), as text.
    std::string itemPath = Util::SanitizeUtf8(path);
    std::string bytes = *text;
    bytes.push_back('\0');
    Core::FolderItem item;
    item.name = FileName(itemPath);
    item.path = std::move(itemPath);
    item.type = Core::FolderItemType::File;
    item.fileType = Core::FileType::Text;
    item.previewEnabled = true;

    const std::unique_ptr<Connection> connection = environment.connect ? environment.connect() : nullptr;
    if (!connection)
        return;
    const std::string identifier = environment.computerIdentifier();
    if (tail)
        connection->setFileTail(identifier, item, bytes);
    else
        connection->setFileContent(identifier, item, bytes);
}

void SendFile(const Environment& environment, std::optional<std::string> path, bool tail)
{
    if (!path) {
        Log::Debug("%s command without a path", tail ? "File tail" : "File content");
        return;
    }
    ReadAndSend(environment, *path, tail, PlacedWay(environment, Util::UnescapeName(*path)));
}

// What a folder's stage of a view found: the listing (none where the folder cannot be read, the
// stage was stopped or found nothing to send), or where the rest of the view goes on.
struct FolderListed {
    std::optional<std::vector<Core::FolderItem>> items;
    std::optional<Util::Mount> movesTo;
};

FolderListed ListHere(const std::string& folder, std::shared_ptr<ViewWay> way, std::chrono::milliseconds bound,
                      int stopEvent)
{
    // The reading thread may outlive this call: what it uses is its own; the stop it sees while this
    // call waits.
    auto listing = std::make_shared<Listing>();
    listing->folder = folder;
    listing->way = std::move(way);
    listing->deadline = Clock::now() + bound;
    if (!(listing->share = TakeShare(folder, listing->deadline, bound, stopEvent, *listing->way)))
        return {};
    // The stop's copy and the call's event count against the listing's share.
    const Util::DescriptorShare::Use counted(listing->share);
    const std::shared_ptr<Util::UniqueFd> stop = CopyStop(stopEvent, listing->share);
    listing->stop = StopWatch(stop);
    const Util::BoundedCall outcome = Util::RunWithin(
        [listing, share = listing->share] {
            const Util::DescriptorShare::Use use(share);
            ListNow(listing);
        },
        Left(listing->deadline), stopEvent, "folder-read");
    ListingFound found = listing->Close();
    // The reading thread sees the stop too, and may end at it before the wait does: a listing the
    // stop ended is not one that was cut.
    if (outcome == Util::BoundedCall::Stopped || (stopEvent >= 0 && Util::Readable(stopEvent)))
        return {};
    // The way is the view's again once the stage's thread has ended.
    if (outcome == Util::BoundedCall::Done && found.movesTo)
        return {std::nullopt, std::move(found.movesTo)};
    if (outcome == Util::BoundedCall::NotStarted || !found.opened) {
        LogReadOutcome(folder, outcome, bound, found.refusal);
        return {};
    }
    // Cut short (at a call that stalled, a refusal of its mount, or past its bound): the entries read
    // go with the types found.
    LogLeftOut(folder, outcome, found, bound);
    return {std::move(found.items), std::nullopt};
}

// Lists the folder on the view's place and sends it; where the rest of the view asks another file
// system, it moves on there instead, to go on from where it was.
void ListAndSend(const Environment& environment, const std::string& argument, const std::string& folder,
                 const std::shared_ptr<ViewWay>& way)
{
    // A folder that cannot be opened is listed empty; one cut short, with what was found. The
    // listing carries an answer: a stop lets it go on until the grace ends.
    const int graceEvent = environment.stop ? environment.stop->GraceEvent() : -1;
    std::vector<Core::FolderItem> items;
    if (!folder.empty()) {
        FolderListed listed = ListHere(folder, way, kFolderListingTimeLimit, graceEvent);
        if (listed.movesTo && !Util::Readable(graceEvent) &&
            MoveView(environment, *way, *listed.movesTo, folder,
                     [environment, argument, folder, way] { ListAndSend(environment, argument, folder, way); }))
            return;
        if (listed.items)
            items = std::move(*listed.items);
    }
    if (graceEvent >= 0 && Util::Readable(graceEvent)) {
        Util::StopLine::Name("SetFolderContent of %s not sent: the stop ended its collection",
                             Util::SanitizeUtf8(argument).c_str());
        return;
    }
    std::sort(items.begin(), items.end(), compare_folder_items);

    Core::FolderItem root;
    root.name = Util::SanitizeUtf8(argument);
    root.path = root.name;
    root.type = Core::FolderItemType::Folder;

    const std::unique_ptr<Connection> connection = environment.connect ? environment.connect() : nullptr;
    if (connection)
        connection->setFolderContent(environment.computerIdentifier(), root, items);
}

}  // namespace

std::optional<std::string> ReadFileWindow(const std::string& path, std::size_t window, std::chrono::milliseconds bound,
                                          int stopEvent)
{
    return ReadWindowHere(path, window, bound, stopEvent, std::make_shared<ViewWay>(path, std::nullopt)).text;
}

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
    return MountAsWritten(Util::UnescapeName(folder ? CleanFolderPath(argument) : argument));
}

bool compare_folder_items(const Core::FolderItem& left, const Core::FolderItem& right)
{
    if (left.type != right.type)
        return left.type == Core::FolderItemType::Folder;
    return left.name < right.name;
}

std::optional<std::vector<Core::FolderItem>> ListFolder(const std::string& folder, std::chrono::milliseconds bound,
                                                        int stopEvent)
{
    return ListHere(folder, std::make_shared<ViewWay>(folder, std::nullopt), bound, stopEvent).items;
}

void get_file_content_thread(const Environment& environment, std::optional<std::string> path)
{
    SendFile(environment, std::move(path), false);
}

void get_file_tail_thread(const Environment& environment, std::optional<std::string> path)
{
    SendFile(environment, std::move(path), true);
}

void get_folder_content_thread(const Environment& environment, std::optional<std::string> argument)
{
    if (!argument) {
        Log::Debug("Folder content command without a path");
        return;
    }
    // The listing's escapes are undone after the service's own forms are cleaned: an escaped
    // text holds no backslash that the cleaning would take for one of those.
    const std::string folder = Util::UnescapeName(CleanFolderPath(*argument));
    Log::Debug("Get folder content for path : %s", folder.c_str());
    ListAndSend(environment, *argument, folder, PlacedWay(environment, folder));
}

}  // namespace Actions
