// The settings records, the shared enumeration helpers and the monitored-item keys and orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "config/agent_settings.h"
#include "config/enumerations.h"
#include "config/monitored_items.h"

namespace {

using P = NotificationPriority;

TEST(Enumerations, PriorityConversions)
{
    struct Case {
        int value;
        std::optional<P> direct;
        std::optional<P> fromFile;
    };
    const Case cases[] = {
        {-1, std::nullopt, std::nullopt}, {0, P::Low, P::Critical},      {1, P::Normal, P::Elevated},
        {2, P::Elevated, P::Normal},      {3, P::Critical, P::Low},      {4, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_priority(c.value), c.direct) << c.value;
        EXPECT_EQ(config_priority_to_priority(c.value), c.fromFile) << c.value;
    }
}

TEST(Enumerations, NotStartedActionAcceptsOnlyZeroAndOne)
{
    EXPECT_EQ(to_not_started_action(0), NotStartedAction::None);
    EXPECT_EQ(to_not_started_action(1), NotStartedAction::Notify);
    EXPECT_EQ(to_not_started_action(2), std::nullopt);
    EXPECT_EQ(to_not_started_action(-1), std::nullopt);
}

TEST(Enumerations, Names)
{
    EXPECT_EQ(priority_name(P::Low), "Low");
    EXPECT_EQ(priority_name(P::Normal), "Normal");
    EXPECT_EQ(priority_name(P::Elevated), "Elevated");
    EXPECT_EQ(priority_name(P::Critical), "Critical");
    EXPECT_EQ(priority_name(static_cast<P>(7)), "Unknown");
    EXPECT_EQ(priority_name(static_cast<P>(-1)), "Unknown");
}

TEST(AgentSettingsRecord, DefaultsAreUnset)
{
    const AgentSettings settings;
    EXPECT_EQ(settings.GeneralSettings.ProfileId, -1);
    EXPECT_EQ(settings.ServiceNotificationSettings.ProfileId, -1);
    EXPECT_EQ(settings.PingSettings.ProfileId, -1);
    EXPECT_EQ(settings.ResourceNotificationSettings.ProfileId, -1);
    EXPECT_EQ(settings.EventNotificationSettings.ProfileId, -1);
    EXPECT_EQ(settings.StorageNotificationSettings.ProfileId, -1);
    EXPECT_EQ(settings.SyslogSettings.ProfileId, -1);
    EXPECT_EQ(settings.DisplaySettings.ProfileId, -1);

    EXPECT_FALSE(settings.GeneralSettings.AllowRestart.has_value());
    EXPECT_FALSE(settings.GeneralSettings.UnitOfMeasure.has_value());
    EXPECT_EQ(settings.ServiceNotificationSettings.AutomaticallyStartedServicesNotStartedAction,
              NotStartedAction::None);
    EXPECT_TRUE(settings.ServiceNotificationSettings.Services.empty());
    EXPECT_FALSE(settings.PingSettings.MonitorPing.has_value());
    EXPECT_FALSE(settings.ResourceNotificationSettings.CPUUsageTimeInterval.has_value());
    EXPECT_FALSE(settings.EventNotificationSettings.PrioritySendNotificationOnRebootRequired.has_value());
    EXPECT_FALSE(settings.DisplaySettings.DisplayMaintenanceMode.has_value());

    const StorageNotificationSettings& storage = settings.StorageNotificationSettings;
    EXPECT_EQ(storage.LowStorageSpaceSystem, 0);
    EXPECT_EQ(storage.LowStorageSpaceOther, 0);
    EXPECT_EQ(storage.PrioritySendNotificationOnLowStorageSpaceSystem, P::Elevated);
    EXPECT_EQ(storage.PrioritySendNotificationOnLowStorageSpaceOther, P::Elevated);
    EXPECT_FALSE(storage.DisableLocalStorageNotifications);

    const SyslogSettings& syslog = settings.SyslogSettings;
    EXPECT_FALSE(syslog.EnableSyslog.has_value());
    EXPECT_FALSE(syslog.SyslogPort.has_value());
    EXPECT_FALSE(syslog.SyslogReportCustomServerPort.has_value());
    EXPECT_TRUE(syslog.SyslogServer.empty());
    EXPECT_TRUE(syslog.SyslogReportCustomServer.empty());
    EXPECT_EQ(syslog.SyslogReportIntervalMinutes, std::chrono::minutes(0));
}

TEST(AgentSettingsRecord, CopiedServiceListIsIndependent)
{
    ServiceNotificationSettings source;
    source.Services = {{"a", "A", NotStartedAction::Notify}, {"b", "B", NotStartedAction::None}, {"c", "C", NotStartedAction::Notify}};
    ServiceNotificationSettings copy = source;
    ASSERT_EQ(copy.Services.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(copy.Services[i].Name, source.Services[i].Name);
        EXPECT_EQ(copy.Services[i].NotStartedAction, source.Services[i].NotStartedAction);
    }
    copy.Services.pop_back();
    copy.Services[0].Name = "changed";
    EXPECT_EQ(source.Services.size(), 3u);
    EXPECT_EQ(source.Services[0].Name, "a");
}

TEST(MonitoredItems, PingResponseKeyAndDisplayName)
{
    MonitoredPingResponse ping;
    ping.Address = "gateway";
    ping.Milliseconds = std::chrono::milliseconds(200);
    ping.Minutes = std::chrono::minutes(5);
    EXPECT_EQ(ping_response_key(ping), "gateway_200_5");
    EXPECT_EQ(ping_response_display_name(ping), "gateway");
    ping.Alias = "Router";
    EXPECT_EQ(ping_response_display_name(ping), "Router (gateway)");
    ping.Minutes = std::chrono::seconds(150);  // whole minutes, truncated
    EXPECT_EQ(ping_response_key(ping), "gateway_200_2");
}

TEST(MonitoredItems, PortsOrderByNumberTypeAddressName)
{
    std::vector<MonitoredPort> ports = {
        {1, 80, "b", "host"}, {0, 80, "z", "host"}, {0, 80, "a", "host"}, {0, 22, "x", "zz"}, {0, 80, "a", ""},
    };
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports[0].Number, 22);
    EXPECT_EQ(ports[1].Address, "");
    EXPECT_EQ(ports[2].Name, "a");
    EXPECT_EQ(ports[3].Name, "z");
    EXPECT_EQ(ports[4].Type, 1);  // UDP after TCP on the same number
}

TEST(MonitoredItems, WebSitesAndCertificatesOrder)
{
    std::set<MonitoredCertificate> certificates = {{"a.example", 8443}, {"z.example", 443}};
    EXPECT_EQ(certificates.begin()->Port, 443);

    std::vector<MonitoredWebSite> sites = {{1, "http://b", "x"}, {0, "http://b", "y"}, {0, "http://a", "z"}};
    std::sort(sites.begin(), sites.end());
    EXPECT_EQ(sites[0].Url, "http://a");
    EXPECT_EQ(sites[1].Type, 0);
    EXPECT_EQ(sites[2].Type, 1);
}

}  // namespace
