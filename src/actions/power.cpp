#include "actions/power.h"

#include <cstring>
#include <memory>

#include "platform/process.h"

namespace {

struct PowerAction {
    const char* keyword;
    const char* command;
};

// Searched in this order.
constexpr PowerAction kPowerActions[] = {
    {"SHUTDOWN", "shutdown -h -P now"},
    {"RESTART", "shutdown -r now"},
    {"HIBERNATE", "/usr/sbin/pm-hibernate"},
    {"SUSPEND", "/usr/sbin/pm-suspend"},
};

}  // namespace

int run_power_command(const char* commandLine, const Util::StopToken& stop)
{
    Util::RunOptions options;
    options.timeLimit = kPowerCommandTimeLimit;
    options.stopEvent = stop.Event();
    options.discardOutput = true;
    const std::unique_ptr<Util::IProcess> run =
        Util::ProcessFactory().CreateProcess("/bin/sh", {"-c", commandLine}, options);
    return run ? run->GetExitCode() : -1;
}

int execute_power_action(const char* keyword, const Util::StopToken& stop)
{
    return execute_power_action(keyword, [&stop](const char* command) { return run_power_command(command, stop); });
}

int execute_power_action(const char* keyword, const std::function<int(const char*)>& run)
{
    if (!keyword)
        return -1;
    for (const PowerAction& action : kPowerActions) {
        if (std::strcmp(keyword, action.keyword) == 0)
            return run(action.command);
    }
    return -1;
}
