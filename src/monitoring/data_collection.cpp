#include "monitoring/data_collection.h"

#include <syslog.h>

#include <cmath>
#include <ctime>
#include <set>

#include "collectors/hardware.h"
#include "collectors/network.h"

namespace {

constexpr int kCollectionPeriod = 5;
constexpr int kAlertPeriod = 15;

std::string first_ipv4_address(const std::vector<Data::InterfaceAddressData>& addresses)
{
    for (const Data::InterfaceAddressData& address : addresses) {
        if (!address.isIpv6)
            return address.address;
    }
    return {};
}

void log_start(const char* format, std::time_t start)
{
    struct tm local;
    char text[32];
    if (localtime_r(&start, &local) && asctime_r(&local, text))
        syslog(LOG_DEBUG, format, text);
}

}  // namespace

DataCollector::DataCollector(CollectionEnvironment environment, UsageFigures figures)
    : env_(std::move(environment)), figures_(figures)
{
}

void DataCollector::Collect()
{
    Data::IDataSource* source = env_.dataSource();
    if (!source)
        return;
    if (const std::unique_ptr<Data::IHardwareCollector>& hardware = source->GetHardwareCollector()) {
        if (const std::optional<float> usage = hardware->GetCpuUsage()) {
            const int value = static_cast<int>(*usage);
            std::lock_guard lock(figures_.cpuMutex);
            figures_.currentCpuUsage = value;
            push_capped(figures_.cpuHistory, value, kRecentHistorySize);
            push_capped(figures_.cpuDayHistory, value, kDayHistorySize);
        }
        const std::optional<Data::MemoryData> memory = hardware->GetMemoryData();
        if (memory && memory->total > 0) {
            const int free = static_cast<int>(
                std::lround(static_cast<double>(memory->available) / static_cast<double>(memory->total) * 100.0));
            const int used = free > 100 ? 0 : 100 - free;
            std::lock_guard lock(figures_.memoryMutex);
            figures_.lastFreeMemory = memory->available;
            figures_.lastTotalMemory = memory->total;
            push_capped(figures_.memoryHistory, used, kRecentHistorySize);
            push_capped(figures_.freeMemoryDayHistory, free, kDayHistorySize);
        }
    }
    if (const std::unique_ptr<Data::INetworkCollector>& network = source->GetNetworkCollector()) {
        if (const std::optional<std::vector<Data::NetworkInterfaceData>> adapters = network->GetAdapterList()) {
            RegisterNetworkInterfaces(*adapters);
            RefreshBroadcastAddresses(*adapters);
        }
    }
    CollectNetworkUsage();

    for (const auto& [name, body] : everyPassWatchers) {
        if (!env_.startThread(body))
            syslog(LOG_ERR, "Could not start %s", name);
    }
    for (const std::shared_ptr<PeriodicWatcher>& watcher : periodicWatchers)
        StartPeriodicWatcher(watcher);
    figures_.firstDataCollected = true;
}

void DataCollector::StartPeriodicWatcher(const std::shared_ptr<PeriodicWatcher>& watcher)
{
    if (watcher->running || !watcher->hasTargets())
        return;
    watcher->running = true;
    const bool due = !figures_.firstDataCollected ||
                     std::difftime(env_.now(), watcher->lastRun) >= static_cast<double>(watcher->period.count());
    if (!due) {
        watcher->running = false;
        return;
    }
    const std::function<std::time_t()> now = env_.now;
    const bool started = env_.startThread([watcher, now] {
        watcher->body();
        watcher->lastRun = now();
        watcher->running = false;
    });
    if (!started) {
        // Else this kind would never run again.
        syslog(LOG_ERR, "Could not start %s", watcher->name);
        watcher->running = false;
    }
}

void DataCollector::RegisterNetworkInterfaces(const std::vector<Data::NetworkInterfaceData>& adapters)
{
    Data::IDataSource* source = env_.dataSource();
    if (!source || !source->GetNetworkCollector())
        return;
    std::string key;
    InterfacePairs pairs;
    for (const Data::NetworkInterfaceData& adapter : adapters) {
        if (adapter.addresses.empty())
            continue;
        const std::optional<std::string> mac = source->GetNetworkCollector()->GetMacAddress(adapter.name);
        const std::string ipv4 = first_ipv4_address(adapter.addresses);
        if (!mac || ipv4.empty())
            continue;
        if (!key.empty())
            key += "-";
        key += *mac + "-" + ipv4;
        pairs.emplace_back(*mac, ipv4);
    }
    if (key == figures_.registeredInterfacesKey)
        return;
    if (env_.registerInterfaces(pairs))
        figures_.registeredInterfacesKey = key;
}

void DataCollector::RefreshBroadcastAddresses(const std::vector<Data::NetworkInterfaceData>& adapters)
{
    std::vector<std::string> addresses;
    for (const Data::NetworkInterfaceData& adapter : adapters) {
        if (!adapter.broadcast.empty())
            addresses.push_back(adapter.broadcast);
    }
    std::lock_guard lock(figures_.broadcastMutex);
    figures_.broadcastAddresses = std::move(addresses);
}

void DataCollector::CollectNetworkUsage()
{
    Data::IDataSource* source = env_.dataSource();
    if (!source || !source->GetNetworkCollector())
        return;
    const std::optional<std::vector<Data::InterfaceTrafficData>> traffic =
        source->GetNetworkCollector()->GetInterfacesTraffic();
    if (!traffic)
        return;
    std::lock_guard lock(figures_.networkMutex);
    std::set<std::string> seen;
    for (const Data::InterfaceTrafficData& entry : *traffic) {
        push_capped(figures_.networkSentHistory[entry.name], static_cast<double>(entry.sentBytesPerSecond),
                    kRecentHistorySize);
        push_capped(figures_.networkReceivedHistory[entry.name], static_cast<double>(entry.receivedBytesPerSecond),
                    kRecentHistorySize);
        seen.insert(entry.name);
    }
    for (auto* history : {&figures_.networkSentHistory, &figures_.networkReceivedHistory}) {
        for (auto it = history->begin(); it != history->end();)
            it = seen.count(it->first) ? std::next(it) : history->erase(it);
    }
}

int collection_pause(double elapsed)
{
    const int pause = kCollectionPeriod - static_cast<int>(elapsed);
    return pause <= 0 ? kCollectionPeriod : pause;
}

int alert_pause(double elapsed)
{
    const int pause = kAlertPeriod - static_cast<int>(elapsed);
    return pause > 0 ? pause : 0;
}

void run_collection_loop(DataCollector& collector, const WorkerPacing& pacing)
{
    while (pacing.running()) {
        const std::time_t start = pacing.now();
        const bool debug = pacing.debug();
        if (debug)
            log_start("Start collect data: %s", start);
        collector.Collect();
        const double elapsed = std::trunc(std::difftime(pacing.now(), start));
        if (pacing.debug())
            syslog(LOG_DEBUG, "Data collection took: %gs", elapsed);
        if (!pacing.sleep(collection_pause(elapsed)))
            return;
    }
}
