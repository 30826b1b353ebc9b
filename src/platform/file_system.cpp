#include "platform/file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <system_error>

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

}  // namespace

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
            const ssize_t count = ::read(file.Get(), buffer, sizeof buffer);
            if (count < 0) {
                if (errno == EINTR) continue;
                return std::nullopt;  // a read error (such as a directory) gives no partial text
            }
            if (count == 0) return content;
            content.append(buffer, static_cast<std::size_t>(count));
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool FileSystem::WriteFile(const fs::path& path, const std::string& text) noexcept {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.Get() < 0) return false;
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t count = ::write(file.Get(), data, left);
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;  // a full disk shows here, after a successful open
        }
        data += count;
        left -= static_cast<std::size_t>(count);
    }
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
