// What an agent update may write: the package unpacked into the staging folder, and the
// updater's copy of that tree onto the root file system, each counted name by name.
#pragma once

#include <cstdint>

namespace Util {

inline constexpr std::uint64_t kMaxUpdateTreeBytes = 1ull << 30;

}  // namespace Util
