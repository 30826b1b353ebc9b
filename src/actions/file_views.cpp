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

#include "platform/bounded_call.h"
#include "platform/log.h"
#include "platform/mount_gates.h"
#include "platform/scope_guard.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"
#include "platform/waits.h"
#include "service/connection.h"

namespace Actions {
namespace {

using Clock = std::chrono::steady_clock;

// Entries between two looks at the stop.
constexpr std::size_t kStopLookEvery = 16;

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

// Types files from their first bytes as `file -i` does (libmagic, the library `file` is built on):
// TEXT when the MIME type holds "text/". A cookie serves one thread; it is loaded at the first file
// and closed with the typer, so nothing stays loaded between listings.
class FileTyper {
public:
    FileTyper() = default;
    FileTyper(const FileTyper&) = delete;
    FileTyper& operator=(const FileTyper&) = delete;
    ~FileTyper()
    {
        if (cookie_)
            magic_close(cookie_);
    }

    bool Ready()
    {
        if (tried_)
            return cookie_ != nullptr;
        tried_ = true;
        cookie_ = magic_open(MAGIC_MIME_TYPE);
        if (cookie_ && magic_load(cookie_, nullptr) != 0) {
            syslog(LOG_ERR, "Could not load the file types: %s", magic_error(cookie_));
            magic_close(cookie_);
            cookie_ = nullptr;
        }
        if (!cookie_)
            return false;
        std::size_t bytes = 0;
        if (magic_getparam(cookie_, MAGIC_PARAM_BYTES_MAX, &bytes) == 0 && bytes > 0)
            bytesMax_ = bytes;
        return true;
    }

    // Where the bytes are read to: as many as `file` reads of a file.
    char* Buffer()
    {
        if (!buffer_)
            buffer_.reset(new char[bytesMax_]);
        return buffer_.get();
    }
    std::size_t BytesMax() const { return bytesMax_; }

    bool IsText(std::size_t size)
    {
        const char* mime = magic_buffer(cookie_, buffer_.get(), size);
        return mime && std::strstr(mime, "text/") != nullptr;
    }

private:
    magic_t cookie_ = nullptr;
    bool tried_ = false;
    std::size_t bytesMax_ = 1u << 20;
    std::unique_ptr<char[]> buffer_;
};

// Whether the regular file the descriptor (O_PATH) names is text: its bytes are read within its
// mount's turn, without blocking, and typed outside it. An empty file is not, as `file -i` names it
// inode/x-empty without reading it. False when it cannot be read (also at the deadline or a refusal).
bool TypeFile(Util::MountCalls& calls, const Util::Mount& mount, int handle, const struct stat& status,
              FileTyper& typer)
{
    if (status.st_size == 0 || !typer.Ready())
        return false;
    const std::string reopen = ReopenPath(handle);
    Util::UniqueFd file;
    // A FUSE file's close asks its server too: within the turn.
    const auto close = Util::MakeScopeGuard([&] {
        if (file.Get() >= 0)
            calls.Make(mount, [&] { file.Reset(); });
    });
    if (!calls.Make(mount, [&] { file.Reset(::open(reopen.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)); }) ||
        file.Get() < 0)
        return false;
    char* const buffer = typer.Buffer();
    std::size_t got = 0;
    // Like `file`, one read of as many bytes as it takes, more only where a read gave less than the
    // file holds.
    while (got < typer.BytesMax()) {
        if (Clock::now() >= calls.Deadline())
            return false;
        ssize_t count = -1;
        int error = 0;
        if (!calls.Make(mount, [&] {
                count = ::read(file.Get(), buffer + got, typer.BytesMax() - got);
                error = errno;
            }))
            return false;
        if (count < 0 && error == EINTR)
            continue;
        if (count <= 0)
            break;
        got += static_cast<std::size_t>(count);
        if (static_cast<off_t>(got) >= status.st_size)
            break;
    }
    calls.Make(mount, [&] { file.Reset(); });
    calls.Yield();
    return typer.IsText(got);
}

// ReadFileWindow's work, on the reading thread. On a file system that does not answer any call
// here may block (each lookup, the open, each read): each is made within its mount's turn, so the
// mount is refused to later calls once one has stalled. Where the file honours O_NONBLOCK the
// reads do not block, and a poll waits for more. Should the read after a poll that found the file
// readable have nothing to give either, the file is refused, as it is at the deadline or the stop.
std::optional<std::string> ReadWindowNow(const std::string& path, std::size_t window, Clock::time_point deadline,
                                         int stopEvent, Util::MountAccess& access)
{
    // Opening a device or a FIFO has effects of its own (a watchdog armed, a tape rewound, a
    // writer woken): the path is looked up without opening what it names, its type checked, and
    // only a regular file is then opened, the same inode through the descriptor.
    Util::MountCalls calls(deadline);
    const std::optional<Util::ResolvedPath> where = Util::ResolvePath(calls, Util::MountTable::Read(), path);
    access = calls.Refusal();
    if (!where || !S_ISREG(where->status.st_mode))
        return std::nullopt;
    const Util::Mount& mount = where->mount;
    const std::string reopen = ReopenPath(where->handle.Get());
    Util::UniqueFd file;
    // A FUSE file's close asks its server too: within the turn.
    const auto close = Util::MakeScopeGuard([&] {
        if (file.Get() >= 0)
            calls.Make(mount, [&] { file.Reset(); });
    });
    std::size_t limit = window;
    const bool opened = calls.Make(mount, [&] {
        file.Reset(::open(reopen.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (file.Get() >= 0 && ::lseek(file.Get(), -static_cast<off_t>(window), SEEK_END) < 0) {
            // Shorter than the window: the whole file, read from its start.
            ::lseek(file.Get(), 0, SEEK_SET);
            limit = std::max(window, kUnseekableReadLimit);
        }
    });
    access = calls.Refusal();
    if (!opened || file.Get() < 0)
        return std::nullopt;
    std::string text(limit, '\0');
    std::size_t got = 0;
    bool polled = false;  // the last poll found the file readable
    while (got < limit) {
        if (Clock::now() >= deadline)
            return std::nullopt;
        ssize_t count = -1;
        int error = 0;
        if (!calls.Make(mount, [&] {
                count = ::read(file.Get(), text.data() + got, limit - got);
                error = errno;
            })) {
            access = calls.Refusal();
            return std::nullopt;
        }
        if (count > 0) {
            got += static_cast<std::size_t>(count);
            polled = false;
            continue;
        }
        if (count == 0 || (error != EINTR && error != EAGAIN && error != EWOULDBLOCK))
            break;
        if (error == EINTR)
            continue;
        if (polled)
            return std::nullopt;
        // Nothing waits for the file within the mount's turn.
        calls.Release();
        pollfd waits[2] = {{file.Get(), POLLIN, 0}, {stopEvent, POLLIN, 0}};
        const int ready = ::poll(waits, stopEvent >= 0 ? 2 : 1, Util::PollTimeout(deadline));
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

// Runs `read` (which owns all it uses, and says in its argument when a mount refused it) on a
// bounded call's thread and waits for it up to the bound, or until `stopEvent` is readable; what
// it gave, or none when it did not end in time, its mount stalled under it, the stop came first,
// or every such thread was taken. A mount that does not answer is logged by its gate, once.
template <typename Read>
auto ReadWithin(const std::string& path, Read read, std::chrono::milliseconds bound, int stopEvent, const char* name)
    -> decltype(read(std::declval<Util::MountAccess&>()))
{
    struct Outcome {
        decltype(read(std::declval<Util::MountAccess&>())) value;
        Util::MountAccess access = Util::MountAccess::Entered;
    };
    const auto result = std::make_shared<Outcome>();
    const Util::BoundedCall outcome = Util::RunWithin(
        [result, read = std::move(read)] { result->value = read(result->access); }, bound, stopEvent, name);
    if (outcome != Util::BoundedCall::Done) {
        LogReadOutcome(path, outcome, bound, Util::MountAccess::Entered);
        return {};
    }
    LogReadOutcome(path, outcome, bound, result->access);
    return std::move(result->value);
}

// What a lookup of an entry gives: its status where it could be read, whether it is a folder, and
// whether it is a text file.
struct EntryFound {
    std::optional<struct stat> status;
    bool text = false;
};

// Entries of one listing that are asked on another mount than the folder's (a mount point, a link
// into another mount), on a thread beside the listing's: a dead mount strands that thread, not the
// listing. What it finds stays here, for the listing to take whenever it stops waiting.
struct EntriesElsewhere {
    std::shared_ptr<const Util::MountTable> table;
    std::shared_ptr<const Util::ResolvedPath> folder;
    std::shared_ptr<Util::UniqueFd> stop;
    Clock::time_point deadline;
    struct Entry {
        std::size_t item;
        std::string name;
        bool typed;  // a regular file of its own (not through a link): typed there
    };
    std::vector<Entry> entries;

    std::mutex mutex;
    std::vector<std::pair<std::size_t, EntryFound>> found;  // under mutex

    void Run()
    {
        Util::MountCalls calls(deadline);
        FileTyper typer;
        for (const Entry& entry : entries) {
            if (Util::Readable(stop->Get()))
                return;
            const std::optional<Util::ResolvedPath> where = Util::ResolvePath(calls, *table, entry.name, folder.get());
            if (!where) {
                if (calls.Refusal() != Util::MountAccess::Entered)
                    return;
                continue;
            }
            EntryFound result;
            result.status = where->status;
            if (entry.typed && S_ISREG(where->status.st_mode))
                result.text = TypeFile(calls, where->mount, where->handle.Get(), where->status, typer);
            const std::lock_guard lock(mutex);
            found.emplace_back(entry.item, result);
        }
    }
};

// One listing's state, shared by the view and the thread that reads the folder, which may outlive
// the view's wait. The entries are published once read, the types as they are found, so that a
// view that stops waiting during the typing sends the entries with the types found so far.
struct Listing {
    std::string folder;
    Clock::time_point readDeadline;
    std::shared_ptr<Util::UniqueFd> stop;

    std::mutex mutex;
    bool listed = false;  // items hold the entries
    std::vector<Core::FolderItem> items;
    Util::MountAccess refusal = Util::MountAccess::Entered;

    void Publish(std::vector<Core::FolderItem> entries)
    {
        const std::lock_guard lock(mutex);
        items = std::move(entries);
        listed = true;
    }
    std::optional<std::vector<Core::FolderItem>> Entries()
    {
        const std::lock_guard lock(mutex);
        if (!listed)
            return std::nullopt;
        return items;
    }
};

// A regular file of the folder's own mount, to be typed once the entries are read.
struct FileToType {
    std::size_t item;
    std::string name;
    dev_t device;
    ino_t inode;
};

// The folder's mount, the names where other mounts are mounted in it (none known when the table
// cannot name the folder), and the descriptor it is read from.
struct OpenFolder {
    Util::ResolvedPath where;
    std::optional<std::set<std::string>> mountPoints;
    DIR* directory = nullptr;
};

// Reads the folder's entries on the listing's thread, asking its own mount only; the entries that
// lead to another mount are asked beside it. None when the folder cannot be read, its mount does
// not answer, the deadline passes or the stop comes.
std::optional<std::vector<Core::FolderItem>> ReadEntries(Listing& listing, const Util::MountTable& table,
                                                         std::shared_ptr<const Util::MountTable> sharedTable,
                                                         Util::MountCalls& calls, OpenFolder& open,
                                                         std::vector<FileToType>& files)
{
    const Util::Mount& own = open.where.mount;
    const int folderHandle = open.where.handle.Get();
    std::vector<Core::FolderItem> items;
    std::map<Util::MountId, std::shared_ptr<EntriesElsewhere>> elsewhere;
    const auto askElsewhere = [&](const Util::Mount& mount, std::size_t item, const std::string& name, bool typed) {
        std::shared_ptr<EntriesElsewhere>& entries = elsewhere[mount.id];
        if (!entries)
            entries = std::make_shared<EntriesElsewhere>();
        entries->entries.push_back({item, name, typed});
    };
    for (std::size_t count = 0;; ++count) {
        if (Clock::now() >= listing.readDeadline ||
            (count % kStopLookEvery == 0 && Util::Readable(listing.stop->Get())))
            return std::nullopt;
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
            return std::nullopt;
        if (!more)
            break;
        if (name == "." || name == "..")
            continue;
        if (items.size() >= kMaxFolderEntries) {
            syslog(LOG_WARNING, "Folder %s holds more than %zu entries; the rest is left out",
                   Util::EscapeName(listing.folder).c_str(), kMaxFolderEntries);
            break;
        }
        Core::FolderItem& item = items.emplace_back();
        const std::size_t index = items.size() - 1;
        // Names are listed as they are, bytes that are not text escaped, so that a listed path
        // leads back to this entry and to no other.
        item.name = Util::EscapeName(name);
        item.path = Util::EscapeName(JoinPath(listing.folder, name));
        item.type = type == DT_DIR ? Core::FolderItemType::Folder : Core::FolderItemType::File;

        // Where another mount may be mounted, the name is looked up (the folder's mount's call) and
        // where it led is asked of that mount, beside the listing.
        Util::UniqueFd handle;
        struct stat status { };
        bool statted = false;
        if (!open.mountPoints || open.mountPoints->count(name)) {
            int fd = -1;
            if (!calls.Make(own, [&] { fd = ::openat(folderHandle, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }))
                return std::nullopt;
            handle.Reset(fd);
            const std::optional<Util::MountId> id = fd >= 0 ? Util::MountIdOf(fd) : std::nullopt;
            if (id && *id != own.id) {
                Util::Mount mount = table.Find(*id);
                if (mount.point.empty() && open.where.path)
                    mount.point = JoinPath(*open.where.path, name);
                askElsewhere(mount, index, name, type == DT_REG || type == DT_UNKNOWN);
                continue;
            }
            if (fd >= 0 && !calls.Make(own, [&] { statted = ::fstat(fd, &status) == 0; }))
                return std::nullopt;
        } else if (!calls.Make(own, [&] {
                       statted = ::fstatat(folderHandle, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
                   })) {
            return std::nullopt;
        }
        if (statted && S_ISLNK(status.st_mode)) {
            // A link is followed as far as the folder's mount goes; where it leads to another mount,
            // the rest is asked beside the listing.
            std::optional<Util::Mount> leftFor;
            const std::optional<Util::ResolvedPath> target =
                Util::ResolvePath(calls, table, name, &open.where, &own, &leftFor);
            if (target) {
                item.modified = target->status.st_mtime;
                item.type = S_ISDIR(target->status.st_mode) ? Core::FolderItemType::Folder : Core::FolderItemType::File;
            } else if (leftFor) {
                askElsewhere(*leftFor, index, name, false);
            } else if (calls.Refusal() != Util::MountAccess::Entered) {
                return std::nullopt;
            } else {
                item.type = Core::FolderItemType::File;
            }
            continue;
        }
        if (!statted)
            continue;
        item.modified = status.st_mtime;
        if (type == DT_UNKNOWN)
            item.type = S_ISDIR(status.st_mode) ? Core::FolderItemType::Folder : Core::FolderItemType::File;
        if (S_ISREG(status.st_mode) && status.st_size > 0)
            files.push_back({index, name, status.st_dev, status.st_ino});
    }
    calls.Release();
    if (elsewhere.empty())
        return items;

    // The entries on other mounts, a thread for each mount (a few at a time), until the deadline:
    // those not found by then are listed without their status.
    auto folder = std::make_shared<Util::ResolvedPath>();
    folder->handle.Reset(::fcntl(folderHandle, F_DUPFD_CLOEXEC, 0));
    folder->mount = open.where.mount;
    folder->status = open.where.status;
    folder->path = open.where.path;
    std::vector<std::shared_ptr<EntriesElsewhere>> asked;
    std::vector<std::function<void()>> works;
    for (auto& [id, entries] : elsewhere) {
        entries->table = sharedTable;
        entries->folder = folder;
        entries->stop = listing.stop;
        entries->deadline = listing.readDeadline;
        asked.push_back(entries);
        works.push_back([entries = entries] { entries->Run(); });
    }
    Util::RunEachWithin(std::move(works), Util::kMaxCallsAtOnce, listing.readDeadline, listing.stop->Get(),
                        "entry-read");
    if (Util::Readable(listing.stop->Get()))
        return std::nullopt;
    for (const std::shared_ptr<EntriesElsewhere>& entries : asked) {
        const std::lock_guard lock(entries->mutex);
        for (const auto& [index, found] : entries->found) {
            Core::FolderItem& item = items[index];
            item.modified = found.status->st_mtime;
            if (item.type != Core::FolderItemType::Folder)
                item.type = S_ISDIR(found.status->st_mode) ? Core::FolderItemType::Folder : Core::FolderItemType::File;
            if (found.text) {
                item.fileType = Core::FileType::Text;
                item.previewEnabled = true;
            }
        }
    }
    return items;
}

// Types the files of the folder's own mount, in the listing's order, until the bound; each type is
// published as it is found.
void TypeFiles(Listing& listing, const OpenFolder& open, const std::vector<FileToType>& files)
{
    if (files.empty())
        return;
    const Clock::time_point deadline = Clock::now() + kFileTypesTimeLimit;
    Util::MountCalls calls(deadline);
    FileTyper typer;
    const Util::Mount& own = open.where.mount;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i % kStopLookEvery == 0 && Util::Readable(listing.stop->Get()))
            return;
        if (Clock::now() >= deadline) {
            syslog(LOG_WARNING, "Probing the files of %s did not end within %lld ms; the types not found are unknown",
                   Util::EscapeName(listing.folder).c_str(), static_cast<long long>(kFileTypesTimeLimit.count()));
            return;
        }
        const FileToType& file = files[i];
        // The same inode as listed, and still a regular file: nothing else is ever opened.
        Util::UniqueFd handle;
        struct stat status { };
        bool statted = false;
        if (!calls.Make(own, [&] {
                handle.Reset(::openat(open.where.handle.Get(), file.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
                statted = handle.Get() >= 0 && ::fstat(handle.Get(), &status) == 0;
            }))
            return;
        if (!statted || !S_ISREG(status.st_mode) || status.st_dev != file.device || status.st_ino != file.inode)
            continue;
        const bool text = TypeFile(calls, own, handle.Get(), status, typer);
        if (!calls.Make(own, [&] { handle.Reset(); }))
            return;
        if (calls.Refusal() != Util::MountAccess::Entered)
            return;
        Log::Debug("file type : %s", text ? "text" : "other");
        if (text) {
            const std::lock_guard lock(listing.mutex);
            listing.items[file.item].fileType = Core::FileType::Text;
            listing.items[file.item].previewEnabled = true;
        }
    }
}

// The listing's work, on its bounded call's thread: the entries, then their types.
void ListNow(const std::shared_ptr<Listing>& listing)
{
    const auto table = std::make_shared<const Util::MountTable>(Util::MountTable::Read());
    Util::MountCalls calls(listing->readDeadline);
    const auto refused = [&] {
        const std::lock_guard lock(listing->mutex);
        listing->refusal = calls.Refusal();
    };
    OpenFolder open;
    {
        std::optional<Util::ResolvedPath> where = Util::ResolvePath(calls, *table, listing->folder);
        if (!where || !S_ISDIR(where->status.st_mode))
            return refused();
        open.where = std::move(*where);
    }
    if (open.where.path)
        open.mountPoints = table->MountPointsIn(*open.where.path);
    int fd = -1;
    if (!calls.Make(open.where.mount,
                    [&] { fd = ::openat(open.where.handle.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }))
        return refused();
    if (fd < 0 || !(open.directory = ::fdopendir(fd))) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    const auto close = Util::MakeScopeGuard([&open] { ::closedir(open.directory); });
    std::vector<FileToType> files;
    std::optional<std::vector<Core::FolderItem>> items = ReadEntries(*listing, *table, table, calls, open, files);
    calls.Release();
    if (!items)
        return refused();
    listing->Publish(std::move(*items));
    TypeFiles(*listing, open, files);
}

void SendFile(const Environment& environment, std::optional<std::string> path, bool tail)
{
    if (!path) {
        Log::Debug("%s command without a path", tail ? "File tail" : "File content");
        return;
    }
    const int stopEvent = environment.stop ? environment.stop->Event() : -1;
    const std::optional<std::string> text = ReadFileWindow(
        Util::UnescapeName(*path), tail ? kFileTailWindow : kFileContentWindow, kFileReadTimeLimit, stopEvent);
    if (!text) {
        Log::Debug("Can't read the %s file", path->c_str());
        return;
    }
    Log::Debug("%s output for file %s : %zu bytes", tail ? "Tail" : "Content", path->c_str(), text->size());

    // The item names the file as the command did (escapes and all), as text.
    std::string itemPath = Util::SanitizeUtf8(*path);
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

}  // namespace

std::optional<std::string> ReadFileWindow(const std::string& path, std::size_t window, std::chrono::milliseconds bound,
                                          int stopEvent)
{
    const auto deadline = Clock::now() + bound;
    // The reading thread may outlive this call: what it uses is its own, the stop event too.
    const auto stop = std::make_shared<Util::UniqueFd>(stopEvent >= 0 ? ::fcntl(stopEvent, F_DUPFD_CLOEXEC, 0) : -1);
    return ReadWithin(
        path,
        [stop, path, window, deadline](Util::MountAccess& access) {
            return ReadWindowNow(path, window, deadline, stop->Get(), access);
        },
        bound, stopEvent, "file-read");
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

bool compare_folder_items(const Core::FolderItem& left, const Core::FolderItem& right)
{
    if (left.type != right.type)
        return left.type == Core::FolderItemType::Folder;
    return left.name < right.name;
}

std::optional<std::vector<Core::FolderItem>> ListFolder(const std::string& folder, std::chrono::milliseconds bound,
                                                        int stopEvent)
{
    // The reading thread may outlive this call: what it uses is its own, the stop event too.
    auto listing = std::make_shared<Listing>();
    listing->folder = folder;
    listing->readDeadline = Clock::now() + bound;
    listing->stop = std::make_shared<Util::UniqueFd>(stopEvent >= 0 ? ::fcntl(stopEvent, F_DUPFD_CLOEXEC, 0) : -1);
    const std::chrono::milliseconds whole = bound + kFileTypesTimeLimit;
    const Util::BoundedCall outcome = Util::RunWithin([listing] { ListNow(listing); }, whole, stopEvent, "folder-read");
    Util::MountAccess access = Util::MountAccess::Entered;
    if (outcome == Util::BoundedCall::Done) {
        const std::lock_guard lock(listing->mutex);
        access = listing->refusal;
    }
    LogReadOutcome(folder, outcome, whole, access);
    if (outcome == Util::BoundedCall::NotStarted || outcome == Util::BoundedCall::Stopped)
        return std::nullopt;
    // Given up on past its bound or at a call that stalled: the entries, once read, go with the
    // types found.
    return listing->Entries();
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

    // A folder that cannot be read, or not within the bound, is listed empty.
    const int stopEvent = environment.stop ? environment.stop->Event() : -1;
    std::vector<Core::FolderItem> items;
    if (!folder.empty()) {
        if (std::optional<std::vector<Core::FolderItem>> read = ListFolder(folder, kFolderReadTimeLimit, stopEvent))
            items = std::move(*read);
    }
    // The daemon ends: nothing more goes out.
    if (environment.stop && environment.stop->Requested())
        return;
    std::sort(items.begin(), items.end(), compare_folder_items);

    Core::FolderItem root;
    root.name = Util::SanitizeUtf8(*argument);
    root.path = root.name;
    root.type = Core::FolderItemType::Folder;

    const std::unique_ptr<Connection> connection = environment.connect ? environment.connect() : nullptr;
    if (connection)
        connection->setFolderContent(environment.computerIdentifier(), root, items);
}

}  // namespace Actions
