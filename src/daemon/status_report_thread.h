// The status report thread: once the settings ask for it, a report to the syslog server at the
// configured interval until a stop request.
#pragma once

#include "daemon/daemon_context.h"

// The thread's body; a start that fails is logged as "Could not start syslog_thread".
void status_report_thread(const DaemonContext& context);
// Starts it on a counted thread (the main loop's hook, once).
void start_status_report(const DaemonContext& context);
