// Who holds a lock on a file, whether it is root's, and whether a process not root's holds the
// file open: the processes the kernel names in /proc (/proc/locks, each process's status, mount
// table and each descriptor's fdinfo). Only /proc is read, never the file system of the file or
// of another descriptor. A file is known there by its inode and its file system's device as the
// kernel numbers it (a descriptor's mount, looked up in the mount table).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace Util {

// How long the search for the holder of a flock may take: past it, the holder is not known.
inline constexpr std::chrono::milliseconds kLockHolderSearchLimit{2000};

// How long the search for processes not root's that hold a file open may take, and how many
// bytes of what they show in /proc it may read (each of their descriptors, and their mount tables
// where they are in another mount namespace, as many as local users please): past either, the
// file counts as held open by others.
inline constexpr std::chrono::milliseconds kOpenFileSearchLimit{2000};
inline constexpr std::size_t kOpenFileSearchBytes = 16 << 20;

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

// Who holds the flock on the file open on the descriptor. A flock belongs to an open file, which
// several processes may hold, and /proc/locks names only the process that took it: that one when
// it still holds the open file, else the first process of root's found to hold it. Others when no
// process of root's holds it.
LockHolder FlockHolder(int fd);

// Whether the file open on the descriptor carries a POSIX lock of a process not root's (or an
// open file description's lock, which names no process), as the first lock F_GETLK reports.
bool LockedByOthers(int fd);

// Whether a process not root's holds a descriptor of one of the files open on `fds`, in this or
// another mount namespace: a descriptor that /proc shows on the same inode of the same device.
// True as well where the search is cut (kOpenFileSearchLimit, `bytes`) or /proc tells nothing: a
// private copy made without need costs nothing.
bool HeldOpenByOthers(const std::vector<int>& fds, std::size_t bytes = kOpenFileSearchBytes);

}  // namespace Util
