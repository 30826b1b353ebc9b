// The daemon core's own notifications: the STARTUP and SHUTDOWN notifications of each event
// profile, and the start-up fetch of the notifications the service still holds as active.
#pragma once

#include <string>
#include <vector>

#include "config/agent_settings.h"
#include "daemon/daemon_context.h"
#include "monitoring/notification_manager.h"
#include "service/notification_records.h"

// One STARTUP or SHUTDOWN notification per profile that enables it, keyed by the profile id,
// with its priority (Normal when unset) and the one line of template 18 or 17.
std::vector<Notification> event_notifications(NotificationType type,
                                              const std::vector<EventNotificationSettings>& profiles,
                                              const std::string& computerName, const std::string& groupName,
                                              const std::string& computerIdentifier);

// Fires them through the agent's notification manager; the number Fire accepted.
int send_startup_notification(const DaemonContext& context);
int send_shutdown_notifications(const DaemonContext& context);

// Marks active what the service still holds; logs a failed fetch.
void add_current_notifications(NotificationManager* manager, const Core::CurrentNotifications& records,
                               const std::string& lastError);
// Asks the service on a counted thread (get_current_notifications_thread).
void start_current_notifications_fetch(const DaemonContext& context);
void get_current_notifications_thread(const DaemonContext& context);
