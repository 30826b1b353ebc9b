// The whole-message bound of an exchange runs on the monotonic clock: a reply that trickles in is
// cut when kTransferTimeout has passed, also when the wall clock is set back or forward a day
// during it. The wall clock that the runtime reads (time()) is this program's own here, the real
// one moved by an offset that the test sets, so that nothing else of the host is touched.
#include <time.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/reply_guard.h"
#include "support/exchange_support.h"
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

constexpr long long kDay = 24 * 60 * 60;

class TransferBoundTest : public ExchangeTest {
protected:
    void TearDown() override
    {
        wallOffsetSeconds = 0;
        ExchangeTest::TearDown();
    }
};

// Records of the reply that come a byte a second, each whole (the fake service), or one record
// whose bytes come a second apart (a TLS server of the test's own), so that the runtime waits
// within one receive: both are cut once the bound has passed, the wall clock set back or forward
// a day a third of the way.
TEST_F(TransferBoundTest, TricklingReplyIsCutAtTheBoundWhateverTheWallClockDoes)
{
    const auto bound = std::chrono::seconds(Core::kTransferTimeout);
    struct Case {
        bool wholeRecords;
        long long step;
    };
    for (const Case c : {Case{true, -kDay}, Case{false, kDay}}) {
        SCOPED_TRACE(testing::Message() << (c.wholeRecords ? "whole records" : "one record") << ", step " << c.step);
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
    }
    // The next exchange has a bound of its own.
    auto connection = Connect();
    connection->registerOnline(kComputer);
    EXPECT_EQ(connection->lastError, "");
}

}  // namespace
}  // namespace ServiceTest
