#include "daemon/registration.h"

#include <syslog.h>

#include <cmath>
#include <optional>
#include <vector>

#include "config/effective_settings.h"
#include "config/server_features.h"
#include "config/supported_features.h"
#include "daemon/daemon_state.h"
#include "daemon/dispatcher.h"
#include "daemon/main_loop.h"
#include "daemon/record_converters.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "service/connection.h"
#include "version.h"

namespace {

constexpr double kFullRegistrationPeriod = 59;  // seconds
constexpr std::size_t kCustomEndpointFeature = 4;

std::optional<std::string> host_name()
{
    if (!data_source || !data_source->GetSystemCollector())
        return std::nullopt;
    return data_source->GetSystemCollector()->GetHostname();
}

// The configured name made valid UTF-8; when that is empty the host name, or "Unknown".
std::string registered_name()
{
    std::string name = Util::SanitizeUtf8(configuration().GetComputerName());
    if (!name.empty())
        return name;
    return host_name().value_or("Unknown");
}

std::string registered_group()
{
    std::string group = configuration().GetGroupName();
    return group.empty() ? "Default" : group;
}

std::string operating_system_description()
{
    std::string description = "Unknown";
    if (auto* os = data_source->GetOsCollector()) {
        if (const std::optional<Data::OsData> data = os->GetOsData())
            description = data->name;
    }
    if (auto* system = data_source->GetSystemCollector()) {
        if (const std::optional<std::string> machine = system->GetMachine())
            description += " (" + *machine + ")";
    }
    return description;
}

int logged_in_users()
{
    auto* os = data_source->GetOsCollector();
    if (!os)
        return 0;
    const auto sessions = os->GetLoggedInUsers();
    return sessions ? static_cast<int>(sessions->size()) : 0;
}

int available_memory_percentage()
{
    const Monitoring::UsageFigures::Memory memory = usage_figures.CurrentMemory();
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

std::string get_registration_key()
{
    if (!data_source)
        return {};
    return registered_name() + "-" + registered_group() + "-forever-" + features_text() + "-" +
           (configuration().GetMaintenanceMode() ? "1" : "0");
}

bool should_register_computer()
{
    if (registration_key.empty())
        return true;
    if (std::difftime(std::time(nullptr), last_registration_time) >= kFullRegistrationPeriod)
        return true;
    return get_registration_key() != registration_key;
}

Core::ComputerInformation build_computer_information()
{
    Core::ComputerInformation record;
    Core::Configuration& config = configuration();
    record.identifier = Util::SanitizeUtf8(computer_identifier.get());
    record.name = registered_name();
    record.group = Util::SanitizeUtf8(registered_group());
    record.description = operating_system_description();
    record.upTime = Util::SanitizeUtf8(uptime_text(data_source.get()));
    record.clientVersion = Version::kVersionText;
    record.features = Util::SanitizeUtf8(features_text());
    record.groupPolicySerialNumber = Util::SanitizeUtf8(Core::EffectiveSettings::Instance().GetGroupPolicySerial());
    record.isOnline = true;
    record.computerType = kComputerTypeLinux;
    record.isReadOnly = false;
    record.notifyWhenOffline = last_event_flag(&EventNotificationSettings::SendNotificationWhenOffline);
    record.notifyIpChange = last_event_flag(&EventNotificationSettings::SendNotificationWhenIPChanged);
    record.cpu = usage_figures.CurrentCpu();
    record.memory = available_memory_percentage();
    record.users = logged_in_users();
    record.woWPort = config.GetWoWanEnabled() ? config.GetWoWanPort() : -1;
    record.maintenance = config.GetMaintenanceMode();
    if (system_fields) {
        record.systemFieldsHash = system_fields->GetHash();
        Log::Debug("Sending system fields hash %s", record.systemFieldsHash->c_str());
    }
    return record;
}

bool RegisterComputer()
{
    if (!data_source)
        return false;
    const Core::ComputerInformation information = build_computer_information();

    last_registration_time = std::time(nullptr);
    registration_key = get_registration_key();

    const ConnectionPointer connection(new_connection());
    const std::vector<ns1__Request*> commands = connection->registerLinuxComputer(information);
    if (!connection->lastError.empty()) {
        registration_key.clear();
        syslog(LOG_ERR, "Error while registering computer: %s", connection->lastError.c_str());
    }
    // The commands' texts belong to the connection: they are handled before it goes.
    process_commands(commands);
    return !commands.empty();
}

bool register_online()
{
    const ConnectionPointer connection(new_connection());
    const std::vector<ns1__Request*> commands = connection->registerOnline(computer_identifier.get());
    if (!connection->lastError.empty()) {
        registration_key.clear();
        syslog(LOG_ERR, "Error while registering online: %s", connection->lastError.c_str());
    }
    process_commands(commands);
    return !commands.empty();
}

bool publish()
{
    bool commands = should_register_computer() ? RegisterComputer() : register_online();
    // A registration that commands asked for runs after their list, once per pass; one that
    // its own reply asks for waits for the next pass.
    if (take_registration_request())
        commands = RegisterComputer() || commands;
    return commands;
}

void set_refresh_intervals(int minimum, int maximum)
{
    min_refresh_interval = std::max(minimum, 1);
    max_refresh_interval = std::max({maximum, 1, min_refresh_interval});
}

std::time_t get_server_info(Connection& connection)
{
    const std::optional<Core::ServerInfo> reply = connection.getServerInfoForAccount();
    if (!reply) {
        syslog(LOG_ERR, "Could not get server info %s", connection.lastError.c_str());
        return 0;
    }
    set_refresh_intervals(reply->minRefreshInterval, reply->maxRefreshInterval);
    Log::Debug("Maximum refresh interval: %d", max_refresh_interval);
    Log::Debug("Minimum refresh interval: %d", min_refresh_interval);
    const ServerSupportedFeatures features = ParseServerSupportedFeatures(reply->features.value_or(""));
    if (features[kCustomEndpointFeature]) {
        Log::Debug("Requesting custom server URL...");
        if (agent_communication_listener)
            agent_communication_listener->Reload(false);
    }
    return std::time(nullptr);
}
