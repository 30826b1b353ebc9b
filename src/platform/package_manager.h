// Package manager: the host's package tool behind one interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Util {

class IUtilFactory;

enum class UpdateSeverity : std::int32_t { Unspecified = 0, Low = 1, Moderate = 2, Important = 3, Critical = 4 };

struct Package {
    std::string name;
    std::string version;
};

struct PackageUpdate {
    std::string name;
    std::string version;
    UpdateSeverity severity = UpdateSeverity::Unspecified;
};

class IPackageManager {
public:
    virtual ~IPackageManager() = default;
    virtual bool Install(const std::string& name) = 0;
    // An empty optional means the answer cannot be told.
    virtual std::optional<std::vector<Package>> GetInstalledPackages() = 0;
    virtual std::optional<std::vector<PackageUpdate>> GetAvailableUpdates() = 0;
    virtual std::optional<bool> IsRebootRequired() = 0;
};

}  // namespace Util

namespace Util {

// Facade: picks the host's package tool once, at construction, and forwards every call to it.
class PackageManager final : public IPackageManager {
public:
    explicit PackageManager(IUtilFactory& factory);
    ~PackageManager() override;

    static std::unique_ptr<IPackageManager> DetectPackageManager(IUtilFactory& factory);

    bool Install(const std::string& name) override;
    std::optional<std::vector<Package>> GetInstalledPackages() override;
    std::optional<std::vector<PackageUpdate>> GetAvailableUpdates() override;
    std::optional<bool> IsRebootRequired() override;

private:
    std::unique_ptr<IPackageManager> backend;
};

}  // namespace Util
