#include "daemon/remote_actions.h"

#include <syslog.h>

#include <mutex>
#include <optional>
#include <string>

#include "actions/file_views.h"
#include "actions/wake_and_assets.h"
#include "daemon/daemon_state.h"
#include "daemon/dispatcher.h"
#include "service/connection.h"

const Actions::RemoteEnvironment& remote_environment()
{
    static const Actions::RemoteEnvironment environment{
        [] { return std::make_unique<Connection>(); },
        [] { return computer_identifier.get(); },
        [] { return debug_enabled(); },
        [] { return util_factory.CreateProcessFactory(); },
    };
    return environment;
}

void wake_on_lan_command(const ns1__Request* record)
{
    log_command_request(record, nullptr);
    Actions::send_wake_on_lan(record->Arguments, usage_figures.BroadcastAddresses());
}

namespace {

// The assets view of the reporting object; none while there is none. Shutdown releases it only
// after the command threads ended.
std::optional<std::vector<Actions::AssetRow>> asset_rows()
{
    if (!reporting)
        return std::nullopt;
    std::vector<Actions::AssetRow> rows;
    for (const Data::AssetInfo& info : reporting->GetAssetsInfo())
        rows.push_back({info.category, info.name, info.value});
    return rows;
}

}  // namespace

void start_assets_command()
{
    dispatcher_actions().startThread("get_assets_thread",
                                     [] { Actions::get_assets_thread(remote_environment(), asset_rows); });
}

void terminal_command(const ns1__Request* record)
{
    const std::string* device = record->MobileDeviceIdentifier;
    switch (record->Command) {
    case ns1__Command__RUN_USCORECOMMAND:
        log_command_request(record, nullptr);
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

void start_install_backup_agent(const ns1__Request* record)
{
    if (!record->Arguments)
        return;
    const std::string arguments = *record->Arguments;
    dispatcher_actions().startThread("install_backup_agent_thread", [arguments] {
        if (const std::shared_ptr<Actions::InstallMerrowBackupAgentTask> task = install_backup_agent_task)
            task->InstallAgent(arguments);
    });
}

void start_file_view(const ns1__Request* record)
{
    std::optional<std::string> path;
    if (record->Arguments)
        path = *record->Arguments;
    switch (record->Command) {
    case ns1__Command__GET_USCOREFOLDER_USCORECONTENT:
        dispatcher_actions().startThread("get_folder_content_thread", [path] {
            Actions::get_folder_content_thread(remote_environment(), path);
        });
        break;
    case ns1__Command__GET_USCOREFILE_USCORECONTENT:
        dispatcher_actions().startThread("get_file_content_thread", [path] {
            Actions::get_file_content_thread(remote_environment(), path);
        });
        break;
    case ns1__Command__GET_USCOREFILE_USCORETAIL:
        dispatcher_actions().startThread("get_file_tail_thread", [path] {
            Actions::get_file_tail_thread(remote_environment(), path);
        });
        break;
    default:
        break;
    }
}
