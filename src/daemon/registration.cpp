#include "daemon/registration.h"

#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "config/configuration.h"
#include "config/effective_settings.h"
#include "config/server_features.h"
#include "config/supported_features.h"
#include "daemon/record_converters.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "service/connection.h"
#include "version.h"

namespace {

constexpr std::chrono::seconds kFullRegistrationPeriod{59};
constexpr std::size_t kCustomEndpointFeature = 4;

std::optional<std::string> host_name(const Agent& agent)
{
    if (!agent.dataSource || !agent.dataSource->GetSystemCollector())
        return std::nullopt;
    return agent.dataSource->GetSystemCollector()->GetHostname();
}

// The configured name made valid UTF-8; when that is empty the host name, or "Unknown".
std::string registered_name(const Agent& agent)
{
    std::string name = Util::SanitizeUtf8(configuration().GetComputerName());
    if (!name.empty())
        return name;
    return host_name(agent).value_or("Unknown");
}

std::string registered_group()
{
    std::string group = configuration().GetGroupName();
    return group.empty() ? "Default" : group;
}

std::string operating_system_description(const Agent& agent)
{
    std::string description = "Unknown";
    if (auto* os = agent.dataSource->GetOsCollector()) {
        if (const std::optional<Data::OsData> data = os->GetOsData())
            description = data->name;
    }
    if (auto* system = agent.dataSource->GetSystemCollector()) {
        if (const std::optional<std::string> machine = system->GetMachine())
            description += " (" + *machine + ")";
    }
    return description;
}

int logged_in_users(const Agent& agent)
{
    auto* os = agent.dataSource->GetOsCollector();
    if (!os)
        return 0;
    const auto sessions = os->GetLoggedInUsers();
    return sessions ? static_cast<int>(sessions->size()) : 0;
}

int available_memory_percentage(const Agent& agent)
{
    const Monitoring::UsageFigures::Memory memory = agent.usageFigures.CurrentMemory();
    if (memory.total == 0)
        return 0;
    return static_cast<int>(
        std::lround(static_cast<double>(memory.available) / static_cast<double>(memory.total) * 100));
}

// Of the event-notification records in force, the last that sets the flag decides.
bool last_event_flag(std::optional<bool> EventNotificationSettings::*flag)
{
    bool value = false;
    for (const EventNotificationSettings& settings : Core::EffectiveSettings::Instance().GetEventNotificationSettings()) {
        if (settings.*flag)
            value = *(settings.*flag);
    }
    return value;
}

std::string features_text()
{
    return FormatServerFeatures(server_features.Get());
}

}  // namespace

std::string get_registration_key(const Agent& agent)
{
    if (!agent.dataSource)
        return {};
    return registered_name(agent) + "-" + registered_group() + "-forever-" + features_text() + "-" +
        (configuration().GetMaintenanceMode() ? "1" : "0");
}

bool should_register_computer(const Agent& agent, std::chrono::steady_clock::time_point now)
{
    const RegistrationState& registration = agent.registration;
    if (registration.key.empty() || !registration.lastFullRegistration)
        return true;
    if (now - *registration.lastFullRegistration >= kFullRegistrationPeriod)
        return true;
    return get_registration_key(agent) != registration.key;
}

Core::ComputerInformation build_computer_information(const DaemonContext& context)
{
    const Agent& agent = context.agent;
    Core::ComputerInformation record;
    Core::Configuration& config = configuration();
    record.identifier = Util::SanitizeUtf8(context.identifier());
    record.name = registered_name(agent);
    record.group = Util::SanitizeUtf8(registered_group());
    record.description = operating_system_description(agent);
    record.upTime = Util::SanitizeUtf8(uptime_text(agent.dataSource.get()));
    record.clientVersion = Version::kVersionText;
    record.features = Util::SanitizeUtf8(features_text());
    record.groupPolicySerialNumber = Util::SanitizeUtf8(Core::EffectiveSettings::Instance().GetGroupPolicySerial());
    record.isOnline = true;
    record.computerType = kComputerTypeLinux;
    record.isReadOnly = false;
    record.notifyWhenOffline = last_event_flag(&EventNotificationSettings::SendNotificationWhenOffline);
    record.notifyIpChange = last_event_flag(&EventNotificationSettings::SendNotificationWhenIPChanged);
    record.cpu = agent.usageFigures.CurrentCpu();
    record.memory = available_memory_percentage(agent);
    record.users = logged_in_users(agent);
    record.woWPort = config.GetWoWanEnabled() ? config.GetWoWanPort() : -1;
    record.maintenance = config.GetMaintenanceMode();
    if (agent.systemFields) {
        record.systemFieldsHash = agent.systemFields->GetHash();
        Log::Debug("Sending system fields hash %s", record.systemFieldsHash->c_str());
    }
    return record;
}

bool RegisterComputer(const DaemonContext& context, Dispatcher& dispatcher, std::chrono::steady_clock::time_point now)
{
    Agent& agent = context.agent;
    if (!agent.dataSource)
        return false;
    const Core::ComputerInformation information = build_computer_information(context);

    agent.registration.lastFullRegistration = now;
    agent.registration.key = get_registration_key(agent);

    const std::unique_ptr<Connection> connection = context.connect();
    const std::vector<ns1__Request*> commands = connection->registerLinuxComputer(information);
    if (!connection->lastError.empty()) {
        agent.registration.key.clear();
        if (!connection->stopped())
            syslog(LOG_ERR, "Error while registering computer: %s", connection->lastError.c_str());
    }
    // The commands' texts belong to the connection: they are handled before it goes.
    dispatcher.ProcessCommands(commands);
    return !commands.empty();
}

bool register_online(const DaemonContext& context, Dispatcher& dispatcher)
{
    const std::unique_ptr<Connection> connection = context.connect();
    const std::vector<ns1__Request*> commands = connection->registerOnline(context.identifier());
    if (!connection->lastError.empty()) {
        context.agent.registration.key.clear();
        if (!connection->stopped())
            syslog(LOG_ERR, "Error while registering online: %s", connection->lastError.c_str());
    }
    dispatcher.ProcessCommands(commands);
    return !commands.empty();
}

bool publish(const DaemonContext& context, Dispatcher& dispatcher, const MonotonicClock& now)
{
    bool commands = should_register_computer(context.agent, now()) ? RegisterComputer(context, dispatcher, now())
                                                                   : register_online(context, dispatcher);
    // A registration that commands asked for runs after their list, once per pass; one that
    // its own reply asks for waits for the next pass.
    if (dispatcher.TakeRegistrationRequest())
        commands = RegisterComputer(context, dispatcher, now()) || commands;
    return commands;
}

void set_refresh_intervals(RegistrationState& registration, int minimum, int maximum)
{
    registration.minRefreshInterval = std::max(minimum, 1);
    registration.maxRefreshInterval = std::max({maximum, 1, registration.minRefreshInterval});
}

std::optional<std::chrono::steady_clock::time_point> get_server_info(Agent& agent, Connection& connection)
{
    const std::optional<Core::ServerInfo> reply = connection.getServerInfoForAccount();
    if (!reply) {
        if (!connection.stopped())
            syslog(LOG_ERR, "Could not get server info %s", connection.lastError.c_str());
        return std::nullopt;
    }
    set_refresh_intervals(agent.registration, reply->minRefreshInterval, reply->maxRefreshInterval);
    Log::Debug("Maximum refresh interval: %d", agent.registration.maxRefreshInterval);
    Log::Debug("Minimum refresh interval: %d", agent.registration.minRefreshInterval);
    const ServerSupportedFeatures features = ParseServerSupportedFeatures(reply->features.value_or(""));
    if (features[kCustomEndpointFeature]) {
        Log::Debug("Requesting custom server URL...");
        if (agent.communicationListener)
            agent.communicationListener->Reload(false);
    }
    return std::chrono::steady_clock::now();
}
