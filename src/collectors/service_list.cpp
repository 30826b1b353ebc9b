#include "collectors/service_list.h"

#include <regex>
#include <set>
#include <string>
#include <utility>

#include "platform/strings.h"

namespace Data {

namespace {

// One service manager: its listing tool, the arguments that list, and how a line reads.
class BaseServices : public IServices {
public:
    BaseServices(std::string toolPath, std::unique_ptr<Util::IProcessFactory> processFactory)
        : toolPath(std::move(toolPath)), processFactory(std::move(processFactory)) {}

    std::optional<std::vector<ServiceData>> GetServices() override {
        try {
            const auto process = processFactory->CreateProcess(toolPath, ListArguments());
            if (!process || !process->Succeeded()) return std::nullopt;
            std::vector<ServiceData> services;
            std::set<std::string> listed;
            for (const auto& line : Util::Split(process->GetOutput(), '\n')) {
                auto entry = ParseLine(line);
                if (!entry || listed.count(entry->first)) continue;  // the first line for a name wins
                const auto state = StateOf(entry->first, entry->second);
                if (!state) continue;
                listed.insert(entry->first);
                const std::string name = Util::SanitizeUtf8(entry->first);
                services.push_back({name, name, *state, false});
            }
            return services;
        } catch (...) {
            return std::nullopt;
        }
    }

protected:
    virtual std::vector<std::string> ListArguments() const = 0;
    // The service name and its state word; empty when the line lists no service.
    virtual std::optional<std::pair<std::string, std::string>> ParseLine(const std::string& line) const = 0;
    // Empty for a service that is not to be listed.
    virtual std::optional<ServiceState> StateOf(const std::string& name, const std::string& word) = 0;

    // Groups 1 and 2 of a whole-line match with two groups.
    static std::optional<std::pair<std::string, std::string>> MatchTwo(const std::string& line, const std::regex& pattern) {
        std::smatch match;
        if (!std::regex_match(line, match, pattern) || match.size() != 3) return std::nullopt;
        return std::make_pair(match[1].str(), match[2].str());
    }

    const std::string toolPath;
    const std::unique_ptr<Util::IProcessFactory> processFactory;
};

class SystemdServices final : public BaseServices {
public:
    using BaseServices::BaseServices;
    InitSystem GetInitSystem() override { return InitSystem::SYSTEMD; }

protected:
    std::vector<std::string> ListArguments() const override { return {"list-unit-files", "-t", "service", "-a"}; }
    std::optional<std::pair<std::string, std::string>> ParseLine(const std::string& line) const override {
        static const std::regex unitFile(R"((.+\.service)\s+([^\s]+).*)", std::regex::ECMAScript);
        return MatchTwo(line, unitFile);
    }
    // The unit file's enablement, not whether the service runs now.
    std::optional<ServiceState> StateOf(const std::string&, const std::string& word) override {
        if (word == "static") return std::nullopt;
        if (word == "enabled" || word == "enabled-runtime") return ServiceState::Running;
        return ServiceState::Stopped;
    }
};

class UpstartServices final : public BaseServices {
public:
    using BaseServices::BaseServices;
    InitSystem GetInitSystem() override { return InitSystem::UPSTART; }

protected:
    std::vector<std::string> ListArguments() const override { return {"list"}; }
    // "job goal/state[, process N]"; a job name may hold an instance: "network-interface (eth0)".
    std::optional<std::pair<std::string, std::string>> ParseLine(const std::string& line) const override {
        static const std::regex job(R"((.+)\s[^\s]+\/([^\s,]+).*)", std::regex::ECMAScript);
        return MatchTwo(line, job);
    }
    std::optional<ServiceState> StateOf(const std::string&, const std::string& word) override {
        if (word == "running") return ServiceState::Running;
        if (word == "starting" || word == "pre-start" || word == "spawned" || word == "post-start") return ServiceState::StartPending;
        if (word == "pre-stop" || word == "stopping" || word == "killed" || word == "post-stop") return ServiceState::StopPending;
        return ServiceState::Stopped;
    }
};

class SysvServices final : public BaseServices {
public:
    using BaseServices::BaseServices;
    InitSystem GetInitSystem() override { return InitSystem::SYSVINIT; }

protected:
    std::vector<std::string> ListArguments() const override { return {"--status-all"}; }
    // " [ + ]  ssh": the status character, then the script name.
    std::optional<std::pair<std::string, std::string>> ParseLine(const std::string& line) const override {
        static const std::regex script(R"(\s*\[\s*(.)\s*\]\s+([^\s]+).*)", std::regex::ECMAScript);
        auto parts = MatchTwo(line, script);
        if (!parts) return std::nullopt;
        return std::make_pair(parts->second, parts->first);
    }
    std::optional<ServiceState> StateOf(const std::string&, const std::string& word) override {
        if (word == "?") return std::nullopt;  // the script cannot tell
        return word == "+" ? ServiceState::Running : ServiceState::Stopped;
    }
};

class BsdServices final : public BaseServices {
public:
    using BaseServices::BaseServices;
    InitSystem GetInitSystem() override { return InitSystem::BSD; }

protected:
    std::vector<std::string> ListArguments() const override { return {"-e"}; }
    // One enabled rc.d script per line, as a path.
    std::optional<std::pair<std::string, std::string>> ParseLine(const std::string& line) const override {
        static const std::regex script(R"(\/rc\.d\/(\S+))", std::regex::ECMAScript);
        std::smatch match;
        if (!std::regex_search(line, match, script) || match.size() != 2) return std::nullopt;
        return std::make_pair(match[1].str(), std::string());
    }
    // Asks the script itself.
    std::optional<ServiceState> StateOf(const std::string& name, const std::string&) override {
        const auto process = processFactory->CreateProcess(toolPath, {name, "status"});
        if (!process) return ServiceState::StartPending;
        if (process->Succeeded()) return ServiceState::Running;
        // "... is not running."
        if (Util::ToLower(Util::Trim(process->GetOutput())).find("running") != std::string::npos) return ServiceState::Stopped;
        return ServiceState::StartPending;
    }
};

std::unique_ptr<IServices> CreateBackend(Util::IUtilFactory& factory) {
    auto processFactory = factory.CreateProcessFactory();
    if (!processFactory) return nullptr;
    // systemctl is often installed where systemd is not the init, and then its services cannot be
    // checked or controlled: only a running systemd counts.
    const auto fileSystem = factory.CreateFileSystem();
    if (fileSystem && fileSystem->Exists("/run/systemd/system")) {
        if (auto path = processFactory->FindExecutable("systemctl"))
            return std::make_unique<SystemdServices>(*path, std::move(processFactory));
    }
    if (auto path = processFactory->FindExecutable("initctl")) return std::make_unique<UpstartServices>(*path, std::move(processFactory));
    if (auto path = processFactory->FindExecutable("service")) {
        // The BSD tool lists the enabled rc.d scripts for -e; the SysV script rejects it.
        const auto probe = processFactory->CreateProcess(*path, {"-e"});
        if (probe && probe->Succeeded() && !probe->GetOutput().empty())
            return std::make_unique<BsdServices>(*path, std::move(processFactory));
        return std::make_unique<SysvServices>(*path, std::move(processFactory));
    }
    return nullptr;
}

}  // namespace

Services::Services(Util::IUtilFactory& factory) : backend(CreateBackend(factory)) {}

InitSystem Services::GetInitSystem() { return backend ? backend->GetInitSystem() : InitSystem::NONE; }

std::optional<std::vector<ServiceData>> Services::GetServices() {
    if (!backend) return std::nullopt;
    return backend->GetServices();
}

}  // namespace Data
