#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/unique_fd.h"

namespace Util {

namespace {

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile()
    {
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    void Release() { path_.clear(); }

private:
    std::string path_;
};

bool WriteAll(int fd, const std::string& text)
{
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

void SyncDirectory(const std::string& directory)
{
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() >= 0)
        ::fsync(fd.Get());  // the rename is done; a failure here changes nothing we could undo
}

}  // namespace

bool ReplaceFile(const std::string& path, const std::string& text)
{
    struct stat original {};
    bool existed = true;
    if (::stat(path.c_str(), &original) != 0) {
        if (errno != ENOENT)
            return false;
        existed = false;
    }

    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temporary = directory + "/." + name + ".XXXXXX";

    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.Get() < 0)
        return false;
    TemporaryFile guard(temporary);

    if (existed) {
        struct stat created {};
        if (::fstat(fd.Get(), &created) != 0)
            return false;
        if ((created.st_uid != original.st_uid || created.st_gid != original.st_gid) &&
            ::fchown(fd.Get(), original.st_uid, original.st_gid) != 0)
            return false;
    }
    if (::fchmod(fd.Get(), existed ? (original.st_mode & 07777) : 0600) != 0)
        return false;
    if (!WriteAll(fd.Get(), text) || ::fsync(fd.Get()) != 0 || !fd.Close())
        return false;
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return false;
    guard.Release();
    SyncDirectory(directory);
    return true;
}

}  // namespace Util
