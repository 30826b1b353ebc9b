// The operators' commands on logged-in users (message, log off, list) and the watcher that
// reports each login and logout. Session reads and what follows them take turns through the
// agent's sessionsMutex.
#pragma once

#include <string>

#include "daemon/daemon_context.h"

// Thread bodies of the commands.
void send_message_to_all_logged_in_users_thread(const DaemonContext& context, const std::string& text);
// "<pid>,<message>"
void send_message_to_logged_in_user_thread(const DaemonContext& context, const std::string& argument);
// "<pid>"
void logoff_user_thread(const DaemonContext& context, const std::string& argument);
void logoff_all_logged_in_users_thread(const DaemonContext& context);
void get_logged_in_users_thread(const DaemonContext& context);

// The login watcher: a poll every 10 seconds until a stop request.
void user_login_logout_notification_thread(const DaemonContext& context);
// Starts it on a counted thread.
void start_user_login_watcher(const DaemonContext& context);
