// CPU time of one RegisterOnline exchange with the fake service over TLS on 127.0.0.1, each
// through a Connection of its own as the daemon makes them: on the connection that the exchange
// before left open (the service keeps it), and on a new connection that resumes the last TLS
// session (the service closes each one); for comparison, through a bare proxy that builds a TLS
// context of its own and loads the CA store (and the default paths) as gSOAP does.
// Runs as root, in a private mount namespace where the test CA is trusted.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "fake_service/fake_service.h"
#include "fake_service/isolated_host.h"
#include "platform/download.h"
#include "service/connection.h"
#include "soapHalvernSoapProxy.h"

namespace {

constexpr char kHost[] = "service.vexholm.test";
constexpr char kComputer[] = "6F1C2A52-0D3B-4E55-9A0B-3C7D2E1F9A10";
// The fake service keeps a connection open (for an hour), or closes it after each answer.
constexpr char kKeepsConnections[] = R"({"keep_alive": 3600})";
constexpr char kClosesConnections[] = "{}";

std::string setupError = "not set up";
std::unique_ptr<ServiceTest::FakeService> service;

void StartService()
{
    setupError = ServiceTest::IsolateHost();
    if (!setupError.empty())
        return;
    try {
        mkdir("/tmp/bench", 0700);
        ServiceTest::FakeService::Options options;
        options.directory = "/tmp/bench";
        options.pki = ServiceTest::MakePki("/tmp/bench", {kHost});
        options.lifetimeSeconds = 3600;
        ServiceTest::MapHostNames({kHost});
        ServiceTest::TrustCertificate(options.pki.caFile);
        service = std::make_unique<ServiceTest::FakeService>(options);
    } catch (const std::exception& error) {
        setupError = error.what();
    }
}

ConnectionSettings Settings()
{
    ConnectionSettings settings;
    settings.Username = "agent-user";
    settings.Password = "agent-secret";
    settings.UseCustomServer = true;
    settings.CustomServerAddress = service->Address(kHost);
    return settings;
}

// Exchanges through a new Connection each, the service scripted first.
void RegisterOnline(benchmark::State& state, const char* script)
{
    if (!setupError.empty())
        return state.SkipWithError(setupError.c_str());
    service->SetScript(script);
    const ConnectionSettings settings = Settings();
    // The first one leaves the connection that the timed ones reuse, if the service keeps it.
    std::make_unique<Connection>(settings)->registerOnline(kComputer);
    for (auto _ : state) {
        const auto connection = std::make_unique<Connection>(settings);
        connection->registerOnline(kComputer);
        if (!connection->lastError.empty())
            return state.SkipWithError(connection->lastError.c_str());
    }
}

void RegisterOnlineReusingTheConnection(benchmark::State& state)
{
    RegisterOnline(state, kKeepsConnections);
}
BENCHMARK(RegisterOnlineReusingTheConnection)->Unit(benchmark::kMillisecond);

void RegisterOnlineOnANewConnection(benchmark::State& state)
{
    RegisterOnline(state, kClosesConnections);
}
BENCHMARK(RegisterOnlineOnANewConnection)->Unit(benchmark::kMillisecond);

void RegisterOnlineWithOwnContext(benchmark::State& state)
{
    if (!setupError.empty())
        return state.SkipWithError(setupError.c_str());
    service->SetScript(kClosesConnections);
    InitializeServiceClient();
    const std::string endpoint = service->Url(kHost);
    const std::string caFile = Util::FindCaBundleFile();
    const std::string caPath = Util::FindCaDirectory();
    std::string username = "agent-user";
    std::string password = "agent-secret";
    std::string computer = kComputer;
    for (auto _ : state) {
        const auto proxy = std::make_unique<HalvernSoapProxy>(SOAP_C_UTFSTRING | SOAP_DOM_TREE);
        proxy->soap_endpoint = endpoint.c_str();
        proxy->cafile = caFile.c_str();
        proxy->capath = caPath.c_str();
        _ns1__RegisterOnline request;
        request.username = &username;
        request.password = &password;
        request.computerIdentifier = &computer;
        _ns1__RegisterOnlineResponse response;
        if (proxy->RegisterOnline(&request, response) != SOAP_OK)
            return state.SkipWithError("the exchange failed");
        proxy->destroy();
    }
}
BENCHMARK(RegisterOnlineWithOwnContext)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // The namespace is made while the process has one thread.
    StartService();
    if (setupError.empty()) {
        // The shared context is built by the first exchange of the process: the figures are
        // those of the exchanges after it.
        std::make_unique<Connection>(Settings())->registerOnline(kComputer);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    service.reset();
    return 0;
}
