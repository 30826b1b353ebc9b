// The updater: vexholm-update DAEMON-COMMAND DAEMON-PROCESS-ID. Takes the instance lock, detaches,
// stops the daemon, lays the staged update over the root file system and starts the daemon again.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "platform/daemonize.h"
#include "platform/instance_lock.h"
#include "platform/unique_fd.h"
#include "updater/updater.h"
#include "version.h"

int main(int argc, char* argv[])
{
    if (argc != 3)
        return -2;
    const std::optional<pid_t> daemon = Updater::ParseProcessId(argv[2]);
    if (!daemon)
        return -3;

    openlog("vexholm-update", 0, LOG_DAEMON);
    syslog(LOG_INFO, "Started Vexholm Updater version %s (%d)", Version::kVersionText, Version::kBuildNumber);
    if (::chdir(Updater::kUpdateFolder) != 0) {
        syslog(LOG_ERR, "Failed to change the current update directory");
        closelog();
        return 1;
    }
    // The daemon handed this process its instance lock (the descriptor that holds it is
    // inherited), which it holds until it starts the daemon again: a daemon started meanwhile ends
    // at once and leaves the staged tree alone. A daemon of an older build released its lock
    // instead: the lock is taken on the file.
    const Updater::Host host = Updater::SystemHost();
    Util::UniqueFd lock = Util::KeepInheritedInstanceLock(host.instanceLockFile);
    std::string refused;
    std::string holder;
    if (lock.Get() < 0)
        lock = Util::TakeInstanceLock(host.instanceLockFile, &refused, &holder);
    if (lock.Get() < 0) {
        const int error = errno;
        if (!refused.empty())
            syslog(LOG_ERR, "The instance lock file %s is refused: %s", host.instanceLockFile.c_str(), refused.c_str());
        else
            Util::LogLockNotTaken(host.instanceLockFile, error, holder);
        closelog();
        return 1;
    }
    // The daemon sees this process end with status 0; the rest runs on in the background.
    daemonize(Updater::kUpdateFolder);
    const int status = Updater::RunUpdate(host, argv[1], *daemon, std::move(lock));
    closelog();
    return status;
}
