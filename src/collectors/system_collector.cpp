#include "collectors/system_collector.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "platform/strings.h"

#ifndef VEXHOLM_ARCHITECTURE
#define VEXHOLM_ARCHITECTURE "armhf"
#endif

namespace Data {

namespace {

void CopyIfPresent(const DmiRecord& record, const char* key, std::string& field) {
    if (auto it = record.find(key); it != record.end()) field = it->second;
}

// Adds a positive count of the record to the sum; a value that is no number adds nothing.
void AddCount(const DmiRecord& record, const char* key, std::uint32_t& sum) {
    auto it = record.find(key);
    if (it == record.end()) return;
    if (const auto count = Util::ToInt(it->second); count && *count > 0) sum += static_cast<std::uint32_t>(*count);
}

// The kernel's host name, which "hostname" prints.
std::optional<std::string> KernelHostName() {
    struct utsname names {};
    if (uname(&names) != 0) return std::nullopt;
    std::string name = Util::Trim(Util::SanitizeUtf8(names.nodename));
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace

SystemCollector::SystemCollector(IDmiDecode& dmiDecode, Util::IUtilFactory& factory)
    : dmiDecode(dmiDecode), fileSystem(factory.CreateFileSystem()), processFactory(factory.CreateProcessFactory()) {}

std::optional<std::string> SystemCollector::RunCommand(const std::string& commandLine) {
    if (!processFactory) return std::nullopt;
    const auto process = processFactory->CreateProcess(commandLine);
    if (!process || !process->Succeeded()) return std::nullopt;
    const auto output = process->GetOutput();
    if (output.empty()) return std::nullopt;
    return Util::Trim(Util::SanitizeUtf8(output));
}

std::optional<std::string> SystemCollector::ReadFile(const std::string& path) {
    if (!fileSystem) return std::nullopt;
    return fileSystem->ReadFile(path);
}

std::optional<std::string> SystemCollector::GetHostname() { return KernelHostName(); }

std::optional<std::string> SystemCollector::GetMachine() { return RunCommand("uname -m"); }

std::optional<std::string> SystemCollector::GetArchitecture() { return std::string(VEXHOLM_ARCHITECTURE); }

std::optional<SystemData> SystemCollector::GetSystemData() {
    try {
        SystemData data;
        // The qualified name needs the resolver: one bounded child. The domain is what follows its
        // first dot; without it the kernel's name stands, cut at its first dot.
        if (const auto fqdn = RunCommand("hostname --fqdn")) {
            data.hostName = *fqdn;
            if (const auto dot = fqdn->find('.'); dot != std::string::npos) data.domain = fqdn->substr(dot + 1);
        } else if (const auto host = KernelHostName()) {
            const std::string shortName = host->substr(0, host->find('.'));
            data.hostName = shortName.empty() ? *host : shortName;
        }

        const auto system = dmiDecode.GetRecord(DmiType::System);
        if (!system) {
            // Boards without DMI tables: what the device tree tells, else host name and domain alone.
            GetRaspberryPiData(data);
            return data;
        }
        CopyIfPresent(*system, "product name", data.productName);
        CopyIfPresent(*system, "manufacturer", data.manufacturer);
        CopyIfPresent(*system, "version", data.version);
        CopyIfPresent(*system, "serial number", data.serialNumber);
        CopyIfPresent(*system, "uuid", data.uuid);

        if (const auto boot = dmiDecode.GetRecord(DmiType::SystemBoot)) {
            if (auto it = boot->find("status"); it != boot->end())
                data.status = Util::StartsWith(Util::ToLower(it->second), "no error") ? "OK" : it->second;
        }
        return data;
    } catch (...) {
        return std::nullopt;
    }
}

bool SystemCollector::GetRaspberryPiData(SystemData& data) {
    const auto model = ReadFile("/proc/device-tree/model");
    if (!model || model->find("aspberry") == std::string::npos) return false;
    data.manufacturer = "Raspberry Pi Foundation";
    // Device-tree strings end in a NUL byte, which the sanitiser drops.
    data.productName = Util::SanitizeUtf8(Util::Trim(*model));
    data.status = "OK";
    if (const auto serial = ReadFile("/sys/firmware/devicetree/base/serial-number"))
        data.serialNumber = Util::SanitizeUtf8(Util::Trim(*serial));
    const CpuInfo cpuInfo = ParseCpuInfo(ReadFile("/proc/cpuinfo"));
    if (auto it = cpuInfo.values.find("revision"); it != cpuInfo.values.end()) data.version = it->second;
    return true;
}

namespace {
bool IsIndex(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}
}  // namespace

SystemCollector::CpuInfo SystemCollector::ParseCpuInfo(const std::optional<std::string>& text) {
    CpuInfo info;
    if (!text || text->empty()) return info;
    static const std::regex entry(R"(^(.+)\s:\s(.+)$)", std::regex::ECMAScript);
    for (const auto& line : Util::Split(*text, '\n')) {
        std::smatch match;
        if (!std::regex_search(line, match, entry) || match.size() != 3) continue;
        const std::string key = Util::ToLower(Util::Trim(match[1].str()));
        info.values.emplace(key, Util::SanitizeUtf8(match[2].str()));
        // Old ARM kernels also print "Processor : ARMv6-compatible ...": only index lines count.
        if (key == "processor" && IsIndex(Util::Trim(match[2].str()))) ++info.processorCount;
    }
    return info;
}

std::optional<ProcessorData> SystemCollector::GetProcessorData() {
    try {
        const auto processor = dmiDecode.GetRecord(DmiType::Processor);
        if (!processor) {
            auto data = GetProcessorDataFromCpuInfo();
            if (data && data->currentSpeed.empty()) ReadCpuFrequencies(*data);
            return data;
        }
        ProcessorData data;
        CopyIfPresent(*processor, "manufacturer", data.manufacturer);
        CopyIfPresent(*processor, "version", data.name);
        CopyIfPresent(*processor, "current speed", data.currentSpeed);
        CopyIfPresent(*processor, "max speed", data.maxSpeed);

        const auto handles = dmiDecode.GetRecordHandles(DmiType::Processor);
        std::uint32_t cores = 0;
        std::uint32_t threads = 0;
        for (const auto& handle : handles) {
            const auto record = dmiDecode.GetRecordByHandle(handle);
            if (!record) continue;
            AddCount(*record, "core count", cores);
            AddCount(*record, "thread count", threads);
        }
        if (threads < cores) threads = cores;
        if (!handles.empty()) data.processorCount = static_cast<std::uint32_t>(handles.size());
        if (cores != 0) data.coreCount = cores;
        if (threads != 0) data.logicalProcessorCount = threads;
        return data;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<ProcessorData> SystemCollector::GetProcessorDataFromCpuInfo() {
    const CpuInfo cpuInfo = ParseCpuInfo(ReadFile("/proc/cpuinfo"));
    if (cpuInfo.values.empty()) return std::nullopt;
    const auto& values = cpuInfo.values;
    ProcessorData data;
    if (auto it = values.find("vendor_id"); it != values.end()) data.manufacturer = it->second;
    if (auto it = values.find("model name"); it != values.end()) data.name = it->second;
    if (data.manufacturer.empty() && data.name.empty()) {
        if (auto it = values.find("hardware"); it != values.end()) {
            data.name = it->second;
            if (Util::StartsWith(data.name, "BCM")) data.manufacturer = "Broadcom";
        }
    }
    if (auto it = values.find("cpu mhz"); it != values.end()) data.currentSpeed = data.maxSpeed = it->second + " MHz";
    if (auto it = values.find("cpu cores"); it != values.end()) {
        if (const auto cores = Util::ToInt(it->second); cores && *cores > 0)
            data.coreCount = data.logicalProcessorCount = static_cast<std::uint32_t>(*cores);
    }
    if (cpuInfo.processorCount != 0) data.processorCount = cpuInfo.processorCount;
    return data;
}

void SystemCollector::ReadCpuFrequencies(ProcessorData& data) {
    const auto megahertz = [this](const char* path) -> std::optional<std::string> {
        const auto text = ReadFile(path);
        const auto kilohertz = text ? Util::ToInt(*text) : std::nullopt;
        if (!kilohertz) return std::nullopt;
        return std::to_string(*kilohertz / 1000) + " MHz";
    };
    if (auto speed = megahertz("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq")) data.currentSpeed = *speed;
    if (auto speed = megahertz("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq")) data.maxSpeed = *speed;
}

std::optional<BiosData> SystemCollector::GetBiosData() {
    try {
        const auto bios = dmiDecode.GetRecord(DmiType::Bios);
        if (!bios) return std::nullopt;
        BiosData data;
        CopyIfPresent(*bios, "vendor", data.manufacturer);
        CopyIfPresent(*bios, "version", data.version);
        CopyIfPresent(*bios, "bios revision", data.biosRevision);
        CopyIfPresent(*bios, "firmware revision", data.firmwareRevision);
        if (auto it = bios->find("release date"); it != bios->end())
            data.releaseDate = Util::ParseDate(it->second, 1);  // dmidecode prints month/day/year
        if (!data.manufacturer.empty()) {
            data.name = data.version.empty() || data.biosRevision.empty()
                            ? data.manufacturer
                            : data.manufacturer + " " + data.biosRevision + " Release " + data.version;
        }
        if (const auto smbios = dmiDecode.GetSmbiosVersion()) {
            const auto parts = Util::Split(*smbios, '.');
            if (parts.size() > 1) {
                data.smbiosMajorVersion = parts[0];
                data.smbiosMinorVersion = parts[1];
            }
        }
        return data;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace Data
