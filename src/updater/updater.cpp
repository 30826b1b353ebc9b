#include "updater/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/full_io.h"
#include "platform/process.h"
#include "platform/replace_file.h"
#include "platform/staging_folder.h"
#include "platform/unique_fd.h"
#include "platform/update_result.h"

namespace Updater {

namespace {

constexpr char kUnitFolder[] = "/etc/systemd/system";
constexpr char kDaemonUnit[] = "/etc/systemd/system/vexholm.service";
constexpr char kWatcherUnit[] = "/etc/systemd/system/vexholm-watcher.service";
constexpr char kDaemonService[] = "vexholm";
constexpr char kWatcherService[] = "vexholm-watcher";
constexpr char kDropInText[] = "[Service]\nKillMode=process\n";
constexpr char kKillModeLine[] = "KillMode=process";
constexpr int kDaemonProbes = 10;
constexpr int kStartRetries = 4;
// The daemon's unit file is small; more than this is not read.
constexpr std::size_t kMaxUnitFileBytes = 1 << 20;
constexpr char kDefaultPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// A link is made under a random name beside its destination: this many random letters, and this
// many names tried before the copy gives up (the package's own names may take one by chance).
constexpr std::size_t kLinkNameRandomLetters = 12;
constexpr int kLinkNameAttempts = 16;

struct FolderCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

std::string Joined(const std::vector<std::string>& command)
{
    std::string text;
    for (const std::string& part : command)
        text += (text.empty() ? "" : " ") + part;
    return text;
}

// Runs the command; a nonzero status is logged.
int Run(const Host& host, const std::vector<std::string>& command)
{
    const int status = host.run(command);
    if (status != 0)
        syslog(LOG_ERR, "Failed to execute '%s': error code %d", Joined(command).c_str(), status);
    return status;
}

std::string ReadTextFile(const std::string& path)
{
    Util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0)
        return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const Util::IoResult got = Util::ReadAll(file.Get(), buffer, sizeof buffer);
        if (got.Failed() || text.size() + got.bytes > kMaxUnitFileBytes)
            return {};
        text.append(buffer, got.bytes);
        if (got.bytes < sizeof buffer)
            return text;
    }
}

// Creates or replaces the file with the text, mode 0644; failures are ignored.
void WriteTextFile(const std::string& path, const std::string& text)
{
    Util::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (file.Get() < 0)
        return;
    Util::WriteAll(file.Get(), text);
    ::fchmod(file.Get(), 0644);
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// What one tree copy carries from folder to folder.
struct CopyRun {
    std::uint64_t written = 0;  // bytes of file content copied or about to be
    std::set<std::string> madeLinks;  // destination paths where the copy made (the check: will make) a link
    std::string realRoot;  // the root as realpath gives it
};

// A link found where a destination folder belongs is followed only when root owns it (not a user
// who may write to the folder holding it, as /var/tmp), the copy did not make it, and it leads to
// a folder inside the root.
bool FolderLinkToFollow(const CopyRun& run, const std::string& path, const struct stat& link)
{
    if (link.st_uid != 0 || run.realRoot.empty() || run.madeLinks.count(path) != 0)
        return false;
    const std::string target = RealPath(path);
    return !target.empty() &&
        (run.realRoot == "/" || target.compare(0, run.realRoot.size() + 1, run.realRoot + "/") == 0);
}

// A name beside the destination for the link the copy makes before it renames it there:
// ".vexholm-update.link." and random letters, empty when no random bytes could be had.
std::string TemporaryLinkName(const std::string& destination)
{
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[kLinkNameRandomLetters];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        return {};
    std::string name = destination.substr(0, destination.rfind('/') + 1) + ".vexholm-update.link.";
    for (const unsigned char byte : random)
        name += kLetters[byte % (sizeof kLetters - 1)];
    return name;
}

// Makes the destination the same link as the staged one: made beside it under a name of its own
// and renamed over it, so that a file or link there is replaced, never written through. symlink()
// never takes a name that exists, whoever made it (the package's own entries included): another
// random name is tried instead, and nothing the copy did not make is removed.
int CopyLink(const std::string& source, const std::string& destination, CopyRun& run)
{
    char target[PATH_MAX];
    const ssize_t length = ::readlink(source.c_str(), target, sizeof target);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof target)
        return kSourceUnreadable;
    const std::string text(target, static_cast<std::size_t>(length));
    for (int attempt = 0; attempt < kLinkNameAttempts; ++attempt) {
        const std::string made = TemporaryLinkName(destination);
        if (made.empty())
            return kDestinationUnwritable;
        if (::symlink(text.c_str(), made.c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            return kDestinationUnwritable;
        }
        if (::rename(made.c_str(), destination.c_str()) != 0) {
            ::unlink(made.c_str());
            return kDestinationUnwritable;
        }
        run.madeLinks.insert(destination);
        return kCopyDone;
    }
    syslog(LOG_ERR, "Update copy stopped at %s: no free temporary name beside it", destination.c_str());
    return kDestinationUnwritable;
}

// One entry of the staged tree as the check before the copy found it, in the copy's order: a folder
// comes before its entries.
struct PlannedEntry {
    enum class Kind { Folder, SkippedFolder, File, Link };
    Kind kind;
    std::string source;
    std::string destination;  // below the root; empty for the root itself
    dev_t device;
    ino_t inode;
};

// Whether the staged entry is still the one the check found.
bool StillPlanned(const PlannedEntry& entry, const struct stat& status)
{
    if (status.st_dev != entry.device || status.st_ino != entry.inode)
        return false;
    switch (entry.kind) {
    case PlannedEntry::Kind::Folder:
    case PlannedEntry::Kind::SkippedFolder:
        return S_ISDIR(status.st_mode);
    case PlannedEntry::Kind::File:
        return S_ISREG(status.st_mode);
    case PlannedEntry::Kind::Link:
        return S_ISLNK(status.st_mode);
    }
    return false;
}

// Logs why the copy stops at a staged entry.
int StagedEntryFault(const std::string& source, const std::string& reason)
{
    syslog(LOG_ERR, "Update copy stopped at %s: %s", source.c_str(), reason.c_str());
    return kStagedEntryUnreadable;
}

// Whether the copy may write into the destination folder of a staged folder: only while nobody but
// root can make, change or remove an entry in it (sticky or not), so that nothing a user makes
// there, before the check or during the copy, can take a name the copy writes. A missing one is
// made when `create` is set (the copy), and passes as it is when not (the check before the copy:
// root makes it, and nobody else can make an entry in the folder above it, which passed).
int CheckDestinationFolder(const Host& host, const std::string& source, const std::string& destination,
                           const CopyRun& run, bool create)
{
    if (destination.empty()) {
        // The root itself, which the copy writes into like any folder below it, on its whole way from /.
        const std::string path = host.root.empty() ? "/" : host.root;
        struct stat status;
        if (::stat(path.c_str(), &status) != 0)
            return kFolderStatusFailed;
        if (const std::string fault = Util::DestinationFolderFault(path); !fault.empty()) {
            syslog(LOG_ERR, "Destination folder %s refused: %s", path.c_str(), fault.c_str());
            return kDestinationFolderRefused;
        }
        return kCopyDone;
    }
    const std::string path = host.root + destination;
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno != ENOENT)
            return kFolderStatusFailed;
        if (!create)
            return kCopyDone;
        syslog(LOG_INFO, "Create directory %s", source.c_str());
        struct stat staged;
        const mode_t mode = ::lstat(source.c_str(), &staged) == 0 ? (staged.st_mode & 0755) : 0755;
        if (::mkdir(path.c_str(), mode) != 0 || ::chmod(path.c_str(), mode) != 0)
            return kFolderNotCreated;
        if (::lstat(path.c_str(), &status) != 0)
            return kFolderStatusFailed;
    }
    const bool link = S_ISLNK(status.st_mode);
    if (link) {
        if (!FolderLinkToFollow(run, path, status)) {
            syslog(LOG_ERR, "Not following the symbolic link %s", path.c_str());
            return kNotAFolder;
        }
        if (::stat(path.c_str(), &status) != 0)
            return kFolderStatusFailed;
    }
    if (!S_ISDIR(status.st_mode))
        return kNotAFolder;
    // Its entries are written by name: nobody but root may be able to change what a name there
    // leads to, or to add one. The folders above were checked on the way down; those a link leads
    // through are checked on its whole way.
    const std::string fault = link ? Util::DestinationFolderFault(path) : Util::FolderFault(path, status, false);
    if (!fault.empty()) {
        syslog(LOG_ERR, "Destination folder %s refused: %s", path.c_str(), fault.c_str());
        return kDestinationFolderRefused;
    }
    return kCopyDone;
}

// Whether a file or link of the staged tree may replace what the destination path holds: nothing,
// a file or a link (replaced, never written through); a folder or anything else stops the copy.
int CheckReplacedPath(const std::string& path, bool link)
{
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0)
        return errno == ENOENT ? kCopyDone : kDestinationUnwritable;
    if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode))
        return kCopyDone;
    return link && !S_ISDIR(status.st_mode) ? kCopyDone : kDestinationUnwritable;
}

// The names in the staged folder, in byte order; none when it cannot be listed whole.
std::optional<std::vector<std::string>> StagedNames(const std::string& source)
{
    std::unique_ptr<DIR, FolderCloser> folder(::opendir(source.c_str()));
    if (!folder)
        return std::nullopt;
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(folder.get());
        if (!entry)
            break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    if (errno != 0)
        return std::nullopt;
    std::sort(names.begin(), names.end());
    return names;
}

// The check before the copy: walks the staged folder and what the copy would do with each entry,
// writing nothing, and lists the entries in `plan`.
int PlanTree(const Host& host, const std::string& source, const std::string& destination, CopyRun& run,
             std::vector<PlannedEntry>& plan)
{
    struct stat staged;
    if (::lstat(source.c_str(), &staged) != 0 || !S_ISDIR(staged.st_mode))
        return StagedEntryFault(source, "not a folder that can be listed");
    if (source == host.updateFolder + kUnitFolder && !host.systemdInstalled()) {
        plan.push_back({PlannedEntry::Kind::SkippedFolder, source, destination, staged.st_dev, staged.st_ino});
        return kCopyDone;
    }
    if (const int result = CheckDestinationFolder(host, source, destination, run, false); result != kCopyDone)
        return result;
    plan.push_back({PlannedEntry::Kind::Folder, source, destination, staged.st_dev, staged.st_ino});
    const std::optional<std::vector<std::string>> names = StagedNames(source);
    if (!names)
        return StagedEntryFault(source, std::string("cannot be listed: ") + std::strerror(errno));
    for (const std::string& name : *names) {
        const std::string childSource = source + "/" + name;
        const std::string childDestination = destination + "/" + name;
        // The staged entry itself: a link is never followed.
        struct stat status;
        if (::lstat(childSource.c_str(), &status) != 0)
            return StagedEntryFault(childSource, std::strerror(errno));
        int result = kCopyDone;
        if (S_ISLNK(status.st_mode)) {
            char target[PATH_MAX];
            const ssize_t length = ::readlink(childSource.c_str(), target, sizeof target);
            result = length < 0 || static_cast<std::size_t>(length) >= sizeof target
                ? kSourceUnreadable
                : CheckReplacedPath(host.root + childDestination, true);
            run.madeLinks.insert(host.root + childDestination);
            plan.push_back({PlannedEntry::Kind::Link, childSource, childDestination, status.st_dev, status.st_ino});
        } else if (S_ISDIR(status.st_mode)) {
            result = PlanTree(host, childSource, childDestination, run, plan);
        } else if (S_ISREG(status.st_mode)) {
            const auto size = static_cast<std::uint64_t>(status.st_size);
            if (size > host.maxCopyBytes - run.written) {
                syslog(LOG_ERR, "Update copy stopped at %s: more than %llu bytes to write", childSource.c_str(),
                       static_cast<unsigned long long>(host.maxCopyBytes));
                return kCopyBoundPassed;
            }
            run.written += size;
            result = CheckReplacedPath(host.root + childDestination, false);
            plan.push_back({PlannedEntry::Kind::File, childSource, childDestination, status.st_dev, status.st_ino});
        }
        if (result != kCopyDone)
            return result;
    }
    return kCopyDone;
}

// Copies what the check found, in its order. Each folder is checked again before anything is
// written into it, and each staged entry must still be the one the check found.
int CopyPlanned(const Host& host, const std::vector<PlannedEntry>& plan, CopyRun& run)
{
    for (const PlannedEntry& entry : plan) {
        const bool folder = entry.kind == PlannedEntry::Kind::Folder || entry.kind == PlannedEntry::Kind::SkippedFolder;
        if (folder)
            syslog(LOG_INFO, "Copy to directory %s", entry.source.c_str());
        if (entry.kind == PlannedEntry::Kind::SkippedFolder) {
            syslog(LOG_INFO, "Systemd not installed. Skiping the %s folder", entry.source.c_str());
            continue;
        }
        struct stat status;
        if (::lstat(entry.source.c_str(), &status) != 0 || !StillPlanned(entry, status))
            return StagedEntryFault(entry.source, "the staged entry is gone or changed");
        int result = kCopyDone;
        if (folder) {
            result = CheckDestinationFolder(host, entry.source, entry.destination, run, true);
        } else if (entry.kind == PlannedEntry::Kind::Link) {
            result = CopyLink(entry.source, host.root + entry.destination, run);
        } else {
            const auto size = static_cast<std::uint64_t>(status.st_size);
            if (size > host.maxCopyBytes - run.written) {
                syslog(LOG_ERR, "Update copy stopped at %s: more than %llu bytes to write", entry.source.c_str(),
                       static_cast<unsigned long long>(host.maxCopyBytes));
                return kCopyBoundPassed;
            }
            run.written += size;
            result = CopyUpdateFile(entry.source, host.root + entry.destination, status.st_mode);
        }
        if (result != kCopyDone)
            return result;
    }
    return kCopyDone;
}

// The program's full path, looked up on PATH when it names no folder.
std::string ProgramPath(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return program;
    const char* variable = std::getenv("PATH");
    const std::string path = variable && *variable ? variable : kDefaultPath;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string folder = path.substr(start, end - start);
        if (!folder.empty()) {
            const std::string candidate = folder + "/" + program;
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return program;
}

bool DirectoryOpens(const char* path)
{
    std::unique_ptr<DIR, FolderCloser> folder(::opendir(path));
    return folder != nullptr;
}

}  // namespace

Host SystemHost()
{
    Host host;
    host.systemdInstalled = [] { return DirectoryOpens("/usr/lib/systemd") || DirectoryOpens("/lib/systemd"); };
    host.run = [](const std::vector<std::string>& command) {
        if (command.empty())
            return -1;
        Util::ProcessFactory processes;
        const std::vector<std::string> arguments(command.begin() + 1, command.end());
        const std::unique_ptr<Util::IProcess> run = processes.CreateProcess(ProgramPath(command.front()), arguments);
        return run ? run->GetExitCode() : -1;
    };
    host.signal = [](pid_t process, int signal) { return ::kill(process, signal) == 0 ? 0 : errno; };
    host.sleepOneSecond = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
    return host;
}

std::optional<pid_t> ParseProcessId(const char* text)
{
    if (!text || !*text)
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0')
        return std::nullopt;
    // Below 2, kill() reaches process groups, every process, or init.
    if (value < 2 || value > static_cast<long>(std::numeric_limits<pid_t>::max()))
        return std::nullopt;
    return static_cast<pid_t>(value);
}

int CopyUpdateFile(const std::string& source, const std::string& destination, mode_t stagedMode)
{
    Util::UniqueFd input(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (input.Get() < 0)
        return kSourceUnreadable;

    struct stat status;
    const bool exists = ::lstat(destination.c_str(), &status) == 0;
    const bool file = exists && S_ISREG(status.st_mode);
    if (exists && !file && !S_ISLNK(status.st_mode))
        return kDestinationUnwritable;
    Util::Replacement how;
    how.mode = file ? (status.st_mode & 07777) : (stagedMode & 0755);
    if (file)
        how.owner = Util::FileOwner{status.st_uid, status.st_gid};
    how.temporaryName = ".vexholm-update";
    bool unreadable = false;
    const bool copied = Util::ReplaceFileFrom(destination, how, [&](int output) {
        const Util::CopyResult result = Util::CopyAll(input.Get(), output);
        unreadable = result == Util::CopyResult::ReadFailed;
        return result == Util::CopyResult::Done;
    });
    if (copied)
        return kCopyDone;
    return unreadable ? kSourceUnreadable : kDestinationUnwritable;
}

int CopyUpdateTree(const Host& host, const std::string& source, const std::string& destination)
{
    const std::string realRoot = RealPath(host.root.empty() ? "/" : host.root);
    // Nothing is written unless the whole tree passes.
    std::vector<PlannedEntry> plan;
    CopyRun check;
    check.realRoot = realRoot;
    if (const int result = PlanTree(host, source, destination, check, plan); result != kCopyDone)
        return result;
    CopyRun copy;
    copy.realRoot = realRoot;
    return CopyPlanned(host, plan, copy);
}

void PatchServiceUnit(const Host& host)
{
    const std::string dropInFolder = host.root + kDaemonUnit + ".d";
    const std::string dropInFile = dropInFolder + "/override.conf";
    if (!Contains(ReadTextFile(host.root + kDaemonUnit), kKillModeLine)) {
        syslog(LOG_INFO, "Patch agent service file");
        if (::mkdir(dropInFolder.c_str(), 0755) == 0)
            ::chmod(dropInFolder.c_str(), 0755);
        // An administrator's drop-in keeps its lines; ours go after them.
        std::string text = ReadTextFile(dropInFile);
        if (!Contains(text, kDropInText)) {
            if (!text.empty() && text.back() != '\n')
                text += '\n';
            WriteTextFile(dropInFile, text + kDropInText);
        }
        Run(host, {"systemctl", "daemon-reload"});
        return;
    }
    syslog(LOG_INFO, "Agent service file patching is not required");
    struct stat status;
    if (::stat(dropInFolder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return;
    // Only a drop-in that holds exactly what an earlier update wrote goes.
    if (ReadTextFile(dropInFile) == kDropInText) {
        syslog(LOG_INFO, "Cleaning Agent service file patch from previous version");
        ::unlink(dropInFile.c_str());
        ::rmdir(dropInFolder.c_str());
    }
}

void StopDaemon(const Host& host, pid_t daemon)
{
    if (host.systemdInstalled()) {
        PatchServiceUnit(host);
        syslog(LOG_INFO, "Stopping systemd service");
        Run(host, {"systemctl", "stop", kDaemonService});
    } else {
        syslog(LOG_INFO, "Killing daemon");
    }
    // The daemon ends its own loop once the updater has taken over; nothing is copied under it.
    for (int probe = 0; probe < kDaemonProbes; ++probe) {
        if (host.signal(daemon, 0) == ESRCH)
            return;
        host.sleepOneSecond();
    }
    syslog(LOG_WARNING, "Daemon %d still running; killing it", static_cast<int>(daemon));
    host.signal(daemon, SIGKILL);
}

int StartDaemon(const Host& host, const std::string& daemonCommand)
{
    const std::string daemonUnit = host.root + kDaemonUnit;
    const std::string watcherUnit = host.root + kWatcherUnit;
    const std::string fallback = std::string("/usr/sbin/") + kDaemonService + "d";
    int retries = 0;
    for (;;) {
        int status = 0;
        if (host.systemdInstalled()) {
            syslog(LOG_INFO, "Enabling services and reloading systemd");
            ::chmod(watcherUnit.c_str(), 0644);
            ::chmod(daemonUnit.c_str(), 0644);
            Run(host, {"systemctl", "enable", kWatcherService});
            Run(host, {"systemctl", "enable", kDaemonService});
            Run(host, {"systemctl", "daemon-reload"});
            syslog(LOG_INFO, "Restart the daemons via systemd");
            Run(host, {"systemctl", "restart", kWatcherService});
            status = Run(host, {"systemctl", "restart", kDaemonService});
            if (status != 0) {
                syslog(LOG_ERR, "Could not start the daemon via systemd");
                syslog(LOG_ERR, "Start the daemon via 'service' command");
                status = Run(host, {"service", kDaemonService, "start"});
            }
            if (status != 0) {
                syslog(LOG_ERR, "Could not start the daemon via 'service' command");
                syslog(LOG_ERR, "%s", ("Start the daemon service via " + fallback).c_str());
                status = Run(host, {daemonCommand});
            }
        } else {
            syslog(LOG_INFO, "Start the daemon via 'service' command");
            status = Run(host, {"service", kDaemonService, "start"});
            if (status != 0) {
                syslog(LOG_ERR, "Could not start the daemon via 'service' command");
                syslog(LOG_ERR, "%s", ("Start the daemon via " + fallback).c_str());
                status = Run(host, {daemonCommand});
            }
        }
        if (status == 0)
            return 0;
        if (retries >= kStartRetries) {
            syslog(LOG_ERR, "Could not start the daemon after %d retries. Error code %d", retries, status);
            return status;
        }
        ++retries;
        syslog(LOG_ERR, "Could not start the daemon. Retry %d", retries);
        host.sleepOneSecond();
    }
}

int RunUpdate(const Host& host, const std::string& daemonCommand, pid_t daemon, Util::UniqueFd instanceLock)
{
    StopDaemon(host, daemon);
    // The staged tree is copied as root only while nobody else can have changed it, and while no
    // daemon can start and clear it.
    int copied = kStagingFolderRefused;
    if (instanceLock.Get() < 0)
        copied = kInstanceLockNotHeld;
    else if (const std::string fault = Util::StagingFolderFault(host.updateFolder); !fault.empty())
        syslog(LOG_ERR, "Update folder %s refused: %s", host.updateFolder.c_str(), fault.c_str());
    else
        copied = CopyUpdateTree(host, host.updateFolder, "");
    if (copied != kCopyDone)
        syslog(LOG_ERR, "Error while copying update %d", copied);
    // The daemon started next learns from it whether the package it handed over was installed.
    if (!Util::WriteUpdateResult(host.resultFile, copied))
        syslog(LOG_ERR, "Could not leave the update result in %s", host.resultFile.c_str());
    // The daemon started next takes the lock. Even after a failed copy the computer must not stay
    // without its agent.
    instanceLock.Reset();
    StartDaemon(host, daemonCommand);
    return copied == kCopyDone ? 0 : 1;
}

}  // namespace Updater
