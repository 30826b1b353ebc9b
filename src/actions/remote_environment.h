// What the interactive remote actions (terminal, file views, Wake-on-LAN, assets) need of the
// daemon: connections, the identifier in force, the debug flag and a process runner. The
// daemon fills it; tests give their own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/process.h"

class Connection;

namespace Actions {

struct RemoteEnvironment {
    // A connection with the settings in force; null when none could be made.
    std::function<std::unique_ptr<Connection>()> connect;
    // The device identifier every answer carries.
    std::function<std::string()> computerIdentifier;
    std::function<bool()> debug;
    std::function<std::unique_ptr<Util::IProcessFactory>()> processes;
};

}  // namespace Actions
