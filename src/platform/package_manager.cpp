// Package manager facade: detection of the host's tool, forwarding, and the listing procedure
// that the back-ends share.
#include "platform/package_manager.h"

#include <exception>

#include "platform/package_backends.h"
#include "platform/strings.h"
#include "platform/util_factory.h"

namespace Util {
namespace PackageListing {

std::optional<PackageUpdate> NameAndVersion(const std::smatch& match, const std::string&) {
    return PackageUpdate{match[1].str(), match[2].str(), UpdateSeverity::Unspecified};
}

bool ExitedZero(const IProcess& run) { return run.Succeeded(); }

void ForEachMatch(const std::string& text, const char* pattern, std::size_t groups,
                  const std::function<void(const std::smatch& match, const std::string& line)>& onMatch) {
    const std::regex expression(pattern, std::regex::ECMAScript);
    std::smatch match;
    for (const std::string& line : Split(text, '\n')) {
        if (line.size() > kMaxLineLength) continue;
        if (std::regex_search(line, match, expression) && match.size() == groups + 1) onMatch(match, line);
    }
}

void ParseLines(const std::string& text, const char* pattern, std::size_t groups, const EntryMaker& make,
                ParseMap& entries) {
    ForEachMatch(text, pattern, groups, [&](const std::smatch& match, const std::string& line) {
        std::optional<PackageUpdate> entry = make(match, line);
        if (!entry) return;
        std::string name = entry->name;
        entries.emplace(std::move(name), std::move(*entry));
    });
}

std::unique_ptr<IProcess> RunTool(IProcessFactory& processes, const std::string& program,
                                  const std::vector<std::string>& arguments) {
    RunOptions options;
    options.timeLimit = kPackageToolTimeLimit;
    return processes.CreateProcess(program, arguments, options);
}

std::unique_ptr<IProcess> RunToolLine(IProcessFactory& processes, const std::string& commandLine) {
    return RunTool(processes, "/bin/sh", {"-c", commandLine});
}

std::optional<std::string> RunForOutput(IProcessFactory& processes, const std::string& program,
                                        const std::vector<std::string>& arguments, const RunCheck& accept) {
    std::unique_ptr<IProcess> run = RunTool(processes, program, arguments);
    if (!run || !accept(*run)) return std::nullopt;
    return run->GetOutput();
}

std::optional<ParseMap> RunListing(IProcessFactory& processes, const std::string& program, const Listing& listing) {
    try {
        std::optional<std::string> output = RunForOutput(processes, program, listing.arguments, listing.accept);
        if (!output) return std::nullopt;
        ParseMap entries;
        ParseLines(listing.lowerCase ? ToLower(*output) : *output, listing.pattern, listing.groups, listing.make,
                   entries);
        return entries;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<Package> ToPackages(const ParseMap& entries) {
    std::vector<Package> packages;
    packages.reserve(entries.size());
    for (const auto& [name, entry] : entries) packages.push_back(Package{entry.name, entry.version});
    return packages;
}

std::vector<PackageUpdate> ToUpdates(const ParseMap& entries) {
    std::vector<PackageUpdate> updates;
    updates.reserve(entries.size());
    for (const auto& [name, entry] : entries) updates.push_back(entry);
    return updates;
}

namespace {
bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
}  // namespace

bool IsPlainPackageName(const std::string& name) {
    if (name.empty() || !IsAsciiAlnum(name.front())) return false;
    for (char c : name) {
        const bool plain = IsAsciiAlnum(c) || c == '.' || c == '_' || c == '+' || c == '-' || c == '@' || c == ':';
        if (!plain) return false;
    }
    return true;
}

bool Succeeded(const std::unique_ptr<IProcess>& run) { return run && run->Succeeded(); }

}  // namespace PackageListing

PackageManager::PackageManager(IUtilFactory& factory) : backend(DetectPackageManager(factory)) {}

PackageManager::~PackageManager() = default;

std::unique_ptr<IPackageManager> PackageManager::DetectPackageManager(IUtilFactory& factory) {
    using namespace PackageListing;
    std::unique_ptr<IProcessFactory> processes = factory.CreateProcessFactory();
    if (!processes) return nullptr;

    if (std::optional<std::string> apt = processes->FindExecutable("apt")) {
        if (std::optional<std::string> dpkg = processes->FindExecutable("dpkg"))
            return MakeAptPackageManager(*apt, *dpkg, std::move(processes), factory.CreateFileSystem());
    }
    if (std::optional<std::string> dnf = processes->FindExecutable("dnf"))
        return MakeYumDnfPackageManager(*dnf, std::move(processes));
    if (std::optional<std::string> yum = processes->FindExecutable("yum"))
        return MakeYumDnfPackageManager(*yum, std::move(processes));
    if (std::optional<std::string> zypper = processes->FindExecutable("zypper"))
        return MakeZypperPackageManager(*zypper, std::move(processes), factory.CreateFileSystem());
    if (std::optional<std::string> pacman = processes->FindExecutable("pacman"))
        return MakePacmanPackageManager(*pacman, std::move(processes));
    if (std::optional<std::string> slackpkg = processes->FindExecutable("slackpkg"))
        return MakeSlackpkgPackageManager(*slackpkg, std::move(processes), factory.CreateFileSystem());
    if (std::optional<std::string> pkg = processes->FindExecutable("pkg")) {
        std::unique_ptr<IProcess> probe = RunTool(*processes, *pkg, {"--version"});
        if (probe && probe->Succeeded() && !probe->GetOutput().empty())
            return MakePkgPackageManager(*pkg, std::move(processes));
        if (std::optional<std::string> pkgStatic = processes->FindExecutable("pkg-static"))
            return MakePkgPackageManager(*pkgStatic, std::move(processes));
    }
    return nullptr;
}

// The back-ends catch what their parsing throws; what is left (a failed allocation) ends here.
bool PackageManager::Install(const std::string& name) {
    try {
        return backend && backend->Install(name);
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

// Names and versions come from the package databases: the records keep their valid UTF-8.
template <typename Entry>
std::optional<std::vector<Entry>> ValidText(std::optional<std::vector<Entry>> entries) {
    if (entries) {
        for (Entry& entry : *entries) {
            entry.name = SanitizeUtf8(entry.name);
            entry.version = SanitizeUtf8(entry.version);
        }
    }
    return entries;
}

}  // namespace

std::optional<std::vector<Package>> PackageManager::GetInstalledPackages() {
    try {
        return backend ? ValidText(backend->GetInstalledPackages()) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::vector<PackageUpdate>> PackageManager::GetAvailableUpdates() {
    try {
        return backend ? ValidText(backend->GetAvailableUpdates()) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<bool> PackageManager::IsRebootRequired() {
    try {
        return backend ? backend->IsRebootRequired() : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace Util
