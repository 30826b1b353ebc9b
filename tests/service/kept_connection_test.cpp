// The connection kept between exchanges: reuse while the service keeps it, a new connection
// (with the session resumed) when the service has closed it or sent what was not asked for, one
// more send only when not a byte of the request was written, the bounds of each exchange on a
// reused connection, and one holder at a time.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "service/reply_guard.h"
#include "service/tls_context.h"
#include "soapStub.h"
#include "support/exchange_support.h"
#include "tls_server.h"

namespace ServiceTest {
namespace {

using namespace std::chrono_literals;

// The service keeps connections open for a minute.
constexpr char kKeepAlive[] = R"("keep_alive": 60)";

std::string Script(const std::string& replies)
{
    return std::string("{") + kKeepAlive + (replies.empty() ? "" : R"(, "replies": {"RegisterOnline": )" + replies + "}") +
           "}";
}

// Waits until the socket kept to the port on 127.0.0.1 has seen the peer close its side.
bool KeptSocketSeesTheClose(std::uint16_t port)
{
    const int kept = ClientSocketTo(port);
    pollfd ready{kept, POLLRDHUP, 0};
    return kept >= 0 && poll(&ready, 1, 60000) == 1 && (ready.revents & (POLLRDHUP | POLLHUP));
}

class KeptConnectionTest : public ExchangeTest {
protected:
    std::string InitialScript() const override { return Script(""); }

    // A new fake service with the script in place of the test's: its connections are counted
    // from 1, and none of the one before is kept for it.
    void StartService(const std::string& script)
    {
        const std::string folder = dir->Path() + "/service" + std::to_string(++services_);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        fake.reset();
        FakeService::Options options;
        options.directory = folder;
        options.pki = TestPki();
        options.script = script;
        fake = std::make_unique<FakeService>(options);
    }

    // The connection number of each RegisterOnline the fake received, in order.
    std::vector<int> Connections() const
    {
        std::vector<int> numbers;
        for (const RecordedRequest& request : fake->RequestsFor("RegisterOnline"))
            numbers.push_back(request.connection);
        return numbers;
    }

    // One Connection, one call, as the daemon makes them; the fault text, empty on success.
    std::string RegisterOnce() const
    {
        auto connection = Connect();
        connection->registerOnline(kComputer);
        return connection->lastError;
    }

    bool WaitForRequests(std::size_t count) const
    {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (fake->RequestsFor("RegisterOnline").size() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

private:
    int services_ = 0;
};

TEST_F(KeptConnectionTest, ExchangesShareOneConnectionExactlyWhileTheServiceKeepsIt)
{
    for (const bool keeps : {true, false}) {
        StartService(keeps ? Script("") : "{}");
        const Core::TlsContextStats before = Core::GetTlsContextStats();
        EXPECT_EQ(RegisterOnce(), "");
        EXPECT_EQ(RegisterOnce(), "");
        {
            // Two calls of one Connection, too.
            auto connection = Connect();
            connection->registerOnline(kComputer);
            connection->getServerInfoForAccount();
            EXPECT_EQ(connection->lastError, "");
        }
        const std::vector<int> connections = Connections();
        ASSERT_EQ(connections.size(), 3u);
        const std::set<int> distinct(connections.begin(), connections.end());
        EXPECT_EQ(distinct.size(), keeps ? 1u : 3u) << keeps;
        EXPECT_EQ(fake->RequestsFor("GetServerInfoForAccount").at(0).connection == connections[2], keeps);
        // Every request asks to keep the connection; the service decides.
        EXPECT_EQ(fake->RequestsFor("RegisterOnline").at(0).Header("connection"), "keep-alive");
        const Core::TlsContextStats after = Core::GetTlsContextStats();
        EXPECT_LE(after.sharedHandshakes - before.sharedHandshakes, keeps ? 1 : 4) << keeps;
        ExpectRequestsChecked();
    }
}

TEST_F(KeptConnectionTest, ConnectionTheServiceClosedGivesWayToANewResumedOne)
{
    // The service answers, then drops the connection it said it would keep.
    fake->SetScript(Script(R"([{"close_after": true}, {}])"));
    EXPECT_EQ(RegisterOnce(), "");
    ASSERT_TRUE(KeptSocketSeesTheClose(fake->Port()));
    const Core::TlsContextStats before = Core::GetTlsContextStats();
    EXPECT_EQ(RegisterOnce(), "");
    const Core::TlsContextStats after = Core::GetTlsContextStats();
    EXPECT_EQ(Connections(), (std::vector<int>{1, 2}));
    EXPECT_EQ(after.sharedHandshakes - before.sharedHandshakes, 1);
    EXPECT_EQ(after.sharedResumptions - before.sharedResumptions, 1);
}

TEST_F(KeptConnectionTest, RequestThatTheServiceReadIsNeverSentAgain)
{
    struct Case {
        const char* operation;
        const char* replies;
        std::vector<bool> succeeded;  // of three exchanges in a row
        std::vector<int> connections;  // of every request the service received
    };
    const Case cases[] = {
        // Read, then the kept connection is closed without a byte of reply: the exchange fails.
        {"RegisterOnline", R"([{}, {"close": true}, {}])", {true, false, true}, {1, 1, 2}},
        {"SetProcesses", R"([{}, {"close": true}, {}])", {true, false, true}, {1, 1, 2}},
        // A fault is an answer.
        {"RegisterOnline",
         R"([{}, {"fault": {"code": "Server", "string": "busy"}}, {}])",
         {true, false, true},
         {1, 1, 2}},
        // Nor is the first exchange on a new connection sent again.
        {"RegisterOnline", R"([{"close": true}, {}])", {false, true, true}, {1, 2, 2}},
    };
    const std::vector<Core::RunningProcessRecord> processes(3);
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.operation) + " " + test.replies);
        StartService(std::string("{") + kKeepAlive + R"(, "replies": {")" + test.operation + R"(": )" + test.replies +
                     "}}");
        std::vector<bool> succeeded;
        for (int exchange = 0; exchange < 3; ++exchange) {
            auto connection = Connect();
            if (std::string(test.operation) == "SetProcesses")
                succeeded.push_back(connection->setProcesses(kComputer, processes));
            else
                succeeded.push_back((connection->registerOnline(kComputer), connection->lastError.empty()));
        }
        EXPECT_EQ(succeeded, test.succeeded);
        std::vector<int> connections;
        for (const RecordedRequest& request : fake->RequestsFor(test.operation))
            connections.push_back(request.connection);
        EXPECT_EQ(connections, test.connections);
    }
}

TEST_F(KeptConnectionTest, RequestOfWhichNothingWasWrittenGoesOnceOnANewConnection)
{
    // The server holds its first connection without reading; the kept connection then fails on
    // its first write (its sending side is shut here), before a byte of the request went out.
    TlsServer server(TestPki(), TLS1_3_VERSION, {TlsServer::Step::AnswerAndHold});
    ConnectionSettings settings = Settings();
    settings.CustomServerAddress = std::string(kServiceHost) + ":" + std::to_string(server.Port());
    Connection(settings).registerOnline(kComputer);
    const int kept = ClientSocketTo(server.Port());
    ASSERT_GE(kept, 0);
    ASSERT_EQ(shutdown(kept, SHUT_WR), 0);

    Connection connection(settings);
    connection.registerOnline(kComputer);
    EXPECT_EQ(connection.lastError, "");
    ASSERT_TRUE(server.WaitFor("2 request"));
    EXPECT_EQ(server.Events(), (std::vector<std::string>{"1 request", "2 request"}));
}

TEST_F(KeptConnectionTest, UnaskedReplyOnAnIdleConnectionIsNeverReadAsTheNextOne)
{
    // Each reply carries a command that names it; the first is sent twice.
    auto reply = [](const std::string& name, const std::string& more = "") {
        return R"({"result": {"Request": [{"Command": "RESTART", "Arguments": ")" + name + R"("}]})" + more + "}";
    };
    StartService(Script("[" + reply("first", R"(, "unasked_copy": true)") + ", " + reply("second") + ", " +
                        reply("third") + "]"));
    for (const char* expected : {"first", "second", "third"}) {
        auto connection = Connect();
        const std::vector<ns1__Request*> commands = connection->registerOnline(kComputer);
        ASSERT_EQ(commands.size(), 1u) << connection->lastError;
        ASSERT_NE(commands[0]->Arguments, nullptr);
        EXPECT_EQ(*commands[0]->Arguments, expected);
    }
    // Another operation reads its own reply, too.
    EXPECT_TRUE(Connect()->getServerInfoForAccount());
    // The connection that held the copy was closed; the next one is kept.
    EXPECT_EQ(Connections(), (std::vector<int>{1, 2, 2}));
    EXPECT_EQ(fake->RequestsFor("GetServerInfoForAccount").at(0).connection, 2);
}

TEST_F(KeptConnectionTest, SessionTicketBetweenRequestsKeepsTheConnection)
{
    // A TLS 1.3 server may send a new session ticket at any time: it is no reply.
    TlsServer server(TestPki(), TLS1_3_VERSION, {TlsServer::Step::AnswerAndTicket});
    ConnectionSettings settings = Settings();
    settings.CustomServerAddress = std::string(kServiceHost) + ":" + std::to_string(server.Port());
    for (int exchange = 0; exchange < 2; ++exchange) {
        Connection connection(settings);
        connection.registerOnline(kComputer);
        EXPECT_EQ(connection.lastError, "");
    }
    EXPECT_EQ(server.Events(), (std::vector<std::string>{"1 request", "1 request"}));
}

TEST_F(KeptConnectionTest, ConnectionWhoseReplyWasNotReadToTheEndIsNotReused)
{
    std::string element = "<ns1:Odd";
    for (int i = 0; i < 100; ++i)
        element += " a" + std::to_string(i) + "=\\\"u\\\"";
    element += "/>";
    const std::string refused =
        R"({"raw_body": "<ns1:RegisterOnlineResponse>)" + element + R"(</ns1:RegisterOnlineResponse>"})";
    // An empty Body succeeds without the end of the reply being read.
    for (const std::string& second : {refused, std::string(R"({"raw_body": ""})")}) {
        SCOPED_TRACE(second);
        StartService(Script("[{}, " + second + ", {}]"));
        EXPECT_EQ(RegisterOnce(), "");
        const std::string error = RegisterOnce();
        if (second == refused)
            EXPECT_NE(error.find("too many attributes"), std::string::npos) << error;
        else
            EXPECT_EQ(error, "Empty response online");
        EXPECT_EQ(RegisterOnce(), "");
        EXPECT_EQ(Connections(), (std::vector<int>{1, 1, 2}));
    }
}

TEST_F(KeptConnectionTest, TricklingReplyOnAReusedConnectionIsCutAtTheTransferBound)
{
    fake->SetScript(Script(R"([{}, {"trickle": 1}, {}])"));
    EXPECT_EQ(RegisterOnce(), "");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(RegisterOnce(), "");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(Core::kTransferTimeout - 1));
    EXPECT_LT(took, std::chrono::seconds(Core::kTransferTimeout + 40));
    // Not sent again: bytes of the reply had come.
    EXPECT_EQ(RegisterOnce(), "");
    EXPECT_EQ(Connections(), (std::vector<int>{1, 1, 2}));
}

TEST_F(KeptConnectionTest, OnlyOneConnectionHoldsTheKeptOneAtATime)
{
    fake->SetScript(std::string("{") + kKeepAlive +
                    R"(, "stall_seconds": 5, "replies": {"RegisterOnline": [{}, {"stall": true}, {}]}})");
    EXPECT_EQ(RegisterOnce(), "");
    // This exchange holds the kept connection while the service stalls it...
    auto stalled = std::async(std::launch::async, [this] { return RegisterOnce(); });
    ASSERT_TRUE(WaitForRequests(2));
    // ...so this one makes its own.
    EXPECT_EQ(RegisterOnce(), "");
    // The stalled one is closed without a reply: the service had the request, so it fails.
    EXPECT_NE(stalled.get(), "");
    const std::vector<int> connections = Connections();
    ASSERT_EQ(connections.size(), 3u);
    EXPECT_EQ(connections[1], connections[0]);
    EXPECT_EQ(std::set<int>(connections.begin(), connections.end()).size(), 2u);

    // Many at once: every exchange gets an intact connection of its own.
    StartService(Script(""));
    std::vector<std::future<int>> threads;
    for (int thread = 0; thread < 4; ++thread) {
        threads.push_back(std::async(std::launch::async, [this] {
            int failures = 0;
            for (int exchange = 0; exchange < 10; ++exchange)
                failures += !RegisterOnce().empty();
            return failures;
        }));
    }
    for (auto& thread : threads)
        EXPECT_EQ(thread.get(), 0);
    EXPECT_EQ(Connections().size(), 40u);
    ExpectRequestsChecked();
}

TEST_F(KeptConnectionTest, KeptConnectionServesOnlyTheSameEndpoint)
{
    EXPECT_EQ(RegisterOnce(), "");
    ConnectionSettings settings = Settings();
    settings.CustomServerAddress = fake->Address(kCustomHost);
    Connection other(settings);
    other.registerOnline(kComputer);
    EXPECT_EQ(other.lastError, "");
    EXPECT_EQ(RegisterOnce(), "");
    EXPECT_EQ(Connections(), (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace ServiceTest
