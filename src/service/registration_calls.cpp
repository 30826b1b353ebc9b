// Registration, server and update calls.
#include <memory>
#include <sstream>
#include <stdexcept>

#include "service/call_support.h"
#include "service/connection.h"
#include "version.h"

using Core::Borrow;

namespace {

// What the update check reports about this agent.
constexpr int kComputerType = 2;

}  // namespace

std::vector<ns1__Request*> Connection::registerLinuxComputer(const Core::ComputerInformation& computer)
{
    ns1__ComputerInformation record;
    record.Identifier = Borrow(computer.identifier);
    record.Name = Borrow(computer.name);
    record.Group = Borrow(computer.group);
    record.Description = Borrow(computer.description);
    record.UpTime = Borrow(computer.upTime);
    record.IsOnline = computer.isOnline;
    record.ComputerType = computer.computerType;
    record.IsReadOnly = computer.isReadOnly;
    record.NotifyWhenOffline = computer.notifyWhenOffline;
    record.NotifyIPChange = computer.notifyIpChange;
    record.CPU = computer.cpu;
    record.Memory = computer.memory;
    record.Users = computer.users;
    record.WoWPort = computer.woWPort;
    record.Maintenance = computer.maintenance;
    record.ClientVersion = Borrow(computer.clientVersion);
    record.Features = Borrow(computer.features);
    record.GroupPolicySerialNumber = Borrow(computer.groupPolicySerialNumber);
    if (computer.systemFieldsHash)
        record.SystemFieldsHash = Borrow(*computer.systemFieldsHash);
    _ns1__RegisterLinuxComputer request;
    sign(request);
    request.computer = &record;
    _ns1__RegisterLinuxComputerResponse response;
    if (!succeeded(
            fetch("RegisterLinuxComputer", [&] { return client->proxy.RegisterLinuxComputer(&request, response); })))
        return {};
    if (!response.RegisterLinuxComputerResult) {
        lastError = "Empty response";
        return {};
    }
    return response.RegisterLinuxComputerResult->Request;
}

std::vector<ns1__Request*> Connection::registerOnline(const std::string& computerIdentifier)
{
    _ns1__RegisterOnline request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    _ns1__RegisterOnlineResponse response;
    if (!succeeded(fetch("RegisterOnline", [&] { return client->proxy.RegisterOnline(&request, response); })))
        return {};
    if (!response.RegisterOnlineResult) {
        lastError = "Empty response online";
        return {};
    }
    return response.RegisterOnlineResult->Request;
}

std::optional<Core::ServerInfo> Connection::getServerInfoForAccount()
{
    _ns1__GetServerInfoForAccount request;
    sign(request);
    _ns1__GetServerInfoForAccountResponse response;
    if (!succeeded(fetch("GetServerInfoForAccount",
                         [&] { return client->proxy.GetServerInfoForAccount(&request, response); })))
        return std::nullopt;
    const ns1__ServerInfo* reply = response.GetServerInfoForAccountResult;
    if (!reply)
        return std::nullopt;
    Core::ServerInfo info;
    info.minRefreshInterval = reply->MinRefreshInterval;
    info.maxRefreshInterval = reply->MaxRefreshInterval;
    if (reply->Features)
        info.features = *reply->Features;
    return info;
}

bool Connection::acknowledgeCommandRequest(const std::string& computerIdentifier, int requestId)
{
    _ns1__AcknowledgeCommandRequest request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    request.requestId = requestId;
    _ns1__AcknowledgeCommandRequestResponse response;
    // Only the exchange counts; the reply's own result is not looked at.
    return succeeded(deliver("AcknowledgeCommandRequest",
                             [&] { return client->proxy.AcknowledgeCommandRequest(&request, response); }));
}

std::optional<Core::ServiceUpdateInfo> Connection::checkForUpdate()
{
    std::string version(Version::kBuildNumberText);
    ns1__ServiceCurrentInfo info;
    info.ComputerType = kComputerType;
    info.CurrentVersion = &version;
    info.AgentArchitecture = ns1__AgentArchitectureType__ARM;
    info.AgentOS = ns1__AgentOSType__LINUX;
    _ns1__CheckForUpdate request;
    request.info = &info;
    _ns1__CheckForUpdateResponse response;
    if (!succeeded(fetch("CheckForUpdate", [&] { return client->proxy.CheckForUpdate(&request, response); })))
        return std::nullopt;
    const ns1__ServiceUpdateInfo* reply = response.CheckForUpdateResult;
    if (!reply)
        return std::nullopt;
    Core::ServiceUpdateInfo update;
    if (reply->CurrentVersion)
        update.currentVersion = *reply->CurrentVersion;
    if (reply->UpdateUrl)
        update.updateUrl = *reply->UpdateUrl;
    if (reply->UpdateMD5)
        update.updateMd5 = *reply->UpdateMD5;
    return update;
}

std::optional<std::string> Connection::getServerSupportedFeatures(const std::string& systemIdentifier)
{
    _ns1__GetServerSupportedFeatures request;
    sign(request);
    request.systemIdentifier = Borrow(systemIdentifier);
    _ns1__GetServerSupportedFeaturesResponse response;
    const int status = fetch("GetServerSupportedFeatures",
                             [&] { return client->proxy.GetServerSupportedFeatures_(&request, response); });
    if (status == SOAP_OK) {
        if (!response.GetServerSupportedFeaturesResult)
            return std::nullopt;
        return *response.GetServerSupportedFeaturesResult;
    }
    reportError(status);
    if (status == SOAP_TCP_ERROR || status == SOAP_HTTP_ERROR || status == SOAP_SSL_ERROR || status == 403 ||
        status == 407) {
        std::ostringstream text;
        text << "Connection error: ERROR_CODE:" << status << ", ERROR_MESSAGE: " << lastError << "\n";
        throw std::runtime_error(text.str());
    }
    return std::nullopt;
}

bool Connection::setComputerReportStatistics(const std::string& computerIdentifier, bool retry, int retryAfterMinutes,
                                             const std::vector<Core::ReportStatisticRecord>& items)
{
    _ns1__SetComputerReportStatistics request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    // The serializers only read the bytes.
    std::vector<xsd__base64Binary> data(items.size());
    std::vector<ns1__ReportStatistic> records(items.size());
    ns1__ArrayOfReportStatistic list;
    for (std::size_t i = 0; i < items.size(); ++i) {
        data[i].__ptr = reinterpret_cast<unsigned char*>(const_cast<char*>(items[i].data.data()));
        data[i].__size = static_cast<int>(items[i].data.size());
        records[i].ModuleId = items[i].moduleId;
        records[i].Data = &data[i];
        list.ReportStatistic.push_back(&records[i]);
    }
    ns1__ReportStatistics statistics;
    statistics.Retry = retry;
    statistics.RetryAfter = retryAfterMinutes;
    statistics.Items = &list;
    request.statistics = &statistics;
    _ns1__SetComputerReportStatisticsResponse response;
    return succeeded(deliver("SetComputerReportStatistics",
                             [&] { return client->proxy.SetComputerReportStatistics(&request, response); }));
}
