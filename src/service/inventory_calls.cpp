// Inventory uploads. Each list upload makes wire records from the caller's plain records and
// wraps them in a list and a payload object of its own, for the one call.
#include <map>

#include "config/configuration.h"
#include "service/call_support.h"
#include "service/connection.h"

using Core::Borrow;
using Core::WireRecords;

namespace {

// What the details record says about this agent: "NATIVE_LINUX" and "ARM".
constexpr int kDetailsOs = ns1__AgentOSType__NATIVE_USCORELINUX;
constexpr int kDetailsArch = ns1__AgentArchitectureType__ARM;

ns1__ServiceControllerStatus ControllerStatusOnWire(Core::ServiceControllerStatus status)
{
    using Status = Core::ServiceControllerStatus;
    switch (status) {
    case Status::StartPending:
        return ns1__ServiceControllerStatus__StartPending;
    case Status::StopPending:
        return ns1__ServiceControllerStatus__StopPending;
    case Status::Running:
        return ns1__ServiceControllerStatus__Running;
    case Status::ContinuePending:
        return ns1__ServiceControllerStatus__ContinuePending;
    case Status::PausePending:
        return ns1__ServiceControllerStatus__PausePending;
    case Status::Paused:
        return ns1__ServiceControllerStatus__Paused;
    default:
        return ns1__ServiceControllerStatus__Stopped;
    }
}

void FillService(ns1__InstalledService& record, const Core::InstalledServiceRecord& service)
{
    record.Name = Borrow(service.name);
    record.DisplayName = Borrow(service.displayName);
    record.Status = ControllerStatusOnWire(service.status);
    record.CanStop = service.canStop;
    record.CanPauseAndContinue = false;
    record.IsDisabled = false;
    record.IsMissed = const_cast<bool*>(&service.isMissed);
}

}  // namespace

bool Connection::setComputerDetails(const std::string& computerIdentifier, const Core::ComputerDetails& details)
{
    ns1__ComputerDetails record;
    record.ComputerType = details.computerType;
    record.Features = Borrow(details.features);
    record.AgentCurrentVersion = details.agentCurrentVersion;
    record.AgentCurrentVersionText = Borrow(details.agentCurrentVersionText);
    record.Maintenance = details.maintenance;
    record.Identifier = Borrow(details.identifier);
    record.CPUUsage = Borrow(details.cpuUsage);
    record.FreeMemory = Borrow(details.freeMemory);
    record.TotalMemory = Borrow(details.totalMemory);
    record.IsOnline = details.isOnline;
    record.LastPingRoundtripTime = details.lastPingRoundtripTime;
    std::vector<ns1__PingLastRoundTripTimeResult> results;
    ns1__ArrayOfPingLastRoundTripTimeResult times;
    if (details.lastPingRoundtripTimes) {
        times.PingLastRoundTripTimeResult = WireRecords(
            results, *details.lastPingRoundtripTimes,
            [](ns1__PingLastRoundTripTimeResult& result, const Core::PingRoundTrip& trip) {
                result.Address = Borrow(trip.address);
                result.LastRoundTripTime = trip.lastRoundTripTime;
            });
        record.LastPingRoundtripTimes = &times;
    }
    if (details.pingAddress)
        record.PingAddress = Borrow(*details.pingAddress);
    record.UpTime = Borrow(details.upTime);
    record.OS = kDetailsOs;
    record.Arch = kDetailsArch;
    _ns1__SetComputerDetails request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    request.details = &record;
    _ns1__SetComputerDetailsResponse response;
    return succeeded(
        deliver("SetComputerDetails", [&] { return client->proxy.SetComputerDetails(&request, response); }));
}

bool Connection::setProcesses(const std::string& computerIdentifier,
                              const std::vector<Core::RunningProcessRecord>& processes)
{
    _ns1__SetProcesses request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    std::vector<ns1__RunningProcess> records;
    ns1__ArrayOfRunningProcess list;
    list.RunningProcess =
        WireRecords(records, processes, [](ns1__RunningProcess& record, const Core::RunningProcessRecord& process) {
            record.Id = process.id;
            record.Description = Borrow(process.description);
            record.NoThreads = process.threadCount;
            record.CPUTimeSeconds = Borrow(process.cpuTimeSeconds);
            record.CPUPercentage = process.cpuPercentage;
            record.Username = Borrow(process.username);
            record.PrivateMemorySize = Borrow(process.privateMemorySize);
            record.Name = Borrow(process.name);
            record.FileName = Borrow(process.fileName);
            record.FilePath = Borrow(process.filePath);
        });
    ns1__RunningProcesses payload;
    payload.Processes = &list;
    request.processes = &payload;
    _ns1__SetProcessesResponse response;
    return succeeded(deliver("SetProcesses", [&] { return client->proxy.SetProcesses(&request, response); }));
}

bool Connection::setLoggedInUsers(const std::string& computerIdentifier,
                                  const std::vector<Core::LoggedInUserRecord>& users)
{
    _ns1__SetLoggedInUsers request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    std::vector<ns1__LoggedInUser> records;
    ns1__ArrayOfLoggedInUser list;
    list.LoggedInUser = WireRecords(records, users, [](ns1__LoggedInUser& record, const Core::LoggedInUserRecord& user) {
        record.SessionId = user.sessionId;
        record.Username = Borrow(user.username);
        record.ClientIPAddress = Borrow(user.clientIpAddress);
        record.ConnectionState = Borrow(user.connectionState);
        record.LoginTime = Borrow(user.loginTime);
        record.IdleTime = Borrow(user.idleTime);
    });
    ns1__LoggedInUsers payload;
    payload.Users = &list;
    request.users = &payload;
    _ns1__SetLoggedInUsersResponse response;
    return succeeded(deliver("SetLoggedInUsers", [&] { return client->proxy.SetLoggedInUsers(&request, response); }));
}

bool Connection::setHardDrives(const std::string& computerIdentifier, const std::vector<Core::HardDriveRecord>& drives)
{
    _ns1__SetHardDrives request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    std::vector<ns1__HardDrive> records;
    ns1__ArrayOfHardDrive list;
    list.HardDrive = WireRecords(records, drives, [](ns1__HardDrive& record, const Core::HardDriveRecord& drive) {
        record.Id = Borrow(drive.id);
        record.Name = Borrow(drive.name);
        record.Description = Borrow(drive.description);
        record.TotalSize = Borrow(drive.totalSize);
        record.FreeSize = Borrow(drive.freeSize);
        record.FreePercentage = drive.freePercentage;
        record.FreeSizeMB = drive.freeSizeMb;
    });
    ns1__HardDrives payload;
    payload.EmailEnabled = false;
    payload.FileBrowsingEnabled = ::configuration().GetFileBrowsingEnabled();
    payload.Drives = &list;
    request.hardDrives = &payload;
    _ns1__SetHardDrivesResponse response;
    return succeeded(deliver("SetHardDrives", [&] { return client->proxy.SetHardDrives(&request, response); }));
}

bool Connection::registerNetworkInterfacesV2(const std::string& computerIdentifier,
                                             const std::vector<std::pair<std::string, std::string>>& interfaces)
{
    _ns1__RegisterNetworkInterfacesV2 request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);

    // One record per MAC address, in byte order of the MAC texts; the addresses of a MAC in
    // the order they came. Map nodes stay in place, so the records may point into them.
    std::map<std::string, ns1__ArrayOfString> addressesByMac;
    for (const auto& [mac, address] : interfaces)
        addressesByMac[mac].string.push_back(address);
    std::vector<ns1__NetworkInterfaceAddress> records(addressesByMac.size());
    ns1__ArrayOfNetworkInterfaceAddress list;
    std::size_t next = 0;
    for (auto& [mac, addresses] : addressesByMac) {
        ns1__NetworkInterfaceAddress& record = records[next++];
        record.MacAddress = Borrow(mac);
        record.IpV4Addresses = &addresses;
        list.NetworkInterfaceAddress.push_back(&record);
    }
    ns1__NetworkInterfacesData payload;
    payload.NetworkInterfaces = &list;
    request.interfaceAddresses = &payload;
    _ns1__RegisterNetworkInterfacesV2Response response;
    return succeeded(fetch("RegisterNetworkInterfacesV2",
                           [&] { return client->proxy.RegisterNetworkInterfacesV2(&request, response); }));
}

bool Connection::setServices(const std::string& computerIdentifier,
                             const std::vector<Core::InstalledServiceRecord>& services)
{
    _ns1__SetServices request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    std::vector<ns1__InstalledService> records;
    ns1__ArrayOfInstalledService list;
    list.InstalledService = WireRecords(records, services, FillService);
    ns1__InstalledServices payload;
    payload.Services = &list;
    request.services = &payload;
    _ns1__SetServicesResponse response;
    return succeeded(deliver("SetServices", [&] { return client->proxy.SetServices(&request, response); }));
}

bool Connection::setAllServices(const std::string& computerIdentifier,
                                const std::vector<Core::InstalledServiceRecord>& services)
{
    _ns1__SetAllServices request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    std::vector<ns1__InstalledService> records;
    ns1__ArrayOfInstalledService list;
    list.InstalledService = WireRecords(records, services, FillService);
    ns1__InstalledServices payload;
    payload.Services = &list;
    request.services = &payload;
    _ns1__SetAllServicesResponse response;
    return succeeded(deliver("SetAllServices", [&] { return client->proxy.SetAllServices(&request, response); }));
}

bool Connection::setAssets(const std::string& computerIdentifier, const std::vector<Core::AssetItem>& assets)
{
    _ns1__SetAssets request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    std::vector<ns1__AssetItem> items(assets.size());
    ns1__ArrayOfAssetItem list;
    for (std::size_t i = 0; i < assets.size(); ++i) {
        items[i].Category = Borrow(assets[i].category);
        items[i].Name = Borrow(assets[i].name);
        items[i].Value = Borrow(assets[i].value);
        list.AssetItem.push_back(&items[i]);
    }
    ns1__Assets payload;
    payload.Items = &list;
    request.assets = &payload;
    _ns1__SetAssetsResponse response;
    return succeeded(deliver("SetAssets", [&] { return client->proxy.SetAssets(&request, response); }));
}

bool Connection::setAdaptedSystemFields(const std::string& computerIdentifier,
                                        const std::vector<Core::SystemFieldRecord>& fields)
{
    _ns1__SetAdaptedSystemFields request;
    sign(request);
    request.systemIdentifier = Borrow(computerIdentifier);
    std::vector<ns1__SystemFieldData> records;
    ns1__ArrayOfSystemFieldData list;
    list.SystemFieldData = WireRecords(records, fields, [](ns1__SystemFieldData& record, const Core::SystemFieldRecord& field) {
        record.FieldType = field.fieldType;
        record.Content = Borrow(field.content);
    });
    ns1__SystemFieldsData payload;
    payload.SystemFields = &list;
    request.fields = &payload;
    _ns1__SetAdaptedSystemFieldsResponse response;
    return succeeded(
        deliver("SetAdaptedSystemFields", [&] { return client->proxy.SetAdaptedSystemFields(&request, response); }));
}

bool Connection::setInstalledApplications(const std::string& computerIdentifier,
                                          const std::vector<Core::InstalledApplicationRecord>& applications)
{
    _ns1__SetInstalledApplications request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    std::vector<ns1__InstalledApplication> records;
    ns1__ArrayOfInstalledApplication list;
    list.InstalledApplication = WireRecords(
        records, applications, [](ns1__InstalledApplication& record, const Core::InstalledApplicationRecord& application) {
            record.Name = Borrow(application.name);
            record.Version = Borrow(application.version);
            record.Publisher = Borrow(application.publisher);
            record.CanUninstall = application.canUninstall;
        });
    ns1__InstalledApplications payload;
    payload.Applications = &list;
    request.installedApplications = &payload;
    _ns1__SetInstalledApplicationsResponse response;
    return succeeded(deliver("SetInstalledApplications",
                             [&] { return client->proxy.SetInstalledApplications(&request, response); }));
}
