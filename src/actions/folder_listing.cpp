#include "actions/file_views.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "actions/file_typing.h"
#include "actions/typing_buffers.h"
#include "actions/view_steps.h"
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

// The view of a folder: its listing, read on its file system's place, its files typed, and sent.

namespace Actions {
namespace Views {
namespace {

// Entries between two looks at the stop.
constexpr std::size_t kStopLookEvery = 16;

std::string JoinPath(const std::string& folder, const std::string& name)
{
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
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
            // Entries beside the listing may each be on a mount of their own: a pace for each.
            TypingPace pace;
            const Typed typed = typing && entry.typed && S_ISREG(where->status.st_mode)
                ? TypeFile(calls, where->mount, std::move(where->handle), where->status, kit, piece, pace, stop)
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

// The entries of one listing asked beside it, one thread for each file system, however many of its
// mounts the folder holds.
using EntriesByFileSystem = std::map<Util::FileSystemKey, std::shared_ptr<EntriesElsewhere>>;

// Adds the entry to those asked on the mount's file system, beside the listing.
void AskElsewhere(EntriesByFileSystem& elsewhere, const Util::Mount& mount, std::size_t item, const std::string& name,
                  bool typed)
{
    std::shared_ptr<EntriesElsewhere>& entries = elsewhere[Util::FileSystemOf(mount)];
    if (!entries) {
        entries = std::make_shared<EntriesElsewhere>();
        entries->mount = mount;
    }
    entries->entries.push_back({item, name, typed});
}

// Looks up one entry just listed (item `index`) on the folder's mount and publishes what it finds.
// Where another mount is mounted on the name, the name is looked up as a mount point (the folder's
// mount's call), and where it led is asked of that mount, beside the listing. A link is followed as
// far as the folder's mount goes; where it leads to another mount, the rest is asked beside the
// listing. False when the listing ends (see ReadEntries).
bool LookUpEntry(Listing& listing, const Util::MountTable& table, Util::MountCalls& calls, OpenFolder& open,
                 EntriesByFileSystem& elsewhere, std::size_t index, const std::string& name, unsigned char type)
{
    const Util::Mount& own = open.where.mount;
    const int folderHandle = open.where.handle.Get();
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
            AskElsewhere(elsewhere, mount, index, name, type == DT_REG || type == DT_UNKNOWN);
            return true;
        }
        if (fd >= 0 && !calls.Make(own, [&] { statted = ::fstat(fd, &status) == 0; }))
            return false;
    }
    if (statted && S_ISLNK(status.st_mode)) {
        std::optional<Util::Mount> leftFor;
        const std::optional<Util::ResolvedPath> target =
            Util::ResolvePath(calls, table, name, &open.where, &own, &leftFor);
        if (target) {
            const bool folder = S_ISDIR(target->status.st_mode);
            return listing.Update([&] {
                Core::FolderItem& sent = listing.found.items[index];
                sent.modified = target->status.st_mtime;
                sent.type = folder ? Core::FolderItemType::Folder : Core::FolderItemType::File;
            });
        }
        if (leftFor) {
            AskElsewhere(elsewhere, *leftFor, index, name, false);
            return true;
        }
        if (calls.Refusal() != Util::MountAccess::Entered)
            return false;
        return listing.Update([&] { listing.found.items[index].type = Core::FolderItemType::File; });
    }
    if (!statted)
        return true;
    return listing.Update([&] {
        Core::FolderItem& sent = listing.found.items[index];
        sent.modified = status.st_mtime;
        if (type == DT_UNKNOWN)
            sent.type = S_ISDIR(status.st_mode) ? Core::FolderItemType::Folder : Core::FolderItemType::File;
        if (S_ISREG(status.st_mode) && status.st_size > 0)
            listing.files.push_back({index, name});
    });
}

// Publishes what one thread beside the listing found; false once the view took what was found.
bool TakeFoundElsewhere(Listing& listing, EntriesElsewhere& entries)
{
    const std::lock_guard lock(entries.mutex);
    return listing.Update([&] {
        for (const auto& [index, result] : entries.found) {
            Core::FolderItem& item = listing.found.items[index];
            item.modified = result.status->st_mtime;
            if (item.type != Core::FolderItemType::Folder)
                item.type = S_ISDIR(result.status->st_mode) ? Core::FolderItemType::Folder : Core::FolderItemType::File;
            if (result.text) {
                item.fileType = Core::FileType::Text;
                item.previewEnabled = true;
            }
            listing.found.failing += result.failing;
        }
    });
}

// Asks the entries on other mounts, a thread for each file system (a few at a time), until the
// deadline: those not found by then are listed without their status. False when the listing ends
// (see ReadEntries).
bool ReadEntriesElsewhere(Listing& listing, EntriesByFileSystem& elsewhere,
                          const std::shared_ptr<const Util::MountTable>& sharedTable, const OpenFolder& open)
{
    auto folder = std::make_shared<Util::ResolvedPath>();
    folder->handle.Reset(::fcntl(open.where.handle.Get(), F_DUPFD_CLOEXEC, 0));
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
        if (!TakeFoundElsewhere(listing, *entries))
            return false;
    }
    return true;
}

// Reads the folder's entries on the listing's thread, asking its own mount only. Each entry's lookup
// and status are asked without crossing into another mount (openat2 with RESOLVE_NO_XDEV). So a
// mount on an entry, also one made since the listing began, is never asked within this mount's turn.
// The entries that lead to another mount are asked beside it. False when the listing ends before
// its files are typed, each case told where it matters:
// - a refusal of the folder's mount: kept as calls.Refusal(), logged by the view with what was read;
// - the deadline: the view's wait ends then too, and logs it;
// - the stop: not logged;
// - the view took what was found: nothing more to tell.
bool ReadEntries(Listing& listing, const Util::MountTable& table, std::shared_ptr<const Util::MountTable> sharedTable,
                 Util::MountCalls& calls, OpenFolder& open)
{
    const Util::Mount& own = open.where.mount;
    EntriesByFileSystem elsewhere;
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
        if (!LookUpEntry(listing, table, calls, open, elsewhere, index, name, type))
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
    return ReadEntriesElsewhere(listing, elsewhere, sharedTable, open);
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
    TypingPace pace;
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
            typed = TypeFile(calls, own, std::move(handle), status, kit, piece, pace, listing.stop);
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
}  // namespace Views

bool compare_folder_items(const Core::FolderItem& left, const Core::FolderItem& right)
{
    if (left.type != right.type)
        return left.type == Core::FolderItemType::Folder;
    return left.name < right.name;
}

std::optional<std::vector<Core::FolderItem>> ListFolder(const std::string& folder, std::chrono::milliseconds bound,
                                                        int stopEvent)
{
    return Views::ListHere(folder, std::make_shared<Views::ViewWay>(folder, std::nullopt), bound, stopEvent).items;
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
    Views::ListAndSend(environment, *argument, folder, Views::PlacedWay(environment, folder));
}

}  // namespace Actions
