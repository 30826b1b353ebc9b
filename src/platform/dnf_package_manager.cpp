// Dnf and yum back-end: one class for both tools, which take the same arguments here.
// Updates get the severity of the advisory that names them.
#include <exception>

#include "platform/package_backends.h"
#include "platform/strings.h"

namespace Util {
namespace {

using namespace PackageListing;

// "name.arch  version  repository"
constexpr const char* kPackageLine = R"(^(\S+)\.\S+\s+(\S+\.\S+))";
// "advisory  type  name-version-release.arch"
constexpr const char* kAdvisoryLine = R"(^\S+\s+(\S+)\s+(\S+\.\S+))";

// check-update exits 100 when updates exist and 0 when there are none.
bool IsDnfUpdateListing(const IProcess& run) { return run.GetExitCode() == 0 || run.GetExitCode() == 100; }

UpdateSeverity SeverityOfAdvisory(const std::string& type) {
    const std::string text = ToLower(Trim(type));
    if (text == "enhancement") return UpdateSeverity::Low;
    if (text == "bugfix") return UpdateSeverity::Moderate;
    if (text == "low/sec.") return UpdateSeverity::Low;
    if (text == "moderate/sec.") return UpdateSeverity::Moderate;
    if (text == "important/sec.") return UpdateSeverity::Important;
    if (text == "critical/sec.") return UpdateSeverity::Critical;
    return UpdateSeverity::Unspecified;
}

// The architecture after the last "." of the line's first word (group 1 ends at that ".").
std::string ArchitectureOf(const std::smatch& match, const std::string& line) {
    const std::size_t start = static_cast<std::size_t>(match.position(1) + match.length(1)) + 1;
    const std::size_t end = line.find_first_of(" \t\v\f\r", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class YumDnfPackageManager final : public BasePackageManager {
public:
    using BasePackageManager::BasePackageManager;

    bool Install(const std::string& name) override {
        if (!IsPlainPackageName(name)) return false;
        return Succeeded(RunTool(*processFactory, toolPath, {"-y", "install", name}));
    }

    std::optional<std::vector<Package>> GetInstalledPackages() override {
        std::optional<ParseMap> entries = RunListing(*processFactory, toolPath, {{"list", "installed"}, kPackageLine});
        if (!entries) return std::nullopt;
        return ToPackages(*entries);
    }

    std::optional<std::vector<PackageUpdate>> GetAvailableUpdates() override {
        try {
            // The architecture of each entry's line, so that advisories, which name
            // name-version-release.arch, can be joined.
            std::map<std::string, std::string> architectures;
            auto make = [&architectures](const std::smatch& match, const std::string& line) {
                architectures.emplace(match[1].str(), ArchitectureOf(match, line));
                return NameAndVersion(match, line);
            };
            std::optional<ParseMap> entries = RunListing(
                *processFactory, toolPath, {{"check-update"}, kPackageLine, 2, false, make, IsDnfUpdateListing});
            if (!entries) return std::nullopt;

            std::map<std::string, UpdateSeverity> advisories;
            if (std::optional<std::string> output = RunForOutput(*processFactory, toolPath, {"updateinfo", "list"})) {
                ForEachMatch(*output, kAdvisoryLine, 2, [&advisories](const std::smatch& match, const std::string&) {
                    advisories[match[2].str()] = SeverityOfAdvisory(match[1].str());
                });
            }

            for (auto& [name, entry] : *entries) {
                const std::string key = entry.name + "-" + entry.version;
                auto advisory = advisories.find(key + "." + architectures[name]);
                if (advisory == advisories.end()) advisory = advisories.find(key);
                if (advisory != advisories.end()) entry.severity = advisory->second;
            }
            return ToUpdates(*entries);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // The plugin command exits 1 both for a pending reboot and when it is missing; only its text tells.
    std::optional<bool> IsRebootRequired() override {
        std::unique_ptr<IProcess> run = RunToolLine(*processFactory, toolPath + " needs-restarting -r");
        if (!run) return std::nullopt;
        return run->GetOutput().find("Reboot is required") != std::string::npos;
    }
};

}  // namespace

std::unique_ptr<IPackageManager> PackageListing::MakeYumDnfPackageManager(std::string toolPath,
                                                                          std::unique_ptr<IProcessFactory> processFactory) {
    return std::make_unique<YumDnfPackageManager>(std::move(toolPath), std::move(processFactory));
}

}  // namespace Util
