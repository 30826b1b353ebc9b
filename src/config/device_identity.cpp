#include "config/device_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/full_io.h"
#include "platform/instance_lock.h"
#include "platform/strings.h"
#include "version.h"

namespace Core {

namespace {

// Writes the text over the file from its start, then cuts it to the new length and syncs it:
// the file is never empty in between, and a lock held on it stays.
bool OverwriteInPlace(const std::filesystem::path& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd == -1)
        return false;
    // A descriptor just opened writes from the start.
    bool written = !Util::WriteAll(fd, text).Failed();
    written = written && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0 && ::fsync(fd) == 0;
    return ::close(fd) == 0 && written;
}

constexpr char kStateDirectory[] = "/var/vexholm";
constexpr char kIdFile[] = "vexholm.id";
constexpr char kVersionFile[] = "vexholm.ver2";
constexpr char kIdHeader[] = "# DO NOT CHANGE THIS! Device ID\n";

}  // namespace

DeviceIdentity::DeviceIdentity(Util::IUtilFactory& factory) : DeviceIdentity(factory, kStateDirectory) {}

DeviceIdentity::DeviceIdentity(Util::IUtilFactory& factory, const std::string& directory)
    : fileSystem_(factory.CreateFileSystem()), directory_(directory)
{
}

DeviceIdentity::~DeviceIdentity()
{
    if (lockDescriptor_ != -1)
        ::close(lockDescriptor_);
}

bool DeviceIdentity::Lock(std::string* refused, std::string* holder)
{
    Unlock();
    if (fileSystem_ && !fileSystem_->Exists(directory_))
        fileSystem_->CreateDirectory(directory_);
    // Taken as the updater takes it; close-on-exec: a child that outlives the daemon must not keep it.
    lockDescriptor_ = Util::TakeInstanceLock(IdFile(), refused, holder).Release();
    return lockDescriptor_ != -1;
}

void DeviceIdentity::Unlock()
{
    if (lockDescriptor_ == -1)
        return;
    // No LOCK_UN: the updater may hold the same open file, and with it the lock.
    ::close(lockDescriptor_);
    lockDescriptor_ = -1;
}

std::string DeviceIdentity::IdFile() const
{
    return directory_ / kIdFile;
}

bool DeviceIdentity::WriteStateFile(const char* name, const std::string& text)
{
    if (!fileSystem_)
        return false;
    if (!fileSystem_->Exists(directory_))
        fileSystem_->CreateDirectory(directory_);
    // WriteFile truncates and rewrites the file in place, so a lock held on it stays.
    return fileSystem_->WriteFile(directory_ / name, text);
}

std::optional<std::string> DeviceIdentity::ReadFirstLine(const char* name)
{
    if (!fileSystem_)
        return std::nullopt;
    const std::optional<std::string> text = fileSystem_->ReadFile(directory_ / name);
    if (!text)
        return std::nullopt;
    for (const std::string& raw : Util::Split(*text, '\n')) {
        std::string line = Util::Trim(raw);
        if (!line.empty() && line[0] != '#')
            return line;
    }
    return std::nullopt;
}

bool DeviceIdentity::WriteNewDeviceId()
{
    if (!fileSystem_)
        return false;
    if (!fileSystem_->Exists(directory_))
        fileSystem_->CreateDirectory(directory_);
    return OverwriteInPlace(directory_ / kIdFile, kIdHeader + Util::GenerateUuid());
}

std::string DeviceIdentity::ReadDeviceId()
{
    return ReadFirstLine(kIdFile).value_or(std::string());
}

bool DeviceIdentity::WriteVersionMarker()
{
    return WriteStateFile(kVersionFile, Version::kBuildNumberText);
}

std::optional<std::string> DeviceIdentity::ReadVersionMarker()
{
    return ReadFirstLine(kVersionFile);
}

void DeviceIdentity::ClearStateDirectory()
{
    if (!fileSystem_)
        return;
    const auto entries = fileSystem_->ListDirectory(directory_);
    if (!entries)
        return;
    for (const std::filesystem::path& entry : *entries)
        fileSystem_->Remove(entry, true);
}

}  // namespace Core
