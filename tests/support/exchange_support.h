// Fixture of the exchange tests: a private view of the host (see isolated_host.h) where the
// test host names resolve to 127.0.0.1 and the test CA is trusted, a fake management service
// per test, and the agent's configuration file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "fake_service/fake_service.h"
#include "service/connection.h"
#include "support/config_test_support.h"

namespace ServiceTest {

// Names in the test certificate; the wrong host resolves too but is not in it.
inline constexpr char kServiceHost[] = "service.vexholm.test";
inline constexpr char kCustomHost[] = "custom.vexholm.test";
inline constexpr char kWrongHost[] = "wrong-host.vexholm.test";
// At ::1 alone, in the certificate or not; at ::1 and then at 127.0.0.1, in the certificate.
inline constexpr char kSixHost[] = "six.vexholm.test";
inline constexpr char kWrongSixHost[] = "wrong-six.vexholm.test";
inline constexpr char kDualHost[] = "dual.vexholm.test";
// In the certificate and in no hosts file: its resolvers are asked for it.
inline constexpr char kResolvedHost[] = "resolved.vexholm.test";
// At 127.0.0.1 and not in the test certificate: a name with a '-' where a certificate's name may
// have another character.
inline constexpr char kDashedHost[] = "vexholm-local.test";
// A proxy's name, at 127.0.0.1.
inline constexpr char kProxyHost[] = "proxy.vexholm.test";

inline constexpr char kUser[] = "agent-user";
inline constexpr char kPassword[] = "agent-secret";
inline constexpr char kComputer[] = "6F1C2A52-0D3B-4E55-9A0B-3C7D2E1F9A10";

const Pki& TestPki();

// While it lives, the private view's resolvers are the name server at the address alone, asked as
// `options` (resolv.conf's) say.
class NameServerInUse {
public:
    NameServerInUse(const std::string& address, const std::string& options);
    ~NameServerInUse();
    NameServerInUse(const NameServerInUse&) = delete;
    NameServerInUse& operator=(const NameServerInUse&) = delete;

private:
    std::string saved_;
};

// The grace of the stop that the fixture's connections watch (ExchangeTest::StopRetries).
inline constexpr std::chrono::seconds kStopGrace{5};

struct ConfigFile {
    bool debug = true;
    bool logTraffic = false;
    std::string token;
    bool useCustomServer = true;
    std::string customServerAddress;  // empty: the fake service
    bool proxyEnabled = false;
    std::string proxyHost;
    int proxyPort = 0;
    std::string proxyUser;
    std::string proxyPassword;
    bool fileBrowsing = true;
};

class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The fake's script at the start of the test.
    virtual std::string InitialScript() const { return "{}"; }

    // Writes /etc/vexholm/config.xml and reads it into the configuration.
    void WriteConfig(const ConfigFile& config);
    // Settings that reach the fake service over https with the account's credentials.
    ConnectionSettings Settings(const std::string& token = "") const;
    std::unique_ptr<Connection> Connect(const std::string& token = "") const;
    // Every request the fake recorded passed its check of the request elements.
    void ExpectRequestsChecked() const;
    // The one request of that operation.
    RecordedRequest OnlyRequest(const std::string& operation) const;
    // Requests the stop that the connections watch, as the daemon's stop does: the exchanges
    // under way that carry nothing end, those that carry a result have kStopGrace, and the calls
    // that retry stop pausing; the next test's set-up starts it again.
    static void StopRetries();
    // Has the connections watch the stop given instead, which outlives their exchanges (null: the
    // fixture's own again).
    static void WatchStop(const Util::StopToken* stop);

    std::unique_ptr<Support::TempFolder> dir;
    std::unique_ptr<FakeService> fake;
};

}  // namespace ServiceTest
