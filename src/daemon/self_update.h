// The self-update: asks the service for a newer agent, downloads and checks the package, unpacks
// it into the staging folder, installs the new updater and hands over to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Bounds on what the service's package may cost: its size, the sizes its entries declare
// (sparse ones at their full size) and the number of its entries.
inline constexpr std::uint64_t kMaxUpdatePackageBytes = 256ull << 20;
inline constexpr std::uint64_t kMaxUnpackedUpdateBytes = 1ull << 30;
inline constexpr std::uint64_t kMaxUpdateEntries = 10000;
// How long the updater's first process may take to detach; past it its process group gets
// SIGTERM, then SIGKILL after the grace every stopped group gets (Util::kStopGrace).
inline constexpr std::chrono::milliseconds kUpdaterRunBound = std::chrono::seconds(60);

// Where the update is staged and where the updater is installed, and the updater's bound
// (tests give folders and a bound of their own).
struct SelfUpdatePaths {
    std::string stagingFolder = "/var/vexholm/update";
    std::string installedUpdater = "/usr/sbin/vexholm-update";
    std::chrono::milliseconds updaterRunBound = kUpdaterRunBound;
};

// 1 when another check was running (nothing done), 0 otherwise. A check that is not forced
// runs only while AutoUpdate is on.
int check_for_update(bool force, const SelfUpdatePaths& paths = SelfUpdatePaths());
// Body of the CHECK_FOR_UPDATES thread: a forced check.
void check_for_updates_command_thread();
// Body of the main loop's periodic check.
void check_for_update_thread();
// Removes the staging folder with everything in it; a missing folder is no error.
void prepare_update_directory(const SelfUpdatePaths& paths = SelfUpdatePaths());
// Unpacks the package into the current working directory; true when the extraction failed.
bool extract_update_archive(const std::string& package);
