// The self-update: asks the service for a newer agent, downloads and checks the package, unpacks
// it into the staging folder, installs the new updater and hands over to it.
#pragma once

#include <cstdint>
#include <string>

// Where the update is staged and where the updater is installed (tests give folders of their own).
struct SelfUpdatePaths {
    std::string stagingFolder = "/var/vexholm/update";
    std::string installedUpdater = "/usr/sbin/vexholm-update";
};

// Bounds on what the service's package may cost.
inline constexpr std::uint64_t kMaxUpdatePackageBytes = 256ull << 20;
inline constexpr std::uint64_t kMaxUnpackedUpdateBytes = 1ull << 30;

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
