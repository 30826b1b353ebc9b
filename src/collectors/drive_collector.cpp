#include "collectors/drive_collector.h"

#include <mntent.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/bounded_call.h"
#include "platform/file_system_allowance.h"
#include "platform/mount_gates.h"
#include "platform/scope_guard.h"
#include "platform/strings.h"

namespace Data {

namespace {

constexpr char kMountTable[] = "/etc/mtab";
constexpr int kEntryBufferSize = 16384;

Util::DetachedThreads stat_threads{DriveCollector::kMaxStatThreads};

std::uint64_t Bytes(std::uint64_t blocks, std::uint64_t blockSize) {
    std::uint64_t bytes = 0;
    return __builtin_mul_overflow(blocks, blockSize, &bytes) ? UINT64_MAX : bytes;
}

struct Mount {
    std::string device;
    std::string directory;
    std::string type;
    bool readOnly = false;
    // Of the mounts at its directory, the how-manieth in the table (from 0): the mount tables list
    // the mounts in one order, so this names the same mount in both.
    std::size_t stacked = 0;
};

}  // namespace

// One statvfs, guarded by the calls' mutex: the worker fills it and wakes the waiters.
struct DriveCollector::StatCall {
    Util::Mount mount;
    std::optional<Clock::time_point> started;  // when the worker took it
    std::optional<Clock::time_point> asked;  // when its statvfs began, within the file system's turn
    bool ownThread = false;                    // handed to a thread of its own
    bool done = false;
    int result = -1;
    struct statvfs stats {};
};

// A thread that runs the queued calls one after the other: the long-lived worker, or one that
// serves a single call spread from a stuck worker's queue.
struct DriveCollector::StatWorker {
    std::condition_variable wake;
    std::deque<std::shared_ptr<StatCall>> queue;
    std::shared_ptr<StatCall> current;
    bool retired = false;  // ends once its queue is served
};

struct DriveCollector::StatCalls {
    std::mutex mutex;
    std::condition_variable changed;  // a call started or ended, or the collector stopped
    std::map<Util::FileSystemKey, std::shared_ptr<StatCall>> pending;  // by file system, until the call returned
    std::shared_ptr<StatWorker> worker;                         // null until a call needs one
    bool stopped = false;
};

DriveCollector::DriveCollector(Util::IUtilFactory& factory, std::chrono::milliseconds statTimeout,
                               std::function<Util::MountTable()> readMounts)
    : fileSystem(factory.CreateFileSystem()),
      systemApi(factory.CreateSystemApiWrapper()),
      statTimeout(statTimeout),
      readMounts(std::move(readMounts)),
      pendingCalls(std::make_shared<StatCalls>())
{
}

DriveCollector::~DriveCollector() { Stop(); }

void DriveCollector::Stop() noexcept {
    StatCalls& calls = *pendingCalls;
    std::lock_guard lock(calls.mutex);
    calls.stopped = true;
    if (calls.worker) {
        calls.worker->queue.clear();
        calls.worker->retired = true;
        calls.worker->wake.notify_one();
        calls.worker.reset();
    }
    calls.changed.notify_all();
}

std::size_t DriveCollector::StatThreads() noexcept
{
    return stat_threads.Alive();
}

bool DriveCollector::IsSupportedFileSystem(const std::string& type) {
    static const std::set<std::string> excluded = {
        "none",      "vmware-vmblock",  "debugfs",    "devtmpfs",   "proc",      "sysfs",      "tmpfs",
        "squashfs",  "devpts",          "cgroup",     "cgroup2",    "fusectl",   "rootfs",     "udev",
        "binfmt_misc", "gvfs-fuse-daemon", "securityfs", "selinuxfs", "systemd-1", "mqueue",   "hugetlbfs",
        "configfs",  "pstore",          "gvfsd-fuse", "sys",        "sunrpc",    "rpc_pipefs", "autofs",
        "tracefs",   "fuse.gvfsd-fuse", "bpf",        "nsfs",       "efivarfs",  "overlay"};
    return excluded.count(Util::ToLower(type)) == 0;
}

bool DriveCollector::IsSystemDrive(const std::string& mountPoint) {
    return mountPoint == "/" || Util::StartsWith(mountPoint, "/boot");
}

bool DriveCollector::IsRemoteFileSystem(const std::string& type) { return type == "nfs"; }

bool DriveCollector::IsEncryptedFileSystem(const std::string& type) { return type.find("crypto") != std::string::npos; }

bool DriveCollector::IsRemovableDevice(const std::string& device) const {
    if (!fileSystem || !Util::StartsWith(device, "/dev/")) return false;
    const auto flag = fileSystem->ReadFile("/sys/block/" + device.substr(5, 3) + "/removable");
    return flag && flag->find('1') != std::string::npos;
}

std::shared_ptr<DriveCollector::StatCall> DriveCollector::StartStat(const Util::Mount& mount) const
{
    StatCalls& calls = *pendingCalls;
    if (calls.stopped)
        return nullptr;
    if (auto it = calls.pending.find(Util::FileSystemOf(mount)); it != calls.pending.end())
        return it->second;
    if (!calls.worker && !StartWorker())
        return nullptr;
    auto call = std::make_shared<StatCall>();
    call->mount = mount;
    calls.worker->queue.push_back(call);
    calls.pending.emplace(Util::FileSystemOf(mount), call);
    calls.worker->wake.notify_one();
    return call;
}

bool DriveCollector::StartServing(const std::shared_ptr<StatWorker>& worker) const
{
    // The thread holds nothing but shared state, so a call that never returns strands only it.
    return stat_threads.Start([api = systemApi, shared = pendingCalls, worker,
                               timeout = statTimeout] { Serve(*api, *shared, *worker, timeout); },
                              "statvfs");
}

bool DriveCollector::StartWorker() const
{
    auto worker = std::make_shared<StatWorker>();
    if (!StartServing(worker))
        return false;
    pendingCalls->worker = std::move(worker);
    return true;
}

DriveCollector::Clock::time_point DriveCollector::HandOverIfStuck(Clock::time_point now) const
{
    StatCalls& calls = *pendingCalls;
    const std::shared_ptr<StatWorker> worker = calls.worker;
    if (!worker || !worker->current || worker->queue.empty())
        return Clock::time_point::max();
    // A quarter of the bound: the calls behind still get most of theirs.
    const Clock::time_point stuck = *worker->current->started + statTimeout / 4;
    if (now < stuck)
        return stuck;
    // Each call behind gets a thread of its own: were its mount dead too, it strands only that
    // thread. Those without a thread wait behind the stuck call, which stays the worker.
    std::deque<std::shared_ptr<StatCall>> queue;
    queue.swap(worker->queue);
    while (!queue.empty()) {
        auto single = std::make_shared<StatWorker>();
        single->queue.push_back(queue.front());
        single->retired = true;
        if (!StartServing(single))
            break;
        queue.front()->ownThread = true;
        queue.pop_front();
    }
    if (!queue.empty()) {
        worker->queue.swap(queue);
        return Clock::time_point::max();
    }
    worker->retired = true;
    worker->wake.notify_one();
    calls.worker.reset();
    return Clock::time_point::max();
}

std::optional<struct statvfs> DriveCollector::Await(const std::shared_ptr<StatCall>& call,
                                                    Clock::time_point deadline) const
{
    if (!call)
        return std::nullopt;
    StatCalls& calls = *pendingCalls;
    std::unique_lock lock(calls.mutex);
    for (;;) {
        if (call->done)
            return call->result == 0 ? std::optional(call->stats) : std::nullopt;
        if (calls.stopped)
            return std::nullopt;
        // Only the call's own time counts against its file system: it has its whole bound from when
        // its statvfs began, however long its thread took to start (many at once on a busy
        // machine) and however long it waited for its turn among the views' calls (itself bounded
        // alike). A call asked for by an earlier list that has run its bound is not waited for
        // again. A call still queued behind a stuck one waits the list's deadline; the list as a
        // whole waits three bounds at most.
        const Clock::time_point last = deadline + 2 * statTimeout;
        const Clock::time_point until = call->asked ? std::min(*call->asked + statTimeout, last)
            : call->started                         ? std::min(*call->started + statTimeout, last)
            : call->ownThread                       ? last
                                                    : deadline;
        // Handed over even when this call's time is up: on a starved machine no list might wait.
        const Clock::time_point now = Clock::now();
        const Clock::time_point handOver = HandOverIfStuck(now);
        if (now >= until) {
            // A query that has run past the stall limit names its file system in the log, once.
            if (call->asked)
                Util::MountStalled(call->mount);
            return std::nullopt;
        }
        calls.changed.wait_until(lock, std::min(until, handOver));
    }
}

void DriveCollector::Serve(Util::ISystemApiWrapper& api, StatCalls& calls, StatWorker& worker,
                           std::chrono::milliseconds statTimeout)
{
    std::unique_lock lock(calls.mutex);
    for (;;) {
        worker.wake.wait(lock, [&] { return worker.retired || !worker.queue.empty(); });
        if (worker.queue.empty() || calls.stopped)
            return;
        const std::shared_ptr<StatCall> call = std::move(worker.queue.front());
        worker.queue.pop_front();
        call->started = Clock::now();
        worker.current = call;
        calls.changed.notify_all();
        lock.unlock();
        struct statvfs stats { };
        int result = -1;
        // Past kSharedAllowance.strandedCalls threads, the few left are kept for the file systems that
        // answered lately, which would otherwise wait behind the stranded ones: one not known to
        // answer is left out.
        const bool leftOut =
            stat_threads.Alive() > Util::kSharedAllowance.strandedCalls && !Util::AnsweredLately(call->mount);
        if (!leftOut) {
            // A file system where another call has stalled is not asked; one busy with other calls
            // is waited for within the bound, and the call then has a bound of its own.
            Util::MountCalls turns(*call->started + statTimeout);
            turns.Make(call->mount, [&] {
                {
                    const std::lock_guard asking(calls.mutex);
                    call->asked = Clock::now();
                    calls.changed.notify_all();
                }
                result = api.statvfs(call->mount.point.c_str(), &stats);
            });
        }
        lock.lock();
        call->result = result;
        call->stats = stats;
        call->done = true;
        worker.current.reset();
        if (auto it = calls.pending.find(Util::FileSystemOf(call->mount));
            it != calls.pending.end() && it->second == call)
            calls.pending.erase(it);
        calls.changed.notify_all();
    }
}

std::optional<std::vector<DriveData>> DriveCollector::GetDrivesList() const noexcept {
    try {
        if (!systemApi) return std::nullopt;
        std::vector<Mount> mounts;
        {
            FILE* stream = systemApi->setmntent(kMountTable, "r");
            if (!stream) return std::nullopt;
            const auto close = Util::MakeScopeGuard([this, stream] { systemApi->endmntent(stream); });
            struct mntent entry {};
            std::vector<char> buffer(kEntryBufferSize);
            std::map<std::string, std::size_t> atDirectory;
            while (systemApi->getmntent_r(stream, &entry, buffer.data(), kEntryBufferSize)) {
                if (!entry.mnt_fsname || !entry.mnt_dir || !entry.mnt_type) continue;
                const std::size_t stacked = atDirectory[entry.mnt_dir]++;
                if (!IsSupportedFileSystem(entry.mnt_type)) continue;
                // "ro" where the mount or its file system is read-only, as ST_RDONLY says.
                const bool readOnly = entry.mnt_opts && hasmntopt(&entry, MNTOPT_RO);
                mounts.push_back({entry.mnt_fsname, entry.mnt_dir, entry.mnt_type, readOnly, stacked});
            }
        }

        // Each is asked as the mount it is in the table (the one listed as many mounts into its point),
        // once per file system; one the table does not hold (mounted or unmounted meanwhile) is left
        // out, as is one whose point a later mount covers, also one mounted over it at the same point
        // (its path leads into that one). All are asked first, so that together they wait three
        // bounds at most.
        const Util::MountTable table = readMounts ? readMounts() : Util::MountTable::Read();
        const Clock::time_point deadline = Clock::now() + statTimeout;
        // The file systems that answered lately are queued first: however many others have just
        // stopped answering, they are asked before any of those can hold up the worker.
        std::vector<std::optional<Util::Mount>> known(mounts.size());
        std::vector<bool> answered(mounts.size(), false);
        for (std::size_t i = 0; i < mounts.size(); ++i) {
            const std::optional<Util::MountTable::Entry> listed =
                table.ListedAt(mounts[i].directory, mounts[i].stacked);
            if (listed && listed->type == mounts[i].type && !table.Covered(listed->id))
                known[i] = Util::Mount{listed->id, listed->point, listed->device};
            answered[i] = known[i] && Util::AnsweredLately(*known[i]);
        }
        std::vector<std::shared_ptr<StatCall>> calls(mounts.size());
        {
            std::lock_guard lock(pendingCalls->mutex);
            for (const bool first : {true, false}) {
                for (std::size_t i = 0; i < mounts.size(); ++i) {
                    if (known[i] && answered[i] == first)
                        calls[i] = StartStat(*known[i]);
                }
            }
        }

        std::vector<DriveData> drives;
        for (std::size_t i = 0; i < mounts.size(); ++i) {
            const Mount& mount = mounts[i];
            const std::optional<struct statvfs> answer = Await(calls[i], deadline);
            if (!answer)
                continue;
            const struct statvfs& stats = *answer;
            // POSIX counts f_blocks and f_bfree in fragments of f_frsize.
            const std::uint64_t blockSize = stats.f_frsize != 0 ? stats.f_frsize : stats.f_bsize;
            DriveData drive;
            drive.fileSystemId = static_cast<std::uint32_t>(stats.f_fsid);
            drive.device = Util::SanitizeUtf8(mount.device);
            drive.isSystem = IsSystemDrive(mount.directory);
            drive.totalBytes = Bytes(stats.f_blocks, blockSize);
            drive.freeBytes = Bytes(stats.f_bfree, blockSize);
            drive.fileSystemType = Util::SanitizeUtf8(mount.type);
            drive.isReadOnly = mount.readOnly;
            drive.isRemote = IsRemoteFileSystem(mount.type);
            drive.isRemovable = IsRemovableDevice(mount.device);
            drive.isEncrypted = IsEncryptedFileSystem(mount.type);
            drive.mountPoint = Util::SanitizeUtf8(mount.directory);
            drives.push_back(std::move(drive));
        }
        // A list cut short by a stop is no list.
        std::lock_guard lock(pendingCalls->mutex);
        if (pendingCalls->stopped)
            return std::nullopt;
        return drives;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace Data
