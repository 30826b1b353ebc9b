// The custom endpoint listener's states, driven through its query seam and a timer fired by
// hand. (The exchange itself is tested against the fake service.)
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/log_capture.h"
#include "service/agent_communication_listener.h"
#include "service/connection.h"
#include "support/fakes.h"

namespace {

using Core::AgentCommunicationReply;

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Connection::setAgentCommunicationEndpoint({});
        Support::ClearLog();
    }
    void TearDown() override { Connection::setAgentCommunicationEndpoint({}); }

    // The listener asks this function; each call takes the next answer.
    Core::AgentCommunicationQuery Query()
    {
        return [this](const std::string& identifier) -> std::optional<AgentCommunicationReply> {
            identifiers.push_back(identifier);
            if (notOffered)
                throw Types::EndpointNotFoundException();
            if (failure)
                throw std::runtime_error("out of memory");
            return answer;
        };
    }

    Fake::Timer::State& Timer() { return *factory.lastTimer; }

    Fake::UtilFactory factory;
    std::vector<std::string> identifiers;
    std::optional<AgentCommunicationReply> answer;
    bool notOffered = false;
    bool failure = false;
};

TEST_F(ListenerTest, FoundEndpointIsRecordedAndAskedForAgainAfterItsTtl)
{
    Core::AgentCommunicationListener listener(factory, "id-1", Query());
    EXPECT_FALSE(Timer().armed);
    EXPECT_TRUE(identifiers.empty());

    answer = AgentCommunicationReply{std::string("custom1"), std::nullopt, 15};
    listener.Reload(false);
    EXPECT_EQ(identifiers, std::vector<std::string>{"id-1"});
    EXPECT_TRUE(listener.IsResolved());
    EXPECT_EQ(Connection::agentCommunicationEndpoint().url, "custom1");
    EXPECT_FALSE(Connection::agentCommunicationEndpoint().token.has_value());
    ASSERT_TRUE(Timer().armed);
    EXPECT_EQ(Timer().interval.count(), 900000);

    listener.Reload(false);  // known: nothing is asked
    EXPECT_EQ(identifiers.size(), 1u);
    EXPECT_EQ(Timer().starts, 1);

    answer = AgentCommunicationReply{std::string("custom2"), std::string("jwt"), 2};
    ASSERT_TRUE(Fake::Timer(factory.lastTimer).Fire());
    EXPECT_EQ(identifiers.size(), 2u);
    EXPECT_EQ(Connection::agentCommunicationEndpoint().token, "jwt");
    ASSERT_TRUE(Timer().armed);
    EXPECT_EQ(Timer().interval.count(), 120000);
}

TEST_F(ListenerTest, TtlBelowOneMeansAnHour)
{
    Core::AgentCommunicationListener listener(factory, "id-1", Query());
    for (const int ttl : {0, -5}) {
        answer = AgentCommunicationReply{std::string(""), std::nullopt, ttl};
        listener.Reload(true);
        EXPECT_EQ(Connection::agentCommunicationEndpoint().url, "");
        EXPECT_EQ(Timer().interval.count(), 3600000) << ttl;
    }
}

TEST_F(ListenerTest, NoUrlOrFailureKeepsTheRecordAndAsksAgainInAnHour)
{
    Connection::setAgentCommunicationEndpoint({std::string("old"), std::string("t")});
    Core::AgentCommunicationListener listener(factory, "id-1", Query());
    answer = AgentCommunicationReply{std::nullopt, std::string("jwt"), 5};
    listener.Reload(false);
    EXPECT_FALSE(listener.IsResolved());
    EXPECT_EQ(Connection::agentCommunicationEndpoint().url, "old");
    EXPECT_EQ(Timer().interval.count(), 3600000);

    answer.reset();
    failure = true;
    listener.Reload(false);
    EXPECT_EQ(Connection::agentCommunicationEndpoint().url, "old");
    EXPECT_EQ(Timer().starts, 2);
    EXPECT_EQ(Timer().interval.count(), 3600000);
    // The configuration's debug flag is off here: none of the listener's lines is written.
    EXPECT_TRUE(Support::LoggedLines().empty());
}

TEST_F(ListenerTest, NotOfferedClearsTheRecordAndStopsAsking)
{
    Core::AgentCommunicationListener listener(factory, "id-1", Query());
    answer = AgentCommunicationReply{std::string("custom1"), std::nullopt, 15};
    listener.Reload(false);
    ASSERT_TRUE(listener.IsResolved());

    notOffered = true;
    Timer().armed = false;
    listener.Reload(true);
    EXPECT_FALSE(listener.IsResolved());
    EXPECT_FALSE(Connection::agentCommunicationEndpoint().url.has_value());
    EXPECT_FALSE(Timer().armed);
    EXPECT_EQ(Timer().starts, 1);
}

TEST_F(ListenerTest, StopForgetsTheEndpointAndDisarms)
{
    Core::AgentCommunicationListener listener(factory, "id-1", Query());
    answer = AgentCommunicationReply{std::string("custom1"), std::nullopt, 15};
    listener.Reload(false);
    listener.Stop();
    EXPECT_FALSE(Timer().armed);
    EXPECT_FALSE(listener.IsResolved());
    EXPECT_EQ(Connection::agentCommunicationEndpoint().url, "custom1");
    listener.Reload(false);
    EXPECT_EQ(identifiers.size(), 2u);
}

}  // namespace
