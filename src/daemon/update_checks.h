// The daemon's update checks: the thread bodies that run a check with the self-update's
// environment (environments.h).
#pragma once

#include "daemon/daemon_context.h"

// Body of the CHECK_FOR_UPDATES thread: a forced check.
void check_for_updates_command_thread(const DaemonContext& context);
// Body of the main loop's periodic check.
void check_for_update_thread(const DaemonContext& context);
