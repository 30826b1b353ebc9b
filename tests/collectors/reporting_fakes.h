// Collectors, a data source and a package manager that answer what a reporting test sets:
// figures no host gives at will.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collectors/data.h"

namespace ReportingTest {

class FakeHardware : public Data::IHardwareCollector {
public:
    void Stop() noexcept override {}
    std::optional<float> GetCpuUsage() override
    {
        std::lock_guard lock(mutex);
        return cpu;
    }
    std::optional<Data::MemoryData> GetMemoryData() override
    {
        std::lock_guard lock(mutex);
        return memory;
    }
    void Set(std::optional<float> usage, std::optional<Data::MemoryData> figures = Data::MemoryData{1000, 600, 0, 0})
    {
        std::lock_guard lock(mutex);
        cpu = usage;
        memory = figures;
    }

private:
    std::mutex mutex;
    std::optional<float> cpu;
    std::optional<Data::MemoryData> memory;
};

class FakeNetwork : public Data::INetworkCollector {
public:
    std::optional<std::vector<Data::InterfaceTrafficData>> traffic;
    std::optional<std::vector<Data::NetworkInterfaceData>> adapters;
    std::vector<std::pair<std::string, std::string>> macs;  // interface, address

    void Stop() noexcept override {}
    std::optional<std::string> GetMacAddress(const std::string& name) override
    {
        for (const auto& [interface, mac] : macs)
            if (interface == name)
                return mac;
        return std::nullopt;
    }
    std::optional<std::vector<Data::NetworkInterfaceData>> GetAdapterList() override { return adapters; }
    std::optional<std::vector<Data::InterfaceTrafficData>> GetInterfacesTraffic() override { return traffic; }
};

class FakeDrives : public Data::IDriveCollector {
public:
    std::optional<std::vector<Data::DriveData>> drives;
    std::optional<std::vector<Data::DriveData>> GetDrivesList() const noexcept override { return drives; }
};

class FakeOs : public Data::IOsCollector {
public:
    std::optional<Data::OsData> os;
    std::optional<std::chrono::system_clock::time_point> bootTime;
    std::optional<std::string> systemDisk;
    std::optional<std::vector<Data::UserData>> users;
    std::optional<std::string> lastLogin;

    std::optional<Data::OsData> GetOsData() override { return os; }
    std::optional<std::chrono::system_clock::time_point> GetBootTime() override { return bootTime; }
    std::optional<std::string> GetSystemDisk() override { return systemDisk; }
    std::optional<std::vector<Data::UserData>> GetUsers() override { return users; }
    std::optional<std::vector<Data::SessionData>> GetLoggedInUsers() const override { return std::nullopt; }
    std::optional<std::vector<Data::GroupData>> GetGroups() override { return std::nullopt; }
    std::optional<std::string> GetLastLogin() override { return lastLogin; }
};

class FakeSystem : public Data::ISystemCollector {
public:
    std::optional<std::string> hostName;
    std::optional<std::string> machine;
    std::optional<Data::SystemData> system;
    std::optional<Data::ProcessorData> processor;
    std::optional<Data::BiosData> bios;

    void Stop() noexcept override {}
    std::optional<std::string> GetHostname() override { return hostName; }
    std::optional<std::string> GetMachine() override { return machine; }
    std::optional<std::string> GetArchitecture() override { return std::nullopt; }
    std::optional<Data::SystemData> GetSystemData() override { return system; }
    std::optional<Data::ProcessorData> GetProcessorData() override { return processor; }
    std::optional<Data::BiosData> GetBiosData() override { return bios; }
};

class FakeDataSource : public Data::IDataSource {
public:
    FakeDataSource()
        : drives_(std::make_unique<FakeDrives>()),
          hardware_(std::make_unique<FakeHardware>()),
          network_(std::make_unique<FakeNetwork>()),
          os_(std::make_unique<FakeOs>()),
          system_(std::make_unique<FakeSystem>())
    {
    }
    FakeDrives& Drives() { return static_cast<FakeDrives&>(*drives_); }
    FakeHardware& Hardware() { return static_cast<FakeHardware&>(*hardware_); }
    FakeNetwork& Network() { return static_cast<FakeNetwork&>(*network_); }
    FakeOs& Os() { return static_cast<FakeOs&>(*os_); }
    FakeSystem& System() { return static_cast<FakeSystem&>(*system_); }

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

// Answers what the test puts in; shared, since the module owns the package manager it is given.
struct PackageAnswers {
    std::optional<std::vector<Util::Package>> installed;
    std::optional<std::vector<Util::PackageUpdate>> updates;
};

class FakePackageManager : public Util::IPackageManager {
public:
    explicit FakePackageManager(std::shared_ptr<PackageAnswers> answers) : answers_(std::move(answers)) {}
    bool Install(const std::string&) override { return false; }
    std::optional<std::vector<Util::Package>> GetInstalledPackages() override { return answers_->installed; }
    std::optional<std::vector<Util::PackageUpdate>> GetAvailableUpdates() override { return answers_->updates; }
    std::optional<bool> IsRebootRequired() override { return std::nullopt; }

private:
    std::shared_ptr<PackageAnswers> answers_;
};

}  // namespace ReportingTest
