#include "daemon/update_checks.h"

#include "daemon/environments.h"
#include "self_update/self_update.h"

void check_for_updates_command_thread(const DaemonContext& context)
{
    check_for_update(UpdateCheck::Command, self_update_environment(context));
}

void check_for_update_thread(const DaemonContext& context, bool atStart)
{
    check_for_update(atStart ? UpdateCheck::AtStart : UpdateCheck::Periodic, self_update_environment(context));
}
