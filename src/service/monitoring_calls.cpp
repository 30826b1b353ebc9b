// Monitoring uploads: usage histories, monitoring results and response times. Value lists
// are copied in the caller's order; record lists are made from the caller's records for the
// one call.
#include "service/call_support.h"
#include "service/connection.h"

using Core::Borrow;
using Core::WireRecords;

namespace {

ns1__ArrayOfInt IntList(const std::vector<int>& values)
{
    ns1__ArrayOfInt list;
    list.int_ = values;
    return list;
}

ns1__ArrayOfLong LongList(const std::vector<std::int64_t>& values)
{
    ns1__ArrayOfLong list;
    list.long_.assign(values.begin(), values.end());
    return list;
}

ns1__ArrayOfDecimal DecimalList(const std::vector<double>& values)
{
    ns1__ArrayOfDecimal list;
    list.decimal = values;
    return list;
}

ns1__ComputerStatisticsType StatisticsTypeOnWire(Core::StatisticsType type)
{
    switch (type) {
    case Core::StatisticsType::CpuUsage:
        return ns1__ComputerStatisticsType__CPU_USCOREUSAGE;
    case Core::StatisticsType::FreeMemory:
        return ns1__ComputerStatisticsType__FREE_USCOREMEMORY;
    case Core::StatisticsType::TotalMemory:
        return ns1__ComputerStatisticsType__TOTAL_USCOREMEMORY;
    case Core::StatisticsType::SystemDrive:
        return ns1__ComputerStatisticsType__SYSTEM_USCOREDRIVE;
    case Core::StatisticsType::StorageSpace:
        return ns1__ComputerStatisticsType__STORAGE_USCORESPACE;
    case Core::StatisticsType::Ipv4:
        return ns1__ComputerStatisticsType__IPV4;
    }
    return ns1__ComputerStatisticsType__CPU_USCOREUSAGE;
}

ns1__PingResponseResultType PingResponseOnWire(Core::PingResponseStatus status)
{
    switch (status) {
    case Core::PingResponseStatus::Normal:
        return ns1__PingResponseResultType__NORMAL;
    case Core::PingResponseStatus::Error:
        return ns1__PingResponseResultType__ERROR;
    default:
        return ns1__PingResponseResultType__WARNING;
    }
}

ns1__SSLCertificateStatus CertificateStatusOnWire(Core::CertificateStatus status)
{
    switch (status) {
    case Core::CertificateStatus::Valid:
        return ns1__SSLCertificateStatus__VALID;
    case Core::CertificateStatus::Warning:
        return ns1__SSLCertificateStatus__WARNING;
    case Core::CertificateStatus::Invalid:
        return ns1__SSLCertificateStatus__INVALID;
    default:
        return ns1__SSLCertificateStatus__UNKNOWN;
    }
}

ns1__WebUrlStatus WebSiteStatusOnWire(Core::WebSiteStatus status)
{
    switch (status) {
    case Core::WebSiteStatus::Success:
        return ns1__WebUrlStatus__SUCCESS;
    case Core::WebSiteStatus::Error:
        return ns1__WebUrlStatus__ERROR;
    default:
        return ns1__WebUrlStatus__UNKNOWN;
    }
}

}  // namespace

bool Connection::setCPUHistory(const std::string& computerIdentifier, const std::vector<int>& percentages)
{
    _ns1__SetCPUHistory request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__ArrayOfInt list = IntList(percentages);
    ns1__CPUHistory payload;
    payload.CPUPercentage = &list;
    request.cpuHistory = &payload;
    _ns1__SetCPUHistoryResponse response;
    return succeeded(deliver("SetCPUHistory", [&] { return client->proxy.SetCPUHistory(&request, response); }));
}

bool Connection::setMemoryHistory(const std::string& computerIdentifier, const std::vector<int>& percentages)
{
    _ns1__SetMemoryHistory request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__ArrayOfInt list = IntList(percentages);
    ns1__MemoryHistory payload;
    payload.UsedMemoryPercentage = &list;
    request.memoryHistory = &payload;
    _ns1__SetMemoryHistoryResponse response;
    return succeeded(deliver("SetMemoryHistory", [&] { return client->proxy.SetMemoryHistory(&request, response); }));
}

bool Connection::setPingHistory(const std::string& computerIdentifier, const std::string& host,
                                const std::vector<std::int64_t>& times)
{
    _ns1__SetPingHistory request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__ArrayOfLong list = LongList(times);
    ns1__PingHistory payload;
    payload.Address = Borrow(host);
    payload.LastPingRoundtripTime = &list;
    request.pingHistory = &payload;
    _ns1__SetPingHistoryResponse response;
    return succeeded(deliver("SetPingHistory", [&] { return client->proxy.SetPingHistory(&request, response); }));
}

bool Connection::setPingHistories(const std::string& computerIdentifier,
                                  const std::map<std::string, std::vector<std::int64_t>>& timesByHost)
{
    _ns1__SetPingHistories request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    // Sized before any pointer into them is taken; they do not move afterwards.
    std::vector<ns1__ArrayOfLong> times;
    std::vector<ns1__PingHistory> histories(timesByHost.size());
    times.reserve(timesByHost.size());
    ns1__ArrayOfPingHistory list;
    std::size_t next = 0;
    for (const auto& [host, values] : timesByHost) {
        times.push_back(LongList(values));
        ns1__PingHistory& history = histories[next++];
        history.Address = Borrow(host);
        history.LastPingRoundtripTime = &times.back();
        list.PingHistory.push_back(&history);
    }
    request.pingHistories = &list;
    _ns1__SetPingHistoriesResponse response;
    return succeeded(deliver("SetPingHistories", [&] { return client->proxy.SetPingHistories(&request, response); }));
}

bool Connection::setComputerStatistics(const std::string& computerIdentifier,
                                       const std::vector<Core::ComputerStatistic>& statistics)
{
    // A copy for the record fields to point into.
    std::vector<Core::ComputerStatistic> values = statistics;
    std::vector<ns1__ComputerStatisticsDetails> records;
    const std::vector<ns1__ComputerStatisticsDetails*> details =
        WireRecords(records, values, [](ns1__ComputerStatisticsDetails& record, Core::ComputerStatistic& value) {
            record.DateTime = value.dateTime;
            record.ValueType = StatisticsTypeOnWire(value.type);
            record.ValueString = &value.valueString;
            record.ValueInteger = &value.valueInteger;
            record.ValueNumeric = &value.valueNumeric;
            record.ValueBoolean = &value.valueBoolean;
            record.ValueObject = value.valueObject ? &*value.valueObject : nullptr;
            record.ValueIntegerMin = &value.valueIntegerMin;
            record.ValueNumericMin = &value.valueNumericMin;
            record.ValueIntegerMax = &value.valueIntegerMax;
            record.ValueNumericMax = &value.valueNumericMax;
        });
    _ns1__SetComputerStatistics request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__ArrayOfComputerStatisticsDetails list;
    list.ComputerStatisticsDetails = details;
    ns1__ComputerStatistics payload;
    payload.AdHoc = false;
    payload.AdHocReportType = nullptr;
    payload.Details = &list;
    request.statistics = &payload;
    _ns1__SetComputerStatisticsResponse response;
    return succeeded(
        deliver("SetComputerStatistics", [&] { return client->proxy.SetComputerStatistics(&request, response); }));
}

bool Connection::setPortStatuses(const std::string& computerIdentifier,
                                 const std::vector<Core::PortStatusRecord>& statuses)
{
    std::vector<ns1__PortStatus> records;
    const std::vector<ns1__PortStatus*> ports =
        WireRecords(records, statuses, [](ns1__PortStatus& record, const Core::PortStatusRecord& port) {
            record.Number = port.number;
            record.Name = Borrow(port.name);
            record.ProtocolType = port.protocol == Core::PortProtocol::Udp ? ns1__PortProtocolType__UDP
                                                                            : ns1__PortProtocolType__TCP;
            record.LocalComputer = port.localComputer;
            record.RemoteComputer = port.remoteComputer ? Borrow(*port.remoteComputer) : nullptr;
            record.Status = port.open ? ns1__PortStatusType__OPENED : ns1__PortStatusType__CLOSED;
        });
    _ns1__SetPortStatuses request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__ArrayOfPortStatus list;
    list.PortStatus = ports;
    ns1__PortStatuses payload;
    payload.Ports = &list;
    request.portStatues = &payload;
    _ns1__SetPortStatusesResponse response;
    return succeeded(deliver("SetPortStatuses", [&] { return client->proxy.SetPortStatuses(&request, response); }));
}

bool Connection::setNetworkStatuses(const std::string& computerIdentifier,
                                    const std::vector<Core::NetworkStatusRecord>& statuses)
{
    _ns1__SetNetworkStatuses request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    std::vector<ns1__NetworkStatus> records;
    ns1__ArrayOfNetworkStatus list;
    list.NetworkStatus =
        WireRecords(records, statuses, [](ns1__NetworkStatus& record, const Core::NetworkStatusRecord& status) {
            record.Id = Borrow(status.id);
            record.Name = Borrow(status.name);
            record.Type = Borrow(status.type);
            record.Status = Borrow(status.status);
            record.IPAddresses = Borrow(status.ipAddresses);
            record.DownloadPerSecond = Borrow(status.downloadPerSecond);
            record.UploadPerSecond = Borrow(status.uploadPerSecond);
            record.DownloadPerSecondValue = status.downloadPerSecondValue;
            record.UploadPerSecondValue = status.uploadPerSecondValue;
        });
    ns1__NetworkStatuses payload;
    payload.Interfaces = &list;
    request.statuses = &payload;
    _ns1__SetNetworkStatusesResponse response;
    return succeeded(
        deliver("SetNetworkStatuses", [&] { return client->proxy.SetNetworkStatuses(&request, response); }));
}

bool Connection::setNetworkHistory(const std::string& computerIdentifier, const std::string& interfaceIdentifier,
                                   const std::vector<double>& upload, const std::vector<double>& download)
{
    _ns1__SetNetworkHistory request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__ArrayOfDecimal uploadList = DecimalList(upload);
    ns1__ArrayOfDecimal downloadList = DecimalList(download);
    ns1__NetworkHistory payload;
    payload.NetworkInterfaceId = Borrow(interfaceIdentifier);
    payload.Upload = &uploadList;
    payload.Download = &downloadList;
    request.networkHistory = &payload;
    _ns1__SetNetworkHistoryResponse response;
    return succeeded(deliver("SetNetworkHistory", [&] { return client->proxy.SetNetworkHistory(&request, response); }));
}

bool Connection::setUrls(const std::string& computerIdentifier, const std::vector<Core::WebSiteRecord>& sites)
{
    std::vector<ns1__WebUrl> records;
    const std::vector<ns1__WebUrl*> urls =
        WireRecords(records, sites, [](ns1__WebUrl& record, const Core::WebSiteRecord& site) {
            record.Key = Borrow(site.key);
            record.Name = Borrow(site.name);
            record.Url = Borrow(site.url);
            record.Status = WebSiteStatusOnWire(site.status);
            record.StatusString = Borrow(site.statusString);
            record.LastChecked = const_cast<std::time_t*>(&site.lastChecked);
            record.ResponseTime = site.responseTime;
            record.ResponseCode = site.responseCode;
        });
    _ns1__SetUrls request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__ArrayOfWebUrl list;
    list.WebUrl = urls;
    ns1__WebUrls payload;
    payload.Urls = &list;
    request.urls = &payload;
    _ns1__SetUrlsResponse response;
    return succeeded(deliver("SetUrls", [&] { return client->proxy.SetUrls(&request, response); }));
}

bool Connection::setSSLCertificates(const std::string& computerIdentifier,
                                    const std::vector<Core::CertificateRecord>& checked)
{
    std::vector<ns1__SSLCertificate> records;
    const std::vector<ns1__SSLCertificate*> certificates =
        WireRecords(records, checked, [](ns1__SSLCertificate& record, const Core::CertificateRecord& certificate) {
            record.ServerName = Borrow(certificate.serverName);
            record.Port = certificate.port;
            record.Status = CertificateStatusOnWire(certificate.status);
            record.StatusString = Borrow(certificate.statusString);
            record.LastChecked = const_cast<std::time_t*>(&certificate.lastChecked);
        });
    _ns1__SetSSLCertificates request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__ArrayOfSSLCertificate list;
    list.SSLCertificate = certificates;
    ns1__SSLCertificates payload;
    payload.Certificates = &list;
    request.certificates = &payload;
    _ns1__SetSSLCertificatesResponse response;
    return succeeded(
        deliver("SetSSLCertificates", [&] { return client->proxy.SetSSLCertificates(&request, response); }));
}

bool Connection::setPingResponses(const std::string& computerIdentifier,
                                  const std::vector<Core::PingResponseStatusRecord>& judged)
{
    std::vector<ns1__PingResponseResult> records;
    const std::vector<ns1__PingResponseResult*> responses = WireRecords(
        records, judged, [](ns1__PingResponseResult& record, const Core::PingResponseStatusRecord& response) {
            record.Identifier = Borrow(response.identifier);
            record.Address = Borrow(response.address);
            record.Name = Borrow(response.name);
            record.LastResult = PingResponseOnWire(response.lastResult);
            record.LastResultText = Borrow(response.lastResultText);
        });
    _ns1__SetPingResponses request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__ArrayOfPingResponseResult list;
    list.PingResponseResult = responses;
    ns1__PingResponseResults payload;
    payload.Items = &list;
    request.responses = &payload;
    _ns1__SetPingResponsesResponse response;
    return succeeded(deliver("SetPingResponses", [&] { return client->proxy.SetPingResponses(&request, response); }));
}

bool Connection::setUrlResponseHistory(const std::string& computerIdentifier, const std::string& key,
                                       const std::vector<std::int64_t>& times)
{
    _ns1__SetUrlResponseHistory request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__ArrayOfLong list = LongList(times);
    ns1__WebUrlResponseHistory payload;
    payload.Key = Borrow(key);
    payload.LastResponseTime = &list;
    request.urlResponseHistory = &payload;
    _ns1__SetUrlResponseHistoryResponse response;
    return succeeded(
        deliver("SetUrlResponseHistory", [&] { return client->proxy.SetUrlResponseHistory(&request, response); }));
}

bool Connection::setPingResponseHistory(const std::string& computerIdentifier, const std::string& key,
                                        const std::vector<std::int64_t>& times)
{
    _ns1__SetPingResponseHistory request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__ArrayOfLong list = LongList(times);
    ns1__PingResponseResultHistory payload;
    payload.Identifier = Borrow(key);
    payload.ResponseTime = &list;
    request.history = &payload;
    _ns1__SetPingResponseHistoryResponse response;
    return succeeded(
        deliver("SetPingResponseHistory", [&] { return client->proxy.SetPingResponseHistory(&request, response); }));
}
