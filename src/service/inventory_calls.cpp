// Inventory uploads. Each list upload wraps the caller's records in a list and a payload
// object of its own, for the one call; the records stay the caller's.
#include <map>

#include "config/configuration.h"
#include "service/call_support.h"
#include "service/connection.h"

using Core::Borrow;

namespace {

// What the details record says about this agent: "NATIVE_LINUX" and "ARM".
constexpr int kDetailsOs = ns1__AgentOSType__NATIVE_USCORELINUX;
constexpr int kDetailsArch = ns1__AgentArchitectureType__ARM;

}  // namespace

bool Connection::setComputerDetails(const std::string& computerIdentifier, ns1__ComputerDetails* details)
{
    _ns1__SetComputerDetails request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    details->OS = kDetailsOs;
    details->Arch = kDetailsArch;
    request.details = details;
    _ns1__SetComputerDetailsResponse response;
    return succeeded(exchange([&] { return proxy.SetComputerDetails(&request, response); }));
}

bool Connection::setProcesses(const std::string& computerIdentifier, const std::vector<ns1__RunningProcess*>& processes)
{
    _ns1__SetProcesses request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__ArrayOfRunningProcess list;
    list.RunningProcess = processes;
    ns1__RunningProcesses payload;
    payload.Processes = &list;
    request.processes = &payload;
    _ns1__SetProcessesResponse response;
    return succeeded(exchange([&] { return proxy.SetProcesses(&request, response); }));
}

bool Connection::setLoggedInUsers(const std::string& computerIdentifier, const std::vector<ns1__LoggedInUser*>& users)
{
    _ns1__SetLoggedInUsers request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__ArrayOfLoggedInUser list;
    list.LoggedInUser = users;
    ns1__LoggedInUsers payload;
    payload.Users = &list;
    request.users = &payload;
    _ns1__SetLoggedInUsersResponse response;
    return succeeded(exchange([&] { return proxy.SetLoggedInUsers(&request, response); }));
}

bool Connection::setHardDrives(const std::string& computerIdentifier, const std::vector<ns1__HardDrive*>& drives)
{
    _ns1__SetHardDrives request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__ArrayOfHardDrive list;
    list.HardDrive = drives;
    ns1__HardDrives payload;
    payload.EmailEnabled = false;
    payload.FileBrowsingEnabled = ::configuration().GetFileBrowsingEnabled();
    payload.Drives = &list;
    request.hardDrives = &payload;
    _ns1__SetHardDrivesResponse response;
    return succeeded(exchange([&] { return proxy.SetHardDrives(&request, response); }));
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
    return succeeded(exchange([&] { return proxy.RegisterNetworkInterfacesV2(&request, response); }));
}

bool Connection::setServices(const std::string& computerIdentifier, const std::vector<ns1__InstalledService*>& services)
{
    _ns1__SetServices request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__ArrayOfInstalledService list;
    list.InstalledService = services;
    ns1__InstalledServices payload;
    payload.Services = &list;
    request.services = &payload;
    _ns1__SetServicesResponse response;
    return succeeded(exchange([&] { return proxy.SetServices(&request, response); }));
}

bool Connection::setAllServices(const std::string& computerIdentifier,
                                const std::vector<ns1__InstalledService*>& services)
{
    _ns1__SetAllServices request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__ArrayOfInstalledService list;
    list.InstalledService = services;
    ns1__InstalledServices payload;
    payload.Services = &list;
    request.services = &payload;
    _ns1__SetAllServicesResponse response;
    return succeeded(exchange([&] { return proxy.SetAllServices(&request, response); }));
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
    return succeeded(exchange([&] { return proxy.SetAssets(&request, response); }));
}

bool Connection::setAdaptedSystemFields(const std::string& computerIdentifier,
                                        const std::vector<ns1__SystemFieldData*>& fields)
{
    _ns1__SetAdaptedSystemFields request;
    sign(request);
    request.systemIdentifier = Borrow(computerIdentifier);
    ns1__ArrayOfSystemFieldData list;
    list.SystemFieldData = fields;
    ns1__SystemFieldsData payload;
    payload.SystemFields = &list;
    request.fields = &payload;
    _ns1__SetAdaptedSystemFieldsResponse response;
    return succeeded(exchange([&] { return proxy.SetAdaptedSystemFields(&request, response); }));
}

bool Connection::setInstalledApplications(const std::string& computerIdentifier,
                                          const std::vector<ns1__InstalledApplication*>& applications)
{
    _ns1__SetInstalledApplications request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__ArrayOfInstalledApplication list;
    list.InstalledApplication = applications;
    ns1__InstalledApplications payload;
    payload.Applications = &list;
    request.installedApplications = &payload;
    _ns1__SetInstalledApplicationsResponse response;
    return succeeded(exchange([&] { return proxy.SetInstalledApplications(&request, response); }));
}
