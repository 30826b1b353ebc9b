// The operators' commands on logged-in users (message, log off, list) and the watcher that
// reports each login and logout. Session reads and what follows them take turns through one
// mutex.
#pragma once

#include <mutex>
#include <string>

extern std::mutex sessions_mutex;

// Thread bodies of the commands.
void send_message_to_all_logged_in_users_thread(const std::string& text);
void send_message_to_logged_in_user_thread(const std::string& argument);  // "<pid>,<message>"
void logoff_user_thread(const std::string& argument);                     // "<pid>"
void logoff_all_logged_in_users_thread();
void get_logged_in_users_thread();

// The login watcher: a poll every 10 seconds until a stop request.
void user_login_logout_notification_thread();
// Starts it on a counted thread.
void start_user_login_watcher();
