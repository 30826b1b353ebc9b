// System collector: host name from the kernel and "hostname --fqdn", machine from uname; system,
// processor and BIOS records from the DMI tables, or from the device tree, /proc/cpuinfo and
// cpufreq on boards without them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "collectors/dmi.h"
#include "collectors/system.h"
#include "platform/util_factory.h"

namespace Data {

class SystemCollector final : public ISystemCollector {
public:
    // The DMI reader must outlive the collector.
    SystemCollector(IDmiDecode& dmiDecode, Util::IUtilFactory& factory);

    void Stop() noexcept override {}
    std::optional<std::string> GetHostname() override;
    std::optional<std::string> GetMachine() override;
    std::optional<std::string> GetArchitecture() override;
    std::optional<SystemData> GetSystemData() override;
    std::optional<ProcessorData> GetProcessorData() override;
    std::optional<BiosData> GetBiosData() override;

    // "/proc/cpuinfo" as lower-case keys with the first value seen, and the number of "processor" lines.
    struct CpuInfo {
        std::map<std::string, std::string> values;
        unsigned processorCount = 0;
    };
    static CpuInfo ParseCpuInfo(const std::optional<std::string>& text);

private:
    std::optional<std::string> RunCommand(const std::string& commandLine);
    std::optional<std::string> ReadFile(const std::string& path);
    bool GetRaspberryPiData(SystemData& data);
    std::optional<ProcessorData> GetProcessorDataFromCpuInfo();
    void ReadCpuFrequencies(ProcessorData& data);

    IDmiDecode& dmiDecode;
    std::unique_ptr<Util::IFileSystem> fileSystem;
    std::unique_ptr<Util::IProcessFactory> processFactory;
};

}  // namespace Data
