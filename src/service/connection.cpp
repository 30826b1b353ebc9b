#include "service/connection.h"

#include <csignal>

#include <jansson.h>
#include <syslog.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "config/configuration.h"
#include "gsoap/logging.h"
#include "platform/codecs.h"
#include "platform/download.h"
#include "platform/log.h"
#include "platform/stop_line.h"
#include "platform/stop_token.h"
#include "platform/strings.h"
#include "service/call_support.h"
#include "service/exchange_bounds.h"
#include "service/kept_connection.h"
#include "service/reply_guard.h"
#include "service/service_url.h"
#include "service/tls_context.h"
#include "service/traffic_log.h"

namespace {

constexpr char kServicePath[] = "/Halvern.asmx";
constexpr char kInboundLogPath[] = "/var/log/vexholm_inbound.log";
constexpr char kOutboundLogPath[] = "/var/log/vexholm_outbound.log";

struct EndpointRecord {
    std::mutex mutex;
    AgentCommunicationEndpoint endpoint;
};

EndpointRecord& ProcessEndpoint()
{
    static EndpointRecord record;
    return record;
}

struct AnnouncedEndpoint {
    std::mutex mutex;
    std::string endpoint;
};

AnnouncedEndpoint& LastAnnounced()
{
    static AnnouncedEndpoint announced;
    return announced;
}

// The exchanges that carry a result and are under way, by what names them, for a stop that ends the
// daemon at once. Never destroyed: a thread may still end its exchange as the process exits.
struct ExchangesUnderWay {
    std::mutex mutex;
    std::uint64_t last = 0;
    std::map<std::uint64_t, std::string> whats;
};

ExchangesUnderWay& UnderWay()
{
    static ExchangesUnderWay* const instance = new ExchangesUnderWay;
    return *instance;
}

// The CA locations; a search that fails (a parent directory that cannot be read) finds none.
template <typename Find>
std::string FindOrNothing(Find find)
{
    try {
        return find();
    } catch (const std::filesystem::filesystem_error&) {
        return {};
    }
}

// A number as stream extraction into an int reads it: blanks, a sign, digits.
std::optional<long> LeadingInt(const std::string& text)
{
    std::istringstream stream(text);
    int value = 0;
    if (!(stream >> value))
        return std::nullopt;
    return value;
}

// The TLS library is set up before the first context exists.
std::string CaFileAfterTlsSetup()
{
    InitializeServiceClient();
    return FindOrNothing(Util::FindCaBundleFile);
}

}  // namespace

void InitializeServiceClient()
{
    static std::once_flag once;
    std::call_once(once, [] {
        soap_ssl_init();
        // TLS writes go through OpenSSL's own write(): a peer that closes early must give
        // an error, not end the process.
        std::signal(SIGPIPE, SIG_IGN);
    });
}

ConnectionSettings Connection::loadSettings()
{
    const AgentCommunicationEndpoint announced = agentCommunicationEndpoint();
    const Core::Configuration& configuration = ::configuration();
    ConnectionSettings settings;
    settings.Username = configuration.GetUsername();
    settings.Password = configuration.GetPassword();
    if (announced.url) {
        settings.Token = announced.token ? *announced.token : configuration.GetToken();
        settings.UseCustomServer = true;
        settings.CustomServerAddress = *announced.url;
    } else {
        settings.UseCustomServer = configuration.GetUseCustomServer();
        settings.CustomServerAddress = configuration.GetCustomServerAddress();
        settings.Token = configuration.GetToken();
    }
    settings.ProxyEnabled = configuration.GetProxyEnabled();
    settings.ProxyHost = configuration.GetProxyHost();
    settings.ProxyPort = configuration.GetProxyPort();
    settings.ProxyUser = configuration.GetProxyUser();
    settings.ProxyPassword = configuration.GetProxyPassword();
    return settings;
}

AgentCommunicationEndpoint Connection::agentCommunicationEndpoint()
{
    EndpointRecord& record = ProcessEndpoint();
    std::lock_guard lock(record.mutex);
    return record.endpoint;
}

void Connection::setAgentCommunicationEndpoint(const AgentCommunicationEndpoint& endpoint)
{
    if (endpoint.url)
        Log::Debug("Setting agent communication URL to %s", endpoint.url->c_str());
    else
        Log::Debug("Clearing agent communication data");
    EndpointRecord& record = ProcessEndpoint();
    std::lock_guard lock(record.mutex);
    record.endpoint = endpoint;
}

Connection::Connection() : Connection(loadSettings())
{
}

Connection::Connection(const ConnectionSettings& settings)
    : caFile(CaFileAfterTlsSetup()),
      caPath(FindOrNothing(Util::FindCaDirectory)),
      // The DOM flag keeps the reader from instantiating types that a reply names itself
      // (an element with an id and xsi:type xsd:anyType would recurse without end).
      client(std::make_unique<Client>(SOAP_C_UTFSTRING | SOAP_DOM_TREE | SOAP_IO_KEEPALIVE)),
      username(settings.Username),
      password(settings.Password),
      proxyHost(settings.ProxyHost),
      proxyPort(settings.ProxyPort),
      proxyUser(settings.ProxyUser),
      proxyPassword(settings.ProxyPassword),
      authorizationHeader("Authorization: Bearer " + settings.Token)
{
    sendsBearerHeader = !settings.Token.empty();
    if (sendsBearerHeader) {
        client->proxy.http_extra_header = authorizationHeader.c_str();
        endpoint = settings.UseCustomServer && !settings.CustomServerAddress.empty()
                       ? normalizeServiceUrl(settings.CustomServerAddress)
                       : getEndpointUrlFromToken(settings.Token);
    } else {
        endpoint = getEndpointUrl(settings.Username, settings.UseCustomServer, settings.CustomServerAddress);
    }
    client->proxy.soap_endpoint = endpoint.c_str();

    if (Log::Debugging()) {
        AnnouncedEndpoint& announced = LastAnnounced();
        std::lock_guard lock(announced.mutex);
        if (announced.endpoint != endpoint) {
            announced.endpoint = endpoint;
            Log::Debug("Connection to: %s port %s", endpoint.c_str(), std::to_string(port).c_str());
        }
    }

    Core::ApplyReplyLimits(&client->proxy);
    // Without the watch the runtime would connect and check the service's certificate its own way.
    transportWatched_ = Core::RegisterTransportWatch(&client->proxy) == SOAP_OK;

    if (settings.ProxyEnabled) {
        client->proxy.proxy_host = proxyHost.c_str();
        client->proxy.proxy_port = proxyPort;
        if (!proxyUser.empty() && !proxyPassword.empty()) {
            client->proxy.proxy_userid = proxyUser.c_str();
            client->proxy.proxy_passwd = proxyPassword.c_str();
        }
    }

    // The server's certificate and host name are always verified (the context's default).
    if (!caFile.empty())
        client->proxy.cafile = caFile.c_str();
    if (!caPath.empty())
        client->proxy.capath = caPath.c_str();
    Core::CountCaLoads(client->proxy);
    // The CA store is loaded once per process; a proxied exchange keeps a context of its own.
    if (!settings.ProxyEnabled)
        Core::UseSharedTlsContext(client->proxy, {caFile, caPath});
    // Made and checked with the same settings, a connection serves any Connection that has them.
    keptConnectionKey = endpoint + '\n' + caFile + '\n' + caPath;
    if (settings.ProxyEnabled)
        keptConnectionKey += '\n' + proxyHost + ':' + std::to_string(proxyPort) + '\n' + proxyUser + '\n' + proxyPassword;

    if (::configuration().GetLogTraffic())
        openTrafficLogs();
}

Connection::~Connection()
{
    leaveUnderWay();
    if (outboundLog) {
        soap_set_logging_outbound(&client->proxy, nullptr);
        std::fclose(outboundLog);
    }
    if (inboundLog) {
        soap_set_logging_inbound(&client->proxy, nullptr);
        std::fclose(inboundLog);
    }
    Core::ReleaseSharedTlsContext(client->proxy, client->proxy.error == SOAP_OK);
    client->proxy.destroy();
}

void Connection::openTrafficLogs()
{
    if (soap_register_plugin_arg(&client->proxy, logging, nullptr) != SOAP_OK)
        return;
    inboundLog = Core::OpenTrafficLog(kInboundLogPath);
    if (inboundLog)
        soap_set_logging_inbound(&client->proxy, inboundLog);
    outboundLog = Core::OpenTrafficLog(kOutboundLogPath);
    if (outboundLog)
        soap_set_logging_outbound(&client->proxy, outboundLog);
}

std::string Connection::getEndpointUrl(const std::string& userName, bool useCustomServer,
                                       const std::string& customServerAddress)
{
    if (useCustomServer && !customServerAddress.empty())
        return normalizeServiceUrl(customServerAddress);
    return Core::GetServiceUrl(userName, true);
}

std::string Connection::getEndpointUrlFromToken(const std::string& token)
{
    const std::vector<std::string> parts = Util::Split(token, '.');
    if (parts.size() < 2 || parts[1].empty())
        return {};
    std::string payload;
    Util::Base64Decode(payload, parts[1]);
    if (payload.empty())
        return {};
    json_t* claims = Util::ParseJson(payload);
    if (!claims)
        return {};
    std::string result;
    auto claimText = [claims](const char* name) -> std::optional<std::string> {
        json_t* claim = json_object_get(claims, name);
        if (!claim)
            return std::nullopt;
        const char* text = json_string_value(claim);
        return std::string(text ? text : "");
    };
    if (const std::optional<std::string> server = claimText("srv")) {
        if (!server->empty())
            result = normalizeServiceUrl(*server);
    } else if (const std::optional<std::string> user = claimText("usr")) {
        if (!user->empty())
            result = Core::GetServiceUrl(*user, true);
    }
    json_decref(claims);
    return result;
}

std::string Connection::normalizeServiceUrl(const std::string& serverAddress)
{
    std::string host = Util::ToLower(serverAddress);
    if (Util::StartsWith(host, "http://"))
        host.erase(0, 7);
    else if (Util::StartsWith(host, "https://"))
        host.erase(0, 8);

    std::string portText;
    const std::size_t colon = host.find(':');
    if (colon != std::string::npos) {
        const std::optional<long> number = LeadingInt(host.substr(colon + 1));
        if (number && *number >= 1 && *number <= 65535) {
            port = static_cast<std::uint16_t>(*number);
            portText = ":" + std::to_string(*number);
        }
        host.erase(colon);
    }

    std::string url = "https://" + host + portText;
    if (!Util::EndsWith(host, Util::ToLower(kServicePath)))
        url += kServicePath;
    return url;
}

bool Connection::prepareExchange(Core::Carries carries)
{
    stopped_ = false;
    requestSent_ = false;
    if (sendsBearerHeader)
        client->proxy.http_extra_header = authorizationHeader.c_str();
    if (endpoint.empty()) {
        // With an empty endpoint the runtime would write the request to the standard output.
        soap_set_sender_error(&client->proxy, "No service endpoint", "The endpoint of the management service is empty",
                              SOAP_CLI_FAULT);
        return false;
    }
    if (!transportWatched_) {
        soap_set_sender_error(&client->proxy, "No transport", "The transport of the exchange could not be set up",
                              SOAP_PLUGIN_ERROR);
        return false;
    }
    // Not even a kept connection is taken when the stop has ended the exchange already.
    if (Core::StopFor(carries).Over()) {
        Core::NoteStop(client->proxy, SOAP_TCP_ERROR);
        return false;
    }
    Core::LendKeptConnection(client->proxy, keptConnectionKey, carries);
    return true;
}

void Connection::enterUnderWay(const std::string& what)
{
    ExchangesUnderWay& underWay = UnderWay();
    std::lock_guard lock(underWay.mutex);
    underWay_ = ++underWay.last;
    underWay.whats.emplace(underWay_, what);
}

void Connection::leaveUnderWay()
{
    if (underWay_ == 0)
        return;
    ExchangesUnderWay& underWay = UnderWay();
    std::lock_guard lock(underWay.mutex);
    underWay.whats.erase(underWay_);
    underWay_ = 0;
}

void Connection::nameExchangesUnderWay(const char* why)
{
    ExchangesUnderWay& underWay = UnderWay();
    std::lock_guard lock(underWay.mutex);
    for (const auto& [id, what] : underWay.whats)
        Util::StopLine::Name("%s not delivered: %s", what.c_str(), why);
}

bool Connection::resendOnNewConnection()
{
    if (!Core::ResendOnNewConnection(client->proxy))
        return false;
    if (sendsBearerHeader)
        client->proxy.http_extra_header = authorizationHeader.c_str();
    return true;
}

void Connection::finishExchange(Core::Carries carries, const std::string& what, int status)
{
    leaveUnderWay();
    // A request that went out whole may have reached the service: only its reply is missing.
    requestSent_ = status != SOAP_OK && Core::RequestSent(client->proxy);
    Core::KeepConnection(client->proxy, keptConnectionKey, status == SOAP_OK);
    const Core::ExchangeStop stop = Core::StopFor(carries);
    stopped_ = status != SOAP_OK && stop.Over();
    if (!stopped_)
        return;
    if (carries == Core::Carries::Result && requestSent_)
        Util::StopLine::Name("%s not confirmed within the %g s a stop allows", what.c_str(),
                             std::chrono::duration<double>(stop.token->Grace()).count());
    else if (carries == Core::Carries::Result)
        Util::StopLine::Name("%s not sent within the %g s a stop allows", what.c_str(),
                             std::chrono::duration<double>(stop.token->Grace()).count());
    else
        Log::Debug("Stopping: %s cut by the stop", what.c_str());
}

bool Connection::succeeded(int status)
{
    if (status == SOAP_OK)
        return true;
    reportError(status);
    return false;
}

void Connection::reportError(int status)
{
    std::ostringstream stream;
    client->proxy.soap_stream_fault(stream);
    lastError = stream.str();
    if (lastError.empty()) {
        stream << "Unknown error " << status;
        lastError = stream.str();
    }
    Log::Debug("Connection error: ERROR_CODE: %d, ERROR_MESSAGE:  %s", status, lastError.c_str());
}
