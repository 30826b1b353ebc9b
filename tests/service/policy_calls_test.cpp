// Policy and notification calls against the fake service.
#include <iterator>

#include "support/exchange_support.h"

namespace ServiceTest {
namespace {

using PolicyCallsTest = ExchangeTest;

TEST_F(PolicyCallsTest, PolicyFetchesSendTheirKeysAndReturnTheReply)
{
    fake->SetScript(R"({"replies": {
        "GetGroupPolicyBytesByIdentifier": [{"result": {"SerialNumber": "s-2", "PolicyProtoBytes": "CgRhYmNk",
                                                        "ForcePolicyClean": false}}],
        "GetGroupPolicyBytesByGroupName": [{"no_result": true}],
        "GetGroupPolicyProfilesAdaptedForComputer": [{"result": {"SerialNumber": "s-3",
            "ProfilesData": {"ProfilesDataItem": [{"Key": 4, "Value": "H4sI"}]}, "ForcePolicyClean": true}}]}})");
    auto connection = Connect();
    const std::optional<GroupPolicyReply> bytes = connection->getGroupPolicyBytesByIdentifier(kComputer, "s-1");
    ASSERT_TRUE(bytes) << connection->lastError;
    EXPECT_FALSE(bytes->forcePolicyClean);
    EXPECT_EQ(bytes->serialNumber, "s-2");
    EXPECT_EQ(bytes->policyBytes,
              "\x0a\x04"
              "abcd");

    EXPECT_EQ(connection->getGroupPolicyBytesByGroupName("Lab", "s-1"), std::nullopt);
    EXPECT_EQ(connection->lastError, "");

    const std::optional<GroupPolicyReply> profiles =
        connection->getGroupPolicyProfilesAdaptedForComputer(kComputer, "");
    ASSERT_TRUE(profiles) << connection->lastError;
    EXPECT_TRUE(profiles->forcePolicyClean);
    EXPECT_EQ(profiles->serialNumber, "s-3");
    ASSERT_EQ(profiles->profiles.size(), 1u);
    EXPECT_EQ(profiles->profiles[0].first, 4);

    const RecordedRequest byIdentifier = OnlyRequest("GetGroupPolicyBytesByIdentifier");
    EXPECT_EQ(byIdentifier.Value("computerIdentifier"), kComputer);
    EXPECT_EQ(byIdentifier.Value("serialNumber"), "s-1");
    const RecordedRequest byGroup = OnlyRequest("GetGroupPolicyBytesByGroupName");
    EXPECT_EQ(byGroup.Value("groupName"), "Lab");
    EXPECT_EQ(byGroup.Value("serialNumber"), "s-1");
    EXPECT_FALSE(byGroup.Has("computerIdentifier"));
    const RecordedRequest adapted = OnlyRequest("GetGroupPolicyProfilesAdaptedForComputer");
    EXPECT_EQ(adapted.Value("computerIdentifier"), kComputer);
    EXPECT_EQ(adapted.Value("serialNumber"), "");
    ExpectRequestsChecked();
}

TEST_F(PolicyCallsTest, PolicyFaultKeepsTheFaultText)
{
    fake->SetScript(R"({"replies": {"GetGroupPolicyBytesByIdentifier": [{"fault": {"string": "no policy store"}}]}})");
    auto connection = Connect();
    EXPECT_EQ(connection->getGroupPolicyBytesByIdentifier(kComputer, "s-1"), std::nullopt);
    EXPECT_NE(connection->lastError.find("no policy store"), std::string::npos);
}

TEST_F(PolicyCallsTest, OpenNotifications)
{
    fake->SetScript(R"({"notifications": [{"Id": 1, "Identifier": "n-1"}, {"Id": 2, "Identifier": "n-2"}]})");
    auto connection = Connect();
    const Core::CurrentNotifications open = connection->getCurrentNotificationsForComputer(kComputer);
    ASSERT_EQ(open.size(), 2u);
    ASSERT_TRUE(open[1]);
    EXPECT_EQ(*open[1], "n-2");
    EXPECT_EQ(OnlyRequest("GetCurrentNotificationsForComputer").Value("computerIdentifier"), kComputer);

    // No list at all reads as no open notifications, not as a failure.
    fake->SetScript(R"({"replies": {"GetCurrentNotificationsForComputer": [{"no_result": true}]}})");
    EXPECT_TRUE(connection->getCurrentNotificationsForComputer(kComputer).empty());
    EXPECT_EQ(connection->lastError, "");
    fake->SetScript(R"({"replies": {"GetCurrentNotificationsForComputer": [{"http": 403}]}})");
    EXPECT_TRUE(connection->getCurrentNotificationsForComputer(kComputer).empty());
    EXPECT_NE(connection->lastError, "");
    ExpectRequestsChecked();
}

TEST_F(PolicyCallsTest, SendNotificationCountsTheExchangeOnly)
{
    fake->SetScript(R"({"replies": {"SendNotification": [{"result": false}]}})");
    Core::NotificationRecord notification;
    notification.identifier = "disk-low";
    notification.computerIdentifier = kComputer;
    notification.priority = NotificationPriority::Critical;
    auto connection = Connect();
    EXPECT_TRUE(connection->sendNotification(notification));
    const RecordedRequest request = OnlyRequest("SendNotification");
    EXPECT_EQ(request.Value("notification/Identifier"), "disk-low");
    EXPECT_EQ(request.Value("notification/Priority"), "CRITICAL");
    EXPECT_EQ(request.Value("notification/ReadOn"), std::nullopt);  // nil
    EXPECT_TRUE(request.Has("notification/ReadOn"));
    EXPECT_FALSE(request.Has("notification/NotificationMessages"));
    ExpectRequestsChecked();
}

TEST_F(PolicyCallsTest, NotificationPrioritiesAndLineTypesOnTheWire)
{
    const std::pair<NotificationPriority, const char*> priorities[] = {
        {NotificationPriority::Low, "LOW"},
        {NotificationPriority::Normal, "NORMAL"},
        {NotificationPriority::Elevated, "ELAVATED"},
        {NotificationPriority::Critical, "CRITICAL"},
        {static_cast<NotificationPriority>(7), "NORMAL"},
    };
    auto connection = Connect();
    for (const auto& [priority, text] : priorities) {
        Core::NotificationRecord notification;
        notification.priority = priority;
        notification.lines.push_back({Core::MessageType::Message, 132, 5, true, {"a", "b"}});
        notification.lines.push_back({static_cast<Core::MessageType>(5), 25, 0, false, {}});
        EXPECT_TRUE(connection->sendNotification(notification)) << connection->lastError;
    }
    const std::vector<RecordedRequest> requests = fake->RequestsFor("SendNotification");
    ASSERT_EQ(requests.size(), std::size(priorities));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].Value("notification/Priority"), priorities[i].second) << i;
        const std::string line = "notification/NotificationMessages/NotificationMessage/";
        EXPECT_EQ(requests[i].Values(line + "MessageType"), (std::vector<std::string>{"Message", "Title"}));
        EXPECT_EQ(requests[i].Values(line + "Parameters/string"), (std::vector<std::string>{"a", "b"}));
    }
    ExpectRequestsChecked();
}

}  // namespace
}  // namespace ServiceTest
