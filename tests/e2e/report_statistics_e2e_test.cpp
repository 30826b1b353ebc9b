// The real daemon answers GET_REPORTS_STATISTICS: before any data, and from the aggregates an
// earlier run stored in /var/vexholm/data.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "daemon_run.h"
#include "platform/codecs.h"
#include "protobuf/reporting/ApplicationsReportData.pb.h"
#include "protobuf/reporting/AssetsReportData.pb.h"
#include "protobuf/reporting/CoreReportData.pb.h"
#include "protobuf/reporting/DrivesReportData.pb.h"
#include "protobuf/reporting/IPReportData.pb.h"
#include "protobuf/reporting/NetworkReportData.pb.h"
#include "protobuf/reporting/UserAccountsReportData.pb.h"

namespace {

using E2e::DaemonRun;
using E2e::WaitUntil;
using ServiceTest::RecordedRequest;
namespace Messages = Zarn::Monitor::Types::Reporting::Data;
using namespace std::chrono_literals;

constexpr char kOperation[] = "SetComputerReportStatistics";

using ReportStatisticsEndToEnd = E2e::RootTest;

std::string Decoded(const std::string& base64)
{
    std::string bytes;
    EXPECT_TRUE(Util::Base64Decode(bytes, base64));
    return bytes;
}

template <typename Message>
bool Parses(const std::string& bytes)
{
    Message message;
    return !bytes.empty() && message.ParseFromString(bytes);
}

TEST_F(ReportStatisticsEndToEnd, RequestRightAfterStartAsksToRetryInFiveMinutes)
{
    DaemonRun run(R"({"intervals": {"min": 1, "max": 2}, "commands": [{"Command": "GET_REPORTS_STATISTICS"}]})");
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return !run.RequestsFor(kOperation).empty(); }, 60s))
        << E2e::ReadFile(run.Work() + "/syslog");
    EXPECT_TRUE(run.WaitLogged("debug vexholm: Get reports statistics came too early after service initialization. "
                               "Should retry after 5 minutes."));
    const std::vector<RecordedRequest> sent = run.RequestsFor(kOperation);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Value("statistics/Retry"), "true");
    EXPECT_EQ(sent[0].Value("statistics/RetryAfter"), "5");
    EXPECT_FALSE(sent[0].Has("statistics/Items/ReportStatistic"));
    EXPECT_EQ(sent[0].error, "");
    E2e::StopWith(run, SIGINT);
}

TEST_F(ReportStatisticsEndToEnd, StoredAggregatesAreReportedAtOnce)
{
    Messages::CoreReportData core;
    core.mutable_cpuusage()->set_min(5);
    core.mutable_cpuusage()->set_max(80);
    core.mutable_cpuusage()->set_average(30);
    core.mutable_memoryusage()->set_min(20);
    core.mutable_memoryusage()->set_max(60);
    core.mutable_memoryusage()->set_average(41);
    core.mutable_memorytotal()->set_value(1073741824);
    Messages::NetworksUsageData network;
    Messages::NetworkUsageData* eth = network.add_networks();
    eth->set_id("seeded0");
    eth->mutable_name()->set_value("seeded0");
    eth->mutable_download()->set_min(1000.0f);
    eth->mutable_download()->set_max(3000.0f);
    eth->mutable_download()->set_average(2000.0f);
    eth->mutable_upload()->set_average(7.0f);

    DaemonRun run(R"({"intervals": {"min": 1, "max": 2}, "commands": [
        {"Command": "GET_REPORTS_STATISTICS", "Arguments": "1.11.3"}, {"Command": "GET_REPORTS_STATISTICS"}]})");
    run.SeedVarFile("data/stats1.vxh", core.SerializeAsString());
    run.SeedVarFile("data/stats3.vxh", network.SerializeAsString());
    run.WriteConfig("Lab");
    run.StartForeground();
    // The full report lists the installed packages and their updates (apt, seconds of CPU each):
    // on a loaded machine that alone can take a minute.
    ASSERT_TRUE(WaitUntil([&] { return run.RequestsFor(kOperation).size() >= 2; }, 300s))
        << E2e::ReadFile(run.Work() + "/syslog");
    EXPECT_TRUE(run.WaitLogged("info vexholm: Loaded report data stored locally from the previous session"));

    std::vector<RecordedRequest> sent = run.RequestsFor(kOperation);
    ASSERT_EQ(sent.size(), 2u);
    // The two commands run side by side; the filtered one names exactly Core and Network.
    const auto filtered = std::find_if(sent.begin(), sent.end(), [](const RecordedRequest& request) {
        return request.Values("statistics/Items/ReportStatistic/ModuleId") == std::vector<std::string>{"1", "3"};
    });
    ASSERT_NE(filtered, sent.end());
    const RecordedRequest& all = filtered == sent.begin() ? sent[1] : sent[0];
    EXPECT_EQ(filtered->Value("statistics/Retry"), "false");
    const std::vector<std::string> data = filtered->Values("statistics/Items/ReportStatistic/Data");
    ASSERT_EQ(data.size(), 2u);
    Messages::CoreReportData reportedCore;
    ASSERT_TRUE(reportedCore.ParseFromString(Decoded(data[0])));
    EXPECT_EQ(reportedCore.cpuusage().min(), 5);
    EXPECT_EQ(reportedCore.cpuusage().max(), 80);
    EXPECT_EQ(reportedCore.cpuusage().average(), 30);
    EXPECT_EQ(reportedCore.memoryusage().average(), 41);
    EXPECT_EQ(reportedCore.memorytotal().value(), 1073741824);
    Messages::NetworksUsageData reportedNetwork;
    ASSERT_TRUE(reportedNetwork.ParseFromString(Decoded(data[1])));
    ASSERT_EQ(reportedNetwork.networks_size(), 1);
    EXPECT_EQ(reportedNetwork.networks(0).id(), "seeded0");
    EXPECT_EQ(reportedNetwork.networks(0).download().average(), 2000.0f);
    EXPECT_FALSE(reportedNetwork.networks(0).has_mac());

    // Without Arguments: every module with a report, in ascending id, each its own message.
    EXPECT_EQ(all.Value("statistics/Retry"), "false");
    const std::vector<std::string> ids = all.Values("statistics/Items/ReportStatistic/ModuleId");
    const std::vector<std::string> allData = all.Values("statistics/Items/ReportStatistic/Data");
    ASSERT_EQ(ids.size(), allData.size());
    const std::set<std::string> present(ids.begin(), ids.end());
    for (const char* id : {"1", "3", "5", "6"})
        EXPECT_TRUE(present.count(id)) << id;
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string bytes = Decoded(allData[i]);
        const int id = std::stoi(ids[i]);
        bool parses = false;
        switch (id) {
        case 1: parses = Parses<Messages::CoreReportData>(bytes); break;
        case 2: parses = Parses<Messages::DrivesUsageData>(bytes); break;
        case 3: parses = Parses<Messages::NetworksUsageData>(bytes); break;
        case 4: parses = Parses<Messages::NetworkIPData>(bytes); break;
        case 5: parses = Parses<Messages::Assets>(bytes); break;
        case 6: parses = Parses<Messages::ApplicationsData>(bytes); break;
        case 8: parses = Parses<Messages::UserAccountsData>(bytes); break;
        default: break;
        }
        EXPECT_TRUE(parses) << "module " << id;
    }

    // A stop while the service holds its reply to a further request still ends with 0.
    run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "stall_seconds": 120,
                      "replies": {"SetComputerReportStatistics": [{"stall": true}]},
                      "commands": [{"Command": "GET_REPORTS_STATISTICS", "Arguments": "1.1"}]})");
    ASSERT_TRUE(WaitUntil([&] { return run.RequestsFor(kOperation).size() >= 3; }, 60s));
    // Within the daemon's 10 s bound for its threads, long before the stalled reply would come.
    E2e::StopWith(run, SIGINT, 60s);
}

}  // namespace
