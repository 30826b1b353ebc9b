// Pkg back-end (pkg or pkg-static): the tool prints name and version as one word joined by "-".
// Updates carry no severity; a reboot is pending when the installed kernel is not the running one.
#include <utility>

#include "platform/package_backends.h"
#include "platform/strings.h"

namespace Util {
namespace {

using namespace PackageListing;

// "name-version  comment"
constexpr const char* kInfoLine = R"(^(\S+)\s+.+)";
// "name-version  <  needs updating (remote has version)"
constexpr const char* kVersionLine = R"(^(\S+)\s+\S\s+.+\s+(\S+)\))";

// Name and version around the last "-"; two empty texts for a word without one.
std::pair<std::string, std::string> SplitNameVersion(const std::string& word) {
    const std::size_t dash = word.rfind('-');
    if (dash == std::string::npos) return {};
    return {word.substr(0, dash), word.substr(dash + 1)};
}

std::optional<PackageUpdate> FromInfoLine(const std::smatch& match, const std::string&) {
    auto [name, version] = SplitNameVersion(match[1].str());
    if (name.empty() && version.empty()) return std::nullopt;
    return PackageUpdate{std::move(name), std::move(version), UpdateSeverity::Unspecified};
}

std::optional<PackageUpdate> FromVersionLine(const std::smatch& match, const std::string&) {
    auto [name, installed] = SplitNameVersion(match[1].str());
    if (name.empty() && installed.empty()) return std::nullopt;
    return PackageUpdate{std::move(name), match[2].str(), UpdateSeverity::Unspecified};
}

class PkgPackageManager final : public BasePackageManager {
public:
    using BasePackageManager::BasePackageManager;

    bool Install(const std::string& name) override {
        if (!IsPlainPackageName(name)) return false;
        return Succeeded(RunToolLine(*processFactory, "ASSUME_ALWAYS_YES=YES " + toolPath + " add " + name));
    }

    std::optional<std::vector<Package>> GetInstalledPackages() override {
        std::optional<ParseMap> entries =
            RunListing(*processFactory, toolPath, {{"info"}, kInfoLine, 1, false, FromInfoLine});
        if (!entries) return std::nullopt;
        return ToPackages(*entries);
    }

    std::optional<std::vector<PackageUpdate>> GetAvailableUpdates() override {
        std::optional<ParseMap> entries =
            RunListing(*processFactory, toolPath, {{"version", "-Rvl<"}, kVersionLine, 2, false, FromVersionLine});
        if (!entries) return std::nullopt;
        return ToUpdates(*entries);
    }

    std::optional<bool> IsRebootRequired() override {
        std::optional<std::string> installed = KernelText("freebsd-version -k");
        if (!installed) return std::nullopt;
        std::optional<std::string> running = KernelText("uname -r");
        if (!running) return std::nullopt;
        return *installed != *running;
    }

private:
    std::optional<std::string> KernelText(const std::string& commandLine) {
        std::unique_ptr<IProcess> run = RunToolLine(*processFactory, commandLine);
        if (!run || !run->Succeeded() || run->GetOutput().empty()) return std::nullopt;
        return ToLower(Trim(run->GetOutput()));
    }
};

}  // namespace

std::unique_ptr<IPackageManager> PackageListing::MakePkgPackageManager(std::string toolPath,
                                                                       std::unique_ptr<IProcessFactory> processFactory) {
    return std::make_unique<PkgPackageManager>(std::move(toolPath), std::move(processFactory));
}

}  // namespace Util
