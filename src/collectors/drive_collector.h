// Drive collector: the mount table and statvfs, without pseudo file systems.
// Every file system is measured on a worker thread within a bound, as statvfs of one that does not
// answer (a dead server, a stuck FUSE daemon, a failing disk) can block for ever: one query per file
// system (known by its device, which all its bind mounts share: platform/mount_gates.h), whose
// figures every mount of it is listed with, its read-only flag its own. At most one such query is
// pending per file system (a share mounted anew is a new one, asked at once), and it passes the
// file system's gate, so one where any call of the process has stalled is left out at once. One
// long-lived worker serves the queries in turn; one whose query runs too long is retired, keeps
// that query and ends when it returns, and each query queued behind it gets a thread of its own,
// so that no number of file systems that do not answer holds up the others; the next list starts
// a new worker. Those threads are counted and own what they use: no shutdown waits for them.
#pragma once

#include <sys/statvfs.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/drives.h"
#include "platform/file_system_allowance.h"
#include "platform/mount_gates.h"
#include "platform/util_factory.h"

namespace Data {

class DriveCollector final : public IDriveCollector {
public:
    // How long a list waits for a file system's turn among the other calls into it, and then for its
    // size query (from when the query began): one that has not answered by then is left out.
    static constexpr std::chrono::milliseconds kStatTimeout{2000};
    // Threads measuring file systems alive at once, process-wide: one stranded on each that does
    // not answer (past Util::kSharedAllowance.strandedCalls of them only those that answered lately
    // are asked), and the worker with the queries spread beside it. Past it none starts: the
    // queries wait behind a stuck one, or without a worker their mounts are left out.
    static constexpr std::size_t kMaxStatThreads = Util::kSharedAllowance.strandedCalls + 8;

    // `readMounts` gives the mounts' identities and devices (the process's mount table).
    explicit DriveCollector(Util::IUtilFactory& factory, std::chrono::milliseconds statTimeout = kStatTimeout,
                            std::function<Util::MountTable()> readMounts = Util::MountTable::Read);
    ~DriveCollector() override;

    // Empty once stopped, also when the stop came while the list waited.
    std::optional<std::vector<DriveData>> GetDrivesList() const noexcept override;
    // Ends every wait at once and the worker (after its call in progress).
    void Stop() noexcept override;
    // Threads measuring mounts alive now, in every collector.
    static std::size_t StatThreads() noexcept;

    static bool IsSupportedFileSystem(const std::string& type);
    static bool IsSystemDrive(const std::string& mountPoint);
    static bool IsRemoteFileSystem(const std::string& type);
    static bool IsEncryptedFileSystem(const std::string& type);
    bool IsRemovableDevice(const std::string& device) const;

private:
    struct StatCall;
    struct StatWorker;
    struct StatCalls;
    using Clock = std::chrono::steady_clock;

    // With the calls' mutex held:
    // The pending statvfs of the mount's file system, or a new one of the mount queued to the
    // worker; null when no worker could be started or the collector is stopped.
    std::shared_ptr<StatCall> StartStat(const Util::Mount& mount) const;
    // Starts a thread that serves the worker's queue.
    bool StartServing(const std::shared_ptr<StatWorker>& worker) const;
    // Starts the worker that serves the calls from now on.
    bool StartWorker() const;
    // Gives each call queued behind the one in progress a thread of its own once that call has run
    // too long; the time to look again.
    Clock::time_point HandOverIfStuck(Clock::time_point now) const;

    // The call's result, waited for the bound from when its statvfs began, or from when the worker
    // took it while it waits for its file system's turn (no longer than two bounds past the
    // deadline), or until the deadline while it waits behind a stuck call; none when it failed, did
    // not answer in time or the collector stopped.
    std::optional<struct statvfs> Await(const std::shared_ptr<StatCall>& call, Clock::time_point deadline) const;
    static void Serve(Util::ISystemApiWrapper& api, StatCalls& calls, StatWorker& worker,
                      std::chrono::milliseconds statTimeout);

    std::unique_ptr<Util::IFileSystem> fileSystem;
    std::shared_ptr<Util::ISystemApiWrapper> systemApi;  // shared with workers that may outlive the collector
    std::chrono::milliseconds statTimeout;
    std::function<Util::MountTable()> readMounts;
    std::shared_ptr<StatCalls> pendingCalls;
};

}  // namespace Data
