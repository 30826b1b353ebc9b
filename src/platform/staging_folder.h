// The folder where an update is staged: the daemon unpacks the package into it and the updater
// copies from it as root, so nobody but root may change what it holds.
#pragma once

#include <string>

namespace Util {

// Why the folder is not root's alone: not a folder of its own (gone, or a link), owned by another
// user, or writable by others, by a group other than root's or through an access ACL. Empty when
// it is root's alone.
std::string StagingFolderFault(const std::string& path);

}  // namespace Util
