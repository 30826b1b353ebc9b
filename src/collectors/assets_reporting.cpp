#include "collectors/assets_reporting.h"

#include <syslog.h>

#include "platform/strings.h"
#include "protobuf/reporting/AssetsReportData.pb.h"

namespace Data {

namespace Messages = Zarn::Monitor::Types::Reporting::Data;

namespace {

std::string Or(const std::string& text, const char* standIn)
{
    return text.empty() ? standIn : text;
}

std::string FormattedOr(const std::optional<std::chrono::system_clock::time_point>& time, const char* standIn)
{
    return time ? Or(FormatAssetTime(*time), standIn) : standIn;
}

class AssetRows {
public:
    void Add(const char* category, const char* name, const std::string& value)
    {
        rows.push_back({category, name, ReportText(value)});
    }
    std::vector<AssetInfo> rows;
};

class AssetMessage {
public:
    void Add(const char* category, const char* name, const std::string& value)
    {
        Messages::AssetData* row = message.add_assets();
        row->set_category(category);
        row->set_name(name);
        row->set_value(ReportText(value));
    }
    Messages::Assets message;
};

}  // namespace

std::string FormatAssetTime(std::chrono::system_clock::time_point time)
{
    return Util::FormatTime(time, "%A, %B %d, %Y %H:%M");
}

std::vector<AssetInfo> BuildAssetsInfo(ISystemCollector* systemCollector, IOsCollector* osCollector)
{
    // An absent collector gives nothing, as a failing one does.
    AssetRows out;
    const std::optional<std::string> host = systemCollector ? systemCollector->GetHostname() : std::nullopt;
    if (!host)
        syslog(LOG_WARNING, "Failed to get Hostname for assets info");
    out.Add("System", "Name", host.value_or("Unknown"));
    out.Add("System", "Type", (systemCollector ? systemCollector->GetMachine() : std::nullopt).value_or("Unknown"));

    if (const std::optional<SystemData> system = systemCollector ? systemCollector->GetSystemData() : std::nullopt) {
        out.Add("System", "Manufacturer", Or(system->manufacturer, "N/A"));
        out.Add("System", "Model", Or(system->productName, "N/A"));
        out.Add("System", "Version", Or(system->version, "N/A"));
        out.Add("System", "Serial Number", Or(system->serialNumber, "N/A"));
        out.Add("System", "UUID", Or(system->uuid, "N/A"));
        out.Add("System", "Status", Or(system->status, "N/A"));
        out.Add("System", "DNS Host Name", Or(system->hostName, "N/A"));
    } else {
        syslog(LOG_WARNING, "Failed to get SystemData for assets info");
    }
    if (const std::optional<ProcessorData> processor = systemCollector ? systemCollector->GetProcessorData() : std::nullopt) {
        out.Add("System", "Number of Processors", std::to_string(processor->processorCount));
        out.Add("System", "Number of Logical Processors", std::to_string(processor->logicalProcessorCount));
    } else {
        syslog(LOG_WARNING, "Failed to get ProcessorData for assets info");
    }
    if (const std::optional<BiosData> bios = systemCollector ? systemCollector->GetBiosData() : std::nullopt) {
        out.Add("BIOS", "Vendor", Or(bios->manufacturer, "N/A"));
        out.Add("BIOS", "Version", Or(bios->version, "N/A"));
        out.Add("BIOS", "Release Date", FormattedOr(bios->releaseDate, "N/A"));
    } else {
        syslog(LOG_WARNING, "Failed to get BiosData for assets info");
    }
    if (const std::optional<OsData> os = osCollector ? osCollector->GetOsData() : std::nullopt) {
        out.Add("Operating System", "Name", Or(os->name, "None"));
        out.Add("Operating System", "Version", Or(os->version, "None"));
        out.Add("Operating System", "Install Date", FormattedOr(os->installDate, "None"));
    } else {
        syslog(LOG_WARNING, "Failed to get OsData for assets info");
    }
    out.Add("Operating System", "Local Date and Time", Or(FormatAssetTime(std::chrono::system_clock::now()), "None"));
    if (const std::optional<std::chrono::system_clock::time_point> boot = osCollector ? osCollector->GetBootTime() : std::nullopt)
        out.Add("Operating System", "Last Boot Up Time", Or(FormatAssetTime(*boot), "None"));
    return std::move(out.rows);
}

AssetsReportingModule::AssetsReportingModule(Util::IUtilFactory& factory, IDataSource& dataSource,
                                             const std::string& dataDirectory)
    : ReportingModuleBase(static_cast<int>(ReportingModuleType::Assets), factory, dataDirectory),
      systemCollector(dataSource.GetSystemCollector()),
      osCollector(dataSource.GetOsCollector())
{
}

std::string AssetsReportingModule::BuildReport()
{
    AssetMessage out;
    if (systemCollector) {
        if (const std::optional<std::string> host = systemCollector->GetHostname())
            out.Add("System", "Name", *host);
        if (const std::optional<std::string> machine = systemCollector->GetMachine())
            out.Add("System", "Type", *machine);

        if (const std::optional<SystemData> system = systemCollector->GetSystemData()) {
            out.Add("System", "DNS Host Name", system->hostName);
            out.Add("System", "Domain", system->domain);
            out.Add("System", "Manufacturer", system->manufacturer);
            out.Add("System", "Model", system->productName);
            out.Add("System", "Status", system->status);
            out.Add("System", "UUID", system->uuid);
            out.Add("System", "Version", system->version);
            out.Add("BIOS", "Serial Number", system->serialNumber);
        } else {
            syslog(LOG_WARNING, "Failed to collect SystemData for assets report");
        }
        if (const std::optional<ProcessorData> processor = systemCollector->GetProcessorData()) {
            out.Add("System", "CPU", processor->name);
            out.Add("System", "CPU Manufacturer", processor->manufacturer);
            out.Add("System", "Current Clock Speed", processor->currentSpeed);
            out.Add("System", "Max Clock Speed", processor->maxSpeed);
            out.Add("System", "Number of Cores", std::to_string(processor->coreCount));
            out.Add("System", "Number of Logical Processors", std::to_string(processor->logicalProcessorCount));
            out.Add("System", "Number of Processors", std::to_string(processor->processorCount));
        } else {
            syslog(LOG_WARNING, "Failed to collect ProcessorData for assets report");
        }
        if (const std::optional<BiosData> bios = systemCollector->GetBiosData()) {
            out.Add("BIOS", "Description", bios->name);
            out.Add("BIOS", "Manufacturer", bios->manufacturer);
            out.Add("BIOS", "Name", bios->name);
            if (bios->releaseDate)
                out.Add("BIOS", "Release Date", FormatAssetTime(*bios->releaseDate));
            out.Add("BIOS", "SMBIOS Major Version", bios->smbiosMajorVersion);
            out.Add("BIOS", "SMBIOS Minor Version", bios->smbiosMinorVersion);
            out.Add("BIOS", "Status", "OK");
            out.Add("BIOS", "BIOS Version", bios->version);
            out.Add("BIOS", "BIOS Revision", bios->biosRevision);
            out.Add("BIOS", "Firmware Revision", bios->firmwareRevision);
        } else {
            syslog(LOG_WARNING, "Failed to collect BiosData for assets report");
        }
    }

    const std::optional<OsData> os = osCollector ? osCollector->GetOsData() : std::nullopt;
    if (os) {
        out.Add("Operating System", "Name", os->name);
        out.Add("Operating System", "Version", os->version);
        if (os->installDate)
            out.Add("Operating System", "Install Date", FormatAssetTime(*os->installDate));
    } else {
        syslog(LOG_WARNING, "Failed to collect OsData for assets report");
    }
    out.Add("Operating System", "Local Date and Time", FormatAssetTime(std::chrono::system_clock::now()));
    if (osCollector) {
        if (const std::optional<std::chrono::system_clock::time_point> boot = osCollector->GetBootTime())
            out.Add("Operating System", "Last Boot Up Time", FormatAssetTime(*boot));
        if (const std::optional<std::string> disk = osCollector->GetSystemDisk())
            out.Add("Operating System", "System Device", *disk);
    }
    const std::optional<std::string> lastLogin = osCollector ? osCollector->GetLastLogin() : std::nullopt;
    if (lastLogin)
        out.Add("Operating System", "Last Logged On User", *lastLogin);
    else
        syslog(LOG_WARNING, "Failed to collect Last Logged On User for assets report");

    std::string bytes;
    if (!out.message.SerializeToString(&bytes)) {
        syslog(LOG_ERR, "Failed to serialize Types::Reporting::Data::Assets");
        return {};
    }
    return bytes;
}

}  // namespace Data
