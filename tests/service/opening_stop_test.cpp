// A stop ends the two waits of opening a connection that the runtime itself never ends early: the
// connect to a service whose port drops packets and the lookup of a name whose resolvers never
// answer. An exchange that carries nothing ends at the stop; one that carries a result goes on
// trying until the stop's grace ends and is named as not sent. Unwoken, either wait would hold the
// exchange for half a minute and more.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "service/connection.h"
#include "service/exchange_bounds.h"
#include "support/exchange_support.h"
#include "support/holding_relay.h"
#include "support/log_capture.h"
#include "support/stop_line_capture.h"
#include "support/wait.h"

namespace ServiceTest {
namespace {

using namespace std::chrono_literals;

// Well under what either wait takes unwoken: the connect's 30 s, the resolvers' 2 x 30 s.
constexpr std::chrono::seconds kWokenWithin{20};

// A name server on a loopback address of this program's own that reads every query and never
// answers, the private view's resolvers for the test's time.
class SilentResolver {
public:
    SilentResolver() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        const unsigned pid = static_cast<unsigned>(::getpid());
        address_ = "127.53." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string((pid & 0xff) | 1);
        sockaddr_in bound = {};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(53);
        inet_pton(AF_INET, address_.c_str(), &bound.sin_addr);
        if (socket_.Get() < 0 || ::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0)
            throw std::runtime_error("cannot listen on " + address_ + ":53");
        inUse_ = std::make_unique<NameServerInUse>(address_, "timeout:30 attempts:2");
    }

    // A query came.
    bool Asked() const
    {
        char byte;
        return ::recv(socket_.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    }

private:
    Util::UniqueFd socket_;
    std::string address_;
    std::unique_ptr<NameServerInUse> inUse_;
};

struct OpeningCase {
    const char* name;
    bool lookup;  // the name's resolvers are silent; else the port drops packets
    bool result;  // the exchange carries a result (an upload); else nothing (a registration)
};

void PrintTo(const OpeningCase& c, std::ostream* out)
{
    *out << c.name;
}

class OpeningStopTest : public ExchangeTest, public testing::WithParamInterface<OpeningCase> { };

// Under ThreadSanitizer a signal's handler runs only once the thread makes its next intercepted
// call, not within the runtime's wait for the connect, so the wake cannot be seen there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSignalsDeferred = true;
#elif defined(__has_feature)
constexpr bool kSignalsDeferred = __has_feature(thread_sanitizer);
#else
constexpr bool kSignalsDeferred = false;
#endif

TEST_P(OpeningStopTest, TheStopEndsTheOpeningInOrder)
{
    const OpeningCase c = GetParam();
    if (!c.lookup && kSignalsDeferred)
        GTEST_SKIP() << "a connect is woken by a signal, whose handler ThreadSanitizer defers";
    std::unique_ptr<SilentResolver> resolver;
    std::unique_ptr<Support::HoldingRelay> hole;
    ConnectionSettings settings = Settings();
    std::function<bool()> waiting;
    if (c.lookup) {
        resolver = std::make_unique<SilentResolver>();
        settings.CustomServerAddress = "silent-resolvers.vexholm.test:" + std::to_string(fake->Port());
        waiting = [&resolver] { return resolver->Asked(); };
    } else {
        hole = std::make_unique<Support::HoldingRelay>(fake->Port(), 0ms);
        hole->BlackHole();
        settings.CustomServerAddress = std::string(kServiceHost) + ":" + std::to_string(hole->Port());
        waiting = [&hole] { return hole->Connecting(); };
    }
    struct Outcome {
        bool stopped;
        std::string error;
    };
    auto exchange = std::async(std::launch::async, [settings, result = c.result] {
        Connection connection(settings);
        if (result)
            connection.setProcesses(kComputer, {Core::RunningProcessRecord{}});
        else
            connection.registerOnline(kComputer);
        return Outcome{connection.stopped(), connection.lastError};
    });
    ASSERT_TRUE(Support::WaitUntil(waiting));
    const auto beforeStop = std::chrono::steady_clock::now();
    StopRetries();
    ASSERT_EQ(exchange.wait_for(Support::kGenerousDeadline), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - beforeStop;
    const Outcome outcome = exchange.get();
    EXPECT_TRUE(outcome.stopped);
    EXPECT_NE(outcome.error.find(Core::kStoppedText), std::string::npos) << outcome.error;
    EXPECT_LT(took, kWokenWithin);
    if (c.result) {
        // A result keeps trying within the grace, and is named when it ends.
        EXPECT_GE(took, kStopGrace);
        EXPECT_EQ(Support::FlushStopLine(),
                  std::vector<std::string>{"SetProcesses not sent within the " + std::to_string(kStopGrace.count()) +
                                           " s a stop allows"});
    } else {
        EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Stopping: RegisterOnline cut by the stop"));
        EXPECT_TRUE(Support::FlushStopLine().empty());
    }
    EXPECT_TRUE(fake->RequestsFor("SetProcesses").empty());
}

INSTANTIATE_TEST_SUITE_P(Waits, OpeningStopTest,
                         testing::Values(OpeningCase{"ConnectCarryingNothing", false, false},
                                         OpeningCase{"ConnectCarryingAResult", false, true},
                                         OpeningCase{"LookupCarryingNothing", true, false},
                                         OpeningCase{"LookupCarryingAResult", true, true}),
                         [](const testing::TestParamInfo<OpeningCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ServiceTest
