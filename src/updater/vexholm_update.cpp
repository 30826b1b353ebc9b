// The updater: vexholm-update DAEMON-COMMAND DAEMON-PROCESS-ID. Detaches, stops the daemon,
// lays the staged update over the root file system and starts the daemon again.
#include <syslog.h>
#include <unistd.h>

#include <optional>

#include "platform/daemonize.h"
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
    // The daemon sees this process end with status 0; the rest runs on in the background.
    daemonize(Updater::kUpdateFolder);
    const int status = Updater::RunUpdate(Updater::SystemHost(), argv[1], *daemon);
    closelog();
    return status;
}
