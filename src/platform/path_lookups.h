// Whether paths name something, each looked up as stat(2) looks it up (links followed), through
// the gates of the mounts it reaches and within a time bound: a path that leads into a mount that
// does not answer costs only its own answer, and each such mount strands at most one thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace Util {

// How long the lookups of one batch of paths may take together.
inline constexpr std::chrono::milliseconds kPathLookupsTimeLimit{5000};

// One answer per path, in its order. The lookups run on one bounded call at a time: when one of
// them stalls on a mount that does not answer, the paths not yet looked up go on in a new call,
// where that mount is refused at once. A path not looked up within the bound or before the stop
// event (-1: none) is readable, an empty one, or one on a refused mount counts as naming nothing.
std::vector<bool> PathsThatExist(const std::vector<std::string>& paths, std::chrono::milliseconds bound, int stopEvent);

}  // namespace Util
