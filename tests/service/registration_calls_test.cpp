// Registration, server and update calls against the fake service.
#include "soapStub.h"
#include "support/exchange_support.h"
#include "version.h"

namespace ServiceTest {
namespace {

using RegistrationCallsTest = ExchangeTest;

TEST_F(RegistrationCallsTest, RegistrationsReturnTheQueuedCommandsOnce)
{
    fake->SetScript(R"({"commands": [{"Command": "RESTART", "Arguments": "soon"},
                                     {"Command": "RELOAD_CUSTOM_COMMUNICATION_DATA"}]})");
    auto connection = Connect();
    const std::vector<ns1__Request*> commands = connection->registerOnline(kComputer);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0]->Command, ns1__Command__RESTART);
    ASSERT_NE(commands[0]->Arguments, nullptr);
    EXPECT_EQ(*commands[0]->Arguments, "soon");
    ASSERT_NE(commands[0]->ComputerIdentifier, nullptr);
    EXPECT_EQ(*commands[0]->ComputerIdentifier, kComputer);
    EXPECT_EQ(commands[1]->Command, ns1__Command__RELOAD_USCORECUSTOM_USCORECOMMUNICATION_USCOREDATA);
    EXPECT_EQ(connection->lastError, "");

    // Drained: an empty list is an answer, not an error.
    EXPECT_TRUE(connection->registerLinuxComputer(Core::ComputerInformation()).empty());
    EXPECT_EQ(connection->lastError, "");

    const RecordedRequest full = OnlyRequest("RegisterLinuxComputer");
    EXPECT_EQ(full.Value("username"), kUser);
    EXPECT_EQ(full.Value("password"), kPassword);
    EXPECT_TRUE(full.Has("computer"));
    ExpectRequestsChecked();
}

TEST_F(RegistrationCallsTest, RegistrationWithoutAListIsAnEmptyResponse)
{
    fake->SetScript(R"({"replies": {"RegisterOnline": [{"no_result": true}],
                                    "RegisterLinuxComputer": [{"no_result": true}]}})");
    auto connection = Connect();
    EXPECT_TRUE(connection->registerOnline(kComputer).empty());
    EXPECT_EQ(connection->lastError, "Empty response online");
    EXPECT_TRUE(connection->registerLinuxComputer(Core::ComputerInformation()).empty());
    EXPECT_EQ(connection->lastError, "Empty response");
}

TEST_F(RegistrationCallsTest, ServerInformation)
{
    fake->SetScript(R"({"intervals": {"min": 7, "max": 30}, "server_info_features": "00001000"})");
    auto connection = Connect();
    const std::optional<Core::ServerInfo> info = connection->getServerInfoForAccount();
    ASSERT_TRUE(info) << connection->lastError;
    EXPECT_EQ(info->minRefreshInterval, 7);
    EXPECT_EQ(info->maxRefreshInterval, 30);
    ASSERT_TRUE(info->features);
    EXPECT_EQ(*info->features, "00001000");
    const RecordedRequest request = OnlyRequest("GetServerInfoForAccount");
    EXPECT_EQ(request.fields.size(), 2u);  // the credentials alone

    fake->SetScript(R"({"replies": {"GetServerInfoForAccount": [{"no_result": true}]}})");
    EXPECT_FALSE(connection->getServerInfoForAccount());
    EXPECT_EQ(connection->lastError, "");
    ExpectRequestsChecked();
}

TEST_F(RegistrationCallsTest, AcknowledgementCountsTheExchangeOnly)
{
    fake->SetScript(R"({"replies": {"AcknowledgeCommandRequest": [{"result": false}, {"fault": {"string": "no"}}]}})");
    auto connection = Connect();
    EXPECT_TRUE(connection->acknowledgeCommandRequest(kComputer, 42));
    EXPECT_EQ(connection->lastError, "");
    EXPECT_FALSE(connection->acknowledgeCommandRequest(kComputer, -3));
    EXPECT_NE(connection->lastError, "");

    const std::vector<RecordedRequest> requests = fake->RequestsFor("AcknowledgeCommandRequest");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Value("computerIdentifier"), kComputer);
    EXPECT_EQ(requests[0].Value("requestId"), "42");
    EXPECT_EQ(requests[1].Value("requestId"), "-3");
    ExpectRequestsChecked();
}

TEST_F(RegistrationCallsTest, UpdateCheckDescribesThisAgentWithoutCredentials)
{
    fake->SetScript(R"({"update": {"ComputerType": 2, "CurrentVersion": "2024050101",
                                   "UpdateUrl": "https://updates.invalid/lupdate.tar.gz", "UpdateMD5": "abc123"}})");
    auto connection = Connect();
    const std::optional<Core::ServiceUpdateInfo> update = connection->checkForUpdate();
    ASSERT_TRUE(update) << connection->lastError;
    EXPECT_EQ(update->currentVersion, "2024050101");
    ASSERT_TRUE(update->updateUrl);
    EXPECT_EQ(*update->updateUrl, "https://updates.invalid/lupdate.tar.gz");
    ASSERT_TRUE(update->updateMd5);
    EXPECT_EQ(*update->updateMd5, "abc123");

    const RecordedRequest request = OnlyRequest("CheckForUpdate");
    EXPECT_EQ(request.Value("info/ComputerType"), "2");
    EXPECT_EQ(request.Value("info/CurrentVersion"), Version::kBuildNumberText);
    EXPECT_EQ(request.Value("info/AgentArchitecture"), "ARM");
    EXPECT_EQ(request.Value("info/AgentOS"), "LINUX");
    EXPECT_FALSE(request.Has("info/OSVersion"));
    EXPECT_FALSE(request.Has("username"));
    EXPECT_FALSE(request.Has("password"));

    fake->SetScript("{}");
    EXPECT_FALSE(connection->checkForUpdate());
    EXPECT_EQ(connection->lastError, "");
    ExpectRequestsChecked();
}

TEST_F(RegistrationCallsTest, SupportedFeaturesText)
{
    auto connection = Connect();
    fake->SetScript(R"({"features": "00000001"})");
    EXPECT_EQ(connection->getServerSupportedFeatures(kComputer), "00000001");
    fake->SetScript(R"({"features": ""})");
    EXPECT_EQ(connection->getServerSupportedFeatures(kComputer), "");
    fake->SetScript(R"({"features": null})");
    EXPECT_EQ(connection->getServerSupportedFeatures(kComputer), std::nullopt);
    EXPECT_EQ(connection->lastError, "");
    EXPECT_EQ(fake->RequestsFor("GetServerSupportedFeatures").size(), 3u);
    ExpectRequestsChecked();
}

TEST_F(RegistrationCallsTest, ReportStatistics)
{
    auto connection = Connect();
    EXPECT_TRUE(connection->setComputerReportStatistics(kComputer, true, 30, {}));

    const std::string bytes = "\x01\x02payload";
    EXPECT_TRUE(connection->setComputerReportStatistics(kComputer, false, 0, {{3, bytes}, {5, {}}}));

    const std::vector<RecordedRequest> requests = fake->RequestsFor("SetComputerReportStatistics");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Value("statistics/Retry"), "true");
    EXPECT_EQ(requests[0].Value("statistics/RetryAfter"), "30");
    EXPECT_TRUE(requests[0].Has("statistics/Items"));
    EXPECT_FALSE(requests[0].Has("statistics/Items/ReportStatistic"));
    EXPECT_EQ(requests[1].Value("statistics/Retry"), "false");
    EXPECT_EQ(requests[1].Values("statistics/Items/ReportStatistic/ModuleId"), (std::vector<std::string>{"3", "5"}));
    EXPECT_EQ(requests[1].Value("statistics/Items/ReportStatistic/Data"), "AQJwYXlsb2Fk");
    ExpectRequestsChecked();
}

}  // namespace
}  // namespace ServiceTest
