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

namespace {

// Length of the well-formed UTF-8 sequence at i, or 0 (overlong forms, surrogates and values
// past U+10FFFF are not well formed).
std::size_t SequenceLength(const std::string& text, std::size_t i)
{
    const auto byte = [&](std::size_t at) { return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u; };
    const unsigned c = byte(i);
    const auto continuation = [&](std::size_t at, unsigned low = 0x80, unsigned high = 0xBF) {
        return byte(at) >= low && byte(at) <= high;
    };
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        return continuation(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned low = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned high = c == 0xED ? 0x9F : 0xBF;
        return continuation(i + 1, low, high) && continuation(i + 2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned low = c == 0xF0 ? 0x90 : 0x80;
        const unsigned high = c == 0xF4 ? 0x8F : 0xBF;
        return continuation(i + 1, low, high) && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
    }
    return 0;
}

}  // namespace

std::string ReportText(const std::string& text)
{
    const std::string cleaned = Util::SanitizeUtf8(text);
    std::string result;
    result.reserve(cleaned.size());
    for (std::size_t i = 0; i < cleaned.size();) {
        const std::size_t length = SequenceLength(cleaned, i);
        if (length == 0) {
            result += "\xEF\xBF\xBD";  // U+FFFD for each byte that is not UTF-8
            ++i;
            continue;
        }
        result.append(cleaned, i, length);
        i += length;
    }
    return result;
}

}  // namespace Data
