// The dispatcher's side of the interactive remote actions: terminal sessions, Wake-on-LAN and
// the assets view.
#pragma once

#include <optional>
#include <vector>

#include "actions/wake_and_assets.h"
#include "daemon/daemon_context.h"

// The incoming request record of the registration replies (soapStub.h).
class ns1__Request;

// SEND_WAKEONLAN, inline: the magic packets to every known broadcast address. An address it
// cannot write throws std::out_of_range, which ends the command.
void wake_on_lan_command(Agent& agent, const ns1__Request* record);

// The assets view of the reporting object (GET_ASSETS); none while there is none. Shutdown
// releases it only after the command threads ended.
std::optional<std::vector<Actions::AssetRow>> asset_rows(Agent& agent);

// RUN_COMMAND, GET_COMMANDPROMPTSTATE and STOP_COMMANDPROMPT, inline, keyed by the requesting
// device.
void terminal_command(const DaemonContext& context, const ns1__Request* record);
