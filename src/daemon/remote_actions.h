// The dispatcher's side of the interactive remote actions: terminal sessions, the file and
// folder views, Wake-on-LAN and the assets.
#pragma once

#include "actions/actions_environment.h"
#include "soapStub.h"

// The daemon's connections, identifier, debug flag and process runner.
const Actions::Environment& remote_environment();

// GET_FOLDER_CONTENT, GET_FILE_CONTENT and GET_FILE_TAIL: a command thread with a copy of the
// Arguments text, or none.
void start_file_view(const ns1__Request* record);

// SEND_WAKEONLAN, inline and logged: the magic packets to every known broadcast address. An
// address it cannot write throws std::out_of_range, which ends the command.
void wake_on_lan_command(const ns1__Request* record);

// INSTALL_MERROW_BACKUP_AGENT: a command thread with a copy of the Arguments text; nothing
// while the backup-agent task does not exist.
void start_install_backup_agent(const ns1__Request* record);

// GET_ASSETS: a command thread that sends the rows of the assets view.
void start_assets_command();

// RUN_COMMAND, GET_COMMANDPROMPTSTATE and STOP_COMMANDPROMPT, inline, keyed by the requesting
// device; RUN_COMMAND is logged first.
void terminal_command(const ns1__Request* record);
