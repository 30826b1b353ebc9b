#include "collectors/reporting_module.h"

#include <syslog.h>

#include "collectors/reporting_module_type.h"
#include "platform/strings.h"

namespace Data {

ReportingModuleBase::ReportingModuleBase(int moduleType, Util::IUtilFactory& factory, const std::string& dataDirectory)
    : fileSystem(factory.CreateFileSystem()),
      moduleType(moduleType),
      dataDirectory(dataDirectory.empty() ? kDefaultDataDirectory : dataDirectory)
{
}

bool ReportingModuleBase::LoadStoredData()
{
    if (!KeepsPeriodicData() || !fileSystem)
        return false;
    std::optional<std::string> text = fileSystem->ReadFile(GetDataFilePath());
    if (!text)
        return false;
    storedData = std::move(*text);
    return true;
}

bool ReportingModuleBase::UpdatePeriodicData()
{
    if (!KeepsPeriodicData())
        return true;
    if (!CollectPeriodicData())
        return false;
    const std::string path = GetDataFilePath();
    if (fileSystem) {
        if (!fileSystem->Exists(dataDirectory))
            fileSystem->CreateDirectory(dataDirectory);
        // Replaced whole: a stop or a power cut mid-write leaves the previous aggregate.
        if (fileSystem->ReplaceFile(path, storedData))
            return true;
    }
    syslog(LOG_ERR, "Failed write module %d data to file %s", ToReportTypeId(static_cast<ReportingModuleType>(moduleType)),
           path.c_str());
    return false;
}

bool ReportingModuleBase::CollectPeriodicData()
{
    return false;
}

std::string ReportingModuleBase::GetDataFilePath() const
{
    return dataDirectory + "/stats" + std::to_string(ToReportTypeId(static_cast<ReportingModuleType>(moduleType))) + ".vxh";
}

std::string ReportText(const std::string& text)
{
    return Util::SanitizeUtf8(text);
}

}  // namespace Data
