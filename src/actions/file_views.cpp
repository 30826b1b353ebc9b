#include "actions/file_views.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bounded_call.h"
#include "platform/log.h"
#include "platform/mount_gates.h"
#include "platform/process.h"
#include "platform/scope_guard.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"
#include "platform/waits.h"
#include "service/connection.h"

namespace Actions {
namespace {

using Clock = std::chrono::steady_clock;

// Paths per run of `file`: keeps every argument list small.
constexpr std::size_t kProbeBatch = 128;
// Output kept of one run of `file`.
constexpr std::size_t kProbeOutputLimit = 1u << 20;

// What is left until the deadline, in whole milliseconds (0 once it passed).
std::chrono::milliseconds TimeLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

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

bool IsTextMime(const std::string& mime)
{
    return mime.compare(0, 5, "text/") == 0;
}

// Makes one system call into the mount within its turn; false, with `access` saying why, when the
// mount does not answer or another call held it until the deadline.
template <typename SystemCall>
bool InTurn(const std::string& mount, Clock::time_point deadline, Util::MountAccess& access, SystemCall call)
{
    const Util::MountTurn turn = Util::MountTurn::Take(mount, deadline);
    if (!turn) {
        access = turn.Access();
        return false;
    }
    call();
    return true;
}

// One `file -b -i` run per path: the output is the MIME type alone. The run's group stays alive
// when its child was left stuck.
bool ProbeOne(Util::IProcessFactory& processes, const std::string& program, const std::string& path,
              std::chrono::milliseconds timeLimit, const std::shared_ptr<Util::ProcessGroup>& group)
{
    Util::RunOptions options;
    options.standardOutputOnly = true;
    options.timeLimit = timeLimit;
    options.outputLimit = 4096;
    options.group = group;
    const std::unique_ptr<Util::IProcess> run = processes.CreateProcess(program, {"-b", "-i", "--", path}, options);
    return run && IsTextMime(run->GetOutput());
}

// One `file -r -i -0` run for a batch: each record is the raw name, NUL, ": " and the MIME
// type up to the line feed that precedes the next name. Names hold no NUL, so the records are
// found exactly; false when the output does not match the names.
bool ProbeBatch(Util::IProcessFactory& processes, const std::string& program, const std::vector<std::string>& paths,
                std::size_t first, std::size_t count, std::chrono::milliseconds timeLimit,
                const std::shared_ptr<Util::ProcessGroup>& group, std::vector<bool>& text)
{
    std::vector<std::string> arguments{"-r", "-i", "-0", "--"};
    arguments.insert(arguments.end(), paths.begin() + first, paths.begin() + first + count);
    Util::RunOptions options;
    options.standardOutputOnly = true;
    options.timeLimit = timeLimit;
    options.outputLimit = kProbeOutputLimit;
    options.group = group;
    const std::unique_ptr<Util::IProcess> run = processes.CreateProcess(program, arguments, options);
    if (!run || run->OutputCut())
        return false;
    const std::string output = run->GetOutput();
    std::size_t position = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = paths[first + i];
        if (output.compare(position, name.size(), name) != 0 || output.size() <= position + name.size() ||
            output[position + name.size()] != '\0')
            return false;
        position += name.size() + 1;
        while (position < output.size() && (output[position] == ':' || output[position] == ' '))
            ++position;
        std::size_t end = output.size();
        if (i + 1 < count) {
            const std::string next = "\n" + paths[first + i + 1] + std::string(1, '\0');
            end = output.find(next, position);
            if (end == std::string::npos)
                return false;
        }
        text[first + i] = IsTextMime(output.substr(position, end - position));
        position = end + 1;
    }
    return true;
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
    const std::optional<Util::ResolvedPath> where = Util::ResolvePath(Util::MountTable::Read(), path, deadline, access);
    if (!where || !S_ISREG(where->status.st_mode))
        return std::nullopt;
    const std::string& mount = where->mount;
    Util::UniqueFd handle;
    struct stat status {};
    if (!InTurn(mount, deadline, access, [&] {
            handle.Reset(::open(where->path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (handle.Get() >= 0 && ::fstat(handle.Get(), &status) != 0)
                handle.Reset();
        }))
        return std::nullopt;
    if (handle.Get() < 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    const std::string reopen = "/proc/self/fd/" + std::to_string(handle.Get());
    Util::UniqueFd file;
    std::size_t limit = window;
    if (!InTurn(mount, deadline, access, [&] {
            file.Reset(::open(reopen.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
            if (file.Get() >= 0 && ::lseek(file.Get(), -static_cast<off_t>(window), SEEK_END) < 0) {
                // Shorter than the window: the whole file, read from its start.
                ::lseek(file.Get(), 0, SEEK_SET);
                limit = std::max(window, kUnseekableReadLimit);
            }
        }))
        return std::nullopt;
    if (file.Get() < 0)
        return std::nullopt;
    std::string text(limit, '\0');
    std::size_t got = 0;
    bool polled = false;  // the last poll found the file readable
    while (got < limit) {
        if (Clock::now() >= deadline)
            return std::nullopt;
        ssize_t count = -1;
        int error = 0;
        if (!InTurn(mount, deadline, access, [&] {
                count = ::read(file.Get(), text.data() + got, limit - got);
                error = errno;
            }))
            return std::nullopt;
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
    switch (outcome) {
    case Util::BoundedCall::Done:
        if (result->access != Util::MountAccess::Entered)
            Log::Debug("Reading %s refused: its file system does not answer or is busy",
                       Util::EscapeName(path).c_str());
        return std::move(result->value);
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
    return {};
}

// What the read of a folder gives: its entries as listed, and for each file among them its
// place in the list and its path as the file system names it, without links on the way (for the
// type probe), and the mount that holds them.
struct FolderRead {
    std::vector<Core::FolderItem> items;
    std::vector<std::size_t> files;
    std::vector<std::string> filePaths;
    std::string mount;
};

// What stat gives for an entry of a folder: a link is followed through its own mounts' turns, and
// an entry where another file system is mounted is asked within that one's turn. None when it
// cannot be told, also when that other mount does not answer: the entry is then listed without.
std::optional<struct stat> StatEntry(const Util::MountTable& table, const FolderRead& read,
                                     const std::string& resolvedFolder, const std::string& name, unsigned char type,
                                     Clock::time_point deadline)
{
    Util::MountAccess access = Util::MountAccess::Entered;
    const std::string path = JoinPath(resolvedFolder, name);
    if (type == DT_LNK || type == DT_UNKNOWN) {
        const std::optional<Util::ResolvedPath> target =
            Util::ResolvePath(table, name, deadline, access, resolvedFolder);
        if (target)
            return target->status;
        // A link that names no path (the kernel's links to pipes, sockets and the like under /proc)
        // is followed by the kernel, as is a broken one: neither leads into another mount.
        if (access != Util::MountAccess::Entered)
            return std::nullopt;
    }
    struct stat status { };
    bool statted = false;
    InTurn(table.IsMountPoint(path) ? path : read.mount, deadline, access,
           [&] { statted = ::stat(path.c_str(), &status) == 0; });
    return statted ? std::optional(status) : std::nullopt;
}

// The folder's entries, unsorted; none when it cannot be opened, its mount does not answer, or
// its reading passes the deadline. Any call here may block on a file system that does not answer:
// each is made within its mount's turn, so the caller's bounded call gives up on it once that
// mount has stalled, and the deadline ends a read that is only slow.
std::optional<FolderRead> ReadFolderNow(const std::string& folder, Clock::time_point deadline,
                                        Util::MountAccess& access)
{
    const Util::MountTable table = Util::MountTable::Read();
    const std::optional<Util::ResolvedPath> where = Util::ResolvePath(table, folder, deadline, access);
    if (!where || !S_ISDIR(where->status.st_mode))
        return std::nullopt;
    FolderRead read;
    read.mount = where->mount;
    DIR* directory = nullptr;
    if (!InTurn(read.mount, deadline, access, [&] { directory = ::opendir(where->path.c_str()); }) || !directory)
        return std::nullopt;
    const auto close = Util::MakeScopeGuard([directory] { ::closedir(directory); });
    for (;;) {
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::string name;
        unsigned char type = DT_UNKNOWN;
        bool more = false;
        if (!InTurn(read.mount, deadline, access, [&] {
                if (const dirent* entry = ::readdir(directory)) {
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
        if (read.items.size() >= kMaxFolderEntries) {
            syslog(LOG_WARNING, "Folder %s holds more than %zu entries; the rest is left out",
                   Util::EscapeName(folder).c_str(), kMaxFolderEntries);
            break;
        }
        const std::optional<struct stat> status = StatEntry(table, read, where->path, name, type, deadline);
        bool isFolder = type == DT_DIR;
        if (type == DT_LNK || type == DT_UNKNOWN)
            isFolder = status && S_ISDIR(status->st_mode);

        Core::FolderItem& item = read.items.emplace_back();
        // Names are listed as they are, bytes that are not text escaped, so that a listed path
        // leads back to this entry and to no other.
        const std::string full = JoinPath(folder, name);
        item.name = Util::EscapeName(name);
        item.path = Util::EscapeName(full);
        item.type = isFolder ? Core::FolderItemType::Folder : Core::FolderItemType::File;
        if (status)
            item.modified = status->st_mtime;
        if (!isFolder) {
            read.files.push_back(read.items.size() - 1);
            read.filePaths.push_back(JoinPath(where->path, name));
        }
    }
    return read;
}

// The probe's work, the types found kept also when it is cut short; whether it probed every file.
struct ProbeOutcome {
    std::vector<bool> text;
    bool complete = false;
};

ProbeOutcome ProbeTypes(Util::IProcessFactory* processes, const std::vector<std::string>& paths,
                        const std::string& mount, std::chrono::milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    ProbeOutcome outcome;
    outcome.text.assign(paths.size(), false);
    if (!processes || paths.empty())
        return outcome;
    const std::optional<std::string> program = processes->FindExecutable("file");
    if (!program)
        return outcome;
    // One probe at a time per mount, and none on a mount that does not answer.
    const Util::MountTurn turn = Util::MountTurn::Take(mount, deadline, Util::MountTurn::Kind::Child);
    if (!turn)
        return outcome;
    // A run whose child was left stuck in the kernel keeps its group alive: the mount is refused
    // until that child has ended, and no further run starts here.
    const auto left = [&mount](const std::shared_ptr<Util::ProcessGroup>& group) {
        if (!group->Alive())
            return false;
        Util::MarkStalledWhile(mount, group);
        return true;
    };
    // Each run gets what is left of the bound; none starts once it has passed.
    for (std::size_t first = 0; first < paths.size(); first += kProbeBatch) {
        if (TimeLeft(deadline).count() <= 0)
            return outcome;
        const std::size_t count = std::min(kProbeBatch, paths.size() - first);
        auto group = std::make_shared<Util::ProcessGroup>();
        const bool probed =
            ProbeBatch(*processes, *program, paths, first, count, TimeLeft(deadline), group, outcome.text);
        if (left(group))
            return outcome;
        if (probed)
            continue;
        for (std::size_t i = first; i < first + count; ++i) {
            if (TimeLeft(deadline).count() <= 0)
                return outcome;
            group = std::make_shared<Util::ProcessGroup>();
            outcome.text[i] = ProbeOne(*processes, *program, paths[i], TimeLeft(deadline), group);
            if (left(group))
                return outcome;
        }
    }
    outcome.complete = true;
    return outcome;
}

// Marks the files that `file` finds to be text, on the view's own thread: the probe is bounded,
// never waits on a mount that does not answer, and keeps what it found when it is cut short.
void MarkTextFiles(const Environment& environment, const std::string& folder, FolderRead& read)
{
    if (read.files.empty())
        return;
    const std::unique_ptr<Util::IProcessFactory> processes = environment.processes ? environment.processes() : nullptr;
    const ProbeOutcome probe = ProbeTypes(processes.get(), read.filePaths, read.mount, kTypeProbeTimeLimit);
    if (!probe.complete && !Util::MountStalled(read.mount))
        syslog(LOG_WARNING, "Probing the files of %s did not end within %lld ms; the types not found are unknown",
               Util::EscapeName(folder).c_str(), static_cast<long long>(kTypeProbeTimeLimit.count()));
    for (std::size_t i = 0; i < read.files.size(); ++i) {
        const bool isText = probe.text[i];
        Log::Debug("file type : %s", isText ? "text" : "other");
        if (isText) {
            Core::FolderItem& item = read.items[read.files[i]];
            item.fileType = Core::FileType::Text;
            item.previewEnabled = true;
        }
    }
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

std::vector<bool> ProbeTextFiles(Util::IProcessFactory* processes, const std::vector<std::string>& paths,
                                 const std::string& mount, std::chrono::milliseconds bound)
{
    return ProbeTypes(processes, paths, mount, bound).text;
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
        const auto deadline = Clock::now() + kFolderReadTimeLimit;
        std::optional<FolderRead> read = ReadWithin(
            folder, [folder, deadline](Util::MountAccess& access) { return ReadFolderNow(folder, deadline, access); },
            kFolderReadTimeLimit, stopEvent, "folder-read");
        if (read) {
            MarkTextFiles(environment, folder, *read);
            items = std::move(read->items);
        }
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
