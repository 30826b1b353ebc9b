#include "daemon/report_statistics.h"

#include <syslog.h>

#include <memory>
#include <mutex>

#include "collectors/reporting_module_type.h"
#include "daemon/daemon_state.h"
#include "daemon/main_loop.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "service/connection.h"

namespace {

constexpr std::size_t kMaxRequestBytes = 1048576;
constexpr auto kRetryWhenTooEarly = std::chrono::minutes(5);
constexpr auto kRetryWhenNoData = std::chrono::minutes(5);

}  // namespace

void send_report_statistics(bool retry, std::chrono::seconds retry_after, const std::vector<Data::ModuleReportData>& modules)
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
                send_report_statistics(retry, retry_after, {module});
            return;
        }
    }

    std::vector<Core::ReportStatisticRecord> items;
    for (const Data::ModuleReportData& module : modules)
        items.push_back({Data::ToReportTypeId(static_cast<Data::ReportingModuleType>(module.moduleType)), module.data});
    const ConnectionPointer connection(new_connection());
    const int minutes = static_cast<int>(retry_after.count() / 60);
    if (!connection->setComputerReportStatistics(computer_identifier.get(), retry, minutes, items))
        syslog(LOG_WARNING, "Failed to report statistics.");
}

void get_reports_statistics_thread(const std::optional<std::string>& argument)
{
    std::lock_guard lock(report_statistics_mutex);
    int result = 2;
    std::vector<Data::ModuleReportData> out;
    if (reporting) {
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
        send_report_statistics(false, std::chrono::seconds(0), out);
    } else if (result == 1) {
        Log::Debug(
            "Get reports statistics came too early after service initialization. Should retry after %ld minutes.",
            static_cast<long>(kRetryWhenTooEarly.count()));
        send_report_statistics(true, kRetryWhenTooEarly, {});
    } else {
        Log::Debug("Get reports statistics came before any data was collected. Should retry after %ld minutes.",
                   static_cast<long>(kRetryWhenNoData.count()));
        send_report_statistics(true, kRetryWhenNoData, {});
    }
}
