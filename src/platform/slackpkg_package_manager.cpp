// Slackpkg back-end: installs through slackpkg and reads the installed packages from the
// names of the files in the package log directory; tells neither updates nor reboots.
#include <exception>

#include "platform/package_backends.h"

namespace Util {
namespace {

using namespace PackageListing;

// "name-version-arch-build"; the name may hold hyphens of its own.
constexpr const char* kPackageFile = R"(^(\S+)-([^-]+-[^-]+-[^-]+)$)";

class SlackpkgPackageManager final : public BasePackageManager {
public:
    SlackpkgPackageManager(std::string slackpkgPath, std::unique_ptr<IProcessFactory> processFactory,
                           std::unique_ptr<IFileSystem> fileSystem)
        : BasePackageManager(std::move(slackpkgPath), std::move(processFactory)), fileSystem(std::move(fileSystem)) {}

    // The tool asks before it installs; yes answers.
    bool Install(const std::string& name) override {
        if (!IsPlainPackageName(name)) return false;
        return Succeeded(RunToolLine(*processFactory, "yes | " + toolPath + " install " + name));
    }

    std::optional<std::vector<Package>> GetInstalledPackages() override {
        if (!fileSystem) return std::nullopt;
        try {
            std::optional<std::vector<std::filesystem::path>> files = fileSystem->ListDirectory("/var/log/packages");
            if (!files || files->empty()) return std::nullopt;
            std::string names;  // one file name a line
            for (const std::filesystem::path& file : *files) {
                const std::string name = file.filename().string();
                if (name.find('\n') == std::string::npos) names += name + "\n";
            }
            ParseMap entries;
            ParseLines(names, kPackageFile, 2, NameAndVersion, entries);
            return ToPackages(entries);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    std::optional<std::vector<PackageUpdate>> GetAvailableUpdates() override { return std::nullopt; }

    std::optional<bool> IsRebootRequired() override { return std::nullopt; }

private:
    std::unique_ptr<IFileSystem> fileSystem;
};

}  // namespace

std::unique_ptr<IPackageManager> PackageListing::MakeSlackpkgPackageManager(std::string toolPath,
                                                                            std::unique_ptr<IProcessFactory> processFactory,
                                                                            std::unique_ptr<IFileSystem> fileSystem) {
    return std::make_unique<SlackpkgPackageManager>(std::move(toolPath), std::move(processFactory),
                                                    std::move(fileSystem));
}

}  // namespace Util
