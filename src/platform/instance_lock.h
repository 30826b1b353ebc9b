// The agent's single-instance lock: an exclusive flock on the device identifier's file, held by
// the daemon while it runs and by the updater while it installs an update, so that neither works
// on the staging folder or the installed agent while the other does. The file is root's alone
// (0600), so that no user can open it, and with it hold or wait for the lock; a lock no process
// of root's holds, on a file an older build left readable, is passed over. The daemon hands
// the lock to the updater: the updater inherits the daemon's descriptor, and a flock belongs to
// the open file, so the lock is never free in between.
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace Util {

inline constexpr char kInstanceLockFile[] = "/var/vexholm/vexholm.id";

// Opens the file without following a link and without waiting (a FIFO there never blocks), made
// 0600 when missing, and takes the lock without waiting: the descriptor that holds it
// (close-on-exec, above the standard streams), or none, errno telling why: another open file
// holds the lock (EWOULDBLOCK; `holder`, when given, names the process where it is known), the
// file cannot be opened, or it is refused (EPERM; `refused`, when given, says why): anything but a
// regular file of this process's user. A file a start made itself (its private copy, or a file it
// created: 0600 and marked, Util::IsPrivateCopy) no one else can open, so a lock on it is root's
// and ends the start; no other process is looked at to tell. Any other file (an older build's,
// readable by others or made private in place) is replaced by a copy of mode 0600 that is marked,
// locked before it takes the file's place, so that no descriptor or mapping a user took before
// reaches the lock and of starts racing one alone holds it. A lock on such an older file ends the
// start only where a process of root's (an older build's daemon or updater) is found to hold it
// within Util::kLockHolderSearchLimit; any other (a user's, through a descriptor opened while the
// file was readable) is passed over. Where no copy can be made (logged), the file is made private
// in place, with the mark that has the next start try again, and a start that finds a user's lock
// on it holds, as its lock, the guard beside it that every start takes first (where that guard
// cannot be made either, it ends as on a held lock). The lock ends when every descriptor of that
// open file is closed.
UniqueFd TakeInstanceLock(const std::string& path, std::string* refused = nullptr, std::string* holder = nullptr);

// Logs why the lock on the file was not taken, as the daemon and the updater do: the error line
// with errno and its text, then, where TakeInstanceLock named it, the file and its holder on a
// warning line of their own.
void LogLockNotTaken(const std::string& path, int error, const std::string& holder);

// Of the descriptors this process holds (those it inherited among them), the one open on the
// file at the path, or on the guard beside it that a start holds as its lock, a regular file of
// this process's user, on which the lock is taken: the open file that holds it, or one nobody
// locks. Made close-on-exec. None when there is no such descriptor.
UniqueFd KeepInheritedInstanceLock(const std::string& path);

}  // namespace Util
