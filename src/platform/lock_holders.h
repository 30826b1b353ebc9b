// Who holds a flock on a file, and whether that process is root's: the processes the kernel names
// in /proc (/proc/locks, the status, descriptor links and fdinfo of root's processes). Only root's
// processes are looked into, and of their descriptors only those open on a file of a path: never
// an epoll's or another anonymous file's, whose fdinfo may wait for as long as a user pleases.
// The search runs on a counted thread of its own (Util::RunWithin), given up on at its bound, so
// that nothing it reads holds its caller longer. A file is known there by its inode and its file
// system's device as the kernel numbers it (its mount, looked up in this process's mount table).
#pragma once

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
        // No process of root's was found to hold it.
        Others,
        // The search was given up on at kLockHolderSearchLimit, or could not run.
        Unknown,
    };
    Whose whose = Whose::Unknown;
    // The process of root's found to hold it (0 when none was) and its command name (printable
    // ASCII).
    pid_t pid = 0;
    std::string name;

    // "process 4242 (vexholm) of root's", "a process not root's" or "a process not named within
    // 2000 ms".
    std::string Text() const;
};

// Who holds the flock on the file open on the descriptor, within kLockHolderSearchLimit. A flock
// belongs to an open file, which several processes may hold, and /proc/locks names only the
// process that took it: that one when it is root's and still holds the open file, else the first
// process of root's found to hold it. Others when no process of root's holds it; Unknown when the
// search did not end within its bound (a caller counts that as not root's).
LockHolder FlockHolder(int fd);

}  // namespace Util
