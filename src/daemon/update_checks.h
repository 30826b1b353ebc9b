// The daemon's update checks: the thread bodies that run a check with the self-update's
// environment (environments.h).
#pragma once

#include "daemon/daemon_context.h"

// Body of the CHECK_FOR_UPDATES thread: a check that runs whatever AutoUpdate says and tries the
// package on offer even when it failed lately.
void check_for_updates_command_thread(const DaemonContext& context);
// Body of the main loop's check: the one at its start (which passes over a package that failed
// lately) or a periodic one.
void check_for_update_thread(const DaemonContext& context, bool atStart);
