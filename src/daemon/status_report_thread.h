// The status report thread: once the settings ask for it, a report to the syslog server at the
// configured interval until a stop request.
#pragma once

void syslog_thread();
// Starts it on a counted thread (the main loop's hook, once).
void start_status_report();
