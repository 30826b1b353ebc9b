// Monitoring uploads against the fake service.
#include "support/exchange_support.h"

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
    Core::ComputerStatistic detail;
    detail.valueString = "a";
    Core::PortStatusRecord port1, port2;
    port1.number = 22;
    port2.number = 443;
    Core::NetworkStatusRecord status;
    status.name = "a";
    Core::WebSiteRecord site;
    site.key = "b";
    Core::CertificateRecord certificate;
    certificate.serverName = "a";
    Core::PingResponseStatusRecord result;
    result.identifier = "b";

    auto connection = Connect();
    EXPECT_TRUE(connection->setComputerStatistics(kComputer, {detail}));
    EXPECT_TRUE(connection->setPortStatuses(kComputer, {port1, port2}));
    EXPECT_TRUE(connection->setNetworkStatuses(kComputer, {status}));
    EXPECT_TRUE(connection->setUrls(kComputer, {site}));
    EXPECT_TRUE(connection->setSSLCertificates(kComputer, {certificate}));
    EXPECT_TRUE(connection->setPingResponses(kComputer, {result}));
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

TEST_F(MonitoringCallsTest, RecordEnumerationsAndOptionalFieldsOnTheWire)
{
    std::vector<Core::ComputerStatistic> statistics(6);
    const Core::StatisticsType types[] = {Core::StatisticsType::CpuUsage,    Core::StatisticsType::FreeMemory,
                                          Core::StatisticsType::TotalMemory, Core::StatisticsType::SystemDrive,
                                          Core::StatisticsType::StorageSpace, Core::StatisticsType::Ipv4};
    for (std::size_t i = 0; i < statistics.size(); ++i)
        statistics[i].type = types[i];
    statistics[5].valueObject = "10.1.2.3";
    Core::PortStatusRecord udp;
    udp.protocol = Core::PortProtocol::Udp;
    udp.open = true;
    Core::PortStatusRecord remote;
    remote.localComputer = false;
    remote.remoteComputer = "web.example";
    std::vector<Core::CertificateRecord> certificates(4);
    certificates[0].status = Core::CertificateStatus::Valid;
    certificates[1].status = Core::CertificateStatus::Warning;
    certificates[2].status = Core::CertificateStatus::Invalid;
    std::vector<Core::WebSiteRecord> sites(3);
    sites[0].status = Core::WebSiteStatus::Success;
    sites[1].status = Core::WebSiteStatus::Error;
    std::vector<Core::PingResponseStatusRecord> responses(3);
    responses[0].lastResult = Core::PingResponseStatus::Normal;
    responses[2].lastResult = Core::PingResponseStatus::Error;

    auto connection = Connect();
    EXPECT_TRUE(connection->setComputerStatistics(kComputer, statistics));
    EXPECT_TRUE(connection->setPortStatuses(kComputer, {udp, remote}));
    EXPECT_TRUE(connection->setSSLCertificates(kComputer, certificates));
    EXPECT_TRUE(connection->setUrls(kComputer, sites));
    EXPECT_TRUE(connection->setPingResponses(kComputer, responses));

    const RecordedRequest sent = OnlyRequest("SetComputerStatistics");
    const std::string detail = "statistics/Details/ComputerStatisticsDetails/";
    EXPECT_EQ(sent.Values(detail + "ValueType"), (std::vector<std::string>{"CPU_USAGE", "FREE_MEMORY", "TOTAL_MEMORY",
                                                                           "SYSTEM_DRIVE", "STORAGE_SPACE", "IPV4"}));
    EXPECT_EQ(sent.Values(detail + "ValueInteger").size(), 6u);
    EXPECT_EQ(sent.Values(detail + "ValueNumericMax").size(), 6u);
    EXPECT_EQ(sent.Values(detail + "ValueObject"), (std::vector<std::string>{"10.1.2.3"}));
    const RecordedRequest ports = OnlyRequest("SetPortStatuses");
    EXPECT_EQ(ports.Values("portStatues/Ports/PortStatus/ProtocolType"), (std::vector<std::string>{"UDP", "TCP"}));
    EXPECT_EQ(ports.Values("portStatues/Ports/PortStatus/Status"), (std::vector<std::string>{"OPENED", "CLOSED"}));
    EXPECT_EQ(ports.Values("portStatues/Ports/PortStatus/RemoteComputer"), (std::vector<std::string>{"web.example"}));
    EXPECT_EQ(OnlyRequest("SetSSLCertificates").Values("certificates/Certificates/SSLCertificate/Status"),
              (std::vector<std::string>{"VALID", "WARNING", "INVALID", "UNKNOWN"}));
    EXPECT_EQ(OnlyRequest("SetUrls").Values("urls/Urls/WebUrl/Status"),
              (std::vector<std::string>{"SUCCESS", "ERROR", "UNKNOWN"}));
    EXPECT_EQ(OnlyRequest("SetPingResponses").Values("responses/Items/PingResponseResult/LastResult"),
              (std::vector<std::string>{"NORMAL", "WARNING", "ERROR"}));
    ExpectRequestsChecked();
}

}  // namespace
}  // namespace ServiceTest
