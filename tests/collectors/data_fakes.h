// Collectors and a package manager that answer what a test sets, for the system fields and the
// daemon's tests: OS data, sessions, adapters, MAC addresses and a pending reboot this host
// cannot give.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/data.h"
#include "platform/package_manager.h"

namespace DataFakes {

class FakeOsCollector : public Data::IOsCollector {
public:
    std::optional<Data::OsData> os;
    std::optional<std::chrono::system_clock::time_point> bootTime;
    std::optional<std::vector<Data::SessionData>> sessions;

    std::optional<Data::OsData> GetOsData() override { return os; }
    std::optional<std::chrono::system_clock::time_point> GetBootTime() override { return bootTime; }
    std::optional<std::string> GetSystemDisk() override { return std::nullopt; }
    std::optional<std::vector<Data::UserData>> GetUsers() override { return std::nullopt; }
    std::optional<std::vector<Data::SessionData>> GetLoggedInUsers() const override { return sessions; }
    std::optional<std::vector<Data::GroupData>> GetGroups() override { return std::nullopt; }
    std::optional<std::string> GetLastLogin() override { return std::nullopt; }
};

class FakeSystemCollector : public Data::ISystemCollector {
public:
    std::optional<std::string> hostName;
    std::optional<std::string> machine;

    void Stop() noexcept override {}
    std::optional<std::string> GetHostname() override { return hostName; }
    std::optional<std::string> GetMachine() override { return machine; }
    std::optional<std::string> GetArchitecture() override { return std::nullopt; }
    std::optional<Data::SystemData> GetSystemData() override { return std::nullopt; }
    std::optional<Data::ProcessorData> GetProcessorData() override { return std::nullopt; }
    std::optional<Data::BiosData> GetBiosData() override { return std::nullopt; }
};

class FakeNetworkCollector : public Data::INetworkCollector {
public:
    std::optional<std::vector<Data::NetworkInterfaceData>> adapters;
    std::optional<std::vector<Data::InterfaceTrafficData>> traffic;
    std::map<std::string, std::string> macs;

    void Stop() noexcept override {}
    std::optional<std::string> GetMacAddress(const std::string& name) override
    {
        const auto found = macs.find(name);
        return found == macs.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    std::optional<std::vector<Data::NetworkInterfaceData>> GetAdapterList() override { return adapters; }
    std::optional<std::vector<Data::InterfaceTrafficData>> GetInterfacesTraffic() override { return traffic; }
};

class FakeSystemDataCollector : public FakeSystemCollector {
public:
    std::optional<Data::SystemData> system;
    std::optional<Data::SystemData> GetSystemData() override { return system; }
};

// Lends the fakes above; the drive and hardware collectors are absent.
class FieldsDataSource : public Data::IDataSource {
public:
    FieldsDataSource()
        : network_(std::make_unique<FakeNetworkCollector>()),
          os_(std::make_unique<FakeOsCollector>()),
          system_(std::make_unique<FakeSystemDataCollector>())
    {
    }
    FakeNetworkCollector& Network() { return static_cast<FakeNetworkCollector&>(*network_); }
    FakeOsCollector& Os() { return static_cast<FakeOsCollector&>(*os_); }
    FakeSystemDataCollector& System() { return static_cast<FakeSystemDataCollector&>(*system_); }

    void Stop() noexcept override {}
    const std::unique_ptr<Data::IDriveCollector>& GetDriveCollector() const noexcept override { return drives_; }
    const std::unique_ptr<Data::IHardwareCollector>& GetHardwareCollector() const noexcept override { return hardware_; }
    const std::unique_ptr<Data::INetworkCollector>& GetNetworkCollector() const noexcept override { return network_; }
    const std::unique_ptr<Data::IOsCollector>& GetOsCollector() const noexcept override { return os_; }
    const std::unique_ptr<Data::ISystemCollector>& GetSystemCollector() const noexcept override { return system_; }

private:
    std::unique_ptr<Data::IDriveCollector> drives_;
    std::unique_ptr<Data::IHardwareCollector> hardware_;
    std::unique_ptr<Data::INetworkCollector> network_;
    std::unique_ptr<Data::IOsCollector> os_;
    std::unique_ptr<Data::ISystemCollector> system_;
};

class FakePackageManager : public Util::IPackageManager {
public:
    explicit FakePackageManager(std::optional<bool> reboot) : reboot_(reboot) {}
    bool Install(const std::string&) override { return false; }
    std::optional<std::vector<Util::Package>> GetInstalledPackages() override { return std::nullopt; }
    std::optional<std::vector<Util::PackageUpdate>> GetAvailableUpdates() override { return std::nullopt; }
    std::optional<bool> IsRebootRequired() override { return reboot_; }

private:
    std::optional<bool> reboot_;
};

}  // namespace DataFakes
