// Drive collector: the mount table and statvfs, without pseudo file systems.
// Network file systems are measured on a worker thread with a time-out, as statvfs on a dead
// server can block for ever; at most one such call is pending per mount point. One long-lived
// counted worker serves the calls in turn; a worker whose call hangs past the time-out keeps
// that call, is retired and ends when it returns, and a new one serves the calls after it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/drives.h"
#include "platform/util_factory.h"

namespace Data {

class DriveCollector final : public IDriveCollector {
public:
    static constexpr std::chrono::milliseconds kNetworkStatTimeout{2000};

    explicit DriveCollector(Util::IUtilFactory& factory, std::chrono::milliseconds networkStatTimeout = kNetworkStatTimeout);
    ~DriveCollector() override;

    std::optional<std::vector<DriveData>> GetDrivesList() const noexcept override;
    // Ends the worker (after its call in progress); network mounts are left out from now on.
    void Stop() noexcept override;

    static bool IsSupportedFileSystem(const std::string& type);
    static bool IsSystemDrive(const std::string& mountPoint);
    static bool IsRemoteFileSystem(const std::string& type);
    static bool IsEncryptedFileSystem(const std::string& type);
    // statvfs of these may wait on a server.
    static bool IsNetworkMount(const std::string& device, const std::string& type);
    bool IsRemovableDevice(const std::string& device) const;

private:
    struct StatCall;
    struct StatWorker;
    struct StatCalls;
    // The pending statvfs of the mount point, or a new one queued to the worker; null when no
    // worker could be started or the collector is stopped.
    std::shared_ptr<StatCall> StartNetworkStat(const std::string& mountPoint) const;
    // Lets the worker end after its call in progress and gives up the calls queued behind it.
    // Call with the calls' mutex held.
    static void RetireWorker(StatCalls& calls);

    std::unique_ptr<Util::IFileSystem> fileSystem;
    std::shared_ptr<Util::ISystemApiWrapper> systemApi;  // shared with workers that may outlive the collector
    std::chrono::milliseconds networkStatTimeout;
    std::shared_ptr<StatCalls> pendingCalls;
};

}  // namespace Data
