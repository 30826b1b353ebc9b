// Report statistics: a fake reporting scheduler, the real request to the fake service.
#include <syslog.h>

#include <condition_variable>
#include <mutex>

#include "daemon/dispatcher.h"
#include "daemon/report_statistics.h"
#include "daemon_exchange.h"
#include "platform/background_threads.h"
#include "soapStub.h"
#include "support/log_capture.h"

namespace ServiceTest {
namespace {

// Answers with a status and modules set by the test; can hold a request until released.
class FakeReporting : public Data::IReporting {
public:
    int status = 0;
    std::vector<Data::ModuleReportData> modules;
    std::vector<std::vector<int>> filters;  // one per GetReportData call; {-1} for GetAllReportData
    bool hold = false;
    bool held = false;
    std::mutex mutex;
    std::condition_variable changed;

    void Stop() noexcept override {}
    void StartPeriodicalCollection() override {}
    int GetReportData(const std::vector<int>& filter, std::vector<Data::ModuleReportData>& out) override
    {
        std::unique_lock lock(mutex);
        filters.push_back(filter);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
        if (status == 0)
            out = modules;
        return status;
    }
    int GetAllReportData(std::vector<Data::ModuleReportData>& out) override
    {
        const int result = GetReportData({}, out);
        std::lock_guard lock(mutex);
        filters.back() = {-1};
        return result;
    }
    std::vector<Data::AssetInfo> GetAssetsInfo() override { return {}; }
};

class ReportStatisticsTest : public DaemonExchangeTest {
protected:
    void SetUp() override
    {
        DaemonExchangeTest::SetUp();
        if (IsSkipped())
            return;
        auto fakeReporting = std::make_unique<FakeReporting>();
        fakeReporting_ = fakeReporting.get();
        daemon_.agent.reporting = std::move(fakeReporting);
    }
    void TearDown() override
    {
        daemon_.agent.reporting.reset();
        DaemonExchangeTest::TearDown();
    }
    void ReportStatistics(const std::optional<std::string>& argument)
    {
        get_reports_statistics_thread(daemon_.context, argument);
    }
    FakeReporting& Fake() { return *fakeReporting_; }
    std::vector<RecordedRequest> Sent() const { return fake->RequestsFor("SetComputerReportStatistics"); }

    FakeReporting* fakeReporting_ = nullptr;
};

Data::ModuleReportData Module(int type, std::size_t bytes)
{
    return {type, std::string(bytes, static_cast<char>('a' + type))};
}

TEST_F(ReportStatisticsTest, ReportsGoTogetherUpToOneMebibyteAndOneByOneAbove)
{
    // 1,048,576 bytes in all: one request.
    Fake().modules = {Module(0, 524288), Module(2, 524288)};
    ReportStatistics(std::nullopt);
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].Value("statistics/Retry"), "false");
    EXPECT_EQ(Sent()[0].Value("statistics/RetryAfter"), "0");
    EXPECT_EQ(Sent()[0].Values("statistics/Items/ReportStatistic/ModuleId"), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(Fake().filters.back(), std::vector<int>{-1});
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Get reports statistics successful."));

    // 3 x 400,000 bytes: one request each, in order.
    Fake().modules = {Module(0, 400000), Module(1, 400000), Module(7, 400000)};
    ReportStatistics(std::nullopt);
    std::vector<RecordedRequest> sent = Sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_TRUE(Support::Logged(LOG_INFO, "Collected report statistics is too large (1200000). Sending modules separately."));
    const char* ids[] = {"1", "2", "8"};
    for (int i = 0; i < 3; ++i) {
        const RecordedRequest& request = sent[1 + i];
        EXPECT_EQ(request.Values("statistics/Items/ReportStatistic/ModuleId"), std::vector<std::string>{ids[i]});
        EXPECT_EQ(request.Value("statistics/Retry"), "false");
        const std::optional<std::string> data = request.Value("statistics/Items/ReportStatistic/Data");
        ASSERT_TRUE(data);
        EXPECT_EQ(data->size(), 533336u);  // base64 of 400,000 bytes
    }

    // One module above the limit alone: sent alone, once.
    Fake().modules = {Module(4, 1048577)};
    ReportStatistics(std::nullopt);
    ASSERT_EQ(Sent().size(), 5u);
    EXPECT_EQ(Sent()[4].Values("statistics/Items/ReportStatistic/ModuleId"), std::vector<std::string>{"5"});
    ExpectRequestsChecked();
}

TEST_F(ReportStatisticsTest, ArgumentsSelectModulesByReportTypeId)
{
    Fake().modules = {Module(0, 10)};
    ReportStatistics(std::string("1.11.3"));
    ReportStatistics(std::string("1.x2.99"));  // nothing usable: every module
    ReportStatistics(std::string("1.71.8"));
    ASSERT_EQ(Fake().filters.size(), 3u);
    EXPECT_EQ(Fake().filters[0], (std::vector<int>{0, 2}));
    EXPECT_EQ(Fake().filters[1], std::vector<int>{});
    EXPECT_EQ(Fake().filters[2], (std::vector<int>{6, 7}));
    const std::vector<RecordedRequest> sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].Value("statistics/Items/ReportStatistic/Data"), "YWFhYWFhYWFhYQ==");
}

TEST_F(ReportStatisticsTest, TooEarlyOrNoDataAsksTheServiceToRetryInFiveMinutes)
{
    struct Case {
        int status;
        bool withReporting;
        const char* line;
    };
    const Case cases[] = {
        {1, true, "Get reports statistics came too early after service initialization. Should retry after 5 minutes."},
        {2, true, "Get reports statistics came before any data was collected. Should retry after 5 minutes."},
        {0, false, "Get reports statistics came before any data was collected. Should retry after 5 minutes."},
    };
    std::size_t count = 0;
    for (const Case& c : cases) {
        Support::ClearLog();
        Fake().status = c.status;
        std::unique_ptr<Data::IReporting> kept;
        if (!c.withReporting)
            kept = std::move(daemon_.agent.reporting);
        ReportStatistics(std::nullopt);
        if (kept)
            daemon_.agent.reporting = std::move(kept);
        const std::vector<RecordedRequest> sent = Sent();
        ASSERT_EQ(sent.size(), ++count);
        EXPECT_EQ(sent.back().Value("statistics/Retry"), "true");
        EXPECT_EQ(sent.back().Value("statistics/RetryAfter"), "5");
        EXPECT_FALSE(sent.back().Has("statistics/Items/ReportStatistic"));
        EXPECT_TRUE(Support::Logged(LOG_DEBUG, c.line)) << c.status;
    }

    fake->SetScript(R"({"replies": {"SetComputerReportStatistics": [{"fault": {"string": "no"}}]}})");
    ReportStatistics(std::nullopt);
    EXPECT_TRUE(Support::Logged(LOG_WARNING, "Failed to report statistics."));
}

TEST_F(ReportStatisticsTest, CommandThreadHoldingAReportIsWaitedFor)
{
    {
        std::lock_guard lock(Fake().mutex);
        Fake().hold = true;
    }
    Fake().modules = {Module(0, 10)};
    ns1__Request record;
    record.Command = ns1__Command__GET_USCOREREPORTS_USCORESTATISTICS;
    std::string arguments = "1.1";
    record.Arguments = &arguments;
    Dispatcher dispatcher(daemon_.context, real_dispatcher_actions(daemon_.context));
    ASSERT_TRUE(dispatcher.ProcessCommand(&record));
    arguments = "changed";  // the thread works on its own copy
    {
        std::unique_lock lock(Fake().mutex);
        ASSERT_TRUE(Fake().changed.wait_for(lock, std::chrono::seconds(60), [&] { return Fake().held; }));
    }
    Util::BackgroundThreads& threads = Util::BackgroundThreads::Instance();
    EXPECT_FALSE(threads.WaitIdle(std::chrono::milliseconds(200)));
    {
        std::lock_guard lock(Fake().mutex);
        Fake().hold = false;
        Fake().changed.notify_all();
    }
    ASSERT_TRUE(threads.WaitIdle(std::chrono::seconds(30)));
    EXPECT_EQ(Fake().filters.back(), std::vector<int>{0});
    daemon_.agent.reporting.reset();  // released only once no thread uses it
    EXPECT_EQ(Sent().size(), 1u);
}

}  // namespace
}  // namespace ServiceTest
