#include "platform/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

namespace Util {

namespace {

struct TemporaryListingCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

// The random part of a temporary's name (mkostemp's).
constexpr std::size_t kRandomLetters = 6;

bool LeftTemporary(const std::string& entry, const std::string& prefix, std::initializer_list<const char*> suffixes)
{
    if (entry.size() < prefix.size() + kRandomLetters || entry.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < prefix.size() + kRandomLetters; ++i) {
        if (!std::isalnum(static_cast<unsigned char>(entry[i])))
            return false;
    }
    const std::string rest = entry.substr(prefix.size() + kRandomLetters);
    if (rest.empty())
        return true;
    for (const char* suffix : suffixes) {
        if (rest == suffix)
            return true;
    }
    return false;
}

// The mark of a file a start made: the attribute's names, in the order they are tried, and its value.
constexpr const char* kPrivateCopyMarks[] = {"trusted.vexholm.private", "user.vexholm.private"};
constexpr char kPrivateCopyMarkValue = '1';

}  // namespace

bool MarkAsPrivateCopy(int fd)
{
    for (const char* name : kPrivateCopyMarks) {
        if (::fsetxattr(fd, name, &kPrivateCopyMarkValue, 1, 0) == 0)
            return true;
    }
    return false;
}

bool IsPrivateCopy(int fd, const struct stat& status)
{
    if (!S_ISREG(status.st_mode) || (status.st_mode & 07777) != kPrivateFileMode || status.st_uid != ::geteuid())
        return false;
    for (const char* name : kPrivateCopyMarks) {
        char value = 0;
        if (::fgetxattr(fd, name, &value, 1) == 1 && value == kPrivateCopyMarkValue)
            return true;
    }
    return false;
}

void RemoveLeftTemporaries(const std::string& path, std::initializer_list<const char*> suffixes)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string prefix = "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
    const std::unique_ptr<DIR, TemporaryListingCloser> listing(::opendir(folder.c_str()));
    if (!listing)
        return;
    const int folderFd = ::dirfd(listing.get());
    while (const dirent* entry = ::readdir(listing.get())) {
        if (LeftTemporary(entry->d_name, prefix, suffixes))
            ::unlinkat(folderFd, entry->d_name, 0);  // a folder of the name stays
    }
}

}  // namespace Util
