#include "actions/file_views.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "actions/view_steps.h"
#include "platform/descriptors.h"
#include "platform/log.h"
#include "platform/mount_gates.h"
#include "platform/scope_guard.h"
#include "platform/stop_line.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"
#include "platform/waits.h"
#include "service/connection.h"

// The view of a file: the content or the tail of one file, read on its file system's place and sent.

namespace Actions {
namespace Views {
namespace {

std::string FileName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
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

// ReadFileWindow's work, on the reading thread.
// - On a file system that does not answer, any call here may block: each lookup, the open, each
//   read of at most a piece. Each is made within its mount's turn, so once one has stalled the
//   mount is refused to later calls.
// - Where the file honours O_NONBLOCK the reads do not block, and a poll waits for more, up to
//   kFileWaitLimit.
// - A read that fails at once (EINTR, or nothing to give after a poll found the file readable) is
//   made again after a pause. Once such failures alone have gone on for the stall limit, the file
//   is refused (logged), as it is at the deadline or the stop.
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

}  // namespace
}  // namespace Views

std::optional<std::string> ReadFileWindow(const std::string& path, std::size_t window, std::chrono::milliseconds bound,
                                          int stopEvent)
{
    return Views::ReadWindowHere(path, window, bound, stopEvent, std::make_shared<Views::ViewWay>(path, std::nullopt)).text;
}

void get_file_content_thread(const Environment& environment, std::optional<std::string> path)
{
    Views::SendFile(environment, std::move(path), false);
}

void get_file_tail_thread(const Environment& environment, std::optional<std::string> path)
{
    Views::SendFile(environment, std::move(path), true);
}

}  // namespace Actions
