// The commands that change how the agent is set up here: the account password and token, the
// group, maintenance mode, disabling monitoring and erasing every setting. The password and
// token changes are acknowledged to the service once the configuration file holds them.
#pragma once

#include <optional>
#include <string>

#include "daemon/daemon_context.h"

// "<request index>[>x1x2x3x4x5<]<value>": the index read as atoi does and everything after the
// first separator; none without a separator.
struct IndexedArgument {
    std::optional<int> index;  // none when its digits do not fit 32 bits (never clamped)
    std::string value;
    bool operator==(const IndexedArgument& other) const { return index == other.index && value == other.value; }
};
std::optional<IndexedArgument> split_indexed_argument(const std::string& text);

// CHANGE_PASSWORD and CHANGE_TOKEN; a null text changes nothing. The request index to
// acknowledge once the configuration file holds the new value (a token without an index is
// stored unacknowledged); none otherwise.
std::optional<int> change_password(const std::string* text);
std::optional<int> change_token(const std::string* text);
// CHANGE_GROUP, on its own thread.
void change_group_name_thread(const std::string& name);
void set_maintenance_mode(bool enabled);
// DISABLE_MONITORING_SERVICE: stops the daemon and removes the account from the configuration.
void disable_monitoring(Agent& agent);
// ERASE_SERVICE_SETTINGS: stops the daemon, removes the configuration file, empties the state
// directory and removes the agent database (a failure other than "missing" throws).
void erase_settings(Agent& agent, const std::string& agentDatabase = "/etc/vexholm/agent.db");
void acknowledge_command_thread(const DaemonContext& context, int requestId);
