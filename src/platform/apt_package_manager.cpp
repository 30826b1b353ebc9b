// Apt and dpkg back-end: lists through apt, falls back to dpkg and an apt dry run,
// and reads the reboot flag file.
#include "platform/package_backends.h"
#include "platform/strings.h"

namespace Util {
namespace {

using namespace PackageListing;

UpdateSeverity SeverityOfLine(const std::string& line) {
    return line.find("-security") != std::string::npos ? UpdateSeverity::Important : UpdateSeverity::Low;
}

std::optional<PackageUpdate> WithLineSeverity(const std::smatch& match, const std::string& line) {
    return PackageUpdate{match[1].str(), match[2].str(), SeverityOfLine(line)};
}

class AptPackageManager final : public BasePackageManager {
public:
    AptPackageManager(std::string aptPath, std::string dpkgPath, std::unique_ptr<IProcessFactory> processFactory,
                      std::unique_ptr<IFileSystem> fileSystem)
        : BasePackageManager(std::move(aptPath), std::move(processFactory)),
          dpkgPath(std::move(dpkgPath)),
          fileSystem(std::move(fileSystem)) {}

    bool Install(const std::string& name) override {
        if (!IsPlainPackageName(name)) return false;
        return Succeeded(RunTool(*processFactory, toolPath, {"install", "-y", name}));
    }

    std::optional<std::vector<Package>> GetInstalledPackages() override {
        if (std::optional<ParseMap> entries = AptList("--installed")) return ToPackages(*entries);
        std::optional<ParseMap> entries =
            RunListing(*processFactory, dpkgPath, {{"--list"}, R"(^ii\s+(\S+)\s+(\S+)\s+)", 2, true});
        if (!entries) return std::nullopt;
        return ToPackages(*entries);
    }

    std::optional<std::vector<PackageUpdate>> GetAvailableUpdates() override {
        if (std::optional<ParseMap> entries = AptList("--upgradable")) return ToUpdates(*entries);
        std::optional<ParseMap> entries = RunListing(*processFactory, toolPath,
                                                     {{"--simulate", "upgrade"}, R"(^inst\s+(\S+)\s+\S+\s+\((\S+)\s+)",
                                                      2, true, WithLineSeverity});
        if (!entries) return std::nullopt;
        return ToUpdates(*entries);
    }

    std::optional<bool> IsRebootRequired() override {
        if (!fileSystem) return std::nullopt;
        return fileSystem->Exists("/var/run/reboot-required");
    }

private:
    // "name/origins version arch [flags]"; the severity comes from the origins.
    std::optional<ParseMap> AptList(const std::string& filter) {
        return RunListing(*processFactory, toolPath,
                          {{"list", filter}, R"(^(\S+)\/\S+\s+(\S+)\s+)", 2, false, WithLineSeverity});
    }

    std::string dpkgPath;
    std::unique_ptr<IFileSystem> fileSystem;
};

}  // namespace

std::unique_ptr<IPackageManager> PackageListing::MakeAptPackageManager(std::string aptPath, std::string dpkgPath,
                                                                       std::unique_ptr<IProcessFactory> processFactory,
                                                                       std::unique_ptr<IFileSystem> fileSystem) {
    return std::make_unique<AptPackageManager>(std::move(aptPath), std::move(dpkgPath), std::move(processFactory),
                                               std::move(fileSystem));
}

}  // namespace Util
