#include "daemon/remote_actions.h"

#include <syslog.h>

#include <optional>
#include <string>

#include "soapStub.h"

void wake_on_lan_command(Agent& agent, const ns1__Request* record)
{
    Actions::send_wake_on_lan(record->Arguments, agent.usageFigures.BroadcastAddresses());
}

std::optional<std::vector<Actions::AssetRow>> asset_rows(Agent& agent)
{
    if (!agent.reporting)
        return std::nullopt;
    std::vector<Actions::AssetRow> rows;
    for (const Data::AssetInfo& info : agent.reporting->GetAssetsInfo())
        rows.push_back({info.category, info.name, info.value});
    return rows;
}

void terminal_command(const DaemonContext& context, const ns1__Request* record)
{
    Actions::Terminal* terminal = context.agent.terminal.get();
    const std::string* device = record->MobileDeviceIdentifier;
    switch (record->Command) {
    case ns1__Command__RUN_USCORECOMMAND:
        if (!device || !record->Arguments) {
            syslog(LOG_ERR, "Got execute command with no id or args");
            return;
        }
        if (terminal)
            terminal->RunCommand(*device, context.identifier(), *record->Arguments);
        break;
    case ns1__Command__GET_USCORECOMMANDPROMPTSTATE:
        if (!device) {
            syslog(LOG_ERR, "Got get command state with no id");
            return;
        }
        if (terminal)
            terminal->Open(*device, context.identifier());
        break;
    case ns1__Command__STOP_USCORECOMMANDPROMPT:
        if (!device) {
            syslog(LOG_ERR, "Got close command with no id");
            return;
        }
        if (terminal)
            terminal->Close(*device);
        break;
    default:
        break;
    }
}
