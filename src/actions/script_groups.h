// The process groups of the scripts that run now: the daemon's SIGTERM sends them its SIGQUIT,
// since each script leads a group of its own.
#pragma once

#include <memory>

#include "platform/process.h"

namespace Actions {

// A new group handle, known to SignalScriptGroups until it is released.
std::shared_ptr<Util::ProcessGroup> NewScriptGroup();
// Signals every live script group.
void SignalScriptGroups(int signal);

}  // namespace Actions
