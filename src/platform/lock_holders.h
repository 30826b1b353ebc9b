// Who holds a lock on a file, and whether it is root's: the processes the kernel names in /proc
// (/proc/locks, each process's status and each descriptor's fdinfo). Only /proc is read, never the
// file system of the file or of another descriptor.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <string>

namespace Util {

// How long the search for the holder of a flock may take: past it, the holder is not known.
inline constexpr std::chrono::milliseconds kLockHolderSearchLimit{2000};

struct LockHolder {
    enum class Whose {
        // A process of root's (real and effective user 0) holds it.
        Root,
        // No process of root's holds it.
        Others,
        // The search was cut at kLockHolderSearchLimit.
        Unknown,
    };
    Whose whose = Whose::Unknown;
    // The process found to hold it (0 when none was), its command name (printable ASCII) and its
    // real user.
    pid_t pid = 0;
    std::string name;
    uid_t uid = 0;

    // "process 4242 (vexholm)", "process 4243 (sh) of uid 1234", "a process not root's" or "a
    // process not found within 2000 ms".
    std::string Text() const;
};

// Who holds the flock on the file (its device and inode, as fstat gives them). A flock belongs to
// an open file, which several processes may hold, and /proc/locks names only the process that
// took it: that one when it still holds the open file, else the first process of root's found to
// hold it. Others when no process of root's holds it.
LockHolder FlockHolder(const struct stat& file);

// Whether the file open on the descriptor carries a POSIX lock of a process not root's (or an
// open file description's lock, which names no process), as the first lock F_GETLK reports.
bool LockedByOthers(int fd);

}  // namespace Util
