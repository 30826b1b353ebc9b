// The transport of a Connection against the fake service: TLS checks, the bearer header, the
// empty endpoint, faults and HTTP errors, hostile replies, the proxy and the traffic logs.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "fake_service/tiny_proxy.h"
#include "service/reply_guard.h"
#include "service/server_features_query.h"
#include "service/tls_context.h"
#include "soap/service_namespace.h"
#include "soapStub.h"
#include "support/config_test_support.h"
#include "support/exchange_support.h"
#include "support/log_capture.h"
#include "tls_server.h"

namespace ServiceTest {
namespace {

using TransportTest = ExchangeTest;

int CountLogged(int priority, const std::string& text)
{
    int count = 0;
    for (const Support::LogLine& line : Support::LoggedLines())
        count += line.priority == priority && line.text == text;
    return count;
}

TEST_F(TransportTest, CallPostsOneCheckedSoapRequestToTheEndpoint)
{
    auto connection = Connect();
    EXPECT_EQ(connection->getEndpoint(), fake->Url(kServiceHost));
    EXPECT_TRUE(connection->registerOnline(kComputer).empty());
    EXPECT_EQ(connection->lastError, "");

    const RecordedRequest request = OnlyRequest("RegisterOnline");
    EXPECT_EQ(request.error, "");
    EXPECT_EQ(request.path, "/Halvern.asmx");
    EXPECT_EQ(request.action, std::string("\"") + Soap::kServiceNamespace + "/RegisterOnline\"");
    EXPECT_EQ(request.Value("username"), kUser);
    EXPECT_EQ(request.Value("password"), kPassword);
    EXPECT_EQ(request.Value("computerIdentifier"), kComputer);
}

TEST_F(TransportTest, UntrustedCertificateFailsAsTlsError)
{
    fake->SetScript(R"({"connections": ["untrusted"]})");
    auto connection = Connect();
    EXPECT_TRUE(connection->registerOnline(kComputer).empty());
    EXPECT_NE(connection->lastError, "");
    try {
        connection->getServerSupportedFeatures(kComputer);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Connection error: ERROR_CODE:30, ERROR_MESSAGE: ", 0), 0u)
            << error.what();
    }
    EXPECT_TRUE(fake->Requests().empty());
}

TEST_F(TransportTest, HostNameOutsideTheCertificateFails)
{
    ConnectionSettings settings = Settings();
    settings.CustomServerAddress = fake->Address(kWrongHost);
    Connection connection(settings);
    EXPECT_TRUE(connection.registerOnline(kComputer).empty());
    EXPECT_NE(connection.lastError, "");
    EXPECT_TRUE(fake->Requests().empty());

    // The same certificate under a name that it carries passes.
    settings.CustomServerAddress = fake->Address(kCustomHost);
    Connection named(settings);
    named.registerOnline(kComputer);
    EXPECT_EQ(named.lastError, "");
}

TEST_F(TransportTest, ConnectionsShareOneCaStoreAndResumeTheLastSession)
{
    // The first exchange of the process may build the shared context; later ones load nothing.
    Connect()->registerOnline(kComputer);
    const Core::TlsContextStats before = Core::GetTlsContextStats();
    EXPECT_GE(before.caLoads, 1u);
    for (int exchange = 0; exchange < 2; ++exchange) {
        auto connection = Connect();
        connection->registerOnline(kComputer);
        EXPECT_EQ(connection->lastError, "");
    }
    const Core::TlsContextStats after = Core::GetTlsContextStats();
    EXPECT_EQ(after.caLoads, before.caLoads);
    EXPECT_EQ(after.sharedHandshakes - before.sharedHandshakes, 2);
    // The fake service takes back the session of the exchange before.
    EXPECT_EQ(after.sharedResumptions - before.sharedResumptions, 2);
    EXPECT_EQ(fake->RequestsFor("RegisterOnline").size(), 3u);
}

TEST_F(TransportTest, SharedContextStillRefusesUntrustedAndWrongNamedServers)
{
    auto trusted = Connect();
    trusted->registerOnline(kComputer);
    ASSERT_EQ(trusted->lastError, "");
    trusted.reset();

    // The session just kept is offered, but the server is another one: full checks again.
    fake->SetScript(R"({"connections": ["untrusted"]})");
    auto untrusted = Connect();
    EXPECT_TRUE(untrusted->registerOnline(kComputer).empty());
    EXPECT_NE(untrusted->lastError, "");
    untrusted.reset();

    fake->SetScript("{}");
    ConnectionSettings settings = Settings();
    settings.CustomServerAddress = fake->Address(kWrongHost);
    Connection wrongName(settings);
    EXPECT_TRUE(wrongName.registerOnline(kComputer).empty());
    EXPECT_NE(wrongName.lastError, "");
    EXPECT_EQ(fake->RequestsFor("RegisterOnline").size(), 1u);

    // And a trusted exchange after them still succeeds.
    Connect()->registerOnline(kComputer);
    EXPECT_EQ(fake->RequestsFor("RegisterOnline").size(), 2u);
}

TEST_F(TransportTest, RenegotiationThatTheServerStartsIsRefused)
{
    TlsServer server(TestPki(), TLS1_2_VERSION, {TlsServer::Step::Renegotiate});
    ConnectionSettings settings = Settings();
    settings.CustomServerAddress = std::string(kServiceHost) + ":" + std::to_string(server.Port());
    Connection connection(settings);
    connection.registerOnline(kComputer);
    EXPECT_NE(connection.lastError, "");
    ASSERT_TRUE(server.WaitFor("1 renegotiation refused")) << testing::PrintToString(server.Events());
    // The request had gone out: it is not sent again.
    EXPECT_EQ(server.Events(), (std::vector<std::string>{"1 request", "1 renegotiation refused"}));
}

TEST_F(TransportTest, BearerHeaderGoesWithEveryRequestExactlyWhenATokenIsKnown)
{
    const std::string token = "header.eyJzcnYiOiJ4In0.signature";
    auto withToken = Connect(token);
    for (int attempt = 0; attempt < 3; ++attempt)
        withToken->registerOnline(kComputer);
    auto withoutToken = Connect();
    withoutToken->registerOnline(kComputer);

    const std::vector<RecordedRequest> requests = fake->RequestsFor("RegisterOnline");
    ASSERT_EQ(requests.size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(requests[i].Header("authorization"), "Bearer " + token);
    EXPECT_EQ(requests[3].Header("authorization"), std::nullopt);
}

TEST_F(TransportTest, EmptyEndpointWritesNothingAnywhere)
{
    ConnectionSettings settings = Settings("no-claims");
    settings.UseCustomServer = false;
    Connection connection(settings);
    ASSERT_EQ(connection.getEndpoint(), "");

    Support::TempFolder capture;
    const std::string path = capture.File("stdout");
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, STDOUT_FILENO);
    const std::vector<ns1__Request*> commands = connection.registerOnline(kComputer);
    bool threw = false;
    try {
        connection.getServerSupportedFeatures(kComputer);
    } catch (const std::exception&) {
        threw = true;
    }
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(file);

    EXPECT_TRUE(commands.empty());
    EXPECT_FALSE(threw);
    EXPECT_NE(connection.lastError, "");
    EXPECT_EQ(Support::ReadText(path), "");
    EXPECT_TRUE(fake->Requests().empty());
}

TEST_F(TransportTest, SoapFaultKeepsItsTextAndLogsItWithDebugOn)
{
    fake->SetScript(R"({"replies": {"RegisterOnline": [{"fault": {"code": "Server", "string": "Account locked"}}],
                                    "GetServerSupportedFeatures": [{"fault": {"string": "Not today"}}]}})");
    auto connection = Connect();
    EXPECT_TRUE(connection->registerOnline(kComputer).empty());
    EXPECT_NE(connection->lastError.find("Account locked"), std::string::npos) << connection->lastError;
    int errorLines = 0;
    for (const Support::LogLine& line : Support::LoggedLines()) {
        errorLines += line.priority == LOG_DEBUG && line.text.rfind("Connection error: ERROR_CODE: ", 0) == 0 &&
                      line.text.find(", ERROR_MESSAGE:  " + connection->lastError) != std::string::npos;
    }
    EXPECT_EQ(errorLines, 1);

    // A fault is no transport failure: the features query reports no text.
    EXPECT_EQ(connection->getServerSupportedFeatures(kComputer), std::nullopt);
    EXPECT_NE(connection->lastError.find("Not today"), std::string::npos);
}

TEST_F(TransportTest, ForbiddenMakesTheFeaturesQueryThrowWithTheFaultText)
{
    fake->SetScript(R"({"replies": {"GetServerSupportedFeatures": [{"http": 403}]}})");
    auto connection = Connect();
    try {
        connection->getServerSupportedFeatures(kComputer);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), "Connection error: ERROR_CODE:403, ERROR_MESSAGE: " + connection->lastError + "\n");
        EXPECT_NE(connection->lastError, "");
    }
}

TEST_F(TransportTest, FeaturesQueryOverAConnection)
{
    fake->SetScript(R"({"features": "00001001"})");
    const std::unique_ptr<Connection> connection = Connect();
    const ServerSupportedFeatures features = QueryServerSupportedFeatures(connection, kComputer);
    EXPECT_TRUE(features[4]);
    EXPECT_TRUE(features[7]);
    EXPECT_FALSE(features[0]);
    EXPECT_EQ(OnlyRequest("GetServerSupportedFeatures").Value("systemIdentifier"), kComputer);

    fake->SetScript(R"({"features": ""})");
    EXPECT_THROW(QueryServerSupportedFeatures(connection, kComputer), std::runtime_error);
}

TEST_F(TransportTest, UnknownReplyElementsAreSkippedEvenWithMustUnderstand)
{
    fake->SetScript(R"({"replies": {"GetServerInfoForAccount": [{"extra": {"NewThing": {"Deep": "x"}}}]}})");
    auto connection = Connect();
    const std::optional<Core::ServerInfo> info = connection->getServerInfoForAccount();
    ASSERT_TRUE(info) << connection->lastError;
    EXPECT_EQ(info->minRefreshInterval, 5);
}

TEST_F(TransportTest, HostileRepliesFailWithoutHarm)
{
    // An element that names its own type and carries an id: read as a DOM tree, not as the
    // type it names.
    fake->SetScript(R"({"replies": {"RegisterOnline": [{"raw_body":
        "<ns1:RegisterOnlineResponse><ns1:Odd id=\"a1\" xsi:type=\"xsd:anyType\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><ns1:Odd id=\"a2\" xsi:type=\"xsd:anyType\">x</ns1:Odd></ns1:Odd><ns1:RegisterOnlineResult/></ns1:RegisterOnlineResponse>"}]}})");
    auto connection = Connect();
    connection->registerOnline(kComputer);
    EXPECT_EQ(connection->lastError, "");

    // Nesting far beyond any reply of the service is refused.
    std::string nested;
    for (int level = 0; level < 1000; ++level)
        nested += "<ns1:d>";
    for (int level = 0; level < 1000; ++level)
        nested += "</ns1:d>";
    fake->SetScript(R"({"replies": {"RegisterOnline": [{"raw_body": "<ns1:RegisterOnlineResponse>)" + nested +
                    R"(</ns1:RegisterOnlineResponse>"}]}})");
    auto second = Connect();
    EXPECT_TRUE(second->registerOnline(kComputer).empty());
    EXPECT_NE(second->lastError, "");

    // An element with 100,000 attributes or namespace declarations is refused before the
    // runtime's attribute handling sees it; the bound itself passes.
    auto withAttributes = [](std::size_t count, const char* prefix) {
        std::string element = "<ns1:Odd";
        for (std::size_t i = 0; i < count; ++i)
            element += " " + std::string(prefix) + std::to_string(i) + "=\\\"u\\\"";
        return element + "/>";
    };
    for (const char* prefix : {"a", "xmlns:p"}) {
        fake->SetScript(R"({"replies": {"RegisterOnline": [{"raw_body": "<ns1:RegisterOnlineResponse>)" +
                        withAttributes(100000, prefix) + R"(</ns1:RegisterOnlineResponse>"}]}})");
        const auto start = std::chrono::steady_clock::now();
        auto refused = Connect();
        EXPECT_TRUE(refused->registerOnline(kComputer).empty());
        EXPECT_NE(refused->lastError.find("too many attributes"), std::string::npos) << refused->lastError;
        // Refused before the runtime's attribute handling, which is quadratic: far within this bound.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << prefix;
    }
    fake->SetScript(R"({"replies": {"RegisterOnline": [{"raw_body": "<ns1:RegisterOnlineResponse>)" +
                    withAttributes(Core::kMaxAttributesPerElement, "a") +
                    R"(<ns1:RegisterOnlineResult/></ns1:RegisterOnlineResponse>"}]}})");
    auto accepted = Connect();
    accepted->registerOnline(kComputer);
    EXPECT_EQ(accepted->lastError, "");
}

TEST_F(TransportTest, ConnectionLineOnlyWhenTheEndpointChangesWithDebugOn)
{
    const std::string line = "Connection to: " + fake->Url(kServiceHost) + " port " + std::to_string(fake->Port());
    Connect();
    Connect();
    EXPECT_EQ(CountLogged(LOG_DEBUG, line), 1);

    // With debug off nothing is compared or stored: the next change is announced again.
    ConfigFile quiet;
    quiet.debug = false;
    WriteConfig(quiet);
    ConnectionSettings custom = Settings();
    custom.CustomServerAddress = fake->Address(kCustomHost);
    Connection silent(custom);
    WriteConfig(ConfigFile{});
    Connect();
    EXPECT_EQ(CountLogged(LOG_DEBUG, line), 1);
    Connection announced(custom);
    EXPECT_EQ(CountLogged(LOG_DEBUG, "Connection to: " + fake->Url(kCustomHost) + " port " +
                                         std::to_string(fake->Port())),
              1);
}

TEST_F(TransportTest, DefaultConnectionReadsTheConfiguration)
{
    Connection connection;
    EXPECT_EQ(connection.getEndpoint(), fake->Url(kServiceHost));
    EXPECT_EQ(connection.getPort(), fake->Port());
    connection.registerOnline(kComputer);
    const RecordedRequest request = OnlyRequest("RegisterOnline");
    EXPECT_EQ(request.Value("username"), kUser);
    EXPECT_EQ(request.Value("password"), kPassword);
    EXPECT_EQ(request.Header("authorization"), std::nullopt);
}

TEST_F(TransportTest, ProxyWithBasicCredentials)
{
    if (!TinyProxy::IsAvailable())
        GTEST_SKIP() << "tinyproxy is not installed";
    TinyProxy proxy(dir->Path(), "proxy-user", "proxy-secret", fake->Port());
    ConfigFile config;
    config.proxyEnabled = true;
    // The exchange looks the proxy's name up (and not the service's, which is the proxy's to find).
    config.proxyHost = kProxyHost;
    config.proxyPort = proxy.Port();
    config.proxyUser = "proxy-user";
    config.proxyPassword = "proxy-secret";
    WriteConfig(config);
    const unsigned long loadsBefore = Core::GetTlsContextStats().caLoads;
    {
        Connection connection;
        connection.registerOnline(kComputer);
        EXPECT_EQ(connection.lastError, "");
    }
    EXPECT_EQ(fake->RequestsFor("RegisterOnline").size(), 1u);
    // Through a proxy the exchange builds a context of its own.
    EXPECT_EQ(Core::GetTlsContextStats().caLoads, loadsBefore + 1);

    // Without a password no credentials are sent: the proxy asks for them (407). A wrong
    // password is refused too (tinyproxy answers it with 401).
    config.proxyPassword = "";
    WriteConfig(config);
    Connection anonymous;
    try {
        anonymous.getServerSupportedFeatures(kComputer);
        ADD_FAILURE() << "no exception: " << anonymous.lastError;
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Connection error: ERROR_CODE:407, ", 0), 0u) << error.what();
    }
    config.proxyPassword = "not-it";
    WriteConfig(config);
    Connection refused;
    EXPECT_TRUE(refused.registerOnline(kComputer).empty());
    EXPECT_NE(refused.lastError.find("401"), std::string::npos) << refused.lastError;
    EXPECT_EQ(fake->RequestsFor("RegisterOnline").size(), 1u);

    // Disabled: host and port are ignored and the service is reached directly.
    config.proxyEnabled = false;
    config.proxyPort = 1;
    WriteConfig(config);
    Connection direct;
    direct.registerOnline(kComputer);
    EXPECT_EQ(direct.lastError, "");
    EXPECT_EQ(fake->RequestsFor("RegisterOnline").size(), 2u);
}

TEST_F(TransportTest, TrafficLogsAreMaskedAndPrivate)
{
    fake->SetScript(R"({"custom_endpoint": {"Url": "custom.example", "Jwt": "announced.jwt.secret", "Ttl": 5}})");
    ConfigFile config;
    config.logTraffic = true;
    WriteConfig(config);
    const std::string token = "configured.token.secret";
    {
        auto connection = Connect(token);
        connection->registerOnline(kComputer);
        ASSERT_TRUE(connection->getAgentCommunicationData(kComputer));
    }
    const std::string outbound = Support::ReadText("/var/log/vexholm_outbound.log");
    const std::string inbound = Support::ReadText("/var/log/vexholm_inbound.log");
    EXPECT_NE(outbound.find("POST /Halvern.asmx HTTP/1.1"), std::string::npos);
    EXPECT_NE(outbound.find("<ns1:username>agent-user</ns1:username>"), std::string::npos);
    EXPECT_NE(outbound.find("<ns1:password>********</ns1:password>"), std::string::npos);
    EXPECT_NE(outbound.find("Authorization: ********\r\n"), std::string::npos);
    EXPECT_EQ(outbound.find(kPassword), std::string::npos);
    EXPECT_EQ(outbound.find(token), std::string::npos);
    EXPECT_NE(inbound.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(inbound.find("<ns1:Url>custom.example</ns1:Url>"), std::string::npos);
    EXPECT_NE(inbound.find("<ns1:Jwt>********</ns1:Jwt>"), std::string::npos);
    EXPECT_EQ(inbound.find("announced.jwt.secret"), std::string::npos);
    for (const char* path : {"/var/log/vexholm_outbound.log", "/var/log/vexholm_inbound.log"}) {
        struct stat status {};
        ASSERT_EQ(stat(path, &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u) << path;
    }
}

TEST_F(TransportTest, TrafficLoggingIsDecidedAtConstruction)
{
    auto quiet = Connect();
    ConfigFile config;
    config.logTraffic = true;
    WriteConfig(config);
    quiet->registerOnline(kComputer);
    quiet.reset();
    EXPECT_FALSE(Support::ReadText("/var/log/vexholm_outbound.log").find("RegisterOnline") != std::string::npos);

    auto logging = Connect();
    WriteConfig(ConfigFile{});
    logging->registerOnline(kComputer);
    logging.reset();
    EXPECT_NE(Support::ReadText("/var/log/vexholm_outbound.log").find("RegisterOnline"), std::string::npos);
}

TEST_F(TransportTest, ReplyObjectsLiveUntilTheConnectionEnds)
{
    fake->SetScript(R"({"commands": [{"Command": "RESTART", "Arguments": "now"}]})");
    auto connection = Connect();
    const std::vector<ns1__Request*> first = connection->registerOnline(kComputer);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(connection->getServerInfoForAccount());
    ASSERT_NE(first[0]->Arguments, nullptr);
    EXPECT_EQ(*first[0]->Arguments, "now");
    EXPECT_EQ(first[0]->Command, ns1__Command__RESTART);
}

}  // namespace
}  // namespace ServiceTest
