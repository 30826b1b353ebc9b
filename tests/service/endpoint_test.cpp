// Endpoint choice of a Connection: configuration, bearer-token claims and the announced custom
// endpoint. Nothing here reaches the network.
#include <gtest/gtest.h>

#include "service/connection.h"
#include "service/service_url.h"

namespace {

// Unpadded base64url, as tokens carry their payload.
std::string Base64Url(const std::string& bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    unsigned value = 0;
    int bits = 0;
    for (const unsigned char c : bytes) {
        value = (value << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            text += alphabet[(value >> bits) & 63];
        }
    }
    if (bits > 0)
        text += alphabet[(value << (6 - bits)) & 63];
    return text;
}

std::string Token(const std::string& claims)
{
    return "eyJhbGciOiJub25lIn0." + Base64Url(claims) + ".sig";
}

struct EndpointCase {
    const char* name;
    ConnectionSettings settings;
    std::string endpoint;
    std::uint16_t port;
};

class EndpointChoice : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointChoice, EndpointAndPort)
{
    const EndpointCase& test = GetParam();
    Connection connection(test.settings);
    EXPECT_EQ(connection.getEndpoint(), test.endpoint);
    EXPECT_EQ(connection.getPort(), test.port);
}

ConnectionSettings Account(const std::string& token, bool useCustom = false, const std::string& address = "")
{
    ConnectionSettings settings;
    settings.Username = "Operator";
    settings.Password = "pw";
    settings.UseCustomServer = useCustom;
    settings.CustomServerAddress = address;
    settings.Token = token;
    return settings;
}

const std::string kOperatorUrl = Core::GetServiceUrl("Operator", true);

INSTANTIATE_TEST_SUITE_P(
    Configuration, EndpointChoice,
    ::testing::Values(
        EndpointCase{"DerivedFromUser", Account(""), kOperatorUrl, 443},
        EndpointCase{"CustomServerWithPort", Account("", true, "srv1:444"), "https://srv1:444/Halvern.asmx", 444},
        EndpointCase{"EmptyCustomAddressIgnored", Account("", true, ""), kOperatorUrl, 443},
        EndpointCase{"EmptyCustomAddressWithToken", Account(Token(R"({"srv":"Tenant1"})"), true, ""),
                     "https://tenant1/Halvern.asmx", 443},
        EndpointCase{"TokenServer", Account(Token(R"({"srv":"Tenant1"})")), "https://tenant1/Halvern.asmx", 443},
        EndpointCase{"TokenServerBeforeUser", Account(Token(R"({"usr":"abc","srv":"t2:8443"})")),
                     "https://t2:8443/Halvern.asmx", 8443},
        EndpointCase{"TokenEmptyServerWithUser", Account(Token(R"({"srv":"","usr":"abc"})")), "", 443},
        EndpointCase{"TokenServerNotText", Account(Token(R"({"srv":5,"usr":"abc"})")), "", 443},
        EndpointCase{"TokenUser", Account(Token(R"({"usr":"abc"})")), Core::GetServiceUrl("abc", true), 443},
        EndpointCase{"TokenStandardBase64", Account("h.eyJzcnYiOiJ0MyJ9.s"), "https://t3/Halvern.asmx", 443},
        EndpointCase{"TokenWithoutDot", Account("justonepart"), "", 443},
        EndpointCase{"TokenEmptySecondPart", Account("a..c"), "", 443},
        EndpointCase{"TokenNotBase64", Account("a.!!!!.c"), "", 443},
        EndpointCase{"TokenNotJson", Account("a." + Base64Url("srv=x") + ".c"), "", 443},
        EndpointCase{"TokenJsonArray", Account(Token(R"(["srv","x"])")), "", 443},
        EndpointCase{"CustomServerWinsOverToken", Account(Token(R"({"srv":"Tenant1"})"), true, "mine"),
                     "https://mine/Halvern.asmx", 443}),
    [](const ::testing::TestParamInfo<EndpointCase>& info) { return std::string(info.param.name); });

struct AddressCase {
    const char* address;
    const char* url;
    std::uint16_t port;
};

TEST(NormalizeServiceUrl, ServerAddresses)
{
    const AddressCase cases[] = {
        {"Agent1", "https://agent1/Halvern.asmx", 443},
        {"agent1:8443", "https://agent1:8443/Halvern.asmx", 8443},
        {"http://agent1", "https://agent1/Halvern.asmx", 443},
        {"HTTPS://X1", "https://x1/Halvern.asmx", 443},
        {"agent1:70000", "https://agent1/Halvern.asmx", 443},
        {"agent1/halvern.asmx", "https://agent1/halvern.asmx", 443},
        {"x1:0", "https://x1/Halvern.asmx", 443},
        {"x1:65535", "https://x1:65535/Halvern.asmx", 65535},
        {"x1:+8443", "https://x1:8443/Halvern.asmx", 8443},
        {"x1: 8443", "https://x1:8443/Halvern.asmx", 8443},
        {"x1:8443/path", "https://x1:8443/Halvern.asmx", 8443},
        {"x1:port", "https://x1/Halvern.asmx", 443},
        {"x1:99999999999", "https://x1/Halvern.asmx", 443},
        {"x1/", "https://x1//Halvern.asmx", 443},
    };
    for (const AddressCase& test : cases) {
        Connection connection(Account(""));
        EXPECT_EQ(connection.normalizeServiceUrl(test.address), test.url) << test.address;
        EXPECT_EQ(connection.getPort(), test.port) << test.address;
    }
}

class AnnouncedEndpoint : public ::testing::Test {
protected:
    void TearDown() override { Connection::setAgentCommunicationEndpoint({}); }
};

TEST_F(AnnouncedEndpoint, OverridesTheConfiguredServer)
{
    EXPECT_FALSE(Connection::agentCommunicationEndpoint().url.has_value());
    Connection::setAgentCommunicationEndpoint({std::string("Custom1"), std::nullopt});
    const ConnectionSettings settings = Connection::loadSettings();
    EXPECT_TRUE(settings.UseCustomServer);
    EXPECT_EQ(settings.CustomServerAddress, "Custom1");
    EXPECT_EQ(Connection().getEndpoint(), "https://custom1/Halvern.asmx");

    Connection::setAgentCommunicationEndpoint({std::string("custom2"), std::string("announced")});
    EXPECT_EQ(Connection::loadSettings().Token, "announced");

    // An empty url is in force too, and passes over to the derived endpoint.
    Connection::setAgentCommunicationEndpoint({std::string(), std::nullopt});
    EXPECT_EQ(Connection().getEndpoint(), Core::GetServiceUrl("", true));

    Connection::setAgentCommunicationEndpoint({});
    EXPECT_FALSE(Connection::loadSettings().UseCustomServer);
}

}  // namespace
