#include "collectors/periodic_reporting_modules.h"

#include <syslog.h>

#include <cmath>
#include <cstdint>

#include "protobuf/reporting/CoreReportData.pb.h"
#include "protobuf/reporting/NetworkReportData.pb.h"

namespace Data {

namespace Messages = Zarn::Monitor::Types::Reporting::Data;

namespace {

void StartIntTriple(Messages::MinMaxAverageIntValue& triple, std::uint32_t sample)
{
    const auto value = static_cast<std::int32_t>(sample);
    triple.set_min(value);
    triple.set_max(value);
    triple.set_average(value);
}

// The average weighs the new sample as much as everything before it: (7 + 8) / 2 gives 7.
void FoldIntTriple(Messages::MinMaxAverageIntValue& triple, std::uint32_t sample)
{
    const auto value = static_cast<std::int32_t>(sample);
    if (value < triple.min())
        triple.set_min(value);
    if (value > triple.max())
        triple.set_max(value);
    const std::int64_t sum = static_cast<std::int64_t>(triple.average()) + static_cast<std::int64_t>(sample);
    triple.set_average(static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(sum >> 1))));
}

void StartFloatTriple(Messages::MinMaxAverageFloatValue& triple, float sample)
{
    triple.set_min(sample);
    triple.set_max(sample);
    triple.set_average(sample);
}

void FoldFloatTriple(Messages::MinMaxAverageFloatValue& triple, float sample)
{
    if (sample < triple.min())
        triple.set_min(sample);
    if (triple.max() < sample)
        triple.set_max(sample);
    triple.set_average((triple.average() + sample) / 2.0f);
}

// Percent busy, rounded half away from zero; a figure outside 0..100 is clamped.
std::uint32_t CpuSample(float usage)
{
    if (!(usage > 0.0f))
        return 0;
    if (usage >= 100.0f)
        return 100;
    return static_cast<std::uint32_t>(std::roundf(usage));
}

}  // namespace

std::optional<std::uint32_t> MemoryUsagePercent(const MemoryData& memory)
{
    if (memory.total == 0)
        return std::nullopt;
    // The available figure already counts the reclaimable buffers and page cache.
    const std::uint64_t used = memory.available < memory.total ? memory.total - memory.available : 0;
    const float ratio = static_cast<float>(used) / static_cast<float>(memory.total);
    return static_cast<std::uint32_t>(std::round(static_cast<double>(ratio) * 100.0));
}

CoreReportingModule::CoreReportingModule(Util::IUtilFactory& factory, IDataSource& dataSource, const std::string& dataDirectory)
    : ReportingModuleBase(static_cast<int>(ReportingModuleType::Core), factory, dataDirectory),
      hardwareCollector(dataSource.GetHardwareCollector()),
      packageManager(factory.CreatePackageManager())
{
}

bool CoreReportingModule::CollectPeriodicData()
{
    if (!hardwareCollector)
        return false;
    const std::optional<float> cpu = hardwareCollector->GetCpuUsage();
    if (!cpu)
        return false;
    const std::optional<MemoryData> memory = hardwareCollector->GetMemoryData();
    if (!memory)
        return false;
    const std::optional<std::uint32_t> memorySample = MemoryUsagePercent(*memory);
    if (!memorySample)
        return false;

    Messages::CoreReportData message;
    const bool folding = !storedData.empty() && message.ParseFromString(storedData);
    if (!folding)
        message.Clear();
    const std::uint32_t cpuSample = CpuSample(*cpu);
    if (folding) {
        FoldIntTriple(*message.mutable_cpuusage(), cpuSample);
        FoldIntTriple(*message.mutable_memoryusage(), *memorySample);
    } else {
        StartIntTriple(*message.mutable_cpuusage(), cpuSample);
        StartIntTriple(*message.mutable_memoryusage(), *memorySample);
    }
    auto* total = new Messages::LongValue;
    total->set_value(static_cast<std::int64_t>(memory->total));
    message.set_allocated_memorytotal(total);

    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        syslog(LOG_ERR, "Failed to serialize Types::Reporting::Data::CoreReportData");
        return false;
    }
    storedData = std::move(bytes);
    return true;
}

std::string CoreReportingModule::BuildReport()
{
    if (storedData.empty()) {
        syslog(LOG_WARNING, "Periodically collected data not ready yet for Types::Reporting::Data::CoreReportData");
        return {};
    }
    Messages::CoreReportData message;
    if (!message.ParseFromString(storedData)) {
        syslog(LOG_ERR, "Stored periodically collected data for Types::Reporting::Data::CoreReportData is corrupted");
        storedData.clear();
        return {};
    }
    const std::optional<std::vector<Util::PackageUpdate>> updates =
        packageManager ? packageManager->GetAvailableUpdates() : std::nullopt;
    if (updates) {
        auto* counts = new Messages::NumberOfUpdates;
        for (const Util::PackageUpdate& update : *updates) {
            switch (update.severity) {
            case Util::UpdateSeverity::Critical: counts->set_critical(counts->critical() + 1); break;
            case Util::UpdateSeverity::Important: counts->set_important(counts->important() + 1); break;
            case Util::UpdateSeverity::Moderate: counts->set_moderate(counts->moderate() + 1); break;
            case Util::UpdateSeverity::Low: counts->set_low(counts->low() + 1); break;
            case Util::UpdateSeverity::Unspecified: counts->set_unspecified(counts->unspecified() + 1); break;
            default: break;
            }
        }
        message.set_allocated_updates(counts);
    }
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        syslog(LOG_ERR, "Failed to serialize Types::Reporting::Data::CoreReportData");
        return {};
    }
    return bytes;
}

NetworkReportingModule::NetworkReportingModule(Util::IUtilFactory& factory, IDataSource& dataSource,
                                               const std::string& dataDirectory)
    : ReportingModuleBase(static_cast<int>(ReportingModuleType::Network), factory, dataDirectory),
      networkCollector(dataSource.GetNetworkCollector())
{
}

bool NetworkReportingModule::CollectPeriodicData()
{
    if (!networkCollector)
        return false;
    const std::optional<std::vector<InterfaceTrafficData>> traffic = networkCollector->GetInterfacesTraffic();
    if (!traffic || traffic->empty())
        return false;

    Messages::NetworksUsageData message;
    const bool matching = !storedData.empty() && message.ParseFromString(storedData);
    if (!matching)
        message.Clear();
    for (const InterfaceTrafficData& sample : *traffic) {
        const std::string id = ReportText(sample.name);
        const auto download = static_cast<float>(sample.receivedBytesPerSecond);
        const auto upload = static_cast<float>(sample.sentBytesPerSecond);
        Messages::NetworkUsageData* entry = nullptr;
        if (matching) {
            for (Messages::NetworkUsageData& stored : *message.mutable_networks()) {
                if (stored.id() == id) {
                    entry = &stored;
                    break;
                }
            }
        }
        if (entry) {
            FoldFloatTriple(*entry->mutable_download(), download);
            FoldFloatTriple(*entry->mutable_upload(), upload);
            continue;
        }
        entry = message.add_networks();
        entry->set_id(id);
        auto* name = new Messages::StringValue;
        name->set_value(id);
        entry->set_allocated_name(name);
        StartFloatTriple(*entry->mutable_download(), download);
        StartFloatTriple(*entry->mutable_upload(), upload);
    }

    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        syslog(LOG_ERR, "Failed to serialize Types::Reporting::Data::NetworksUsageData");
        return false;
    }
    storedData = std::move(bytes);
    return true;
}

std::string NetworkReportingModule::BuildReport()
{
    if (storedData.empty()) {
        syslog(LOG_WARNING, "Periodically collected data not ready yet for Types::Reporting::Data::NetworksUsageData");
        return {};
    }
    Messages::NetworksUsageData message;
    if (!message.ParseFromString(storedData)) {
        syslog(LOG_ERR, "Stored periodically collected data for Types::Reporting::Data::NetworksUsageData is currupted");
        storedData.clear();
        return {};
    }
    for (Messages::NetworkUsageData& entry : *message.mutable_networks()) {
        const std::optional<std::string> mac = networkCollector ? networkCollector->GetMacAddress(entry.id()) : std::nullopt;
        if (mac) {
            auto* value = new Messages::StringValue;
            value->set_value(ReportText(*mac));
            entry.set_allocated_mac(value);
        }
    }
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        syslog(LOG_ERR, "Failed to serialize Types::Reporting::Data::NetworksUsageData");
        return {};
    }
    return bytes;
}

}  // namespace Data
