#include "daemon/update_checks.h"

#include "daemon/daemon_state.h"
#include "daemon/main_loop.h"
#include "service/connection.h"

SelfUpdateEnvironment daemon_self_update_environment()
{
    SelfUpdateEnvironment env;
    env.configuration = []() -> Core::Configuration& { return configuration(); };
    env.connect = [] { return std::unique_ptr<Connection>(new_connection()); };
    env.stopping = [] { return !stop_token.Running(); };
    env.daemonPath = [] { return std::string(daemon_path ? daemon_path : ""); };
    env.daemonPid = [] { return main_pid.load(); };
    env.identity = [] { return device_identity_store.get(); };
    env.handOver = [] {
        skip_shutdown_notification = true;
        stop_token.Request();
    };
    env.requestStop = [] { stop_token.Request(); };
    return env;
}

void check_for_updates_command_thread()
{
    check_for_update(true, daemon_self_update_environment());
}

void check_for_update_thread()
{
    check_for_update(false, daemon_self_update_environment());
}
