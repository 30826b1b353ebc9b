// The self-update: asks the service for a newer agent, downloads and checks the package, unpacks
// it into the staging folder, installs the new updater and hands over to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/update_bounds.h"
#include "platform/update_result.h"

class Connection;
namespace Core {
class Configuration;
class DeviceIdentity;
class IPersistentStorage;
}  // namespace Core

// Bounds on what the service's package may cost: its size and the number of its entries; what
// it unpacks to is bounded by Util::kMaxUpdateTreeBytes.
inline constexpr std::uint64_t kMaxUpdatePackageBytes = 256ull << 20;
inline constexpr std::uint64_t kMaxUpdateEntries = 10000;
// Bounds on the path of one entry (and on the file a hard link names): the names it holds, and
// its bytes. No real package nests more than a few dozen folders; a deeper tree only costs time.
inline constexpr std::size_t kMaxUpdatePathDepth = 64;
inline constexpr std::size_t kMaxUpdatePathBytes = 1024;
// How long the updater's first process may take to detach; past it its process group gets
// SIGTERM, then SIGKILL after the grace every stopped group gets (Util::kStopGrace).
inline constexpr std::chrono::milliseconds kUpdaterRunBound = std::chrono::seconds(60);

// The main loop checks for an update at its start and then once in this period, on the monotonic
// clock. A package tried lately, whether it installed or not, is passed over by the check at start
// until this long after it was tried, in the same boot of the computer.
inline constexpr std::chrono::hours kUpdateCheckPeriod{30};
// Of each text a try is kept with (the service's version and MD5, the error), at most this much.
inline constexpr std::size_t kMaxUpdateTryTextBytes = 1024;

// Where the update is staged, where the updater is installed and where it leaves its result, and
// the updater's bound (tests give folders and a bound of their own).
struct SelfUpdatePaths {
    std::string stagingFolder = "/var/vexholm/update";
    std::string installedUpdater = "/usr/sbin/vexholm-update";
    std::string updateResult = Util::kUpdateResultFile;
    std::chrono::milliseconds updaterRunBound = kUpdaterRunBound;
};

// What the self-update needs of the daemon: its settings, connections, the instance lock it
// hands the updater, and its stop. The daemon fills it; tests give their own.
struct SelfUpdateEnvironment {
    // The configuration in use: AutoUpdate and the download's proxy.
    std::function<Core::Configuration&()> configuration;
    // A connection with the settings in force.
    std::function<std::unique_ptr<Connection>()> connect;
    // True once the daemon is stopping.
    std::function<bool()> stopping;
    // Readable once the daemon is stopping (its stop token's Event): a download under way ends
    // then; -1: none.
    int stopEvent = -1;
    // The updater's arguments: the daemon's program and process id.
    std::function<std::string()> daemonPath;
    std::function<pid_t()> daemonPid;
    // The instance lock, whose descriptor the updater inherits, and with it the lock: the daemon
    // keeps it until the updater has taken over, and keeps it when the updater did not; null when
    // none is held.
    std::function<Core::DeviceIdentity*()> identity;
    // The updater took over: the daemon stops without a shutdown notification.
    std::function<void()> handOver;
    // Where the packages tried lately are kept; without it nothing is installed.
    std::function<Core::IPersistentStorage*()> storage;
};

// Who asks for the check: the service's CHECK_FOR_UPDATES, or the main loop at its start or at a
// later period.
enum class UpdateCheck { Command, AtStart, Periodic };

// 1 when another check was running (nothing done), 0 otherwise. The main loop's checks run only
// while AutoUpdate is on, and the one at start passes over the package tried lately (one line says
// so); a package is known by its MD5. Every try is kept before its download, and again as it ends;
// a package whose try cannot be kept is not downloaded (an error line says so). A try that a stop
// ends (the daemon's, or end_update_checks) before the updater took over puts back what was kept
// of the package before it, whichever step it was in: its download ends at once, its unpack
// between blocks. After end_update_checks no check runs.
int check_for_update(UpdateCheck check, const SelfUpdateEnvironment& env,
                     const SelfUpdatePaths& paths = SelfUpdatePaths());
// For an end of the daemon that does not wait for its threads (SIGTERM): the check under way ends
// as on a stop, and no later one starts. Returns at once.
void end_update_checks();
// Waits up to the bound until no check runs; true then.
bool wait_for_update_checks(std::chrono::milliseconds bound);
// Checks run again after end_update_checks (for tests).
void reopen_update_checks();
// At the daemon's start: the result the updater left decides the try that the last hand-over
// kept: installed when the tree was copied, else the copy's error (or that there was no result).
// The result file is removed once that outcome is stored, or when no hand-over waits for it; a
// start that cannot store the outcome leaves the file to the next.
void take_update_result(Core::IPersistentStorage* storage, const SelfUpdatePaths& paths = SelfUpdatePaths());
// Removes the staging folder with everything in it; a missing folder is no error.
void prepare_update_directory(const SelfUpdatePaths& paths = SelfUpdatePaths());
// What an unpack may cost: the bytes of the tree the updater will copy name by name (a sparse
// entry at its full size, a hard link at its file's size) and the number of entries. Tests give
// bounds of their own.
struct UnpackBounds {
    std::uint64_t bytes = Util::kMaxUpdateTreeBytes;
    std::uint64_t entries = kMaxUpdateEntries;
};

// Unpacks the package into the current working directory; true when the extraction failed. Only
// the entries' modes are restored, and an entry that names the folder itself ("./") is passed
// over: the folder keeps its owner and mode. Once `stopped` (when given) answers true, asked
// before each entry and each block, the unpack ends as failed, without a line.
bool extract_update_archive(const std::string& package, const UnpackBounds& bounds = UnpackBounds(),
                            const std::function<bool()>& stopped = nullptr);
