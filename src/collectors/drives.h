// Mounted file systems that hold data, with their sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Data {

struct DriveData {
    std::uint32_t fileSystemId = 0;
    std::string device;
    bool isSystem = false;  // "/" or under "/boot"
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0;  // free for the superuser
    std::string fileSystemType;
    bool isReadOnly = false;
    bool isRemote = false;
    bool isRemovable = false;
    bool isEncrypted = false;
    std::string mountPoint;
};

class IDriveCollector {
public:
    virtual ~IDriveCollector() = default;
    // One entry per accepted mount that answered, in mount-table order; empty when the mount
    // table cannot be read or the collector was stopped.
    virtual std::optional<std::vector<DriveData>> GetDrivesList() const noexcept = 0;
    // Ends the background work the collector keeps; by default there is none.
    virtual void Stop() noexcept {}
};

}  // namespace Data
