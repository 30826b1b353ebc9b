#include "daemon/status_report_thread.h"

#include <syslog.h>

#include <chrono>
#include <ctime>

#include "config/configuration.h"
#include "config/effective_settings.h"
#include "daemon/environments.h"
#include "monitoring/status_report.h"
#include "monitoring/syslog_sender.h"
#include "platform/background_threads.h"
#include "platform/log.h"
#include "platform/strings.h"

namespace {

constexpr unsigned kNameField = 1023;  // a 1024-character field with its terminator

SyslogSettings syslog_settings()
{
    return Core::EffectiveSettings::Instance().GetSyslogSettings();
}

}  // namespace

void status_report_thread(const DaemonContext& context)
{
    const Util::StopToken& stop = context.agent.stop;
    // Shutdown waits for this thread before it releases the data source.
    while (stop.WaitFor(std::chrono::seconds(1))) {
        if (!status_report_wanted(syslog_settings()))
            continue;
        const std::chrono::minutes interval = status_report_interval(syslog_settings());

        SyslogMessage message;
        message.text = build_status_report(syslog_settings, status_report_sources(context));
        message.computerName = Util::TruncateUtf8(configuration().GetComputerName(), kNameField);
        message.groupName = Util::TruncateUtf8(configuration().GetGroupName(), kNameField);
        message.facility = 3;
        message.severity = 6;
        message.time = std::time(nullptr);
        message.isNotification = false;
        const auto [server, port] = status_report_destination(syslog_settings());
        send_syslog_message(server, port, message);

        Log::Debug("Syslog thread: sleep for %lld minutes", static_cast<long long>(interval.count()));
        if (!stop.WaitFor(interval))
            return;
    }
}

void start_status_report(const DaemonContext& context)
{
    if (!Util::BackgroundThreads::Instance().Start([&context] { status_report_thread(context); }, "status-report"))
        syslog(LOG_ERR, "Could not start %s", "syslog_thread");
}
