#include "daemon/remote_actions.h"

#include <syslog.h>

#include <mutex>
#include <optional>
#include <string>

#include "daemon/daemon_state.h"
#include "service/connection.h"
#include "soapStub.h"

const Actions::Environment& remote_environment()
{
    static const Actions::Environment environment = [] {
        Actions::Environment filled = actions_environment();
        filled.processes = [] { return util_factory.CreateProcessFactory(); };
        return filled;
    }();
    return environment;
}

void wake_on_lan_command(const ns1__Request* record)
{
    Actions::send_wake_on_lan(record->Arguments, usage_figures.BroadcastAddresses());
}

std::optional<std::vector<Actions::AssetRow>> asset_rows()
{
    if (!reporting)
        return std::nullopt;
    std::vector<Actions::AssetRow> rows;
    for (const Data::AssetInfo& info : reporting->GetAssetsInfo())
        rows.push_back({info.category, info.name, info.value});
    return rows;
}

void terminal_command(const ns1__Request* record)
{
    const std::string* device = record->MobileDeviceIdentifier;
    switch (record->Command) {
    case ns1__Command__RUN_USCORECOMMAND:
        if (!device || !record->Arguments) {
            syslog(LOG_ERR, "Got execute command with no id or args");
            return;
        }
        if (terminal)
            terminal->RunCommand(*device, computer_identifier.get(), *record->Arguments);
        break;
    case ns1__Command__GET_USCORECOMMANDPROMPTSTATE:
        if (!device) {
            syslog(LOG_ERR, "Got get command state with no id");
            return;
        }
        if (terminal)
            terminal->Open(*device, computer_identifier.get());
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
