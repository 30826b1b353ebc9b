#include "collectors/snapshot_reporting_modules.h"

#include <syslog.h>

#include <cmath>

#include "protobuf/reporting/ApplicationsReportData.pb.h"
#include "protobuf/reporting/DrivesReportData.pb.h"
#include "protobuf/reporting/IPReportData.pb.h"
#include "protobuf/reporting/UserAccountsReportData.pb.h"

namespace Data {

namespace Messages = Zarn::Monitor::Types::Reporting::Data;

namespace {

Messages::StringValue* Text(const std::string& text)
{
    auto* wrapper = new Messages::StringValue;
    wrapper->set_value(ReportText(text));
    return wrapper;
}

Messages::BoolValue* Flag(bool value)
{
    auto* wrapper = new Messages::BoolValue;
    wrapper->set_value(value);
    return wrapper;
}

Messages::LongValue* Long(std::int64_t value)
{
    auto* wrapper = new Messages::LongValue;
    wrapper->set_value(value);
    return wrapper;
}

// Serialized bytes, or empty with the failure logged.
template <typename Message>
std::string Serialize(const Message& message, const char* failure)
{
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        syslog(LOG_ERR, "%s", failure);
        return {};
    }
    return bytes;
}

}  // namespace

std::int32_t FreePercentage(std::uint64_t freeBytes, std::uint64_t totalBytes)
{
    if (totalBytes == 0)
        return 0;
    const double percent = std::round(static_cast<double>(freeBytes) * 100.0 / static_cast<double>(totalBytes));
    return percent > 100.0 ? 100 : static_cast<std::int32_t>(percent);
}

DriveReportingModule::DriveReportingModule(Util::IUtilFactory& factory, IDataSource& dataSource, const std::string& dataDirectory)
    : ReportingModuleBase(static_cast<int>(ReportingModuleType::Drive), factory, dataDirectory),
      driveCollector(dataSource.GetDriveCollector())
{
}

std::string DriveReportingModule::BuildReport()
{
    Messages::DrivesUsageData message;
    const std::optional<std::vector<DriveData>> drives = driveCollector ? driveCollector->GetDrivesList() : std::nullopt;
    if (!drives) {
        syslog(LOG_ERR, "Failed to collect Types::Reporting::Data::DrivesUsageData");
        return {};
    }
    for (const DriveData& drive : *drives) {
        Messages::DriveUsageData* entry = message.add_drives();
        entry->set_id(ReportText(drive.device));
        entry->set_allocated_name(Text(drive.device + " (Mounted on " + drive.mountPoint + ")"));
        entry->set_allocated_system(Flag(drive.isSystem));
        auto* percent = new Messages::IntegerValue;
        percent->set_value(FreePercentage(drive.freeBytes, drive.totalBytes));
        entry->set_allocated_freepercentage(percent);
        entry->set_allocated_totalvalue(Long(static_cast<std::int64_t>(drive.totalBytes >> 10)));
        entry->set_allocated_filesystem(Text(drive.fileSystemType));
        entry->set_allocated_freevalue(Long(static_cast<std::int64_t>(drive.freeBytes >> 10)));
        entry->set_allocated_isreadonly(Flag(drive.isReadOnly));
        entry->set_allocated_isremote(Flag(drive.isRemote));
        entry->set_allocated_isremovable(Flag(drive.isRemovable));
        entry->set_allocated_isencrypted(Flag(drive.isEncrypted));
        entry->set_allocated_volumename(Text(drive.device));
        entry->set_allocated_volumetype(Text(drive.fileSystemType));
        entry->set_allocated_mountpoint(Text(drive.mountPoint));
    }
    return Serialize(message, "Failed to serialize Types::Reporting::Data::DrivesUsageData");
}

IpReportingModule::IpReportingModule(Util::IUtilFactory& factory, IDataSource& dataSource, const std::string& dataDirectory)
    : ReportingModuleBase(static_cast<int>(ReportingModuleType::Ip), factory, dataDirectory),
      networkCollector(dataSource.GetNetworkCollector())
{
}

std::string IpReportingModule::BuildReport()
{
    Messages::NetworkIPData message;
    const std::optional<std::vector<NetworkInterfaceData>> adapters =
        networkCollector ? networkCollector->GetAdapterList() : std::nullopt;
    if (!adapters) {
        syslog(LOG_ERR, "Failed to collect Types::Reporting::Data::NetworkIPData");
        return {};
    }
    for (const NetworkInterfaceData& adapter : *adapters) {
        if (!adapter.isUp)
            continue;
        Messages::IPData* entry = message.add_ips();
        entry->set_id(ReportText(adapter.name));
        entry->set_allocated_name(Text(adapter.name));
        if (const std::optional<std::string> mac = networkCollector->GetMacAddress(adapter.name))
            entry->set_allocated_mac(Text(*mac));
        for (const InterfaceAddressData& address : adapter.addresses) {
            Messages::IP* ip = entry->add_ips();
            ip->set_ip(ReportText(address.address));
            ip->set_v6(address.isIpv6);
            ip->set_allocated_mask(Text(address.netmask));
        }
        entry->set_allocated_defaultgateway(Text(adapter.gateway));
        entry->set_allocated_dns1(Text(adapter.primaryDns));
        entry->set_allocated_dns2(Text(adapter.secondaryDns));
    }
    return Serialize(message, "Failed to serialize Types::Reporting::Data::NetworkIPData");
}

UserAccountReportingModule::UserAccountReportingModule(Util::IUtilFactory& factory, IDataSource& dataSource,
                                                       const std::string& dataDirectory)
    : ReportingModuleBase(static_cast<int>(ReportingModuleType::UserAccount), factory, dataDirectory),
      osCollector(dataSource.GetOsCollector())
{
}

std::string UserAccountReportingModule::BuildReport()
{
    Messages::UserAccountsData message;
    const std::optional<std::vector<UserData>> users = osCollector ? osCollector->GetUsers() : std::nullopt;
    if (!users) {
        syslog(LOG_ERR, "Failed to collect data for user report");
        return {};
    }
    for (const UserData& user : *users) {
        Messages::UserAccountData* entry = message.add_useraccounts();
        entry->set_name(ReportText(user.name));
        entry->set_allocated_comment(Text(user.fullName));
        entry->set_disabled(user.disabled);
        entry->set_allocated_fullname(Text(user.name));
        entry->set_allocated_homedirectory(Text(user.homeDirectory));
        entry->set_lockedout(user.lockedOut);
        entry->set_passwordchangeable(true);
        entry->set_passwordexpired(user.passwordExpired);
        entry->set_passwordrequired(user.passwordRequired);
    }
    return Serialize(message, "Failed to serialize Types::Reporting::Data::UserAccountsData");
}

ApplicationsReportingModule::ApplicationsReportingModule(Util::IUtilFactory& factory, const std::string& dataDirectory)
    : ReportingModuleBase(static_cast<int>(ReportingModuleType::Applications), factory, dataDirectory),
      packageManager(factory.CreatePackageManager())
{
}

std::string ApplicationsReportingModule::BuildReport()
{
    Messages::ApplicationsData message;
    const std::optional<std::vector<Util::Package>> packages =
        packageManager ? packageManager->GetInstalledPackages() : std::nullopt;
    if (!packages)
        syslog(LOG_ERR, "Failed to get package list");
    else {
        for (const Util::Package& package : *packages) {
            Messages::ApplicationData* entry = message.add_applications();
            entry->set_name(ReportText(package.name));
            entry->set_version(ReportText(package.version));
        }
    }
    return Serialize(message, "Failed to serialize Types::Reporting::Data::Applications");
}

}  // namespace Data
