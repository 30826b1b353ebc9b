#include "monitoring/services.h"

#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <climits>

#include "monitoring/pass_guard.h"
#include "monitoring/resource_alerts.h"
#include "platform/log.h"
#include "platform/strings.h"

namespace {

bool contains_any(const std::string& text, std::initializer_list<const char*> words)
{
    for (const char* word : words) {
        if (text.find(word) != std::string::npos)
            return true;
    }
    return false;
}

bool blank(const std::string& text)
{
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

void log_service_status(const char* kind, const std::string& name, ServiceStatus status)
{
    Log::Debug("%s %s status: %s", kind, name.c_str(), service_status_text(status));
}

// {"name" : "<text>","displayName" : "<text>"}
std::string service_parameters(const std::string& text)
{
    const std::string value = json_string(text);
    return "{\"name\" : " + value + ",\"displayName\" : " + value + "}";
}

// A process id the service's name owns now: "(1234)" or "1234", wholly decimal and above 0.
std::optional<int> parse_owned_pid(std::string text, const std::optional<std::vector<int>>& owned)
{
    const std::size_t open = text.find('(');
    if (open != std::string::npos)
        text.erase(open, 1);
    const std::size_t close = text.find(')');
    if (close != std::string::npos)
        text.erase(close, 1);
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int pid = std::stoi(text);
    if (pid <= 0 || !owned)
        return std::nullopt;
    for (const int candidate : *owned) {
        if (candidate == pid)
            return pid;
    }
    return std::nullopt;
}

}  // namespace

const char* service_status_text(ServiceStatus status)
{
    switch (status) {
    case ServiceStatus::Running:
        return "running";
    case ServiceStatus::Stopped:
        return "stopped";
    case ServiceStatus::Nonexistent:
        return "nonexistent";
    default:
        return "unknown";
    }
}

ServiceStatus parse_service_status(Data::InitSystem initSystem, const std::string& output)
{
    const std::string text = Util::ToLower(output);
    bool stopped = false;
    bool running = false;
    switch (initSystem) {
    case Data::InitSystem::SYSVINIT:
    case Data::InitSystem::BSD:
        stopped = contains_any(text, {"not running", "stop/waiting", "failed", "stopped", "unused"});
        running = contains_any(text, {"running", "uptime"});
        break;
    case Data::InitSystem::UPSTART:
        stopped = contains_any(text, {"stop/waiting"});
        running = contains_any(text, {"start/running"});
        break;
    case Data::InitSystem::SYSTEMD:
        stopped = contains_any(text, {"inactive", "failed"});
        running = contains_any(text, {"active"});
        break;
    default:
        return ServiceStatus::Unknown;
    }
    if (stopped)
        return ServiceStatus::Stopped;
    return running ? ServiceStatus::Running : ServiceStatus::Nonexistent;
}

bool is_safe_service_name(const std::string& name)
{
    if (name.empty() || name.size() > 256 || !std::isalnum(static_cast<unsigned char>(name[0])))
        return false;
    for (const char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::string("._+-@:").find(c) == std::string::npos)
            return false;
    }
    return true;
}

std::string init_tool_path(const std::string& tool)
{
    for (const char* directory : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string path = directory + tool;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "/usr/sbin/" + tool;
}

namespace Monitoring {

std::string Services::Command::Text() const
{
    std::string text = program;
    for (const std::string& argument : arguments)
        text += " " + argument;
    return text;
}

Services::Services(Data::InitSystem initSystem, std::unique_ptr<Util::IProcessFactory> processFactory,
                   ServiceEnvironment environment)
    : m_initSystem(initSystem), m_processFactory(std::move(processFactory)), m_env(std::move(environment))
{
    if (!m_env.toolPath)
        m_env.toolPath = init_tool_path;
}

std::optional<Services::Command> Services::DaemonCommand(Data::InitSystem initSystem, const std::string& name,
                                                         const std::string& verb) const
{
    if (!is_safe_service_name(name))
        return std::nullopt;
    switch (initSystem) {
    case Data::InitSystem::SYSVINIT:
    case Data::InitSystem::BSD:
        return Command{m_env.toolPath("service"), {name, verb}};
    case Data::InitSystem::UPSTART:
        return Command{m_env.toolPath(verb), {name}};
    case Data::InitSystem::SYSTEMD:
        if (verb == "status")  // without the journal lines, whose words would read as a state
            return Command{m_env.toolPath("systemctl"), {"status", "-n0", name}};
        return Command{m_env.toolPath("systemctl"), {verb, name}};
    default:
        return std::nullopt;
    }
}

std::string Services::RunForOutput(const Command& command)
{
    Util::RunOptions options;
    options.outputLimit = kOutputLimit;
    options.timeLimit = kToolTimeLimit;
    options.standardOutputOnly = true;
    const std::unique_ptr<Util::IProcess> process =
        m_processFactory->CreateProcess(command.program, command.arguments, options);
    if (!process) {
        syslog(LOG_ERR, "start_service_thread: can't create pipe for popen().");
        return {};
    }
    const std::string output = process->GetOutput();
    Log::Debug("Command output: %s", output.c_str());
    return output;
}

ServiceStatus Services::GetDaemonStatus(Data::InitSystem initSystem, const std::string& name)
{
    const std::optional<Command> command = DaemonCommand(initSystem, name, "status");
    if (!command)
        return ServiceStatus::Unknown;
    if (Log::Debugging()) {
        const std::string text = command->Text();
        if (initSystem == Data::InitSystem::UPSTART)
            Log::Debug("UPSTART: Check daemon status: %s", text.c_str());
        else if (initSystem == Data::InitSystem::SYSTEMD)
            Log::Debug("SYSTEMD: Check if daemon is active: %s", text.c_str());
        else
            Log::Debug("%s: Get daemon status: %s", initSystem == Data::InitSystem::BSD ? "BSD" : "SYSVINIT",
                       text.c_str());
    }
    Util::RunOptions options;
    options.outputLimit = kOutputLimit;
    options.timeLimit = kToolTimeLimit;
    options.standardOutputOnly = true;
    const std::unique_ptr<Util::IProcess> process =
        m_processFactory->CreateProcess(command->program, command->arguments, options);
    if (!process)
        return ServiceStatus::Unknown;
    const std::string output = process->GetOutput();
    Log::Debug("Command output: %s", output.c_str());
    return parse_service_status(initSystem, output);
}

void Services::CollectData()
{
    {
        std::lock_guard lock(m_mutex);
        const auto now = m_env.now();
        if (m_collecting || (m_lastCollection && now - *m_lastCollection < kRefreshGate))
            return;
        m_collecting = true;
        m_lastCollection = now;
    }
    const PassGuard guard(m_mutex, m_collecting);
    std::map<std::string, ServiceState> last;
    {
        std::lock_guard lock(m_mutex);
        last = m_services;
    }
    // A service found not running keeps the span of its last state when that was stopped too, else
    // it starts when it was asked about.
    using TimePoint = std::chrono::steady_clock::time_point;
    const auto stoppedSince = [&last](const ServiceState& state, TimePoint asked) -> std::optional<TimePoint> {
        if (state.running)
            return std::nullopt;
        const auto found = last.find(state.service.Name);
        if (found != last.end() && found->second.stoppedSince)
            return found->second.stoppedSince;
        return asked;
    };
    std::map<std::string, ServiceState> fresh;
    const std::vector<ServiceNotificationSettings> policies = m_env.policies();
    bool useConfiguration = policies.empty();
    for (const ServiceNotificationSettings& policy : policies) {
        if (!policy.SendNotificationOnServiceStop)
            useConfiguration = true;
        if (!policy.SendNotificationOnServiceStop.value_or(false) && !policy.SendNotificationOnServiceMissed.value_or(false))
            continue;
        for (const PolicyService& service : policy.Services) {
            if (Stopping())
                return;
            const auto asked = m_env.now();
            const ServiceStatus status = GetDaemonStatus(m_initSystem, service.Name);
            log_service_status("System service", service.Name, status);
            if (status == ServiceStatus::Unknown)
                continue;
            ServiceState state;
            state.service.Name = service.Name;
            state.service.DisplayName = service.Description;
            state.service.DaemonType = m_initSystem;
            state.service.IsDaemon = true;
            state.service.CanBeStopped = true;
            state.running = status == ServiceStatus::Running;
            state.missing = status == ServiceStatus::Nonexistent;
            state.stoppedSince = stoppedSince(state, asked);
            fresh[service.Name] = state;
        }
    }
    if (useConfiguration) {
        for (const MonitoredService& service : m_env.configured()) {
            if (Stopping())
                return;
            ServiceState state;
            state.service = service;
            state.service.Pids.clear();
            const auto asked = m_env.now();
            if (service.IsDaemon && service.DaemonType != Data::InitSystem::NONE) {
                const ServiceStatus status = GetDaemonStatus(service.DaemonType, service.Name);
                log_service_status("Daemon", service.Name, status);
                if (status == ServiceStatus::Unknown)
                    continue;
                state.running = status == ServiceStatus::Running;
            } else {
                if (const std::optional<std::vector<int>> pids = m_env.findPids(service.Name))
                    state.service.Pids = *pids;
                state.running = !state.service.Pids.empty();
                if (Log::Debugging()) {
                    std::string text = "stopped";
                    if (state.running) {
                        text = "running with pid(s): ";
                        for (const int pid : state.service.Pids)
                            text += std::to_string(pid) + " ";
                    }
                    Log::Debug("Checking service %s status: %s", service.DisplayName.c_str(), text.c_str());
                }
            }
            state.stoppedSince = stoppedSince(state, asked);
            fresh[service.Name] = state;
        }
    }
    std::lock_guard lock(m_mutex);
    m_services.swap(fresh);
}

bool Services::HasTargets() const
{
    const std::vector<ServiceNotificationSettings> policies = m_env.policies();
    bool useConfiguration = policies.empty();
    for (const ServiceNotificationSettings& policy : policies) {
        if (!policy.SendNotificationOnServiceStop)
            useConfiguration = true;
        if ((policy.SendNotificationOnServiceStop.value_or(false) ||
             policy.SendNotificationOnServiceMissed.value_or(false)) &&
            !policy.Services.empty())
            return true;
    }
    return useConfiguration && !m_env.configured().empty();
}

void Services::ClearStates()
{
    std::lock_guard lock(m_mutex);
    if (!m_collecting)
        m_services.clear();
}

std::vector<MonitoredService> Services::GetServices() const
{
    std::lock_guard lock(m_mutex);
    std::vector<MonitoredService> services;
    for (const auto& entry : m_services)
        services.push_back(entry.second.service);
    return services;
}

std::vector<ServiceState> Services::GetServiceStates() const
{
    std::lock_guard lock(m_mutex);
    std::vector<ServiceState> states;
    for (const auto& entry : m_services)
        states.push_back(entry.second);
    return states;
}

void Services::CheckForStoppedServices(const std::string& computerIdentifier)
{
    std::map<std::string, ServiceState> services;
    {
        std::lock_guard lock(m_mutex);
        services = m_services;
    }
    const std::vector<ServiceNotificationSettings> policies = m_env.policies();
    bool useConfiguration = policies.empty();
    for (const ServiceNotificationSettings& policy : policies) {
        if (!policy.SendNotificationOnServiceStop)
            useConfiguration = true;
        const bool checkStop = policy.SendNotificationOnServiceStop.value_or(false);
        const bool checkMissed = policy.SendNotificationOnServiceMissed.value_or(false);
        if (!checkStop && !checkMissed)
            continue;
        const long long grace =
            std::chrono::duration_cast<std::chrono::seconds>(
                policy.NotificationOnServiceStopInterval.value_or(std::chrono::minutes(5)))
                .count();
        for (const PolicyService& service : policy.Services) {
            if (Stopping())
                return;
            if (service.NotStartedAction != NotStartedAction::Notify)
                continue;
            const auto found = services.find(service.Name);
            if (found == services.end())
                continue;
            const ServiceState& state = found->second;
            const std::string key =
                std::to_string(policy.ProfileId) + "_" + state.service.Name + "_" + state.service.Path;
            CheckService(state, computerIdentifier, key, checkStop, checkMissed, grace,
                         policy.PrioritySendNotificationOnServiceStop.value_or(NotificationPriority::Normal),
                         policy.PrioritySendNotificationOnServiceMissed.value_or(NotificationPriority::Normal));
        }
    }
    if (useConfiguration && m_env.stoppedEnabled()) {
        const long long grace = std::chrono::duration_cast<std::chrono::seconds>(m_env.stoppedMinutes()).count();
        const NotificationPriority priority = m_env.stoppedPriority();
        for (const MonitoredService& service : m_env.configured()) {
            if (Stopping())
                return;
            const auto found = services.find(service.Name);
            if (found == services.end())
                continue;
            const ServiceState& state = found->second;
            const std::string key = state.service.Name + "_" + state.service.Path;
            CheckService(state, computerIdentifier, key, true, false, grace, priority, std::nullopt);
        }
    }
}

bool Services::CheckService(const ServiceState& state, const std::string& computerIdentifier, const std::string& key,
                            bool checkStop, bool checkMissed, long long graceSeconds, NotificationPriority stopPriority,
                            std::optional<NotificationPriority> missedPriority)
{
    const std::string& name = state.service.Name;
    if (state.running) {
        Log::Debug("Check for service: %s is running", name.c_str());
        std::lock_guard lock(m_mutex);
        m_stoppedByCommand.erase(name);
        return false;
    }
    if (state.missing && checkMissed && missedPriority) {
        Log::Debug("Check for service: %s is missing", name.c_str());
        Notification notification(NotificationType::SERVICE_MISSED, key, *missedPriority, computerIdentifier);
        notification.SetParameters(service_parameters(name));
        NotificationMessage message = message_line(NotificationTemplate::ServiceMissed, 0, {name});
        message.textParameters = {m_env.computerName(), m_env.groupName()};
        notification.AddTitle(message);
        notification.AddMessage(message);
        m_env.fire(notification);
        return true;
    }
    if (state.missing || !checkStop)
        return false;
    const auto now = m_env.now();
    if (!held_for(now - state.stoppedSince.value_or(now), std::chrono::seconds(graceSeconds))) {
        Log::Debug("Check for stopped services: %s is not running less than %lld sec. Skipping", name.c_str(),
                   graceSeconds);
        return false;
    }
    Log::Debug("Check for service: %s is not running for more than %lld sec", name.c_str(), graceSeconds);
    {
        std::lock_guard lock(m_mutex);
        if (m_stoppedByCommand.count(name))
            return true;
    }
    std::string text = name;
    if (!state.service.IsDaemon)
        text += " (" + state.service.Path + " )";
    Notification notification(NotificationType::SERVICE_STOP, key, stopPriority, computerIdentifier);
    notification.SetParameters(service_parameters(text));
    NotificationMessage message = message_line(NotificationTemplate::ServiceStopped, 0, {text});
    message.textParameters = {m_env.computerName(), m_env.groupName()};
    notification.AddTitle(message);
    notification.AddMessage(message);
    m_env.fire(notification);
    return true;
}

bool Services::RunServiceCommand(const std::string& name, const char* verb)
{
    if (m_initSystem == Data::InitSystem::NONE || static_cast<int>(m_initSystem) > 4) {
        syslog(LOG_ERR, "RunServiceCommand with %s: Bad service type", verb);
        return false;
    }
    const std::optional<Command> command = DaemonCommand(m_initSystem, name, verb);
    if (!command)
        return false;
    Util::RunOptions options;
    options.outputLimit = kOutputLimit;
    options.timeLimit = kToolTimeLimit;
    const std::unique_ptr<Util::IProcess> process =
        m_processFactory->CreateProcess(command->program, command->arguments, options);
    return process && process->Succeeded();
}

void Services::StopDaemon(const std::string& text)
{
    std::vector<std::string> pieces;
    for (const std::string& piece : Util::Split(text, ' ')) {
        if (!piece.empty())
            pieces.push_back(piece);
    }
    if (pieces.empty())
        return;
    const std::string pidText = pieces.back();
    const std::string identifier = pieces.size() >= 2 ? pieces[pieces.size() - 2] : pidText;
    for (const MonitoredService& service : m_env.configured()) {
        if (service.IsDaemon) {
            if (blank(service.Name) || service.Name != identifier)
                continue;
            const std::optional<Command> command = DaemonCommand(service.DaemonType, service.Name, "stop");
            if (!command) {
                if (is_safe_service_name(service.Name))
                    syslog(LOG_ERR, "start_service_thread: bad service type");
                continue;
            }
            Log::Debug("Stopping daemon %s : %s", service.Name.c_str(), command->Text().c_str());
            RunForOutput(*command);
        } else if (!blank(service.Path) && service.Path == identifier && !blank(pidText)) {
            const std::optional<int> pid = parse_owned_pid(pidText, m_env.findPids(service.Name));
            if (!pid) {
                syslog(LOG_ERR, "Unable to parse PID");
                continue;
            }
            Log::Debug("Killing service %s with PID: %s", identifier.c_str(), pidText.c_str());
            m_env.terminate(*pid);
        }
    }
}

void Services::StartDaemon(const std::string& text)
{
    for (const MonitoredService& service : m_env.configured()) {
        if (service.IsDaemon) {
            if (blank(service.Name) || service.Name != text)
                continue;
            const std::optional<Command> command = DaemonCommand(service.DaemonType, service.Name, "start");
            if (!command) {
                if (is_safe_service_name(service.Name))
                    syslog(LOG_ERR, "start_service_thread: bad service type");
                continue;
            }
            Log::Debug("Starting daemon %s : %s", service.Name.c_str(), command->Text().c_str());
            RunForOutput(*command);
        } else if (!blank(service.Path) && service.Path == text && !blank(service.StartParameters)) {
            // In the background, holding none of the runner's pipes.
            const std::string line = " " + service.StartParameters + " </dev/null >/dev/null 2>&1 &";
            Util::RunOptions options;
            options.timeLimit = kToolTimeLimit;
            const std::unique_ptr<Util::IProcess> process = m_processFactory->CreateProcess("/bin/sh", {"-c", line}, options);
            if (!process)
                syslog(LOG_ERR, "start_service_thread: can't create pipe for popen().");
            else
                Log::Debug("Command output: %s", process->GetOutput().c_str());
        }
    }
}

void Services::StartService(const std::string& text)
{
    if (!RunServiceCommand(text, "start"))
        StartDaemon(text);
}

void Services::StopService(const std::string& text)
{
    if (!RunServiceCommand(text, "stop"))
        StopDaemon(text);
    std::lock_guard lock(m_mutex);
    m_stoppedByCommand.insert(text);
}

void Services::RestartService(const std::string& text)
{
    if (RunServiceCommand(text, "restart"))
        return;
    StopDaemon(text);
    StartDaemon(text);
}

}  // namespace Monitoring
