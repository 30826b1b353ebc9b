// Cached collectors: keep a copy of a slow collector's answers, refreshed on a timer of their own,
// and hand out copies of it, so that readers never wait for a collection.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collectors/hardware.h"
#include "collectors/network.h"
#include "collectors/system.h"
#include "platform/util_factory.h"

namespace Data {

class ICachedCollector {
public:
    virtual ~ICachedCollector() = default;
    // Refreshes every period, the first time one period from now.
    virtual void StartCollection() noexcept = 0;
    // Refreshes once after the delay, then every period.
    virtual void StartCollectionAfterDelay(const std::chrono::seconds& delay) noexcept = 0;
    // Ends the refreshes (a refresh in progress finishes first); the cached answers read empty from now on.
    virtual void Stop() noexcept = 0;
};

class CachedCollector : public virtual ICachedCollector {
public:
    void StartCollection() noexcept override;
    void StartCollectionAfterDelay(const std::chrono::seconds& delay) noexcept override;
    void Stop() noexcept override;

protected:
    // Throws std::runtime_error when the platform gives no timer; its thread carries the name.
    CachedCollector(Util::IUtilFactory& factory, std::chrono::milliseconds refreshPeriod, const char* threadName);
    // Derived classes stop the refreshes in their own destructor, before their cache goes.
    ~CachedCollector() override;

    // Collects once through the wrapped collector and stores the answer; false without a collector.
    virtual bool UpdateCache() = 0;
    bool IsRunning() const noexcept { return running; }

private:
    void Refresh() noexcept;

    std::atomic<bool> running{false};
    std::mutex scheduleMutex;  // orders the switch to the periodic schedule against Stop
    std::unique_ptr<Util::ITimer> timer;
    const std::chrono::milliseconds refreshPeriod;
};

// Memory figures cached; processor usage forwarded.
class CachedHardwareCollector final : public CachedCollector, public IHardwareCollector {
public:
    static constexpr std::chrono::seconds kRefreshPeriod{60};

    // Uses the collector that the owner's pointer holds, and starts refreshing at once.
    CachedHardwareCollector(const std::unique_ptr<IHardwareCollector>& collector, Util::IUtilFactory& factory,
                            std::chrono::milliseconds refreshPeriod = kRefreshPeriod);
    ~CachedHardwareCollector() override;

    void Stop() noexcept override;  // the refreshes only; the wrapped collector keeps sampling
    std::optional<float> GetCpuUsage() override;
    std::optional<MemoryData> GetMemoryData() override;

protected:
    bool UpdateCache() override;

private:
    const std::unique_ptr<IHardwareCollector>& collector;
    std::mutex cacheMutex;
    std::optional<MemoryData> memoryData;
};

// The adapter list cached; hardware addresses and traffic forwarded.
class CachedNetworkCollector final : public CachedCollector, public INetworkCollector {
public:
    static constexpr std::chrono::seconds kRefreshPeriod{120};

    CachedNetworkCollector(const std::unique_ptr<INetworkCollector>& collector, Util::IUtilFactory& factory,
                           std::chrono::milliseconds refreshPeriod = kRefreshPeriod);
    ~CachedNetworkCollector() override;

    void Stop() noexcept override;
    std::optional<std::string> GetMacAddress(const std::string& interfaceName) override;
    std::optional<std::vector<NetworkInterfaceData>> GetAdapterList() override;
    std::optional<std::vector<InterfaceTrafficData>> GetInterfacesTraffic() override;

protected:
    bool UpdateCache() override;

private:
    const std::unique_ptr<INetworkCollector>& collector;
    std::mutex cacheMutex;
    std::optional<std::vector<NetworkInterfaceData>> adapterList;
};

// The system, processor and BIOS records cached; the machine kept from its first answer; host name
// and architecture forwarded.
class CachedSystemCollector final : public CachedCollector, public ISystemCollector {
public:
    static constexpr std::chrono::seconds kRefreshPeriod{300};

    CachedSystemCollector(const std::unique_ptr<ISystemCollector>& collector, Util::IUtilFactory& factory,
                          std::chrono::milliseconds refreshPeriod = kRefreshPeriod);
    ~CachedSystemCollector() override;

    void Stop() noexcept override;
    std::optional<std::string> GetHostname() override;
    std::optional<std::string> GetMachine() override;
    std::optional<std::string> GetArchitecture() override;
    std::optional<SystemData> GetSystemData() override;
    std::optional<ProcessorData> GetProcessorData() override;
    std::optional<BiosData> GetBiosData() override;

protected:
    bool UpdateCache() override;

private:
    const std::unique_ptr<ISystemCollector>& collector;
    std::mutex cacheMutex;
    std::optional<SystemData> systemData;
    std::optional<ProcessorData> processorData;
    std::optional<BiosData> biosData;
    std::optional<std::string> machine;  // the first answer, kept
};

}  // namespace Data
