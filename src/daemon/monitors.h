// The service and ping monitors of the daemon, the watcher threads of the collection pass,
// the watcher checks of the alert pass and the service commands.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/daemon_context.h"
#include "monitoring/data_collection.h"
#include "monitoring/resource_alerts.h"

// Creates the agent's service and ping monitors.
void create_monitors(const DaemonContext& context);
// Releases them in shutdown's order (the service monitor, then the ping monitor).
void release_monitors(Agent& agent);
// Empties the watchers' result tables and histories.
void release_watcher_tables();

void service_watcher_thread(Agent& agent);
void ping_watcher_thread(Agent& agent);
// The command threads of START_SERVICE, STOP_SERVICE and RESTART_SERVICE: each acts through the
// service monitor, then starts a refresh.
void start_service_command_thread(const DaemonContext& context, const std::string& text);
void stop_service_command_thread(const DaemonContext& context, const std::string& text);
void restart_service_command_thread(const DaemonContext& context, const std::string& text);

// The watchers of the collection pass: service and ping (every pass), then certificate (150 s),
// web site (15 s) and port (15 s).
std::vector<std::shared_ptr<Watcher>> collection_watchers(const DaemonContext& context);
// Alert steps 4 to 8: ports, services, pings, certificates, web sites.
std::vector<std::function<void()>> watcher_alert_checks(const DaemonContext& context, const AlertEnvironment& env);
