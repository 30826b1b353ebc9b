// Whether paths name something, each looked up as stat(2) looks it up (links followed), through
// the gates of the file systems it reaches and within a time bound: a path that leads into a file
// system that does not answer costs only its own answer, and each such file system strands at most
// one thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace Util {

// How long the lookups of one batch of paths may take together: long enough for a path on a share
// whose every call takes nearly the stall limit (two calls a name, one status of the share's root),
// as such a share answers and is no dead one.
inline constexpr std::chrono::milliseconds kPathLookupsTimeLimit{15000};

// One answer per path, in its order. The paths are grouped by the file system the mount table
// places them on (up to Util::kFileSystemAllowance.callsAtOnce groups each), and the groups looked
// up beside each other (Util::kMaxLookupsAtOnce at a time, those with the most paths first), each
// on a bounded call of its own: a file system that has just died holds up only its own paths, and
// only until its calls stall. A group given up on at a stall goes on in a new call with the paths
// not yet looked up, where that file system is refused at once. A path not looked up within the
// bound or before the stop event (-1: none) is readable, an empty one, or one on a refused file
// system counts as naming nothing.
std::vector<bool> PathsThatExist(const std::vector<std::string>& paths, std::chrono::milliseconds bound, int stopEvent);

}  // namespace Util
