// Custom endpoint discovery against the fake service: the announced endpoint and token reach
// every later Connection.
#include <syslog.h>

#include <stdexcept>

#include "service/agent_communication_listener.h"
#include "support/exchange_support.h"
#include "support/fakes.h"
#include "support/log_capture.h"

namespace ServiceTest {
namespace {

using DiscoveryTest = ExchangeTest;

TEST_F(DiscoveryTest, AnnouncedEndpointAndTokenReachLaterConnections)
{
    fake->SetScript(R"({"custom_endpoint": {"Url": ")" + fake->Address(kCustomHost) +
                    R"(", "Jwt": "announced-jwt", "Ttl": 15}})");
    Fake::UtilFactory factory;
    Core::AgentCommunicationListener listener(factory, kComputer);
    listener.Reload(false);
    EXPECT_TRUE(listener.IsResolved());
    EXPECT_EQ(Connection::agentCommunicationEndpoint().url, fake->Address(kCustomHost));
    EXPECT_EQ(Connection::agentCommunicationEndpoint().token, "announced-jwt");
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Setting agent communication URL to " + fake->Address(kCustomHost)));
    ASSERT_TRUE(factory.lastTimer->armed);
    EXPECT_EQ(factory.lastTimer->interval.count(), 900000);
    EXPECT_EQ(OnlyRequest("GetAgentCommunicationData").Value("computerIdentifier"), kComputer);

    Connection connection;
    EXPECT_EQ(connection.getEndpoint(), fake->Url(kCustomHost));
    connection.registerOnline(kComputer);
    EXPECT_EQ(connection.lastError, "");
    EXPECT_EQ(OnlyRequest("RegisterOnline").Header("authorization"), "Bearer announced-jwt");
    ExpectRequestsChecked();
}

TEST_F(DiscoveryTest, AnnouncementWithoutTokenKeepsTheConfiguredOne)
{
    ConfigFile config;
    config.token = "configured-token";
    config.useCustomServer = false;
    WriteConfig(config);
    Connection::setAgentCommunicationEndpoint({fake->Address(kServiceHost), std::nullopt});
    Connection connection;
    EXPECT_EQ(connection.getEndpoint(), fake->Url(kServiceHost));
    connection.registerOnline(kComputer);
    EXPECT_EQ(OnlyRequest("RegisterOnline").Header("authorization"), "Bearer configured-token");
}

TEST_F(DiscoveryTest, UnreachableServiceKeepsTheEndpointAndAsksAgainInAnHour)
{
    // Nothing listens there: the announced endpoint is where the next Connection goes.
    Connection::setAgentCommunicationEndpoint({std::string("service.vexholm.test:1"), std::string("kept-token")});
    Support::ClearLog();
    Fake::UtilFactory factory;
    Core::AgentCommunicationListener listener(factory, kComputer);
    listener.Reload(true);
    EXPECT_FALSE(listener.IsResolved());
    EXPECT_EQ(Connection::agentCommunicationEndpoint().url, "service.vexholm.test:1");
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Custom URL is supported, but not available"));
    bool connectionError = false;
    for (const Support::LogLine& line : Support::LoggedLines())
        connectionError |= line.text.rfind("Connection error: ERROR_CODE: 28, ", 0) == 0;
    EXPECT_TRUE(connectionError);
    ASSERT_TRUE(factory.lastTimer->armed);
    EXPECT_EQ(factory.lastTimer->interval.count(), 3600000);
}

TEST_F(DiscoveryTest, ReplyWithoutResultIsNoEndpoint)
{
    auto connection = Connect();
    EXPECT_FALSE(connection->getAgentCommunicationData(kComputer));
    EXPECT_EQ(connection->lastError, "");
    fake->SetScript(R"({"replies": {"GetAgentCommunicationData": [{"fault": {"string": "busy"}}]}})");
    EXPECT_FALSE(connection->getAgentCommunicationData(kComputer));
    EXPECT_NE(connection->lastError.find("busy"), std::string::npos);
}

TEST_F(DiscoveryTest, ListenerLinesWithDebugOn)
{
    Fake::UtilFactory factory;
    bool offered = false;
    Core::AgentCommunicationListener listener(factory, kComputer,
                                              [&offered](const std::string&) -> std::optional<Core::AgentCommunicationReply> {
                                                  if (!offered)
                                                      throw Types::EndpointNotFoundException();
                                                  throw std::runtime_error("out of memory");
                                              });
    listener.Reload(true);
    EXPECT_TRUE(Support::Logged(LOG_WARNING, "Custom URL is not supported"));
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Clearing agent communication data"));
    offered = true;
    listener.Reload(true);
    EXPECT_TRUE(Support::Logged(LOG_WARNING, "Failed to update custom URL"));
}

}  // namespace
}  // namespace ServiceTest
