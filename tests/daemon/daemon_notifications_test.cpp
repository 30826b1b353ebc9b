// The daemon core's own notifications: one STARTUP or SHUTDOWN per enabled event profile, and
// the start-up fetch of the notifications the service still holds.
#include "daemon/daemon_notifications.h"

#include <syslog.h>

#include "daemon_fixtures.h"

namespace {

using DaemonTest::DaemonFixture;

class CoreNotificationsTest : public DaemonFixture {};

TEST_F(CoreNotificationsTest, OnePerEnabledProfileWithItsPriority)
{
    EventNotificationSettings local;  // the configuration file's record
    local.SendNotificationOnStartUp = true;
    EventNotificationSettings critical;
    critical.ProfileId = 12;
    critical.SendNotificationOnStartUp = true;
    critical.PrioritySendNotificationOnStartUp = NotificationPriority::Critical;
    critical.SendNotificationOnShutDown = true;
    EventNotificationSettings off;
    off.ProfileId = 13;
    off.SendNotificationOnStartUp = false;

    const std::vector<Notification> startup =
        event_notifications(NotificationType::STARTUP, {local, critical, off}, "host-1", "Lab", "comp");
    ASSERT_EQ(startup.size(), 2u);
    EXPECT_EQ(startup[0].identifier, "STARTUP_-1");
    EXPECT_EQ(startup[0].priority, NotificationPriority::Normal);
    EXPECT_EQ(startup[1].identifier, "STARTUP_12");
    EXPECT_EQ(startup[1].priority, NotificationPriority::Critical);
    EXPECT_EQ(startup[1].computerIdentifier, "comp");
    EXPECT_EQ(startup[0].GetText(), "The computer 'host-1' in group 'Lab' is up and running\n");
    ASSERT_EQ(startup[0].messages.size(), 2u);
    EXPECT_EQ(startup[0].messages[0].messageType, MessageType::Title);
    EXPECT_TRUE(startup[0].messages[1].newLine);
    EXPECT_EQ(startup[0].messages[1].controlValue, 0);

    const std::vector<Notification> shutdown =
        event_notifications(NotificationType::SHUTDOWN, {local, critical, off}, "host-1", "Lab", "comp");
    ASSERT_EQ(shutdown.size(), 1u);
    EXPECT_EQ(shutdown[0].identifier, "SHUTDOWN_12");
    EXPECT_EQ(shutdown[0].GetText(), "The computer 'host-1' in group 'Lab' is shutting down\n");
}

TEST_F(CoreNotificationsTest, HeldNotificationsBecomeActive)
{
    NotificationEnvironment env = default_notification_environment();
    env.startThread = [](std::function<void()>) { return false; };
    NotificationManager manager(env);

    add_current_notifications(&manager, {}, "connection refused");
    EXPECT_TRUE(Logged(LOG_ERR, "Could not get existing notifications: connection refused"));

    std::string first = "PING_ERROR_1", second = "LOW_MEMORY_-1_20_5";
    add_current_notifications(&manager, {first, std::nullopt, second}, "");
    EXPECT_TRUE(manager.IsActive(first));
    EXPECT_TRUE(manager.IsActive(second));
    EXPECT_TRUE(Logged(LOG_DEBUG, "Got 3 existing notification(s)."));
    add_current_notifications(nullptr, {first}, "");
}

}  // namespace
