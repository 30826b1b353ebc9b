// Report statistics: the GET_REPORTS_STATISTICS command thread asks the reporting scheduler for
// the modules' reports and uploads them with SetComputerReportStatistics, or tells the service
// when to ask again.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "collectors/reports.h"
#include "daemon/daemon_context.h"

// Thread body, one at a time (the agent's reportStatisticsMutex); the argument is the command's
// copy of its Arguments (none without).
void get_reports_statistics_thread(const DaemonContext& context, const std::optional<std::string>& argument);
// One request, or one per module when together they exceed 1 MiB.
void send_report_statistics(const DaemonContext& context, bool retry, std::chrono::seconds retry_after,
                            const std::vector<Data::ModuleReportData>& modules);
