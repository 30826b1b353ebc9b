#include "monitoring/data_collection.h"

#include <syslog.h>

#include <chrono>
#include <ctime>
#include <exception>

#include "collectors/hardware.h"
#include "collectors/network.h"
#include "platform/background_threads.h"
#include "platform/log.h"
#include "platform/scope_guard.h"

namespace {

constexpr std::chrono::seconds kCollectionPeriod{5};
constexpr std::chrono::seconds kAlertPeriod{15};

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
        Log::Debug(format, text);
}

}  // namespace

DataCollector::DataCollector(CollectionEnvironment environment, Monitoring::UsageFigures& figures)
    : env_(std::move(environment)), figures_(figures)
{
}

void DataCollector::Collect()
{
    const std::chrono::steady_clock::time_point passStart = env_.now();
    for (const std::shared_ptr<Watcher>& watcher : watchers) {
        if (watcher->running)
            watcher->overran = true;
    }
    Data::IDataSource* source = env_.dataSource();
    if (!source)
        return;
    if (Data::IHardwareCollector* hardware = source->GetHardwareCollector()) {
        if (const std::optional<float> usage = hardware->GetCpuUsage())
            figures_.AddCpuSample(static_cast<int>(*usage));
        const std::optional<Data::MemoryData> memory = hardware->GetMemoryData();
        if (memory && memory->total > 0)
            figures_.AddMemorySample(memory->available, memory->total);
    }
    if (Data::INetworkCollector* network = source->GetNetworkCollector()) {
        if (const std::optional<std::vector<Data::NetworkInterfaceData>> adapters = network->GetAdapterList()) {
            RegisterNetworkInterfaces(*adapters);
            RefreshBroadcastAddresses(*adapters);
        }
    }
    CollectNetworkUsage();

    for (const std::shared_ptr<Watcher>& watcher : watchers)
        StartWatcher(watcher, passStart);
    figures_.SetFirstDataCollected();
}

void DataCollector::StartWatcher(const std::shared_ptr<Watcher>& watcher,
                                 std::chrono::steady_clock::time_point passStart)
{
    if (watcher->running)
        return;
    if (!watcher->hasTargets()) {
        // Nothing to watch: no thread, and no results of items no longer configured.
        watcher->clear();
        return;
    }
    bool due = watcher->period == Watcher::kEveryPass || !figures_.FirstDataCollected() ||
        watcher->startingPass == std::chrono::steady_clock::time_point::min();
    if (!due && watcher->overran) {
        // The end was stored before the running flag was cleared.
        due = env_.now() - watcher->lastRun.load() + Watcher::kPeriodSlack >= watcher->period;
    } else if (!due) {
        due = passStart - watcher->startingPass + Watcher::kPeriodSlack >= watcher->period;
    }
    if (!due)
        return;
    WatcherWorker* worker = nullptr;
    {
        std::lock_guard lock(workersMutex_);
        if (workersStopped_)
            return;
        std::unique_ptr<WatcherWorker>& slot = workers_[watcher.get()];
        if (!slot)
            slot = std::make_unique<WatcherWorker>(watcher->name, env_.startThread);
        worker = slot.get();
    }
    watcher->running = true;
    const std::function<std::chrono::steady_clock::time_point()> now = env_.now;
    const bool handed = worker->Run([watcher, now] {
        const auto done = Util::MakeScopeGuard([&] {
            watcher->lastRun = now();
            watcher->running = false;
        });
        watcher->body();
    });
    // Else this kind would never run again.
    if (!handed) {
        watcher->running = false;
        return;
    }
    watcher->startingPass = passStart;
    watcher->overran = false;
}

void DataCollector::StopWatchers()
{
    std::lock_guard lock(workersMutex_);
    workersStopped_ = true;
    for (auto& entry : workers_)
        entry.second->Stop();
}

DataCollector::~DataCollector()
{
    StopWatchers();
}

WatcherWorker::WatcherWorker(const char* name, StartThread startThread)
    : name_(name), startThread_(std::move(startThread)), shared_(std::make_shared<Shared>())
{
}

WatcherWorker::~WatcherWorker()
{
    Stop();
}

bool WatcherWorker::Run(std::function<void()> run)
{
    std::unique_lock lock(shared_->mutex);
    if (shared_->stopping || shared_->next)
        return false;
    if (!shared_->started) {
        if (!startThread_([shared = shared_] { Serve(shared); })) {
            syslog(LOG_ERR, "Could not start %s", name_);
            return false;
        }
        shared_->started = true;
    }
    shared_->next = std::move(run);
    lock.unlock();
    shared_->wake.notify_one();
    return true;
}

void WatcherWorker::Stop()
{
    std::function<void()> dropped;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        dropped.swap(shared_->next);
    }
    shared_->wake.notify_all();
}

void WatcherWorker::Serve(const std::shared_ptr<Shared>& shared)
{
    Util::SetThreadName(kWatcherThreadName);
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->wake.wait(lock, [&shared] { return shared->next || shared->stopping; });
        if (shared->stopping)
            return;
        std::function<void()> run;
        run.swap(shared->next);
        lock.unlock();
        try {
            run();
        } catch (const std::exception& error) {
            syslog(LOG_ERR, "Watcher run ended by an exception: %s", error.what());
        } catch (...) {
            syslog(LOG_ERR, "Watcher run ended by an unknown exception");
        }
        run = nullptr;
        lock.lock();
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
    if (key == figures_.RegisteredInterfacesKey())
        return;
    if (env_.registerInterfaces(pairs))
        figures_.SetRegisteredInterfacesKey(key);
}

void DataCollector::RefreshBroadcastAddresses(const std::vector<Data::NetworkInterfaceData>& adapters)
{
    std::vector<std::string> addresses;
    for (const Data::NetworkInterfaceData& adapter : adapters) {
        if (!adapter.broadcast.empty())
            addresses.push_back(adapter.broadcast);
    }
    figures_.SetBroadcastAddresses(std::move(addresses));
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
    figures_.AddTraffic(*traffic);
}

double whole_seconds(std::chrono::steady_clock::duration span)
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

std::chrono::steady_clock::duration collection_pause(std::chrono::steady_clock::duration elapsed)
{
    return elapsed < kCollectionPeriod ? kCollectionPeriod - elapsed : kCollectionPeriod;
}

std::chrono::steady_clock::duration alert_pause(std::chrono::steady_clock::duration elapsed)
{
    return elapsed < kAlertPeriod ? kAlertPeriod - elapsed : std::chrono::steady_clock::duration::zero();
}

void run_collection_loop(DataCollector& collector, const WorkerPacing& pacing)
{
    while (pacing.running()) {
        const std::chrono::steady_clock::time_point start = pacing.now();
        if (Log::Debugging())
            log_start("Start collect data: %s", pacing.wallTime());
        collector.Collect();
        const std::chrono::steady_clock::duration elapsed = pacing.now() - start;
        Log::Debug("Data collection took: %gs", whole_seconds(elapsed));
        if (!pacing.sleep(collection_pause(elapsed)))
            return;
    }
}
