#include "daemon/startup.h"

#include <google/protobuf/stubs/common.h>
#include <malloc.h>
#include <syslog.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>

#include "config/supported_features.h"
#include "daemon/agent.h"
#include "daemon/daemon_notifications.h"
#include "daemon/daemon_state.h"
#include "daemon/main_loop.h"
#include "daemon/status_report_thread.h"
#include "daemon/update_checks.h"
#include "platform/background_threads.h"
#include "platform/daemonize.h"
#include "version.h"

namespace {

constexpr char kWorkingDirectory[] = "/var/vexholm";
constexpr char kNoDaemonize[] = "--no-daemonize";
// Free heap memory left in place between passes; beyond it the free pages go back to the system.
constexpr std::size_t kKeptFreeHeap = 1024 * 1024;

bool foreground_requested(int argc, char* argv[])
{
    for (int i = 0; i < argc; ++i) {
        if (argv[i] && std::strcmp(argv[i], kNoDaemonize) == 0)
            return true;
    }
    return false;
}

}  // namespace

std::string get_first_ipv4_address(const std::vector<Data::InterfaceAddressData>& addresses)
{
    for (const Data::InterfaceAddressData& address : addresses) {
        if (!address.isIpv6)
            return address.address;
    }
    return {};
}

int vexholm_main(int argc, char* argv[])
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    daemon_path = argc > 0 ? argv[0] : nullptr;

    openlog("vexholm", 0, LOG_DAEMON);
    syslog(LOG_INFO, "Starting Vexholm Daemon version %s (%d)", Version::kVersionText, Version::kBuildNumber);

    if (const std::unique_ptr<Util::IProcessFactory> processes = util_factory.CreateProcessFactory())
        processes->CreateProcess("chmod 755 /usr/sbin/vexholm-registration");

    if (!foreground_requested(argc, argv))
        daemonize(kWorkingDirectory);

    Agent& owner = agent();
    const int failed = owner.Start(daemon_stages(owner));
    if (failed >= 0)
        return failed;

    MainLoopSteps steps;
    steps.now = [] { return std::time(nullptr); };
    steps.sleep = [](int seconds) {
        // Between passes the heap's free pages go back to the system once they add up: giving
        // back and touching again the few of every pass would cost more than they weigh.
        if (seconds > 1 && mallinfo2().fordblks > kKeptFreeHeap)
            malloc_trim(0);
        stop_token.WaitFor(std::chrono::seconds(seconds));
    };
    steps.publish = publish;
    steps.sendStartupNotification = [] { send_startup_notification(); };
    steps.startStatusReport = start_status_report;
    steps.configurationFileTime = [] { return configuration().GetFileTime(); };
    steps.configurationChanged = [] {
        if (read_configuration())
            refresh_server_features();
    };
    steps.startUpdateCheck = [](bool) {
        if (!Util::BackgroundThreads::Instance().Start(check_for_update_thread, "update-check"))
            syslog(LOG_ERR, "Could not start %s", "check_for_update_thread");
    };
    MainLoop loop(std::move(steps), owner.serverStartTime, owner.startupNotificationDone, owner.configurationTime);
    const int status = loop.Run();

    owner.Stop(status);
    return status;
}
