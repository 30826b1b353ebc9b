#include "platform/staging_folder.h"

#include <limits.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "platform/file_system.h"

namespace Util {

namespace {

// The names of the path, in order; empty names and "." left out.
std::deque<std::string> PathNames(const std::string& path)
{
    std::deque<std::string> names;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string name = path.substr(start, end - start);
        if (!name.empty() && name != ".")
            names.push_back(std::move(name));
        start = end + 1;
    }
    return names;
}

std::string Joined(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string Parent(const std::string& folder)
{
    const std::size_t slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

// Walks the path as the kernel's lookup does, from / down, a name at a time: each folder on the
// way is checked before the next name is looked up in it, and a link (which must be root's) goes
// on from where it leads, so that every folder whose entries decide what the path names is
// checked. The folder the path ends on must be a folder of root's alone, sticky or not, also when
// the path ends in "..", "." or a slash. A last name that is a link is followed with
// `lastMayBeLink`, else refused. A fault above the last folder names the folder it was found in.
std::string WalkPath(const std::string& path, bool lastMayBeLink)
{
    if (path.empty() || path.front() != '/')
        return "not an absolute path";
    std::deque<std::string> names = PathNames(path);
    struct stat status;
    if (::lstat("/", &status) != 0)
        return std::string("/: ") + std::strerror(errno);
    if (std::string fault = FolderFault("/", status, !names.empty()); !fault.empty())
        return names.empty() ? fault : "/ " + fault;
    std::string folder = "/";  // checked, and free of links
    bool lastChecked = names.empty();  // the folder the walk is on had the last folder's check
    int links = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.front());
        names.pop_front();
        if (name == "..") {
            folder = Parent(folder);
            lastChecked = false;
            continue;
        }
        const std::string next = Joined(folder, name);
        const bool last = names.empty();
        const std::string where = last ? std::string() : next + " ";
        if (::lstat(next.c_str(), &status) != 0) {
            const int error = errno;
            return last ? std::strerror(error) : next + ": " + std::strerror(error);
        }
        if (S_ISLNK(status.st_mode)) {
            if (!lastMayBeLink && last)
                return "not a folder";
            if (status.st_uid != 0)
                return next + " a link owned by user " + std::to_string(status.st_uid);
            if (++links > kMaxLinksOnPath)
                return next + " more than " + std::to_string(kMaxLinksOnPath) + " links on the way";
            char target[PATH_MAX];
            const ssize_t length = ::readlink(next.c_str(), target, sizeof target);
            if (length < 0 || static_cast<std::size_t>(length) >= sizeof target)
                return next + ": " + std::strerror(length < 0 ? errno : ENAMETOOLONG);
            const std::string text(target, static_cast<std::size_t>(length));
            std::deque<std::string> leads = PathNames(text);
            names.insert(names.begin(), leads.begin(), leads.end());
            if (!text.empty() && text.front() == '/')
                folder = "/";
            continue;
        }
        if (!S_ISDIR(status.st_mode))
            return where + "not a folder";
        if (std::string fault = FolderFault(next, status, !last); !fault.empty())
            return where + fault;
        folder = next;
        lastChecked = last;
    }
    // A path that ends in ".." ends on a folder the walk passed through, checked then as one above
    // the last: the folder it ends on gets the last folder's check however the path spells it.
    if (!lastChecked) {
        if (::lstat(folder.c_str(), &status) != 0)
            return std::strerror(errno);
        if (!S_ISDIR(status.st_mode))
            return "not a folder";
        return FolderFault(folder, status, false);
    }
    return {};
}

}  // namespace

std::string FolderFault(const std::string& path, const struct stat& status, bool stickyProtects)
{
    if (status.st_uid != 0)
        return "owned by user " + std::to_string(status.st_uid);
    if (stickyProtects && (status.st_mode & S_ISVTX) != 0)
        return {};
    if ((status.st_mode & S_IWOTH) != 0)
        return "writable by others";
    if ((status.st_mode & S_IWGRP) != 0) {
        if (status.st_gid != 0)
            return "writable by group " + std::to_string(status.st_gid);
        // With an access ACL the group bits are its mask: a named user or group may write.
        if (::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0)
            return "writable through its ACL";
    }
    return {};
}

std::string DestinationFolderFault(const std::string& path)
{
    return WalkPath(path, true);
}

std::string StagingFolderFault(const std::string& path)
{
    return WalkPath(path, false);
}

}  // namespace Util
