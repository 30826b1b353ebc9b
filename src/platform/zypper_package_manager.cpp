// Zypper back-end: updates join the patches, with their own severity, and the plain package
// updates, all rated Low.
#include <exception>

#include "platform/package_backends.h"
#include "platform/strings.h"

namespace Util {
namespace {

using namespace PackageListing;

// "S | Repository | Name | Version | Arch"; "i+" marks a package installed on request.
constexpr const char* kInstalledRow = R"(^i\+?\s+\|[^\|]+\|\s+(\S+)\s+\|\s+(\S+)\s+)";
// "Repository | Name | Category | Severity | ..."
constexpr const char* kPatchRow = R"(^[^\|]+\s+\|\s+(\S+-\S+)\s+\|[^\|]+\|\s+(\S+))";
// "S | Repository | Name | Current Version | Available Version | Arch"
constexpr const char* kUpdateRow = R"(^[^\|]+\|[^\|]+\|\s+(\S+)\s+\|\s+\S+\.\S+\s+\|\s+(\S+\.\S+))";

UpdateSeverity SeverityOfPatch(const std::string& severity) {
    const std::string text = ToLower(Trim(severity));
    if (text == "low") return UpdateSeverity::Low;
    if (text == "moderate") return UpdateSeverity::Moderate;
    if (text == "important") return UpdateSeverity::Important;
    if (text == "critical") return UpdateSeverity::Critical;
    return UpdateSeverity::Unspecified;
}

class ZypperPackageManager final : public BasePackageManager {
public:
    ZypperPackageManager(std::string zypperPath, std::unique_ptr<IProcessFactory> processFactory,
                         std::unique_ptr<IFileSystem> fileSystem)
        : BasePackageManager(std::move(zypperPath), std::move(processFactory)), fileSystem(std::move(fileSystem)) {}

    bool Install(const std::string& name) override {
        if (!IsPlainPackageName(name)) return false;
        return Succeeded(RunTool(*processFactory, toolPath, {"-n", "install", name}));
    }

    std::optional<std::vector<Package>> GetInstalledPackages() override {
        std::optional<ParseMap> entries =
            RunListing(*processFactory, toolPath, {{"packages", "--installed-only"}, kInstalledRow});
        if (!entries) return std::nullopt;
        return ToPackages(*entries);
    }

    std::optional<std::vector<PackageUpdate>> GetAvailableUpdates() override {
        try {
            std::optional<std::string> patches = RunForOutput(*processFactory, toolPath, {"list-patches"});
            if (!patches) return std::nullopt;
            std::optional<std::string> packages = RunForOutput(*processFactory, toolPath, {"list-updates"});
            if (!packages) return std::nullopt;

            ParseMap entries;
            ParseLines(*patches, kPatchRow, 2, [](const std::smatch& match, const std::string&) {
                return std::optional<PackageUpdate>{{match[1].str(), "", SeverityOfPatch(match[2].str())}};
            }, entries);
            ParseLines(*packages, kUpdateRow, 2, [](const std::smatch& match, const std::string&) {
                return std::optional<PackageUpdate>{{match[1].str(), match[2].str(), UpdateSeverity::Low}};
            }, entries);
            return ToUpdates(entries);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    std::optional<bool> IsRebootRequired() override {
        if (!fileSystem) return std::nullopt;
        return fileSystem->Exists("/boot/do_purge_kernels");
    }

private:
    std::unique_ptr<IFileSystem> fileSystem;
};

}  // namespace

std::unique_ptr<IPackageManager> PackageListing::MakeZypperPackageManager(std::string toolPath,
                                                                          std::unique_ptr<IProcessFactory> processFactory,
                                                                          std::unique_ptr<IFileSystem> fileSystem) {
    return std::make_unique<ZypperPackageManager>(std::move(toolPath), std::move(processFactory), std::move(fileSystem));
}

}  // namespace Util
