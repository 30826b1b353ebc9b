#include "collectors/drive_collector.h"

#include <mntent.h>
#include <sys/statvfs.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "platform/background_threads.h"
#include "platform/scope_guard.h"
#include "platform/strings.h"

namespace Data {

namespace {

constexpr char kMountTable[] = "/etc/mtab";
constexpr int kEntryBufferSize = 16384;

std::uint64_t Bytes(std::uint64_t blocks, std::uint64_t blockSize) {
    std::uint64_t bytes = 0;
    return __builtin_mul_overflow(blocks, blockSize, &bytes) ? UINT64_MAX : bytes;
}

struct Mount {
    std::string device;
    std::string directory;
    std::string type;
};

}  // namespace

// One statvfs, guarded by the calls' mutex: the worker fills it and wakes the waiters.
struct DriveCollector::StatCall {
    std::string mountPoint;
    std::chrono::steady_clock::time_point queued;
    bool done = false;
    int result = -1;
    struct statvfs stats {};
};

// A long-lived thread that runs the queued calls one after the other.
struct DriveCollector::StatWorker {
    std::condition_variable wake;
    std::deque<std::shared_ptr<StatCall>> queue;
    std::shared_ptr<StatCall> current;
    bool retired = false;  // ends after its current call
};

struct DriveCollector::StatCalls {
    std::mutex mutex;
    std::condition_variable finished;
    std::map<std::string, std::shared_ptr<StatCall>> pending;  // by mount point
    std::shared_ptr<StatWorker> worker;                         // null until a call needs one
    bool stopped = false;
};

DriveCollector::DriveCollector(Util::IUtilFactory& factory, std::chrono::milliseconds networkStatTimeout)
    : fileSystem(factory.CreateFileSystem()),
      systemApi(factory.CreateSystemApiWrapper()),
      networkStatTimeout(networkStatTimeout),
      pendingCalls(std::make_shared<StatCalls>()) {}

DriveCollector::~DriveCollector() { Stop(); }

void DriveCollector::Stop() noexcept {
    std::lock_guard lock(pendingCalls->mutex);
    pendingCalls->stopped = true;
    RetireWorker(*pendingCalls);
}

void DriveCollector::RetireWorker(StatCalls& calls) {
    if (!calls.worker) return;
    StatWorker& worker = *calls.worker;
    worker.retired = true;
    for (const std::shared_ptr<StatCall>& call : worker.queue) {
        call->done = true;
        if (auto it = calls.pending.find(call->mountPoint); it != calls.pending.end() && it->second == call)
            calls.pending.erase(it);
    }
    worker.queue.clear();
    worker.wake.notify_one();
    calls.worker.reset();
    calls.finished.notify_all();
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

bool DriveCollector::IsNetworkMount(const std::string& device, const std::string& type) {
    static const std::set<std::string> networkTypes = {
        "nfs",   "nfs4",      "cifs",  "smb3",       "smbfs",          "ncpfs",       "afs",       "coda",        "ceph",
        "9p",    "lustre",    "glusterfs", "davfs", "fuse.sshfs",     "fuse.glusterfs", "fuse.cephfs", "fuse.s3fs", "fuse.rclone"};
    if (networkTypes.count(Util::ToLower(type))) return true;
    // "//server/share" and "server:/path" name a remote source whatever the type says.
    return Util::StartsWith(device, "//") || (!Util::StartsWith(device, "/") && device.find(":/") != std::string::npos);
}

bool DriveCollector::IsRemovableDevice(const std::string& device) const {
    if (!fileSystem || !Util::StartsWith(device, "/dev/")) return false;
    const auto flag = fileSystem->ReadFile("/sys/block/" + device.substr(5, 3) + "/removable");
    return flag && flag->find('1') != std::string::npos;
}

std::shared_ptr<DriveCollector::StatCall> DriveCollector::StartNetworkStat(const std::string& mountPoint) const {
    StatCalls& calls = *pendingCalls;
    std::lock_guard lock(calls.mutex);
    if (calls.stopped) return nullptr;
    if (auto it = calls.pending.find(mountPoint); it != calls.pending.end()) return it->second;
    if (!calls.worker) {
        auto worker = std::make_shared<StatWorker>();
        // A hung network mount may keep this thread for good: it is counted, so shutdown waits
        // for it only within its bound; it holds nothing but shared state.
        const bool started = Util::BackgroundThreads::Instance().Start([api = systemApi, shared = pendingCalls, worker] {
            std::unique_lock workerLock(shared->mutex);
            for (;;) {
                worker->wake.wait(workerLock, [&] { return worker->retired || !worker->queue.empty(); });
                if (worker->retired) return;
                const std::shared_ptr<StatCall> call = std::move(worker->queue.front());
                worker->queue.pop_front();
                worker->current = call;
                workerLock.unlock();
                struct statvfs stats {};
                const int result = api->statvfs(call->mountPoint.c_str(), &stats);
                workerLock.lock();
                call->result = result;
                call->stats = stats;
                call->done = true;
                worker->current.reset();
                if (auto it = shared->pending.find(call->mountPoint); it != shared->pending.end() && it->second == call)
                    shared->pending.erase(it);
                shared->finished.notify_all();
            }
        }, "statvfs");
        if (!started) return nullptr;
        calls.worker = std::move(worker);
    }
    auto call = std::make_shared<StatCall>();
    call->mountPoint = mountPoint;
    call->queued = std::chrono::steady_clock::now();
    calls.worker->queue.push_back(call);
    calls.pending.emplace(mountPoint, call);
    calls.worker->wake.notify_one();
    return call;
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
            while (systemApi->getmntent_r(stream, &entry, buffer.data(), kEntryBufferSize)) {
                if (!entry.mnt_fsname || !entry.mnt_dir || !entry.mnt_type) continue;
                if (!IsSupportedFileSystem(entry.mnt_type)) continue;
                mounts.push_back({entry.mnt_fsname, entry.mnt_dir, entry.mnt_type});
            }
        }

        // Network mounts are all started first, so that together they wait one time-out at most.
        std::vector<std::shared_ptr<StatCall>> calls(mounts.size());
        for (std::size_t i = 0; i < mounts.size(); ++i) {
            if (!IsNetworkMount(mounts[i].device, mounts[i].type)) continue;
            // Without a thread the mount is left out rather than risk blocking here.
            calls[i] = StartNetworkStat(mounts[i].directory);
        }
        const auto deadline = std::chrono::steady_clock::now() + networkStatTimeout;

        std::vector<DriveData> drives;
        for (std::size_t i = 0; i < mounts.size(); ++i) {
            const Mount& mount = mounts[i];
            struct statvfs stats {};
            if (!IsNetworkMount(mount.device, mount.type)) {
                if (systemApi->statvfs(mount.directory.c_str(), &stats) != 0) continue;
            } else {
                if (!calls[i]) continue;
                std::unique_lock lock(pendingCalls->mutex);
                if (!pendingCalls->finished.wait_until(lock, deadline, [&] { return calls[i]->done; })) {
                    // A call asked for a whole time-out ago that still runs has hung: its worker
                    // keeps it, and the calls after it get a new one.
                    const std::shared_ptr<StatWorker>& worker = pendingCalls->worker;
                    if (worker && worker->current &&
                        std::chrono::steady_clock::now() - worker->current->queued >= networkStatTimeout)
                        RetireWorker(*pendingCalls);
                    continue;
                }
                if (calls[i]->result != 0) continue;
                stats = calls[i]->stats;
            }
            // POSIX counts f_blocks and f_bfree in fragments of f_frsize.
            const std::uint64_t blockSize = stats.f_frsize != 0 ? stats.f_frsize : stats.f_bsize;
            DriveData drive;
            drive.fileSystemId = static_cast<std::uint32_t>(stats.f_fsid);
            drive.device = Util::SanitizeUtf8(mount.device);
            drive.isSystem = IsSystemDrive(mount.directory);
            drive.totalBytes = Bytes(stats.f_blocks, blockSize);
            drive.freeBytes = Bytes(stats.f_bfree, blockSize);
            drive.fileSystemType = Util::SanitizeUtf8(mount.type);
            drive.isReadOnly = (stats.f_flag & ST_RDONLY) != 0;
            drive.isRemote = IsRemoteFileSystem(mount.type);
            drive.isRemovable = IsRemovableDevice(mount.device);
            drive.isEncrypted = IsEncryptedFileSystem(mount.type);
            drive.mountPoint = Util::SanitizeUtf8(mount.directory);
            drives.push_back(std::move(drive));
        }
        return drives;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace Data
