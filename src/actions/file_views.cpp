#include "actions/file_views.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>

#include "platform/full_io.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"
#include "service/connection.h"

namespace Actions {
namespace {

// Paths per run of `file`: keeps every argument list small.
constexpr std::size_t kProbeBatch = 128;
// Output kept of one run of `file`.
constexpr std::size_t kProbeOutputLimit = 1u << 20;
// One `file` run (a batch of names): past this its group is killed.
constexpr auto kProbeTimeLimit = std::chrono::seconds(60);

std::mutex file_content_mutex;
std::mutex file_tail_mutex;
std::mutex folder_content_mutex;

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

// One `file -b -i` run per path: the output is the MIME type alone.
bool ProbeOne(Util::IProcessFactory& processes, const std::string& program, const std::string& path)
{
    Util::RunOptions options;
    options.standardOutputOnly = true;
    options.timeLimit = kProbeTimeLimit;
    options.outputLimit = 4096;
    const std::unique_ptr<Util::IProcess> run = processes.CreateProcess(program, {"-b", "-i", "--", path}, options);
    return run && IsTextMime(run->GetOutput());
}

// One `file -r -i -0` run for a batch: each record is the raw name, NUL, ": " and the MIME
// type up to the line feed that precedes the next name. Names hold no NUL, so the records are
// found exactly; false when the output does not match the names.
bool ProbeBatch(Util::IProcessFactory& processes, const std::string& program,
                const std::vector<std::string>& paths, std::size_t first, std::size_t count, std::vector<bool>& text)
{
    std::vector<std::string> arguments{"-r", "-i", "-0", "--"};
    arguments.insert(arguments.end(), paths.begin() + first, paths.begin() + first + count);
    Util::RunOptions options;
    options.standardOutputOnly = true;
    options.timeLimit = kProbeTimeLimit;
    options.outputLimit = kProbeOutputLimit;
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

void SendFile(const Environment& environment, std::optional<std::string> path, bool tail)
{
    std::mutex& mutex = tail ? file_tail_mutex : file_content_mutex;
    const std::lock_guard lock(mutex);
    if (!path) {
        Log::Debug("%s command without a path", tail ? "File tail" : "File content");
        return;
    }
    const std::optional<std::string> text =
        ReadFileWindow(Util::UnescapeName(*path), tail ? kFileTailWindow : kFileContentWindow);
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

std::optional<std::string> ReadFileWindow(const std::string& path, std::size_t window)
{
    // Opening a device or a FIFO has effects of its own (a watchdog armed, a tape rewound, a
    // writer woken): the path is looked up without opening what it names, its type checked, and
    // only a regular file is then opened, the same inode through the descriptor.
    const Util::UniqueFd handle(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (handle.Get() < 0)
        return std::nullopt;
    struct stat status {};
    if (::fstat(handle.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    const std::string reopen = "/proc/self/fd/" + std::to_string(handle.Get());
    const Util::UniqueFd file(::open(reopen.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.Get() < 0)
        return std::nullopt;
    std::size_t limit = window;
    if (::lseek(file.Get(), -static_cast<off_t>(window), SEEK_END) < 0) {
        // Shorter than the window: the whole file, read from its start.
        ::lseek(file.Get(), 0, SEEK_SET);
        limit = std::max(window, kUnseekableReadLimit);
    }
    std::string text(limit, '\0');
    text.resize(Util::ReadAll(file.Get(), text.data(), limit).bytes);
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    return text;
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

std::vector<bool> ProbeTextFiles(Util::IProcessFactory* processes, const std::vector<std::string>& paths)
{
    std::vector<bool> text(paths.size(), false);
    if (!processes || paths.empty())
        return text;
    const std::optional<std::string> program = processes->FindExecutable("file");
    if (!program)
        return text;
    for (std::size_t first = 0; first < paths.size(); first += kProbeBatch) {
        const std::size_t count = std::min(kProbeBatch, paths.size() - first);
        if (ProbeBatch(*processes, *program, paths, first, count, text))
            continue;
        for (std::size_t i = first; i < first + count; ++i)
            text[i] = ProbeOne(*processes, *program, paths[i]);
    }
    return text;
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
    const std::lock_guard lock(folder_content_mutex);
    if (!argument) {
        Log::Debug("Folder content command without a path");
        return;
    }
    // The listing's escapes are undone after the service's own forms are cleaned: an escaped
    // text holds no backslash that the cleaning would take for one of those.
    const std::string folder = Util::UnescapeName(CleanFolderPath(*argument));
    Log::Debug("Get folder content for path : %s", folder.c_str());

    std::deque<Core::FolderItem> listed;
    std::vector<std::string> probePaths;
    std::vector<Core::FolderItem*> probed;
    if (DIR* directory = folder.empty() ? nullptr : ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(directory)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            if (listed.size() >= kMaxFolderEntries) {
                syslog(LOG_WARNING, "Folder %s holds more than %zu entries; the rest is left out",
                       Util::EscapeName(folder).c_str(), kMaxFolderEntries);
                break;
            }
            const std::string full = JoinPath(folder, entry->d_name);
            struct stat status {};
            const bool statted = ::stat(full.c_str(), &status) == 0;
            bool isFolder = entry->d_type == DT_DIR;
            if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN)
                isFolder = statted && S_ISDIR(status.st_mode);

            Core::FolderItem& item = listed.emplace_back();
            // Names are listed as they are, bytes that are not text escaped, so that a listed
            // path leads back to this entry and to no other.
            item.name = Util::EscapeName(entry->d_name);
            item.path = Util::EscapeName(full);
            item.type = isFolder ? Core::FolderItemType::Folder : Core::FolderItemType::File;
            if (statted)
                item.modified = status.st_mtime;
            if (!isFolder) {
                probePaths.push_back(full);
                probed.push_back(&item);
            }
        }
        ::closedir(directory);
    }

    if (!probePaths.empty()) {
        const std::unique_ptr<Util::IProcessFactory> processes =
            environment.processes ? environment.processes() : nullptr;
        const std::vector<bool> text = ProbeTextFiles(processes.get(), probePaths);
        for (std::size_t i = 0; i < probed.size(); ++i) {
            Log::Debug("file type : %s", text[i] ? "text" : "other");
            if (text[i]) {
                probed[i]->fileType = Core::FileType::Text;
                probed[i]->previewEnabled = true;
            }
        }
    }

    std::vector<Core::FolderItem> items(std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
    listed.clear();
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
