#include "daemon/setting_commands.h"

#include <syslog.h>

#include <cctype>
#include <exception>
#include <filesystem>

#include "config/configuration.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "service/connection.h"

namespace {

constexpr char kSeparator[] = "[>x1x2x3x4x5<]";
constexpr std::size_t kSeparatorLength = sizeof(kSeparator) - 1;

bool has_control_character(const std::string& text)
{
    for (const char c : text) {
        if (std::iscntrl(static_cast<unsigned char>(c)))
            return true;
    }
    return false;
}

}  // namespace

std::optional<IndexedArgument> split_indexed_argument(const std::string& text)
{
    const std::size_t separator = text.find(kSeparator);
    if (separator == std::string::npos)
        return std::nullopt;
    return IndexedArgument{Util::LeadingInt32(text.substr(0, separator)), text.substr(separator + kSeparatorLength)};
}

std::optional<int> change_password(const std::string* text)
{
    if (!text)
        return std::nullopt;
    const std::optional<IndexedArgument> argument = split_indexed_argument(*text);
    if (!argument) {
        syslog(LOG_ERR, "Could not find index in password command arguments");
        return std::nullopt;
    }
    // An acknowledgement with another number would confirm another request.
    if (!argument->index) {
        syslog(LOG_ERR, "Error changing password: %s", "the request index is out of range");
        return std::nullopt;
    }
    try {
        if (!configuration().SetPassword(argument->value)) {
            syslog(LOG_ERR, "Error changing password: %s", "the configuration file was not written");
            return std::nullopt;
        }
        return argument->index;
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Error changing password: %s", error.what());
    }
    return std::nullopt;
}

std::optional<int> change_token(const std::string* text)
{
    if (!text)
        return std::nullopt;
    const std::optional<IndexedArgument> argument = split_indexed_argument(*text);
    if (argument && !argument->index) {
        syslog(LOG_ERR, "Error changing token: %s", "the request index is out of range");
        return std::nullopt;
    }
    const std::string& token = argument ? argument->value : *text;
    // An empty token leaves a file that no later start reads; a control character would end
    // the Authorization header line.
    if (token.empty()) {
        syslog(LOG_ERR, "Error changing token: %s", "empty token");
        return std::nullopt;
    }
    if (has_control_character(token)) {
        syslog(LOG_ERR, "Error changing token: %s", "the token holds control characters");
        return std::nullopt;
    }
    try {
        if (!configuration().SetToken(token)) {
            syslog(LOG_ERR, "Error changing token: %s", "the configuration file was not written");
            return std::nullopt;
        }
        if (argument)
            return argument->index;
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Error changing token: %s", error.what());
    }
    return std::nullopt;
}

void change_group_name_thread(const std::string& text)
{
    try {
        const std::string name = Util::SanitizeUtf8(text);
        Log::Debug("Change group name to : %s", name.c_str());
        configuration().SetGroupName(name);
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Error changing group name: %s", error.what());
    }
}

void set_maintenance_mode(bool enabled)
{
    try {
        configuration().SetMaintenanceMode(enabled);
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Error setting maintenance mode: %s", error.what());
    }
}

void disable_monitoring(Agent& agent)
{
    agent.stop.Request();
    configuration().RemoveAccount();
}

void erase_settings(Agent& agent, const std::string& agentDatabase)
{
    agent.stop.Request();
    configuration().Reset();
    if (agent.identity)
        agent.identity->ClearStateDirectory();
    std::filesystem::remove(agentDatabase);
}

void acknowledge_command_thread(const DaemonContext& context, int requestId)
{
    const std::unique_ptr<Connection> connection = context.connect();
    connection->acknowledgeCommandRequest(context.identifier(), requestId);
}
