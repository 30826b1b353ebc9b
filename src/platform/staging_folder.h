// The folder where an update is staged, and the folders the updater writes into: the daemon
// unpacks the package into the one and the updater copies it into the others as root, both by
// path names, so nobody but root may change what those paths name or what those folders hold.
#pragma once

#include <sys/stat.h>

#include <string>

namespace Util {

// Why a user other than root could change the folder's entries: owned by another user, or
// writable by others, by a group other than root's or through an access ACL. With
// `stickyProtects`, a sticky folder passes whoever may write to it: nobody but root can rename or
// remove root's entries in it. Empty when only root can. `status` is the folder's own (lstat).
std::string FolderFault(const std::string& path, const struct stat& status, bool stickyProtects);

// Why a user other than root could change what the absolute path names, or make an entry in the
// folder it names: each folder from / down (through the links on the way, each root's, to the
// folders they lead to) must pass FolderFault, a sticky one too, and the folder the path ends on
// must not be writable by anyone but root, sticky or not. The path's last name may be a link
// (root's) to that folder. A fault in a folder above it names that folder. Empty when only root can.
std::string DestinationFolderFault(const std::string& path);

// The same walk for the staging folder, which besides must not be a link itself. The staging
// folder is the folder the path ends on however the path spells it ("..", ".", trailing slashes,
// links on the way).
std::string StagingFolderFault(const std::string& path);

}  // namespace Util
