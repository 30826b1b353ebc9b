// The lower floors' environments, each built in this one place from the daemon's context: what
// the remote actions, the notification manager, the collection and alert passes, the service,
// ping and watcher monitors, the status report and the self-update use of the daemon. Each
// keeps a reference to the context, which outlives what it is given to.
#pragma once

#include "actions/actions_environment.h"
#include "daemon/daemon_context.h"
#include "monitoring/data_collection.h"
#include "monitoring/notification_manager.h"
#include "monitoring/ping.h"
#include "monitoring/resource_alerts.h"
#include "monitoring/services.h"
#include "monitoring/status_report.h"
#include "monitoring/watchers.h"
#include "self_update/self_update.h"

// Connections, the identifier in force, pauses that end on the stop, counted threads and the
// process runner.
Actions::Environment actions_environment(const DaemonContext& context);
// The manager's defaults (the configuration in use, the settings in force, the syslog sender,
// counted threads), its sends through the context's connections.
NotificationEnvironment notification_environment(const DaemonContext& context);
CollectionEnvironment collection_environment(const DaemonContext& context);
AlertEnvironment alert_environment(const DaemonContext& context);
// The pacing of the collection and alert loops: the run's stop and the clocks.
WorkerPacing worker_pacing(const DaemonContext& context);
ServiceEnvironment service_environment(const DaemonContext& context);
PingEnvironment ping_environment(const DaemonContext& context);
WatcherEnvironment watcher_environment(const DaemonContext& context);
// The report's sources as they are now: the ping sections only while the ping monitor exists.
StatusReportSources status_report_sources(const DaemonContext& context);
SelfUpdateEnvironment self_update_environment(const DaemonContext& context);
