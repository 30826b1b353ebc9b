// Notification records: names, templates and their rendering, the service codes and the wire form.
#include "monitoring/notification.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

NotificationMessage Line(int templateId, std::vector<std::string> parameters, int controlValue = 0,
                         bool newLine = true)
{
    NotificationMessage line;
    line.templateId = templateId;
    line.parameters = std::move(parameters);
    line.controlValue = controlValue;
    line.newLine = newLine;
    return line;
}

std::string Render(int templateId, std::vector<std::string> parameters)
{
    Notification notification(NotificationType::STARTUP, "k", NotificationPriority::Normal, "id");
    notification.AddMessage(Line(templateId, std::move(parameters)));
    return notification.GetText();
}

TEST(NotificationRecords, RenderingFillsPlaceholdersByPosition)
{
    struct Case {
        int templateId;
        std::vector<std::string> parameters;
        std::string text;
    };
    const Case cases[] = {
        {7, {"pc1", "Lab", "10", "5"}, "The CPU usage on computer 'pc1' in group 'Lab' is below 10% for the last 5 minutes\n"},
        {0, {"boom"}, "Error Message: boom\n"},
        {12, {"12", "cmd", "3 MB", "surplus"}, "12 (cmd): 3 MB\n"},
        {11, {"22"}, "The port 22 on computer '{1}' in group '{2}' is closed\n"},
        {99, {"x"}, "Unknown\n"},
        {-1, {}, "Unknown\n"},
        {24, {}, "Top Processes:\n"},
        // A "{" inside a value stays as it is; the next value takes the next placeholder.
        {27, {"https://h/{a}", "{x}", "pc", "g", "down"},
         "The web site https://h/{a} ({x}) is not available from computer 'pc' in group 'g': down\n"},
        {28, {"plain"}, "plain\n"},
        {18, {"pc", "grp"}, "The computer 'pc' in group 'grp' is up and running\n"},
        {17, {"pc", "grp"}, "The computer 'pc' in group 'grp' is shutting down\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Render(c.templateId, c.parameters), c.text) << c.templateId;
}

TEST(NotificationRecords, TitleLinesAreNotRendered)
{
    Notification notification(NotificationType::LOW_MEMORY, "-1_20_5", NotificationPriority::Normal, "id");
    const NotificationMessage line = Line(24, {});
    notification.AddTitle(line);
    EXPECT_EQ(notification.GetText(), "");
    notification.AddMessage(line);
    EXPECT_EQ(notification.GetText(), "Top Processes:\n");
    ASSERT_EQ(notification.messages.size(), 2u);
    EXPECT_EQ(notification.messages[0].messageType, MessageType::Title);
    EXPECT_EQ(notification.messages[1].messageType, MessageType::Message);
    EXPECT_EQ(notification.messages[0].templateId, notification.messages[1].templateId);
}

TEST(NotificationRecords, Identifiers)
{
    EXPECT_EQ(Notification(NotificationType::USER_LOGGED_IN, 7, NotificationPriority::Low, "c").identifier,
              "USER_LOGGED_IN_7");
    EXPECT_EQ(Notification(NotificationType::STARTUP, -1, NotificationPriority::Low, "c").identifier, "STARTUP_-1");
    EXPECT_EQ(Notification(NotificationType::PORT_NOT_AVAILABLE, "k", NotificationPriority::Low, "c").identifier,
              "PORT_NOT_AVAILABLE_k");
    EXPECT_EQ(Notification(static_cast<NotificationType>(17), "k", NotificationPriority::Low, "c").identifier, "_k");
    EXPECT_EQ(notification_type_name(NotificationType::SSL_CERTIFICATE_WILL_EXPIRE), "SSL_CERTIFICATE_WILL_EXPIRE");
    EXPECT_EQ(notification_type_name(static_cast<NotificationType>(-1)), "");
    for (int type = 0; type <= 16; ++type) {
        const bool always = type == 8 || type == 9 || type == 13 || type == 14;
        EXPECT_EQ(is_always_sent_type(static_cast<NotificationType>(type)), always) << type;
    }
}

TEST(NotificationRecords, ServiceCodes)
{
    const std::pair<int, int> templates[] = {{0, 77},   {1, 131}, {2, 130},  {3, 132}, {4, 114}, {5, 116},
                                             {6, 115},  {7, 17},  {8, 128},  {9, 118}, {10, 117}, {11, 51},
                                             {12, 127}, {13, 133}, {14, 37}, {15, 39}, {16, 304}, {17, 6},
                                             {18, 18},  {19, 7},  {20, 8},   {21, 9},  {22, 12},  {23, 11},
                                             {24, 129}, {25, 21}, {26, 32},  {27, 13}, {28, 25},  {29, 25},
                                             {-3, 25}};
    for (const auto& [id, code] : templates)
        EXPECT_EQ(template_to_service_template(id), code) << id;
}

TEST(NotificationRecords, WireForm)
{
    Notification notification(NotificationType::HIGH_CPU_USAGE, "3_90_5", NotificationPriority::Critical, "comp");
    notification.createdAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999));
    notification.SetParameters("{\"usage\" : \"95\"}");
    const NotificationMessage line = Line(3, {"pc", "g", "90", "5"}, 5, true);
    notification.AddTitle(line);
    notification.AddMessage(line);
    notification.AddMessage(Line(13, {"1", "x", "9.50"}, 0, false));

    const Core::NotificationRecord record = notification_record(notification);
    EXPECT_EQ(record.identifier, "HIGH_CPU_USAGE_3_90_5");
    EXPECT_EQ(record.priority, NotificationPriority::Critical);
    EXPECT_EQ(record.dateTime, 1700000000);
    EXPECT_EQ(record.computerIdentifier, "comp");
    EXPECT_EQ(record.parameters, "{\"usage\" : \"95\"}");
    const auto& lines = record.lines;
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].messageType, MessageType::Title);
    EXPECT_EQ(lines[1].messageType, MessageType::Message);
    EXPECT_EQ(lines[0].templateCode, 132);
    EXPECT_EQ(lines[0].controlValue, 5);
    EXPECT_TRUE(lines[0].newLine);
    EXPECT_EQ(lines[2].parameters, (std::vector<std::string>{"1", "x", "9.50"}));
    EXPECT_FALSE(lines[2].newLine);

    Notification empty(NotificationType::STARTUP, 1, NotificationPriority::Normal, "comp");
    const Core::NotificationRecord bare = notification_record(empty);
    EXPECT_TRUE(bare.lines.empty());
    EXPECT_EQ(bare.parameters, "");
}

}  // namespace
