// The agent's state directory and its two small files: "vexholm.id" (the device identifier,
// whose open descriptor also carries the single-instance lock) and "vexholm.ver2" (the build
// number of the agent version that last started).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/util_factory.h"

namespace Core {

class DeviceIdentity {
public:
    // The state directory "/var/vexholm", or the one given. Touches no file.
    explicit DeviceIdentity(Util::IUtilFactory& factory);
    DeviceIdentity(Util::IUtilFactory& factory, const std::string& directory);
    // Closes the lock descriptor, which ends a lock still held.
    ~DeviceIdentity();
    DeviceIdentity(const DeviceIdentity&) = delete;
    DeviceIdentity& operator=(const DeviceIdentity&) = delete;

    // Takes the instance lock on the id file (Util::TakeInstanceLock), creating it (and the
    // directory) when missing; never waits. False when the file cannot be opened, is refused
    // (`refused`, when given, says why) or another process holds the lock (errno tells; `holder`,
    // when given, names it).
    bool Lock(std::string* refused = nullptr, std::string* holder = nullptr);
    // Closes the lock descriptor if one is held: the lock ends with it, unless the updater holds
    // the same open file (it inherited the descriptor), which keeps the lock.
    void Unlock();
    // The descriptor that holds the lock, which the updater inherits; -1 when none.
    int LockDescriptor() const { return lockDescriptor_; }
    // The id file, which carries the lock.
    std::string IdFile() const;

    // Writes a new identifier in place (a lock held on the file stays); creates the directory.
    bool WriteNewDeviceId();
    // The identifier, or an empty text when the file is missing or holds none.
    std::string ReadDeviceId();
    bool WriteVersionMarker();
    std::optional<std::string> ReadVersionMarker();
    // Removes everything in the state directory.
    void ClearStateDirectory();

private:
    bool WriteStateFile(const char* name, const std::string& text);
    // The first line that is neither blank nor a "#" comment, trimmed.
    std::optional<std::string> ReadFirstLine(const char* name);

    std::unique_ptr<Util::IFileSystem> fileSystem_;
    std::filesystem::path directory_;
    int lockDescriptor_ = -1;
};

}  // namespace Core
