// File-system service: whole-file reads and writes, copies, listings and time stamps.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Util {

// At most this many symbolic links are followed on one path, as the kernel's own lookup does.
inline constexpr int kMaxLinksOnPath = 40;

// A file read whole again and again through one descriptor kept open, from its start each
// time: for the /proc files that are sampled.
class IKeptFile {
public:
    // A kept file larger than this reads as a failure.
    static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

    virtual ~IKeptFile() = default;
    // Replaces `text` with the content as it is now, reusing its capacity; false (and `text`
    // empty) when it cannot be read.
    virtual bool Read(std::string& text) noexcept = 0;
};

class IFileSystem {
public:
    virtual ~IFileSystem() = default;
    virtual bool Copy(const std::filesystem::path& source, const std::filesystem::path& destination) noexcept = 0;
    virtual bool Exists(const std::filesystem::path& path) noexcept = 0;
    virtual bool Remove(const std::filesystem::path& path, bool recursive) noexcept = 0;
    virtual bool CreateDirectory(const std::filesystem::path& path) noexcept = 0;
    virtual std::optional<std::string> ReadFile(const std::filesystem::path& path) noexcept = 0;
    virtual bool WriteFile(const std::filesystem::path& path, const std::string& text) noexcept = 0;
    // Replaces the file whole or not at all: a new file beside it, written and synced, renamed
    // over it. A failure leaves the old content and no temporary file.
    virtual bool ReplaceFile(const std::filesystem::path& path, const std::string& text) noexcept = 0;
    virtual std::optional<std::vector<std::filesystem::path>> ListDirectory(const std::filesystem::path& path) noexcept = 0;
    virtual std::optional<std::chrono::system_clock::time_point> GetStatusChangeTime(const std::filesystem::path& path) noexcept = 0;
    virtual std::optional<std::chrono::system_clock::time_point> GetLastWriteTime(const std::filesystem::path& path) noexcept = 0;
    virtual std::optional<std::chrono::system_clock::time_point> GetLastAccessTime(const std::filesystem::path& path) noexcept = 0;
    // The file kept open for repeated reads; null when it cannot be had. This one reads through
    // ReadFile each time and must not outlive the file system.
    virtual std::unique_ptr<IKeptFile> OpenKept(const std::filesystem::path& path) noexcept;
};

class FileSystem final : public IFileSystem {
public:
    bool Copy(const std::filesystem::path& source, const std::filesystem::path& destination) noexcept override;
    bool Exists(const std::filesystem::path& path) noexcept override;
    bool Remove(const std::filesystem::path& path, bool recursive) noexcept override;
    bool CreateDirectory(const std::filesystem::path& path) noexcept override;
    std::optional<std::string> ReadFile(const std::filesystem::path& path) noexcept override;
    bool WriteFile(const std::filesystem::path& path, const std::string& text) noexcept override;
    bool ReplaceFile(const std::filesystem::path& path, const std::string& text) noexcept override;
    std::optional<std::vector<std::filesystem::path>> ListDirectory(const std::filesystem::path& path) noexcept override;
    std::optional<std::chrono::system_clock::time_point> GetStatusChangeTime(const std::filesystem::path& path) noexcept override;
    std::optional<std::chrono::system_clock::time_point> GetLastWriteTime(const std::filesystem::path& path) noexcept override;
    std::optional<std::chrono::system_clock::time_point> GetLastAccessTime(const std::filesystem::path& path) noexcept override;
    // Null when the file cannot be opened; reads it with pread from offset 0.
    std::unique_ptr<IKeptFile> OpenKept(const std::filesystem::path& path) noexcept override;
};

// The replacement behind IFileSystem::ReplaceFile: an exclusive temporary file in the same folder
// keeps the owner of the file it replaces (mode 0600 for a new file), is fsynced, renamed over the
// path, and the folder is fsynced.
bool ReplaceFile(const std::string& path, const std::string& text);

}  // namespace Util
