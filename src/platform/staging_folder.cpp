#include "platform/staging_folder.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace Util {

std::string StagingFolderFault(const std::string& path)
{
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0)
        return std::strerror(errno);
    if (!S_ISDIR(status.st_mode))
        return "not a folder";
    if (status.st_uid != 0)
        return "owned by user " + std::to_string(status.st_uid);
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

}  // namespace Util
