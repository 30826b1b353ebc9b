#include "daemon/monitoring_requests.h"

#include <syslog.h>

#include <ctime>
#include <utility>

#include "daemon/daemon_state.h"
#include "daemon/data_senders.h"
#include "daemon/main_loop.h"
#include "monitoring/monitoring_records.h"
#include "monitoring/watchers.h"
#include "platform/strings.h"
#include "service/connection.h"

std::mutex all_statistics_mutex;

namespace {

StatisticsInputs gather_statistics()
{
    StatisticsInputs inputs;
    inputs.now = std::time(nullptr);
    inputs.cpuDayHistory = usage_figures.CpuDayHistory();
    Monitoring::UsageFigures::MemoryDay memory = usage_figures.FreeMemoryDay();
    inputs.freeMemoryDayHistory = std::move(memory.freePercent);
    inputs.totalMemory = memory.total;
    if (data_source->GetDriveCollector())
        inputs.drives = data_source->GetDriveCollector()->GetDrivesList();
    if (data_source->GetNetworkCollector())
        inputs.adapters = data_source->GetNetworkCollector()->GetAdapterList();
    return inputs;
}

void log_failure(bool sent, const char* format, const Connection& connection)
{
    if (!sent)
        syslog(LOG_ERR, format, connection.lastError.c_str());
}

}  // namespace

void get_all_statistics_thread()
{
    syslog(LOG_DEBUG, "Gathering all statistics...");
    if (!data_source)
        return;
    StatisticsRecords records;
    {
        std::lock_guard lock(all_statistics_mutex);
        records = statistics_records(gather_statistics());
    }
    const ConnectionPointer connection(new_connection());
    connection->setComputerStatistics(computer_identifier.get(), records);
}

void get_ports_status_thread()
{
    PortRecords records = port_records(port_results.Copy());
    const ConnectionPointer connection(new_connection());
    connection->setPortStatuses(computer_identifier.get(), records);
}

void get_certificates_thread()
{
    CertificateRecords records = certificate_records(certificate_results.Copy(), std::time(nullptr));
    const ConnectionPointer connection(new_connection());
    log_failure(connection->setSSLCertificates(computer_identifier.get(), records),
                "Error sending certificates %s", *connection);
}

void get_urls_thread()
{
    WebUrlRecords records = website_records(website_results.Copy(), std::time(nullptr));
    const ConnectionPointer connection(new_connection());
    log_failure(connection->setUrls(computer_identifier.get(), records),
                "Error sending websites responses %s", *connection);
}

void get_url_response_time_history_thread(const std::string& key)
{
    if (key.empty())
        return;
    const std::vector<std::int64_t> times = website_response_history.Get(key);
    const ConnectionPointer connection(new_connection());
    log_failure(connection->setUrlResponseHistory(computer_identifier.get(), Util::SanitizeUtf8(key), times),
                "Error sending website response history %s", *connection);
}

void get_ping_responses_thread()
{
    const MonitorHooks& hooks = monitor_hooks();
    if (!hooks.pingResponses)
        return;
    PingResponseRecords records = ping_response_records(configuration().GetPingResponses(), hooks.pingResponses());
    const ConnectionPointer connection(new_connection());
    log_failure(connection->setPingResponses(computer_identifier.get(), records),
                "Error sending ping responses %s", *connection);
}

void get_ping_response_history_thread(const std::string& key)
{
    const MonitorHooks& hooks = monitor_hooks();
    if (key.empty() || !hooks.pingResponseHistory)
        return;
    std::vector<std::int64_t> times;
    const std::map<std::string, std::vector<std::int64_t>> histories = hooks.pingResponseHistory();
    if (const auto found = histories.find(key); found != histories.end())
        times = found->second;
    const ConnectionPointer connection(new_connection());
    log_failure(connection->setPingResponseHistory(computer_identifier.get(), Util::SanitizeUtf8(key), times),
                "Error sending ping response history %s", *connection);
}
