// Monitoring uploads against the fake service.
#include "exchange_support.h"

namespace ServiceTest {
namespace {

using MonitoringCallsTest = ExchangeTest;

TEST_F(MonitoringCallsTest, HistoriesTravelAsValueListsInOrder)
{
    auto connection = Connect();
    EXPECT_TRUE(connection->setCPUHistory(kComputer, {5, 70, 100}));
    EXPECT_TRUE(connection->setMemoryHistory(kComputer, {}));
    EXPECT_TRUE(connection->setPingHistory(kComputer, "", {12, -1, 3000000000LL}));
    EXPECT_TRUE(connection->setUrlResponseHistory(kComputer, "site-1", {250, 300}));
    EXPECT_TRUE(connection->setPingResponseHistory(kComputer, "ping-1", {}));
    EXPECT_TRUE(connection->setNetworkHistory(kComputer, "eth0", {1.5, 2.0}, {0.25}));

    EXPECT_EQ(OnlyRequest("SetCPUHistory").Values("cpuHistory/CPUPercentage/int"),
              (std::vector<std::string>{"5", "70", "100"}));
    const RecordedRequest memory = OnlyRequest("SetMemoryHistory");
    EXPECT_TRUE(memory.Has("memoryHistory/UsedMemoryPercentage"));
    EXPECT_FALSE(memory.Has("memoryHistory/UsedMemoryPercentage/int"));
    const RecordedRequest ping = OnlyRequest("SetPingHistory");
    EXPECT_EQ(ping.Value("pingHistory/Address"), "");
    EXPECT_EQ(ping.Values("pingHistory/LastPingRoundtripTime/long"),
              (std::vector<std::string>{"12", "-1", "3000000000"}));
    const RecordedRequest url = OnlyRequest("SetUrlResponseHistory");
    EXPECT_EQ(url.Value("urlResponseHistory/Key"), "site-1");
    EXPECT_EQ(url.Values("urlResponseHistory/LastResponseTime/long"), (std::vector<std::string>{"250", "300"}));
    const RecordedRequest response = OnlyRequest("SetPingResponseHistory");
    EXPECT_EQ(response.Value("history/Identifier"), "ping-1");
    EXPECT_TRUE(response.Has("history/ResponseTime"));

    // The first list is the upload, the second the download; Download is written first.
    const RecordedRequest network = OnlyRequest("SetNetworkHistory");
    EXPECT_EQ(network.Value("networkHistory/NetworkInterfaceId"), "eth0");
    EXPECT_EQ(network.Values("networkHistory/Upload/decimal"), (std::vector<std::string>{"1.5", "2"}));
    EXPECT_EQ(network.Values("networkHistory/Download/decimal"), (std::vector<std::string>{"0.25"}));
    EXPECT_FALSE(network.Has("networkHistory/UnitOfMeasure"));
    ExpectRequestsChecked();  // the fake's table holds Download before Upload
}

TEST_F(MonitoringCallsTest, PingHistoriesOfSeveralHostsInHostOrder)
{
    auto connection = Connect();
    EXPECT_TRUE(connection->setPingHistories(kComputer, {{"b", {2}}, {"a", {1, -1}}}));
    EXPECT_TRUE(connection->setPingHistories(kComputer, {}));
    const std::vector<RecordedRequest> requests = fake->RequestsFor("SetPingHistories");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Values("pingHistories/PingHistory/Address"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(requests[0].Values("pingHistories/PingHistory/LastPingRoundtripTime/long"),
              (std::vector<std::string>{"1", "-1", "2"}));
    EXPECT_TRUE(requests[1].Has("pingHistories"));
    EXPECT_FALSE(requests[1].Has("pingHistories/PingHistory"));
    ExpectRequestsChecked();
}

TEST_F(MonitoringCallsTest, RecordListUploads)
{
    std::string a = "a", b = "b";
    ns1__ComputerStatisticsDetails detail;
    detail.ValueString = &a;
    ns1__PortStatus port1, port2;
    port1.Number = 22;
    port2.Number = 443;
    ns1__NetworkStatus status;
    status.Name = &a;
    ns1__WebUrl site;
    site.Key = &b;
    ns1__SSLCertificate certificate;
    certificate.ServerName = &a;
    ns1__PingResponseResult result;
    result.Identifier = &b;

    auto connection = Connect();
    EXPECT_TRUE(connection->setComputerStatistics(kComputer, {&detail}));
    EXPECT_TRUE(connection->setPortStatuses(kComputer, {&port1, &port2}));
    EXPECT_TRUE(connection->setNetworkStatuses(kComputer, {&status}));
    EXPECT_TRUE(connection->setUrls(kComputer, {&site}));
    EXPECT_TRUE(connection->setSSLCertificates(kComputer, {&certificate}));
    EXPECT_TRUE(connection->setPingResponses(kComputer, {&result}));
    EXPECT_TRUE(connection->setPortStatuses(kComputer, {}));

    const RecordedRequest statistics = OnlyRequest("SetComputerStatistics");
    EXPECT_EQ(statistics.Value("statistics/AdHoc"), "false");
    EXPECT_TRUE(statistics.Has("statistics/AdHocReportType"));
    EXPECT_EQ(statistics.Value("statistics/AdHocReportType"), std::nullopt);  // nil
    EXPECT_EQ(statistics.Value("statistics/Details/ComputerStatisticsDetails/ValueString"), "a");
    const std::vector<RecordedRequest> ports = fake->RequestsFor("SetPortStatuses");
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].Values("portStatues/Ports/PortStatus/Number"), (std::vector<std::string>{"22", "443"}));
    EXPECT_TRUE(ports[1].Has("portStatues/Ports"));
    EXPECT_FALSE(ports[1].Has("portStatues/Ports/PortStatus"));
    EXPECT_EQ(OnlyRequest("SetNetworkStatuses").Value("statuses/Interfaces/NetworkStatus/Name"), "a");
    EXPECT_EQ(OnlyRequest("SetUrls").Value("urls/Urls/WebUrl/Key"), "b");
    EXPECT_EQ(OnlyRequest("SetSSLCertificates").Value("certificates/Certificates/SSLCertificate/ServerName"), "a");
    EXPECT_EQ(OnlyRequest("SetPingResponses").Value("responses/Items/PingResponseResult/Identifier"), "b");
    ExpectRequestsChecked();
}

TEST_F(MonitoringCallsTest, FailedUploadKeepsTheFaultAndTheCallersData)
{
    fake->SetScript(R"({"replies": {"SetCPUHistory": [{"fault": {"string": "quota"}}]}})");
    const std::vector<int> history = {1, 2};
    auto connection = Connect();
    EXPECT_FALSE(connection->setCPUHistory(kComputer, history));
    EXPECT_NE(connection->lastError.find("quota"), std::string::npos);
    EXPECT_EQ(history, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace ServiceTest
