// The bounds of the steps of an exchange run on the monotonic clock: a reply that trickles in is
// cut when kTransferTimeout has passed, also when the wall clock is set back or forward a day
// during it, and so is a TLS handshake that drips. A stop ends the exchange under way at once,
// whichever step it is in. The wall clock that the runtime reads (time()) is this program's own
// here, the real one moved by an offset that the test sets, so that nothing else of the host is
// touched.
#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dripping_relay.h"
#include "service/exchange_bounds.h"
#include "service/reply_guard.h"
#include "support/exchange_support.h"
#include "support/holding_relay.h"
#include "support/log_capture.h"
#include "support/stop_line_capture.h"
#include "support/wait.h"
#include "tls_server.h"

namespace {

std::atomic<long long> wallOffsetSeconds{0};

}  // namespace

// Takes the place of the C library's for the whole program, the runtime and OpenSSL included.
extern "C" time_t time(time_t* out) noexcept
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const time_t moved = now.tv_sec + static_cast<time_t>(wallOffsetSeconds.load());
    if (out)
        *out = moved;
    return moved;
}

namespace ServiceTest {
namespace {

using namespace std::chrono_literals;

constexpr long long kDay = 24 * 60 * 60;

// How the reply trickles, and where the wall clock goes a third of the way.
struct Trickle {
    // Records that come a byte a second, each whole (the fake service), or one record whose bytes
    // come a second apart (a TLS server of the test's own), so that the runtime waits within one
    // receive.
    bool wholeRecords;
    long long step;
    const char* name;
};

void PrintTo(const Trickle& trickle, std::ostream* out)
{
    *out << trickle.name;
}

class TransferBoundTest : public ExchangeTest, public testing::WithParamInterface<Trickle> {
protected:
    void TearDown() override
    {
        wallOffsetSeconds = 0;
        ExchangeTest::TearDown();
    }
};

// Each case is cut once the bound has passed, and the next exchange has a bound of its own.
TEST_P(TransferBoundTest, TricklingReplyIsCutAtTheBoundWhateverTheWallClockDoes)
{
    const Trickle c = GetParam();
    const auto bound = std::chrono::seconds(Core::kTransferTimeout);
    std::unique_ptr<TlsServer> server;
    ConnectionSettings settings = Settings();
    std::function<bool()> asked = [this] { return !fake->RequestsFor("RegisterOnline").empty(); };
    if (c.wholeRecords) {
        fake->SetScript(R"({"replies": {"RegisterOnline": [{"trickle": 1}, {}]}})");
    } else {
        server = std::make_unique<TlsServer>(TestPki(), TLS1_3_VERSION,
                                             std::vector<TlsServer::Step>{TlsServer::Step::AnswerByteByByte});
        settings.CustomServerAddress = std::string(kServiceHost) + ":" + std::to_string(server->Port());
        asked = [&server] { return !server->Events().empty(); };
    }
    const auto start = std::chrono::steady_clock::now();
    auto exchange = std::async(std::launch::async, [settings] {
        Connection connection(settings);
        connection.registerOnline(kComputer);
        return connection.lastError;
    });
    // The request is in: the reply trickles. A third of the way the wall clock is set.
    ASSERT_TRUE(Support::WaitUntil(asked));
    std::this_thread::sleep_until(start + bound / 3);
    wallOffsetSeconds = c.step;
    if (exchange.wait_for(2 * bound) != std::future_status::ready) {
        ADD_FAILURE() << "the exchange was not cut";
        // Ends the connection, and so the exchange.
        fake.reset();
        server.reset();
    }
    const std::string error = exchange.get();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    wallOffsetSeconds = 0;
    EXPECT_NE(error, "");
    EXPECT_GE(took, Core::kTransferTimeout);
    EXPECT_LT(took, Core::kTransferTimeout + 20);
    ASSERT_TRUE(fake);

    auto connection = Connect();
    connection->registerOnline(kComputer);
    EXPECT_EQ(connection->lastError, "");
}

// One case a test, so that the two minutes of waiting run side by side under ctest.
INSTANTIATE_TEST_SUITE_P(Trickles, TransferBoundTest,
                         testing::Values(Trickle{true, -kDay, "WholeRecordsClockSetBack"},
                                         Trickle{false, kDay, "OneRecordClockSetForward"}),
                         [](const testing::TestParamInfo<Trickle>& info) { return std::string(info.param.name); });

using StepBoundTest = ExchangeTest;

// Settings that reach the fake service through the relay.
ConnectionSettings ThroughRelay(ConnectionSettings settings, const DrippingRelay& relay)
{
    settings.CustomServerAddress = std::string(kServiceHost) + ":" + std::to_string(relay.Port());
    return settings;
}

std::future<std::string> RegisterOnlineAsync(const ConnectionSettings& settings)
{
    return std::async(std::launch::async, [settings] {
        Connection connection(settings);
        connection.registerOnline(kComputer);
        return connection.lastError;
    });
}

// The service's side of the handshake comes a byte every 90 ms, so that its certificate alone
// would take minutes: the handshake is given up once the bound has passed since it began, and
// the next exchange has a bound of its own.
TEST_F(StepBoundTest, DrippingHandshakeIsGivenUpAtTheBound)
{
    auto relay = std::make_unique<DrippingRelay>(fake->Port());
    const auto start = std::chrono::steady_clock::now();
    auto exchange = RegisterOnlineAsync(ThroughRelay(Settings(), *relay));
    if (exchange.wait_for(2 * std::chrono::seconds(Core::kTransferTimeout)) != std::future_status::ready) {
        ADD_FAILURE() << "the handshake was not given up";
        relay.reset();  // ends the connection, and so the exchange
    }
    const std::string error = exchange.get();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(error.find("Connection timed out"), std::string::npos) << error;
    EXPECT_GE(took, Core::kTransferTimeout);
    EXPECT_LT(took, Core::kTransferTimeout + 20);
    ASSERT_TRUE(relay);
    EXPECT_GT(relay->Dripped(), 0u);
    EXPECT_TRUE(fake->RequestsFor("RegisterOnline").empty()) << "the handshake went through";

    auto connection = Connect();
    connection->registerOnline(kComputer);
    EXPECT_EQ(connection->lastError, "");
}

// Where the exchange is when the stop comes, and the script that puts it there.
struct StopCase {
    const char* name;
    bool dripHandshake;  // through the relay: the handshake drips
    const char* script;
};

void PrintTo(const StopCase& stopCase, std::ostream* out)
{
    *out << stopCase.name;
}

class StopTest : public ExchangeTest, public testing::WithParamInterface<StopCase> { };

// A stop ends an exchange that carries nothing at once, long before the step's bound, and says
// so in a debug line, not as a fault; one that would start after the stop fails at once, without
// reaching the service.
TEST_P(StopTest, AStopEndsTheExchangeUnderWay)
{
    const StopCase c = GetParam();
    fake->SetScript(c.script);
    const auto relay = std::make_unique<DrippingRelay>(fake->Port());
    const ConnectionSettings settings = c.dripHandshake ? ThroughRelay(Settings(), *relay) : Settings();
    auto exchange = RegisterOnlineAsync(settings);
    ASSERT_TRUE(Support::WaitUntil(
        [&] { return c.dripHandshake ? relay->Dripped() > 0 : !fake->RequestsFor("RegisterOnline").empty(); }));
    StopRetries();
    ASSERT_EQ(exchange.wait_for(Support::kGenerousDeadline), std::future_status::ready);
    const std::string error = exchange.get();
    EXPECT_NE(error.find(Core::kStoppedText), std::string::npos) << error;
    EXPECT_EQ(fake->RequestsFor("RegisterOnline").size(), c.dripHandshake ? 0u : 1u);
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Stopping: RegisterOnline cut by the stop"));

    auto connection = Connect();
    connection->registerOnline(kComputer);
    EXPECT_TRUE(connection->stopped());
    EXPECT_NE(connection->lastError.find(Core::kStoppedText), std::string::npos) << connection->lastError;
    EXPECT_EQ(fake->RequestsFor("RegisterOnline").size(), c.dripHandshake ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StopTest,
    testing::Values(StopCase{"DrippingHandshake", true, "{}"},
                    StopCase{"StalledReply", false,
                             R"({"stall_seconds": 120, "replies": {"RegisterOnline": [{"stall": true}, {}]}})"}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// Uploads behind a relay that holds each new connection's first bytes, as a busy service looks.
class StopGraceTest : public ExchangeTest {
protected:
    ConnectionSettings ThroughHold(const Support::HoldingRelay& relay) const
    {
        ConnectionSettings settings = Settings();
        settings.CustomServerAddress = std::string(kServiceHost) + ":" + std::to_string(relay.Port());
        return settings;
    }

    static std::future<bool> UploadAsync(const ConnectionSettings& settings, const std::string& marker)
    {
        return std::async(std::launch::async, [settings, marker] {
            Core::RunningProcessRecord record;
            record.id = 42;
            record.name = marker;
            Connection connection(settings);
            return connection.setProcesses(kComputer, {record});
        });
    }

    std::vector<std::string> Uploaded() const
    {
        std::vector<std::string> names;
        for (const RecordedRequest& request : fake->RequestsFor("SetProcesses"))
            names.push_back(request.Value("processes/Processes/RunningProcess/Name").value_or(""));
        return names;
    }
};

// A result under way when the stop comes, and one that starts after it, finish within the stop's
// grace: the service gets both after the stop. A registration then fails at once.
TEST_F(StopGraceTest, AResultUnderWayOrStartedAfterTheStopIsDelivered)
{
    Support::HoldingRelay relay(fake->Port(), 2s);
    auto underWay = UploadAsync(ThroughHold(relay), "under-way");
    ASSERT_TRUE(Support::WaitUntil([&] { return relay.Holding() == 1; }));
    StopRetries();
    const auto stopped = std::chrono::steady_clock::now();
    auto afterStop = UploadAsync(ThroughHold(relay), "after-stop");
    ASSERT_EQ(underWay.wait_for(Support::kGenerousDeadline), std::future_status::ready);
    ASSERT_EQ(afterStop.wait_for(Support::kGenerousDeadline), std::future_status::ready);
    EXPECT_TRUE(underWay.get());
    EXPECT_TRUE(afterStop.get());
    std::vector<std::string> names = Uploaded();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"after-stop", "under-way"}));
    for (const RecordedRequest& request : fake->RequestsFor("SetProcesses"))
        EXPECT_GT(request.at, stopped);

    auto connection = Connect();
    EXPECT_TRUE(connection->registerOnline(kComputer).empty());
    EXPECT_TRUE(connection->stopped());
    EXPECT_TRUE(fake->RequestsFor("RegisterOnline").empty());
    for (const Support::LogLine& line : Support::LoggedLines())
        EXPECT_NE(line.priority, LOG_WARNING) << line.text;
}

// A stop that ends the process without waiting for its exchanges (SIGTERM) names each one that
// carries a result and is still under way; one that carries nothing is not named, nor one that ended.
TEST_F(StopGraceTest, AnEndWithoutWaitingNamesTheResultsUnderWay)
{
    auto relay = std::make_unique<Support::HoldingRelay>(fake->Port(), 1h);
    auto held = UploadAsync(ThroughHold(*relay), "held");
    auto registration = std::async(std::launch::async, [settings = ThroughHold(*relay)] {
        Connection connection(settings);
        return connection.registerOnline(kComputer).empty();
    });
    ASSERT_TRUE(Support::WaitUntil([&] { return relay->Holding() == 2; }));
    Connection::nameExchangesUnderWay("SIGTERM ended the daemon");
    EXPECT_EQ(Support::FlushStopLine(),
              std::vector<std::string>{"SetProcesses not delivered: SIGTERM ended the daemon"});

    // The relay goes, and with it both exchanges.
    relay.reset();
    ASSERT_EQ(held.wait_for(Support::kGenerousDeadline), std::future_status::ready);
    ASSERT_EQ(registration.wait_for(Support::kGenerousDeadline), std::future_status::ready);
    EXPECT_FALSE(held.get());
    Connection::nameExchangesUnderWay("SIGTERM ended the daemon");
    EXPECT_EQ(Support::FlushStopLine(), std::vector<std::string>{});
}

// A result that the service has not taken when the grace ends is cut and named in the stop's line; one
// that would start after that fails at once and never reaches the relay.
TEST_F(StopGraceTest, AResultHeldPastTheGraceIsCutAndNamed)
{
    Support::HoldingRelay relay(fake->Port(), 1h);
    auto held = UploadAsync(ThroughHold(relay), "held");
    ASSERT_TRUE(Support::WaitUntil([&] { return relay.Holding() == 1; }));
    StopRetries();
    ASSERT_EQ(held.wait_for(Support::kGenerousDeadline), std::future_status::ready);
    EXPECT_FALSE(held.get());
    const std::string named =
        "SetProcesses not sent within the " + std::to_string(kStopGrace.count()) + " s a stop allows";
    EXPECT_EQ(Support::FlushStopLine(), std::vector<std::string>{named});
    EXPECT_TRUE(fake->RequestsFor("SetProcesses").empty());

    Connection late(ThroughHold(relay));
    Core::RunningProcessRecord record;
    EXPECT_FALSE(late.setProcesses(kComputer, {record}));
    EXPECT_TRUE(late.stopped());
    EXPECT_EQ(relay.HoldStarts().size(), 1u);
    EXPECT_EQ(Support::FlushStopLine(), std::vector<std::string>{named});
    for (const Support::LogLine& line : Support::LoggedLines())
        EXPECT_NE(line.priority, LOG_ERR) << line.text;
}

}  // namespace
}  // namespace ServiceTest
