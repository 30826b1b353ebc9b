#include "daemon/report_statistics.h"

#include <syslog.h>

#include <memory>
#include <mutex>

#include "collectors/reporting_module_type.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "service/connection.h"

namespace {

constexpr std::size_t kMaxRequestBytes = 1048576;
constexpr auto kRetryWhenTooEarly = std::chrono::minutes(5);
constexpr auto kRetryWhenNoData = std::chrono::minutes(5);

}  // namespace

void send_report_statistics(const DaemonContext& context, bool retry, std::chrono::seconds retry_after,
                            const std::vector<Data::ModuleReportData>& modules)
{
    if (modules.size() > 1) {
        std::size_t total = 0;
        for (const Data::ModuleReportData& module : modules)
            total += module.data.size();
        if (total > kMaxRequestBytes) {
            syslog(LOG_INFO, "Collected report statistics is too large (%lu). Sending modules separately.",
                   static_cast<unsigned long>(total));
            // A single module goes alone in its request, whatever its size.
            for (const Data::ModuleReportData& module : modules)
                send_report_statistics(context, retry, retry_after, {module});
            return;
        }
    }

    std::vector<Core::ReportStatisticRecord> items;
    for (const Data::ModuleReportData& module : modules)
        items.push_back({Data::ToReportTypeId(static_cast<Data::ReportingModuleType>(module.moduleType)), module.data});
    const std::unique_ptr<Connection> connection = context.connect();
    const int minutes = static_cast<int>(retry_after.count() / 60);
    if (!connection->setComputerReportStatistics(context.identifier(), retry, minutes, items))
        syslog(LOG_WARNING, "Failed to report statistics.");
}

void get_reports_statistics_thread(const DaemonContext& context, const std::optional<std::string>& argument)
{
    Agent& agent = context.agent;
    std::lock_guard lock(agent.reportStatisticsMutex);
    int result = 2;
    std::vector<Data::ModuleReportData> out;
    if (Data::IReporting* reporting = agent.reporting.get()) {
        if (!argument) {
            result = reporting->GetAllReportData(out);
        } else {
            std::vector<int> filter;
            for (const std::string& item : Util::ParseLengthPrefixedList(*argument)) {
                const std::optional<int> id = Util::ToInt(item);
                if (!id)
                    continue;
                if (const std::optional<Data::ReportingModuleType> type = Data::FromReportTypeId(*id))
                    filter.push_back(static_cast<int>(*type));
            }
            result = reporting->GetReportData(filter, out);
        }
    }
    if (result == 0) {
        Log::Debug("Get reports statistics successful.");
        send_report_statistics(context, false, std::chrono::seconds(0), out);
    } else if (result == 1) {
        Log::Debug(
            "Get reports statistics came too early after service initialization. Should retry after %ld minutes.",
            static_cast<long>(kRetryWhenTooEarly.count()));
        send_report_statistics(context, true, kRetryWhenTooEarly, {});
    } else {
        Log::Debug("Get reports statistics came before any data was collected. Should retry after %ld minutes.",
                   static_cast<long>(kRetryWhenNoData.count()));
        send_report_statistics(context, true, kRetryWhenNoData, {});
    }
}
