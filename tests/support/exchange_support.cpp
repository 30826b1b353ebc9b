#include "support/exchange_support.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "config/configuration.h"
#include "fake_service/isolated_host.h"
#include "platform/background_threads.h"
#include "support/log_capture.h"
#include "support/stop_line_capture.h"
#include "support/wait.h"

namespace ServiceTest {

namespace {

std::string isolationError = "not set up";
std::string setupError;
Pki pki;

// Runs once per test process, before any test and while the process has one thread.
class IsolatedHostEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        isolationError = IsolateHost();
        if (!isolationError.empty())
            return;
        try {
            mkdir("/tmp/pki", 0700);
            mkdir("/etc/vexholm", 0755);
            pki = MakePki("/tmp/pki", {kServiceHost, kCustomHost, kSixHost, kDualHost, kResolvedHost});
            MapHostNames({kServiceHost, kCustomHost, kWrongHost, kDashedHost, kProxyHost});
            MapHostNames({kSixHost, kWrongSixHost, kDualHost}, "::1");
            MapHostNames({kDualHost});
            TrustCertificate(pki.caFile);
        } catch (const std::exception& error) {
            setupError = error.what();
        }
    }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new IsolatedHostEnvironment);

// The stop the connections' retries watch; it outlives every sender thread of a test.
Util::StopToken& RetryStop()
{
    static Util::StopToken stop(kStopGrace);
    return stop;
}

std::string Xml(const std::string& text)
{
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '"': escaped += "&quot;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

const char* Bool(bool value)
{
    return value ? "true" : "false";
}

}  // namespace

const Pki& TestPki()
{
    return pki;
}

NameServerInUse::NameServerInUse(const std::string& address, const std::string& options)
{
    std::ifstream in("/etc/resolv.conf");
    saved_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::ofstream("/etc/resolv.conf", std::ios::trunc) << "nameserver " << address << "\noptions " << options << "\n";
}

NameServerInUse::~NameServerInUse()
{
    std::ofstream("/etc/resolv.conf", std::ios::trunc) << saved_;
}

void ExchangeTest::SetUp()
{
    if (!isolationError.empty())
        GTEST_SKIP() << "needs a private mount namespace: " << isolationError;
    ASSERT_EQ(setupError, "");
    dir = std::make_unique<Support::TempFolder>();
    FakeService::Options options;
    options.directory = dir->Path();
    options.pki = pki;
    options.script = InitialScript();
    fake = std::make_unique<FakeService>(options);
    Connection::setAgentCommunicationEndpoint({});
    RetryStop().Reset();
    RetryStop().Start();
    Connection::stopWith(&RetryStop());
    std::remove("/var/log/vexholm_inbound.log");
    std::remove("/var/log/vexholm_outbound.log");
    WriteConfig(ConfigFile{});
    Support::FlushStopLine();
    Support::ClearLog();
}

void ExchangeTest::StopRetries()
{
    RetryStop().Request();
}

void ExchangeTest::WatchStop(const Util::StopToken* stop)
{
    Connection::stopWith(stop ? stop : &RetryStop());
}

void ExchangeTest::TearDown()
{
    // What the test started in the background (a terminal's reports, a view) may still talk to
    // the fake service and use the TLS library, which the program's exit releases: it ends first.
    Util::BackgroundThreads& threads = Util::BackgroundThreads::Instance();
    EXPECT_TRUE(threads.WaitIdle(Support::kGenerousDeadline)) << threads.Running() << " background thread(s) still run";
    fake.reset();
    dir.reset();
}

void ExchangeTest::WriteConfig(const ConfigFile& config)
{
    const std::string address =
        config.customServerAddress.empty() ? fake->Address(kServiceHost) : config.customServerAddress;
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n"
        << "  <debug>" << Bool(config.debug) << "</debug>\n"
        << "  <logTraffic>" << Bool(config.logTraffic) << "</logTraffic>\n"
        << "  <Account Username=\"" << kUser << "\" Password=\"" << kPassword << "\" Token=\"" << Xml(config.token)
        << "\" UseCustomServer=\"" << Bool(config.useCustomServer) << "\" CustomServerAddress=\"" << Xml(address)
        << "\"/>\n"
        << "  <ComputerInformation Name=\"host-1\" Group=\"Lab\"/>\n"
        << "  <Proxy Enabled=\"" << Bool(config.proxyEnabled) << "\" Host=\"" << Xml(config.proxyHost)
        << "\" Port=\"" << config.proxyPort << "\" User=\"" << Xml(config.proxyUser) << "\" Password=\""
        << Xml(config.proxyPassword) << "\"/>\n"
        << "  <FileBrowsing Enabled=\"" << Bool(config.fileBrowsing) << "\"/>\n"
        << "</config>\n";
    Support::WriteText("/etc/vexholm/config.xml", xml.str());
    ASSERT_TRUE(Core::Configuration::Instance().Read());
}

ConnectionSettings ExchangeTest::Settings(const std::string& token) const
{
    ConnectionSettings settings;
    settings.Username = kUser;
    settings.Password = kPassword;
    settings.UseCustomServer = true;
    settings.CustomServerAddress = fake->Address(kServiceHost);
    settings.Token = token;
    return settings;
}

std::unique_ptr<Connection> ExchangeTest::Connect(const std::string& token) const
{
    return std::make_unique<Connection>(Settings(token));
}

void ExchangeTest::ExpectRequestsChecked() const
{
    for (const RecordedRequest& request : fake->Requests())
        EXPECT_EQ(request.error, "") << "request " << request.seq << " (" << request.operation << ")";
}

RecordedRequest ExchangeTest::OnlyRequest(const std::string& operation) const
{
    const std::vector<RecordedRequest> requests = fake->RequestsFor(operation);
    EXPECT_EQ(requests.size(), 1u) << operation;
    return requests.empty() ? RecordedRequest{} : requests.front();
}

}  // namespace ServiceTest
