#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/file_system.h"
#include "platform/full_io.h"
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

void SyncDirectory(const std::string& directory)
{
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() >= 0)
        ::fsync(fd.Get());  // the rename is done; a failure here changes nothing we could undo
}

}  // namespace

bool ReplaceFileFrom(const std::string& target, const Replacement& how, const std::function<bool(int fd)>& fill)
{
    const std::size_t slash = target.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temporary = directory + "/" + (how.temporaryName.empty() ? "." + name : how.temporaryName) + ".XXXXXX";

    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.Get() < 0)
        return false;
    TemporaryFile guard(temporary);

    if (!fill(fd.Get()))
        return false;
    if (how.owner) {
        struct stat created {};
        if (::fstat(fd.Get(), &created) != 0)
            return false;
        if ((created.st_uid != how.owner->uid || created.st_gid != how.owner->gid) &&
            ::fchown(fd.Get(), how.owner->uid, how.owner->gid) != 0)
            return false;
    }
    if (::fchmod(fd.Get(), how.mode) != 0 || ::fsync(fd.Get()) != 0 || !fd.Close())
        return false;
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return false;
    guard.Release();
    SyncDirectory(directory);
    return true;
}

bool ReplaceFile(const std::string& path, const std::string& text)
{
    Replacement how;
    struct stat original {};
    if (::stat(path.c_str(), &original) == 0) {
        how.owner = FileOwner{original.st_uid, original.st_gid};
        how.mode = original.st_mode & 07777;
    } else if (errno != ENOENT) {
        return false;
    }
    return ReplaceFileFrom(path, how, [&text](int fd) { return !WriteAll(fd, text).Failed(); });
}

}  // namespace Util
