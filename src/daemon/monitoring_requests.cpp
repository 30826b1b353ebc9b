#include "daemon/monitoring_requests.h"

#include <syslog.h>

#include <ctime>
#include <utility>

#include "config/configuration.h"
#include "monitoring/monitoring_records.h"
#include "monitoring/watchers.h"
#include "platform/strings.h"
#include "service/connection.h"

namespace {

StatisticsInputs gather_statistics(Agent& agent)
{
    StatisticsInputs inputs;
    inputs.now = std::time(nullptr);
    inputs.cpuDayHistory = agent.usageFigures.CpuDayHistory();
    Monitoring::UsageFigures::MemoryDay memory = agent.usageFigures.FreeMemoryDay();
    inputs.freeMemoryDayHistory = std::move(memory.freePercent);
    inputs.totalMemory = memory.total;
    if (agent.dataSource->GetDriveCollector())
        inputs.drives = agent.dataSource->GetDriveCollector()->GetDrivesList();
    if (agent.dataSource->GetNetworkCollector())
        inputs.adapters = agent.dataSource->GetNetworkCollector()->GetAdapterList();
    return inputs;
}

void log_failure(bool sent, const char* format, const Connection& connection)
{
    if (!sent && !connection.stopped())
        syslog(LOG_ERR, format, connection.lastError.c_str());
}

}  // namespace

void get_all_statistics_thread(const DaemonContext& context)
{
    syslog(LOG_DEBUG, "Gathering all statistics...");
    Agent& agent = context.agent;
    if (!agent.dataSource)
        return;
    StatisticsRecords records;
    {
        std::lock_guard lock(agent.allStatisticsMutex);
        records = statistics_records(gather_statistics(agent));
    }
    const std::unique_ptr<Connection> connection = context.connect();
    connection->setComputerStatistics(context.identifier(), records);
}

void get_ports_status_thread(const DaemonContext& context)
{
    PortRecords records = port_records(latest_results(port_results.Copy()));
    const std::unique_ptr<Connection> connection = context.connect();
    connection->setPortStatuses(context.identifier(), records);
}

void get_certificates_thread(const DaemonContext& context)
{
    CertificateRecords records = certificate_records(latest_results(certificate_results.Copy()), std::time(nullptr));
    const std::unique_ptr<Connection> connection = context.connect();
    log_failure(connection->setSSLCertificates(context.identifier(), records), "Error sending certificates %s",
                *connection);
}

void get_urls_thread(const DaemonContext& context)
{
    WebUrlRecords records = website_records(latest_results(website_results.Copy()), std::time(nullptr));
    const std::unique_ptr<Connection> connection = context.connect();
    log_failure(connection->setUrls(context.identifier(), records), "Error sending websites responses %s", *connection);
}

void get_url_response_time_history_thread(const DaemonContext& context, const std::string& key)
{
    if (key.empty())
        return;
    const std::vector<std::int64_t> times = website_response_history.Get(key);
    const std::unique_ptr<Connection> connection = context.connect();
    log_failure(connection->setUrlResponseHistory(context.identifier(), Util::SanitizeUtf8(key), times),
                "Error sending website response history %s", *connection);
}

void get_ping_responses_thread(const DaemonContext& context)
{
    const Agent& agent = context.agent;
    if (!agent.pingMonitor)
        return;
    PingResponseRecords records =
        ping_response_records(configuration().GetPingResponses(), agent.pingMonitor->GetPingResponses());
    const std::unique_ptr<Connection> connection = context.connect();
    log_failure(connection->setPingResponses(context.identifier(), records), "Error sending ping responses %s",
                *connection);
}

void get_ping_response_history_thread(const DaemonContext& context, const std::string& key)
{
    const Agent& agent = context.agent;
    if (key.empty() || !agent.pingMonitor)
        return;
    std::vector<std::int64_t> times;
    const std::map<std::string, std::vector<std::int64_t>> histories = agent.pingMonitor->GetPingResponseHistory();
    if (const auto found = histories.find(key); found != histories.end())
        times = found->second;
    const std::unique_ptr<Connection> connection = context.connect();
    log_failure(connection->setPingResponseHistory(context.identifier(), Util::SanitizeUtf8(key), times),
                "Error sending ping response history %s", *connection);
}
