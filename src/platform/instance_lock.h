// The agent's single-instance lock: an exclusive flock on the device identifier's file, held by
// the daemon while it runs and by the updater while it installs an update, so that neither works
// on the staging folder or the installed agent while the other does.
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace Util {

inline constexpr char kInstanceLockFile[] = "/var/vexholm/vexholm.id";

// Opens the file (created 0644 when missing, close-on-exec) and takes the lock without waiting:
// the descriptor that holds it, or none when the file cannot be opened or another open file holds
// the lock (errno tells). The lock ends when every descriptor of that open file is closed.
UniqueFd TakeInstanceLock(const std::string& path);

}  // namespace Util
