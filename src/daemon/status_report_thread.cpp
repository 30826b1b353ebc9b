#include "daemon/status_report_thread.h"

#include <syslog.h>

#include <chrono>
#include <ctime>

#include "config/effective_settings.h"
#include "daemon/daemon_state.h"
#include "daemon/data_senders.h"
#include "daemon/record_converters.h"
#include "monitoring/status_report.h"
#include "monitoring/syslog_sender.h"
#include "platform/detached_thread.h"
#include "platform/log.h"
#include "platform/strings.h"

namespace {

constexpr unsigned kNameField = 1023;  // a 1024-character field with its terminator

SyslogSettings syslog_settings()
{
    return Core::EffectiveSettings::Instance().GetSyslogSettings();
}

StatusReportSources daemon_report_sources()
{
    StatusReportSources sources;
    sources.computerName = [] { return configuration().GetComputerName(); };
    sources.groupName = [] { return configuration().GetGroupName(); };
    sources.uptime = [] { return uptime_text(data_source.get()); };
    sources.cpuUsage = [] { return usage_figures.CurrentCpu(); };
    sources.memory = [] {
        const Monitoring::UsageFigures::Memory memory = usage_figures.CurrentMemory();
        return std::make_pair(memory.available, memory.total);
    };
    if (data_source) {
        sources.sessionCount = []() -> std::optional<std::size_t> {
            if (!data_source->GetOsCollector())
                return std::nullopt;
            const auto sessions = data_source->GetOsCollector()->GetLoggedInUsers();
            return sessions ? std::optional<std::size_t>(sessions->size()) : std::nullopt;
        };
        sources.drives = []() -> std::optional<std::vector<Data::DriveData>> {
            if (!data_source->GetDriveCollector())
                return std::nullopt;
            return data_source->GetDriveCollector()->GetDrivesList();
        };
        sources.adapters = []() -> std::optional<std::vector<Data::NetworkInterfaceData>> {
            if (!data_source->GetNetworkCollector())
                return std::nullopt;
            return data_source->GetNetworkCollector()->GetAdapterList();
        };
        sources.traffic = []() -> std::optional<std::vector<Data::InterfaceTrafficData>> {
            if (!data_source->GetNetworkCollector())
                return std::nullopt;
            return data_source->GetNetworkCollector()->GetInterfacesTraffic();
        };
    }
    const MonitorHooks& hooks = monitor_hooks();
    sources.pingEnabled = hooks.pingHasEnabledMonitors;
    sources.pingTimes = hooks.pingHistory;
    sources.pingResponses = hooks.pingResponses;
    sources.configuredPingResponses = [] { return configuration().GetPingResponses(); };
    return sources;
}

}  // namespace

void syslog_thread()
{
    // Shutdown waits for this thread before it releases the data source.
    while (stop_token.WaitFor(std::chrono::seconds(1))) {
        if (!status_report_wanted(syslog_settings()))
            continue;
        const std::chrono::minutes interval = status_report_interval(syslog_settings());

        SyslogMessage message;
        message.text = build_status_report(syslog_settings, daemon_report_sources());
        message.computerName = Util::TruncateUtf8(configuration().GetComputerName(), kNameField);
        message.groupName = Util::TruncateUtf8(configuration().GetGroupName(), kNameField);
        message.facility = 3;
        message.severity = 6;
        message.time = std::time(nullptr);
        message.isNotification = false;
        const auto [server, port] = status_report_destination(syslog_settings());
        send_syslog_message(server, port, message);

        Log::Debug("Syslog thread: sleep for %lld minutes", static_cast<long long>(interval.count()));
        if (!stop_token.WaitFor(interval))
            return;
    }
}

void start_status_report()
{
    if (!create_detached_thread(syslog_thread, ThreadKind::Worker, "status-report"))
        syslog(LOG_ERR, "Could not start %s", "syslog_thread");
}
