// Pacman back-end: updates carry no severity; a reboot is pending when the running kernel is
// not the installed "linux" package.
#include <algorithm>

#include "platform/package_backends.h"
#include "platform/strings.h"

namespace Util {
namespace {

using namespace PackageListing;

// "name version-release"
constexpr const char* kQueryLine = R"(^(\S+)\s+(\S+\-\S+))";
// "name old -> new"
constexpr const char* kUpdateLine = R"(^(\S+)\s+\S+\s+->\s+(\S+)\s*)";

// The package writes "6.8.7.arch1-1" where the kernel says "6.8.7-arch1-1".
std::string WithDotsForDashes(std::string version) {
    std::replace(version.begin(), version.end(), '-', '.');
    return version;
}

// -Qu exits 1 with no output when nothing is out of date.
bool IsPacmanUpdateListing(const IProcess& run) {
    return run.Succeeded() || (run.GetExitCode() == 1 && Trim(run.GetOutput()).empty());
}

class PacmanPackageManager final : public BasePackageManager {
public:
    using BasePackageManager::BasePackageManager;

    bool Install(const std::string& name) override {
        if (!IsPlainPackageName(name)) return false;
        return Succeeded(RunTool(*processFactory, toolPath, {"-S", "--noconfirm", name}));
    }

    std::optional<std::vector<Package>> GetInstalledPackages() override { return Query(""); }

    std::optional<std::vector<PackageUpdate>> GetAvailableUpdates() override {
        std::optional<ParseMap> entries =
            RunListing(*processFactory, toolPath,
                       {{"-Qu"}, kUpdateLine, 2, false, NameAndVersion, IsPacmanUpdateListing});
        if (!entries) return std::nullopt;
        return ToUpdates(*entries);
    }

    std::optional<bool> IsRebootRequired() override {
        std::optional<std::vector<Package>> kernel = Query("linux");
        if (!kernel || kernel->empty()) return std::nullopt;
        std::unique_ptr<IProcess> uname = RunToolLine(*processFactory, "uname -r");
        if (!uname || !uname->Succeeded() || uname->GetOutput().empty()) return std::nullopt;
        const std::string running = WithDotsForDashes(ToLower(Trim(uname->GetOutput())));
        return !StartsWith(running, WithDotsForDashes(kernel->front().version));
    }

private:
    // All installed packages, or the one named (a fixed name of ours, never outside input).
    std::optional<std::vector<Package>> Query(const std::string& name) {
        std::vector<std::string> arguments{"-Q"};
        if (!name.empty()) arguments.push_back(name);
        std::optional<ParseMap> entries = RunListing(*processFactory, toolPath, {arguments, kQueryLine});
        if (!entries) return std::nullopt;
        return ToPackages(*entries);
    }
};

}  // namespace

std::unique_ptr<IPackageManager> PackageListing::MakePacmanPackageManager(std::string toolPath,
                                                                          std::unique_ptr<IProcessFactory> processFactory) {
    return std::make_unique<PacmanPackageManager>(std::move(toolPath), std::move(processFactory));
}

}  // namespace Util
