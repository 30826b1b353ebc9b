// The monitoring data that operators ask for: each command runs one thread that copies what the
// monitors already gathered, converts it and uploads it with one call of a fresh Connection.
#pragma once

#include <string>

#include "daemon/daemon_context.h"

// Gathers under the agent's allStatisticsMutex: two requests gather one after the other.
void get_all_statistics_thread(const DaemonContext& context);
void get_ports_status_thread(const DaemonContext& context);
void get_certificates_thread(const DaemonContext& context);
void get_urls_thread(const DaemonContext& context);
void get_url_response_time_history_thread(const DaemonContext& context, const std::string& key);
void get_ping_responses_thread(const DaemonContext& context);
void get_ping_response_history_thread(const DaemonContext& context, const std::string& key);
