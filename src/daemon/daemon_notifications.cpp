#include "daemon/daemon_notifications.h"

#include <syslog.h>

#include <utility>

#include "config/configuration.h"
#include "config/effective_settings.h"
#include "platform/background_threads.h"
#include "platform/log.h"
#include "service/connection.h"

std::vector<Notification> event_notifications(NotificationType type,
                                              const std::vector<EventNotificationSettings>& profiles,
                                              const std::string& computerName, const std::string& groupName,
                                              const std::string& computerIdentifier)
{
    const bool startup = type == NotificationType::STARTUP;
    std::vector<Notification> notifications;
    for (const EventNotificationSettings& profile : profiles) {
        const std::optional<bool>& enabled =
            startup ? profile.SendNotificationOnStartUp : profile.SendNotificationOnShutDown;
        if (enabled != true)
            continue;
        const std::optional<NotificationPriority>& priority =
            startup ? profile.PrioritySendNotificationOnStartUp : profile.PrioritySendNotificationOnShutDown;
        Notification notification(type, profile.ProfileId, priority.value_or(NotificationPriority::Normal),
                                  computerIdentifier);
        const NotificationMessage line = message_line(
            startup ? NotificationTemplate::Startup : NotificationTemplate::Shutdown, 0, {computerName, groupName});
        notification.AddTitle(line);
        notification.AddMessage(line);
        notifications.push_back(std::move(notification));
    }
    return notifications;
}

namespace {

int fire_event_notifications(const DaemonContext& context, NotificationType type)
{
    const std::vector<Notification> notifications =
        event_notifications(type, Core::EffectiveSettings::Instance().GetEventNotificationSettings(),
                            configuration().GetComputerName(), configuration().GetGroupName(), context.identifier());
    int accepted = 0;
    for (const Notification& notification : notifications) {
        if (type == NotificationType::SHUTDOWN && Log::Debugging())
            syslog(LOG_ERR, "Sending the shutdown notification");
        if (context.agent.notifications)
            accepted += context.agent.notifications->Fire(notification);
    }
    return accepted;
}

}  // namespace

int send_startup_notification(const DaemonContext& context)
{
    return fire_event_notifications(context, NotificationType::STARTUP);
}

int send_shutdown_notifications(const DaemonContext& context)
{
    return fire_event_notifications(context, NotificationType::SHUTDOWN);
}

void add_current_notifications(NotificationManager* manager, const Core::CurrentNotifications& records,
                               const std::string& lastError)
{
    if (records.empty()) {
        if (!lastError.empty())
            syslog(LOG_ERR, "Could not get existing notifications: %s", lastError.c_str());
        return;
    }
    std::vector<std::string> identifiers;
    for (const std::optional<std::string>& identifier : records) {
        if (identifier)
            identifiers.push_back(*identifier);
    }
    if (!manager)
        return;
    manager->AddActiveNotifications(identifiers);
    Log::Debug("Got %zu existing notification(s).", records.size());
}

void get_current_notifications_thread(const DaemonContext& context)
{
    const std::unique_ptr<Connection> connection = context.connect();
    const Core::CurrentNotifications records = connection->getCurrentNotificationsForComputer(context.identifier());
    // A fetch that the stop cut has its own line.
    add_current_notifications(context.agent.notifications.get(), records,
                              connection->stopped() ? std::string() : connection->lastError);
}

void start_current_notifications_fetch(const DaemonContext& context)
{
    if (!Util::BackgroundThreads::Instance().Start([&context] { get_current_notifications_thread(context); },
                                                   "notifications"))
        syslog(LOG_ERR, "Could not start %s", "get_current_notifications_thread");
}
