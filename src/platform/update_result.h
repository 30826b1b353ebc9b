// What the updater leaves for the daemon it starts again: the result of its copy, one number in a
// small file beside the staging folder, which the daemon reads (and removes) at its start.
#pragma once

#include <optional>
#include <string>

namespace Util {

inline constexpr char kUpdateResultFile[] = "/var/vexholm/update-result";

// Replaces the file with the result (0: the staged tree was copied; else the copy's error code).
bool WriteUpdateResult(const std::string& path, int result);
// The result the file holds; none when there is no such file, or it holds no number alone.
std::optional<int> ReadUpdateResult(const std::string& path);

}  // namespace Util
