#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "platform/full_io.h"
#include "platform/unique_fd.h"

namespace Util {

namespace fs = std::filesystem;

namespace {

enum class Stamp { StatusChange, Write, Access };

std::optional<std::chrono::system_clock::time_point> StatTime(const fs::path& path, Stamp stamp) noexcept {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    const struct timespec& time = stamp == Stamp::StatusChange ? status.st_ctim
                                  : stamp == Stamp::Write      ? status.st_mtim
                                                               : status.st_atim;
    return std::chrono::system_clock::from_time_t(time.tv_sec);
}

// Reads through the file system's ReadFile each time.
class ReadEachTime final : public IKeptFile {
public:
    ReadEachTime(IFileSystem& files, fs::path path) : files_(files), path_(std::move(path)) {}
    bool Read(std::string& text) noexcept override {
        std::optional<std::string> content = files_.ReadFile(path_);
        if (!content || content->size() > kMaxBytes) {
            text.clear();
            return false;
        }
        text = std::move(*content);
        return true;
    }

private:
    IFileSystem& files_;
    const fs::path path_;
};

// One descriptor; each read is one pread from offset 0 into a buffer large enough for the whole
// file, so that a /proc file comes as one snapshot, made afresh.
class KeptFile final : public IKeptFile {
public:
    explicit KeptFile(UniqueFd file) : file_(std::move(file)) {}
    bool Read(std::string& text) noexcept override {
        constexpr std::size_t kFirstSize = 4096;
        try {
            std::size_t size = std::clamp(text.capacity(), kFirstSize, kMaxBytes);
            for (;;) {
                text.resize(size);
                const ssize_t count = RetryInterrupted([&] { return ::pread(file_.Get(), text.data(), size, 0); });
                if (count < 0) break;
                if (static_cast<std::size_t>(count) < size) {
                    text.resize(static_cast<std::size_t>(count));
                    return true;
                }
                if (size == kMaxBytes) break;
                size = std::min(size * 2, kMaxBytes);
            }
        } catch (const std::exception&) {
        }
        text.clear();
        return false;
    }

private:
    UniqueFd file_;
};

}  // namespace

std::unique_ptr<IKeptFile> IFileSystem::OpenKept(const fs::path& path) noexcept {
    try {
        return std::make_unique<ReadEachTime>(*this, path);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::unique_ptr<IKeptFile> FileSystem::OpenKept(const fs::path& path) noexcept {
    try {
        UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.Get() < 0) return nullptr;
        return std::make_unique<KeptFile>(std::move(file));
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool FileSystem::Copy(const fs::path& source, const fs::path& destination) noexcept {
    try {
        std::error_code error;
        fs::copy(source, destination, fs::copy_options::overwrite_existing | fs::copy_options::recursive, error);
        return !error;
    } catch (const std::exception&) {
        return false;
    }
}

bool FileSystem::Exists(const fs::path& path) noexcept {
    std::error_code error;
    return fs::exists(path, error);
}

bool FileSystem::Remove(const fs::path& path, bool recursive) noexcept {
    try {
        std::error_code error;
        if (recursive) {
            const auto removed = fs::remove_all(path, error);
            return !error && removed != static_cast<std::uintmax_t>(-1) && removed > 0;
        }
        return fs::remove(path, error) && !error;
    } catch (const std::exception&) {
        return false;
    }
}

bool FileSystem::CreateDirectory(const fs::path& path) noexcept {
    try {
        std::error_code error;
        return fs::create_directory(path, error) && !error;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> FileSystem::ReadFile(const fs::path& path) noexcept {
    try {
        UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.Get() < 0) return std::nullopt;
        std::string content;
        char buffer[65536];
        for (;;) {
            const IoResult got = ReadAll(file.Get(), buffer, sizeof buffer);
            if (got.Failed()) return std::nullopt;  // a read error (such as a directory) gives no partial text
            content.append(buffer, got.bytes);
            if (got.bytes < sizeof buffer) return content;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool FileSystem::WriteFile(const fs::path& path, const std::string& text) noexcept {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.Get() < 0) return false;
    if (WriteAll(file.Get(), text).Failed()) return false;  // a full disk shows here, after a successful open
    return file.Close();
}

bool FileSystem::ReplaceFile(const fs::path& path, const std::string& text) noexcept {
    try {
        return Util::ReplaceFile(path.string(), text);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::vector<fs::path>> FileSystem::ListDirectory(const fs::path& path) noexcept {
    try {
        std::error_code error;
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
            entries.push_back(it->path());
        }
        if (error) return std::nullopt;
        return entries;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::chrono::system_clock::time_point> FileSystem::GetStatusChangeTime(const fs::path& path) noexcept {
    return StatTime(path, Stamp::StatusChange);
}

std::optional<std::chrono::system_clock::time_point> FileSystem::GetLastWriteTime(const fs::path& path) noexcept {
    return StatTime(path, Stamp::Write);
}

std::optional<std::chrono::system_clock::time_point> FileSystem::GetLastAccessTime(const fs::path& path) noexcept {
    return StatTime(path, Stamp::Access);
}

}  // namespace Util
