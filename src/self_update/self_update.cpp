#include "self_update/self_update.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.h"
#include "config/device_identity.h"
#include "config/persistent_storage.h"
#include "platform/download.h"
#include "platform/full_io.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/replace_file.h"
#include "platform/staging_folder.h"
#include "platform/unique_fd.h"
#include "platform/update_result.h"
#include "platform/util_factory.h"
#include "service/connection.h"

namespace {

constexpr char kPackageName[] = "lupdate.tar.gz";
constexpr char kStagedUpdater[] = "usr/sbin/vexholm-update";
// Tells one boot of the computer from the next: the monotonic clock starts again at each.
constexpr char kBootIdFile[] = "/proc/sys/kernel/random/boot_id";
// A boot id is 36 characters and a line end.
constexpr std::size_t kMaxBootIdBytes = 64;
// What a try keeps from before its download until it ends: it is what a later start finds when
// the daemon ended during the try.
constexpr char kTryUnderWay[] = "The daemon ended during the try";
// What a hand-over keeps until the daemon started next knows the updater's result.
constexpr char kAwaitingUpdaterResult[] = "Handed over to the updater; no result yet";
constexpr char kNoUpdaterResult[] = "The updater left no result";
// Why a package was not handed over.
constexpr char kOutcomeNotKept[] = "The outcome of the hand-over could not be kept";

std::mutex update_mutex;
std::condition_variable update_ended;  // a check ended
bool update_in_progress = false;
// Set by end_update_checks: the check under way ends as on a stop, and none starts.
std::atomic<bool> update_checks_ended{false};

// Readable from end_update_checks on; -1 when none could be made. Never closed.
int update_end_event()
{
    static const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return event;
}

struct ReaderDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
struct WriterDeleter {
    void operator()(archive* writer) const { archive_write_free(writer); }
};
struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Clears the in-progress flag however a check ends.
struct UpdateGuard {
    ~UpdateGuard()
    {
        std::lock_guard lock(update_mutex);
        update_in_progress = false;
        update_ended.notify_all();
    }
};

// The daemon is stopping, or its end does not wait for the check.
bool stop_requested(const SelfUpdateEnvironment& env)
{
    return update_checks_ended.load() || (env.stopping && env.stopping());
}

// Logs the failure; its text, which the failed update keeps.
std::string failure(const std::string& text)
{
    syslog(LOG_ERR, "%s", text.c_str());
    return text;
}

std::string boot_id()
{
    const Util::UniqueFd file(::open(kBootIdFile, O_RDONLY | O_CLOEXEC));
    char text[kMaxBootIdBytes];
    if (file.Get() < 0)
        return {};
    const Util::IoResult got = Util::ReadAll(file.Get(), text, sizeof text);
    if (got.Failed())
        return {};
    std::string id(text, got.bytes);
    while (!id.empty() && id.back() == '\n')
        id.pop_back();
    return id;
}

std::string utc_text(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    struct tm utc;
    char text[40];
    if (!gmtime_r(&seconds, &utc) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0)
        return "an unknown time";
    return text;
}

// The same package was tried in this boot less than a period ago. A record from another boot, or
// with a time the clock has not reached, says nothing about how long ago that was.
bool tried_lately(const Core::UpdateTry& earlier, const Core::UpdateTry& offered)
{
    return earlier.SamePackage(offered) && earlier.bootId == offered.bootId && earlier.tried <= offered.tried &&
        offered.tried - earlier.tried < kUpdateCheckPeriod;
}

const char* error_text(archive* handle)
{
    const char* text = archive_error_string(handle);
    return text ? text : "";
}

// The package's MD5 digest as 32 lower-case hexadecimal digits; empty when it cannot be read.
std::string md5_of_file(const std::string& path)
{
    Util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    if (file.Get() < 0 || !context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
        return {};
    unsigned char buffer[512];
    for (;;) {
        const Util::IoResult got = Util::ReadAll(file.Get(), buffer, sizeof buffer);
        if (got.Failed())
            return {};
        EVP_DigestUpdate(context.get(), buffer, got.bytes);
        if (got.bytes < sizeof buffer)
            break;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1)
        return {};
    std::string text;
    char hex[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        text += hex;
    }
    return text;
}

// What the entry adds to the tree the updater copies name by name: the size it declares (a sparse
// entry its full size); a hard link the size of its file, or, when it carries data, that data
// once for every name the file then has. Saturates rather than wraps.
std::uint64_t entry_charge(archive_entry* entry)
{
    const la_int64_t size = archive_entry_size(entry);
    const std::uint64_t bytes = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    const char* target = archive_entry_hardlink(entry);
    struct stat status;
    if (!target || ::lstat(target, &status) != 0 || !S_ISREG(status.st_mode))
        return bytes;
    if (bytes == 0)
        return static_cast<std::uint64_t>(status.st_size);
    const std::uint64_t names = static_cast<std::uint64_t>(status.st_nlink) + 1;
    constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
    return bytes > kAll / names ? kAll : bytes * names;
}

// The names in an entry's path, "." and empty ones not counted: 0 for the folder it is unpacked into.
std::size_t path_depth(std::string_view path)
{
    std::size_t depth = 0;
    while (!path.empty()) {
        const std::size_t slash = std::min(path.find('/'), path.size());
        const std::string_view name = path.substr(0, slash);
        depth += !name.empty() && name != ".";
        path.remove_prefix(std::min(slash + 1, path.size()));
    }
    return depth;
}

bool path_within_bounds(const char* path)
{
    return !path || (std::strlen(path) <= kMaxUpdatePathBytes && path_depth(path) <= kMaxUpdatePathDepth);
}

// "./" and the like: an entry for the folder the package is unpacked into. An absolute "/" is left
// to the writer, which refuses it.
bool names_the_folder_itself(const char* path)
{
    return path && *path && *path != '/' && path_depth(path) == 0;
}

std::string real_path(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The staged updater must be a regular file inside the staging folder: a link is never followed.
bool staged_updater_present(const SelfUpdatePaths& paths, const std::string& staged)
{
    struct stat status;
    const std::string folder = real_path(paths.stagingFolder);
    return ::lstat(staged.c_str(), &status) == 0 && S_ISREG(status.st_mode) && !folder.empty() &&
           real_path(staged).compare(0, folder.size() + 1, folder + "/") == 0;
}

// Writes the new updater beside the installed one (0755) and renames it over, so that a running
// old updater and a half-written file never matter.
bool install_updater(const std::string& staged, const std::string& installed)
{
    Util::UniqueFd input(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (input.Get() < 0)
        return false;
    Util::Replacement how;
    how.mode = 0755;
    how.temporaryName = ".vexholm-update";
    return Util::ReplaceFileFrom(installed, how,
                                 [&](int output) { return Util::CopyAll(input.Get(), output) == Util::CopyResult::Done; });
}

// Ends at once on a stop.
void download_package(const SelfUpdateEnvironment& env, const std::string& url, const std::string& package)
{
    const std::pair<std::string, std::string> ca = Util::GetCaCertificateLocations();
    const std::vector<int> stops = {env.stopEvent, update_end_event()};
    Core::Configuration& config = env.configuration();
    if (config.GetProxyEnabled())
        Util::DownloadFile(ca, url, package, config.GetProxyHost(), config.GetProxyPort(), config.GetProxyUser(),
                           config.GetProxyPassword(), kMaxUpdatePackageBytes, stops);
    else
        Util::DownloadFile(ca, url, package, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           kMaxUpdatePackageBytes, stops);
}

// Hands over to the updater; none when it took over, else why it did not. Only the exit status of
// its first process counts, within the bound: the updater detaches and goes on in the background.
std::optional<std::string> run_updater(const SelfUpdateEnvironment& env, const SelfUpdatePaths& paths)
{
    const std::string path = env.daemonPath();
    const std::string pid = std::to_string(static_cast<long>(env.daemonPid()));
    Core::DeviceIdentity* const identity = env.identity();
    Log::Debug("Starting updater: %s %s %s", paths.installedUpdater.c_str(), path.c_str(), pid.c_str());
    // The updater leads a group of its own, listed among the live groups while its first process
    // runs, so that every way the daemon ends also ends a hung updater; what the updater leaves
    // running once it has handed over is not the daemon's. Its streams go to /dev/null and every
    // signal starts at its default. It inherits the descriptor that holds the instance lock (no
    // other child does), and with it the lock: nobody can take the lock in between.
    const auto group = std::make_shared<Util::ProcessGroup>();
    Util::RunOptions options;
    options.group = group;
    options.discardOutput = true;
    options.stopAfter = paths.updaterRunBound;
    options.logStartFailure = false;
    options.inheritedDescriptor = identity ? identity->LockDescriptor() : -1;
    std::unique_ptr<Util::IProcess> run;
    int error = EAGAIN;  // every entry in use, or the daemon is ending
    if (group->Reserve()) {
        run = Util::ProcessFactory().CreateProcess(paths.installedUpdater, {path, pid}, options);
        error = run ? run->StartError() : (errno != 0 ? errno : EAGAIN);
    }
    int status = -1;
    std::string failed;
    if (!run || run->StartError() != 0) {
        group->Detach();
        failed = failure(std::string("Could not start the updater: ") + std::strerror(error));
        syslog(LOG_ERR, "Error while running the updater %d", status);
    } else if (group->StopRequested()) {
        failed = failure("Error while running the updater: no exit within " +
                         std::to_string(static_cast<long long>(paths.updaterRunBound.count())) + " ms");
    } else {
        status = run->GetExitCode();
        if (status != 0)
            failed = failure("Error while running the updater " + std::to_string(status));
    }
    if (status == 0) {
        // The lock is the updater's alone from now on.
        if (identity)
            identity->Unlock();
        env.handOver();
        return std::nullopt;
    }
    // The daemon runs on with its lock, which it never let go.
    return failed;
}

// Stages the package and hands over to the updater; none when the updater took over or the
// daemon is stopping, else why the package did not install (a stop may end a step as failed: the
// caller asks whether one came). Whatever is written into the staging folder by name is written
// only while nobody but root can change what that name leads to. `handingOver` runs just before
// the updater starts, which it lets start only when it returns true.
std::optional<std::string> install_package(const SelfUpdateEnvironment& env, const SelfUpdatePaths& paths,
                                           const std::string& url, const std::string& md5,
                                           const std::function<bool()>& handingOver)
{
    prepare_update_directory(paths);
    if (::mkdir(paths.stagingFolder.c_str(), 0770) != 0)
        return failure("Failed to create update folder " + std::to_string(-1));
    if (const std::string fault = Util::StagingFolderFault(paths.stagingFolder); !fault.empty())
        return failure("Update folder " + paths.stagingFolder + " refused: " + fault);
    Log::Debug("Update folder preparation finished");

    const std::string package = paths.stagingFolder + "/" + kPackageName;
    download_package(env, url, package);
    Log::Debug("Update download finished");

    if (md5_of_file(package) != md5)
        return failure("Computed md5 doesn't match");
    Log::Debug("Update md5 verified");

    // Entries land relative to the working directory; the daemon's own is restored afterwards.
    Util::UniqueFd previous(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (::chdir(paths.stagingFolder.c_str()) != 0)
        return failure("Couldn't change dir to update");
    const bool extractionFailed =
        extract_update_archive(package, UnpackBounds(), [&env] { return stop_requested(env); });
    if (previous.Get() >= 0)
        ::fchdir(previous.Get());
    if (extractionFailed) {
        // Nothing half unpacked stays behind (nor fills the disk). The unpack's lines said why.
        prepare_update_directory(paths);
        return std::string("The update package could not be unpacked");
    }
    Log::Debug("Update unarchived");

    const std::unique_ptr<Util::IFileSystem> files = Util::UtilFactory().CreateFileSystem();
    if (!files || !files->Remove(package, true))
        return failure("Couldn't remove update file");
    // The staged tree is used only while nobody but root can have changed it.
    if (const std::string fault = Util::StagingFolderFault(paths.stagingFolder); !fault.empty())
        return failure("Update folder " + paths.stagingFolder + " refused: " + fault);
    const std::string staged = paths.stagingFolder + "/" + kStagedUpdater;
    if (!staged_updater_present(paths, staged) || !install_updater(staged, paths.installedUpdater))
        return failure("Could not update the updater");
    Log::Debug("Updated updater");
    if (::unlink(staged.c_str()) != 0) {
        const int error = errno;
        return failure("Could not delete the updater " + std::to_string(error) + ", " + std::strerror(error));
    }
    // A shutdown under way: the update waits for the next start.
    if (stop_requested(env))
        return std::nullopt;
    if (!handingOver())
        return std::string(kOutcomeNotKept);
    return run_updater(env, paths);
}

// The text of the try as it is kept: outside input bounded.
std::string kept_text(const std::string& text)
{
    return text.substr(0, kMaxUpdateTryTextBytes);
}

void run_update(UpdateCheck check, const SelfUpdateEnvironment& env, const SelfUpdatePaths& paths)
{
    Core::UpdateTry offered;
    offered.tried = std::chrono::steady_clock::now();
    offered.time = std::chrono::system_clock::now();
    std::string url;
    std::string md5;
    {
        const std::unique_ptr<Connection> connection = env.connect();
        const std::optional<Core::ServiceUpdateInfo> reply = connection->checkForUpdate();
        if (connection->lastError.empty()) {
            Log::Debug("Finished checking for update: %s", reply ? "found" : "not found");
            if (reply && reply->updateUrl && reply->updateMd5) {
                url = *reply->updateUrl;
                md5 = *reply->updateMd5;
                offered.version = kept_text(reply->currentVersion.value_or(""));
            }
        } else if (!connection->stopped()) {
            syslog(LOG_ERR, "Error getting update %s", connection->lastError.c_str());
        }
    }
    if (url.empty() || md5.empty())
        return;
    if (stop_requested(env))
        return;
    offered.md5 = kept_text(md5);
    offered.bootId = boot_id();

    // No package is handed over unless its outcome can be kept: a database that cannot keep it
    // would bring the package back at every start.
    Core::IPersistentStorage* const storage = env.storage ? env.storage() : nullptr;
    const auto notKept = [&offered](const std::string& why) {
        syslog(LOG_ERR,
               "The update to version %s (MD5 %s) is not installed: the agent database cannot keep its outcome: %s",
               offered.version.c_str(), offered.md5.c_str(), why.c_str());
    };
    if (!storage) {
        notKept("there is none");
        return;
    }
    const Core::UpdateTries kept = storage->GetUpdateTries();
    if (kept.error) {
        notKept(*kept.error);
        return;
    }
    const auto earlier = std::find_if(kept.tries.begin(), kept.tries.end(),
                                      [&offered](const Core::UpdateTry& tried) { return tried.SamePackage(offered); });
    const std::optional<Core::UpdateTry> before =
        earlier == kept.tries.end() ? std::nullopt : std::optional<Core::UpdateTry>(*earlier);

    // The check at start passes over the package tried lately: the updater starts the daemon again
    // after its copy, and another try would only fail again, or install the same package again.
    if (check == UpdateCheck::AtStart && before && tried_lately(*before, offered)) {
        if (before->Installed())
            syslog(LOG_WARNING, "Skipping the update to version %s (MD5 %s): it was installed at %s",
                   offered.version.c_str(), offered.md5.c_str(), utc_text(before->time).c_str());
        else
            syslog(LOG_WARNING, "Skipping the update to version %s (MD5 %s): it failed at %s: %s",
                   offered.version.c_str(), offered.md5.c_str(), utc_text(before->time).c_str(), before->error.c_str());
        return;
    }
    const auto keep = [storage, &offered](const std::string& error) {
        Core::UpdateTry record = offered;
        record.error = kept_text(error);
        return storage->KeepUpdateTry(record);
    };
    // Kept before anything is downloaded: a try that ends with the daemon is passed over too.
    if (const std::optional<std::string> error = keep(kTryUnderWay)) {
        notKept(*error);
        return;
    }
    bool handedOver = false;
    const auto handingOver = [&] {
        if (const std::optional<std::string> error = keep(kAwaitingUpdaterResult)) {
            notKept(*error);
            return false;
        }
        return handedOver = true;
    };
    std::optional<std::string> failed;
    try {
        failed = install_package(env, paths, url, md5, handingOver);
    } catch (const std::exception& error) {
        const std::string text = std::string("Error while updating the Agent: ") + error.what();
        failed = stop_requested(env) ? text : failure(text);
    }
    std::optional<std::string> notStored;
    if (!(handedOver && !failed) && stop_requested(env)) {
        // Abandoned as the daemon stops, at whichever step: the package is tried again as if this
        // try never was.
        syslog(LOG_WARNING, "Update abandoned: the daemon is stopping");
        notStored = before ? storage->KeepUpdateTry(*before) : storage->ForgetUpdateTry(offered.md5);
    } else if (failed) {
        notStored = keep(*failed);
    }
    if (notStored)
        syslog(LOG_ERR, "The outcome of the update to version %s (MD5 %s) could not be kept: %s",
               offered.version.c_str(), offered.md5.c_str(), notStored->c_str());
}

}  // namespace

void prepare_update_directory(const SelfUpdatePaths& paths)
{
    const std::unique_ptr<Util::IFileSystem> files = Util::UtilFactory().CreateFileSystem();
    if (files && files->Exists(paths.stagingFolder))
        files->Remove(paths.stagingFolder, true);
}

int check_for_update(UpdateCheck check, const SelfUpdateEnvironment& env, const SelfUpdatePaths& paths)
{
    if (check != UpdateCheck::Command && !env.configuration().GetAutoUpdate()) {
        Log::Debug("Automatic Updates is disabled.");
        return 0;
    }
    {
        std::lock_guard lock(update_mutex);
        if (update_checks_ended.load())
            return 0;
        if (update_in_progress)
            return 1;
        update_in_progress = true;
    }
    const UpdateGuard guard;
    try {
        run_update(check, env, paths);
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Error while updating the Agent: %s", error.what());
    } catch (...) {
        syslog(LOG_ERR, "Error while updating the Agent: %s", "unknown error");
    }
    return 0;
}

void end_update_checks()
{
    std::lock_guard lock(update_mutex);
    update_checks_ended = true;
    const std::uint64_t one = 1;
    if (update_end_event() >= 0)
        (void)!::write(update_end_event(), &one, sizeof one);
}

bool wait_for_update_checks(std::chrono::milliseconds bound)
{
    std::unique_lock lock(update_mutex);
    return update_ended.wait_for(lock, bound, [] { return !update_in_progress; });
}

void reopen_update_checks()
{
    std::lock_guard lock(update_mutex);
    update_checks_ended = false;
    std::uint64_t count = 0;
    if (update_end_event() >= 0)
        (void)!::read(update_end_event(), &count, sizeof count);
}

void take_update_result(Core::IPersistentStorage* storage, const SelfUpdatePaths& paths)
{
    // Whatever the file holds (most starts find none), it goes once it has decided what waited for
    // it, or when nothing waits for it: not before, so that a start that cannot store the outcome
    // leaves it to the next.
    const std::optional<int> result = Util::ReadUpdateResult(paths.updateResult);
    const auto done = [&paths] { ::unlink(paths.updateResult.c_str()); };
    if (!storage)
        return;
    const Core::UpdateTries kept = storage->GetUpdateTries();
    if (kept.error) {
        if (result)
            syslog(LOG_ERR, "The updater's result %d is kept for the next start: the agent database cannot be read: %s",
                   *result, kept.error->c_str());
        return;
    }
    if (kept.tries.empty() || kept.tries.front().error != kAwaitingUpdaterResult) {
        done();
        return;
    }
    // The package stays kept as installed, so that a service offering it again does not get it
    // installed again at every start.
    Core::UpdateTry handedOver = kept.tries.front();
    handedOver.error.clear();
    if (result != 0)
        handedOver.error = result ? "Error while copying update " + std::to_string(result.value()) : kNoUpdaterResult;
    if (const std::optional<std::string> notStored = storage->KeepUpdateTry(handedOver)) {
        syslog(LOG_ERR, "The outcome of the update to version %s (MD5 %s) could not be kept: %s",
               handedOver.version.c_str(), handedOver.md5.c_str(), notStored->c_str());
        return;
    }
    done();
    if (handedOver.Installed())
        Log::Debug("The update to version %s was installed", handedOver.version.c_str());
    else
        syslog(LOG_ERR, "The update to version %s (MD5 %s) was not installed: %s", handedOver.version.c_str(),
               handedOver.md5.c_str(), handedOver.error.c_str());
}

bool extract_update_archive(const std::string& package, const UnpackBounds& bounds,
                            const std::function<bool()>& stopped)
{
    const std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    const std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) {
        syslog(LOG_ERR, "Unable to open archive file");
        return true;
    }
    archive_read_support_format_all(reader.get());
    archive_read_support_filter_all(reader.get());
    // Entries stay inside the staging folder: no "..", no absolute paths, nothing through a link.
    // Of what an entry carries only its mode is restored, the one thing the updater copies on: no
    // times, ACLs or file flags (an immutable file would block every later update).
    archive_write_disk_set_options(writer.get(),
                                   ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                       ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    archive_write_disk_set_standard_lookup(writer.get());
    if (archive_read_open_filename(reader.get(), package.c_str(), 10240) != ARCHIVE_OK) {
        syslog(LOG_ERR, "Unable to open archive file");
        return true;
    }
    bool failed = false;
    std::uint64_t unpacked = 0;
    std::uint64_t declared = 0;
    std::uint64_t entries = 0;
    while (!failed) {
        if (stopped && stopped()) {
            failed = true;
            break;
        }
        archive_entry* entry = nullptr;
        int result = archive_read_next_header(reader.get(), &entry);
        if (result == ARCHIVE_EOF)
            break;
        if (result != ARCHIVE_OK) {
            syslog(LOG_ERR, "Error reading header %s", error_text(reader.get()));
            if (result < ARCHIVE_WARN)
                failed = true;
        }
        if (failed)
            break;
        // Counted before anything is written, as the updater will copy it: a sparse entry at
        // the size it declares, a hard link as one more file, not at the bytes the package holds.
        if (++entries > bounds.entries) {
            syslog(LOG_ERR, "Update archive holds more than %llu entries",
                   static_cast<unsigned long long>(bounds.entries));
            failed = true;
            break;
        }
        // A deep tree costs the writer time for every entry it holds, and the updater a folder
        // open at each level.
        const char* const path = archive_entry_pathname(entry);
        if (!path_within_bounds(path) || !path_within_bounds(archive_entry_hardlink(entry))) {
            syslog(LOG_ERR, "Update archive holds a path deeper than %zu names or longer than %zu bytes",
                   kMaxUpdatePathDepth, kMaxUpdatePathBytes);
            failed = true;
            break;
        }
        // The staging folder keeps the owner and mode the daemon gave it.
        if (names_the_folder_itself(path))
            continue;
        const la_int64_t entrySize = archive_entry_size(entry);
        const std::uint64_t entryBytes = entrySize > 0 ? static_cast<std::uint64_t>(entrySize) : 0;
        const std::uint64_t charge = entry_charge(entry);
        if (charge > bounds.bytes - declared) {
            syslog(LOG_ERR, "Update archive unpacks to more than %llu bytes",
                   static_cast<unsigned long long>(bounds.bytes));
            failed = true;
            break;
        }
        declared += charge;
        result = archive_write_header(writer.get(), entry);
        if (result != ARCHIVE_OK) {
            syslog(LOG_ERR, "Error writing header %s", error_text(writer.get()));
            // An entry the writer refuses (a path out of the folder) fails the whole update.
            if (result < ARCHIVE_WARN)
                failed = true;
        } else if (entryBytes > 0) {
            for (;;) {
                if (stopped && stopped()) {
                    failed = true;
                    break;
                }
                const void* block = nullptr;
                std::size_t size = 0;
                la_int64_t offset = 0;
                result = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (result == ARCHIVE_EOF)
                    break;
                if (result != ARCHIVE_OK) {
                    syslog(LOG_ERR, "Error reading data block %s", error_text(reader.get()));
                    if (result < ARCHIVE_WARN) {
                        failed = true;
                        break;
                    }
                }
                unpacked += size;
                if (unpacked > bounds.bytes) {
                    syslog(LOG_ERR, "Update archive unpacks to more than %llu bytes",
                           static_cast<unsigned long long>(bounds.bytes));
                    failed = true;
                    break;
                }
                // A warning here is a failed write (a full disk, an I/O error): the file would
                // be staged cut short.
                const la_ssize_t written = archive_write_data_block(writer.get(), block, size, offset);
                if (written != ARCHIVE_OK) {
                    syslog(LOG_ERR, "%s", error_text(writer.get()));
                    failed = true;
                    break;
                }
            }
        }
        if (failed)
            break;
        result = archive_write_finish_entry(writer.get());
        if (result != ARCHIVE_OK) {
            syslog(LOG_ERR, "Error finishing entry write %s", error_text(writer.get()));
            failed = true;
        }
    }
    archive_read_close(reader.get());
    archive_write_close(writer.get());
    return failed;
}
