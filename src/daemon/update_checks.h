// The daemon's update checks: the self-update's environment from the daemon's state, and the
// thread bodies that run a check.
#pragma once

#include "self_update/self_update.h"

SelfUpdateEnvironment daemon_self_update_environment();
// Body of the CHECK_FOR_UPDATES thread: a forced check.
void check_for_updates_command_thread();
// Body of the main loop's periodic check.
void check_for_update_thread();
