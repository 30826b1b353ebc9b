// The updater's work once it has detached: stop the daemon, lay the staged tree over the root
// file system, and start the daemon again. Every path and every effect on the host is a
// parameter, so that tests run it in folders of their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/instance_lock.h"
#include "platform/unique_fd.h"
#include "platform/update_bounds.h"
#include "platform/update_result.h"

namespace Updater {

inline constexpr char kUpdateFolder[] = "/var/vexholm/update";

// Results of the tree and the file copy.
inline constexpr int kCopyDone = 0;
inline constexpr int kSourceUnreadable = -1;
inline constexpr int kDestinationUnwritable = -2;
inline constexpr int kFolderNotCreated = -100;
inline constexpr int kFolderStatusFailed = -101;
inline constexpr int kNotAFolder = -102;
inline constexpr int kCopyBoundPassed = -103;
inline constexpr int kStagingFolderRefused = -104;
// A destination folder in which someone besides root could make, change or remove an entry (sticky
// or not), or a folder on its way from / in which someone could change what the path names.
inline constexpr int kDestinationFolderRefused = -105;
// An entry of the staged tree cannot be listed or has vanished, or is no longer the entry the
// check before the copy found: the staged tree changed under the copy.
inline constexpr int kStagedEntryUnreadable = -106;
// The copy ran without the instance lock.
inline constexpr int kInstanceLockNotHeld = -107;

// How the updater reaches the host.
struct Host {
    // Put before every path of the root file system; empty for the real root.
    std::string root;
    // The staged tree, as a path of this process.
    std::string updateFolder = kUpdateFolder;
    // Where the result of the copy is left for the daemon's next start, as a path of this process.
    std::string resultFile = Util::kUpdateResultFile;
    // The daemon's instance lock, which the updater holds from before it detaches until it starts
    // the daemon again (the daemon hands it over: Util::KeepInheritedInstanceLock), as a path of
    // this process.
    std::string instanceLockFile = Util::kInstanceLockFile;
    // The most bytes of file content the tree copy writes: the bound the unpack counted the
    // staged tree against.
    std::uint64_t maxCopyBytes = Util::kMaxUpdateTreeBytes;
    // Asked anew at each use.
    std::function<bool()> systemdInstalled;
    // Runs a program with its arguments, without a shell; its exit status, -1 when it did not run.
    std::function<int(const std::vector<std::string>& command)> run;
    // kill(2): 0, or the errno of the failure.
    std::function<int(pid_t process, int signal)> signal;
    std::function<void()> sleepOneSecond;
};

// The computer this process runs on.
Host SystemHost();

// The daemon's process id argument: a whole decimal number from 2 to the largest pid_t.
std::optional<pid_t> ParseProcessId(const char* text);

// Copies the folders, regular files and symbolic links under source to root + destination
// (empty: the root), each folder's entries in the byte order of their names. The whole staged tree
// is checked before anything is written: every destination folder the copy would enter or create
// and every path it would replace, the staged entries and the bytes to write; a refusal writes
// nothing. A link is copied as a link and never followed: neither one in the staged tree nor one
// the copy made. A folder of the destination that is a link found there (a merged /usr) is used
// where it leads only when root owns the link and it leads inside the root. Nothing is written
// into a folder in which anyone but root could make an entry, sticky or not, nor below a folder
// in which anyone could change what a name leads to (Util::FolderFault; for the root and for a link
// followed, every folder on the way from /, where a sticky one passes):
// kDestinationFolderRefused. So nothing a user makes, before the check or during the copy, takes a
// name the copy writes; the copy's own temporary names are random and never replace an entry that
// exists. More than host.maxCopyBytes of file content: kCopyBoundPassed. The copy checks each folder
// again before it writes into it, and each staged entry again before it copies it: one that
// vanished or changed stops the copy with kStagedEntryUnreadable.
int CopyUpdateTree(const Host& host, const std::string& source, const std::string& destination);
// Replaces the destination by a copy of the source through a temporary file beside it; an
// existing destination file keeps its mode and owner, a new one gets the staged mode masked by
// 0755. A symbolic link at the destination is replaced itself, never written through.
int CopyUpdateFile(const std::string& source, const std::string& destination, mode_t stagedMode);

// Makes sure systemd stops only the daemon's own process (not this one) with its unit.
void PatchServiceUnit(const Host& host);
// Stops the daemon and waits for its process to end (SIGKILL after ten probes).
void StopDaemon(const Host& host, pid_t daemon);
// Up to five attempts; the exit status of the last command run.
int StartDaemon(const Host& host, const std::string& daemonCommand);

// Everything after detaching, with the instance lock on host.instanceLockFile (handed over by the
// daemon, or taken by TakeInstanceLock): 0, or 1 when the copy failed or was refused (a staging folder that
// a user could change, or whose path a user could change: Util::StagingFolderFault; no lock held:
// kInstanceLockNotHeld). The copy's result is left in host.resultFile, the lock is released and
// the daemon is started again either way.
int RunUpdate(const Host& host, const std::string& daemonCommand, pid_t daemon, Util::UniqueFd instanceLock);

}  // namespace Updater
