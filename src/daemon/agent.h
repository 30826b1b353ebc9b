// The daemon's one owner: its long-lived objects, in start order, and the one list of stages
// that starts them. Every way of ending walks the list back from where the start-up got: first
// each stage's halt, then each stage's release; an end that cannot wait for the threads left
// walks back the abandon steps only. SIGTERM's handler is the one exception: it ends the live
// process groups and the process at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "actions/automation_ad_hoc.h"
#include "actions/automation_tasks.h"
#include "actions/install_backup_agent.h"
#include "actions/terminal.h"
#include "collectors/data_factory.h"
#include "collectors/system_fields.h"
#include "config/device_identity.h"
#include "config/persistent_storage.h"
#include "monitoring/notification_manager.h"
#include "monitoring/ping.h"
#include "monitoring/services.h"
#include "monitoring/usage_figures.h"
#include "platform/stop_token.h"
#include "service/agent_communication_listener.h"

class Agent {
public:
    struct Stage {
        const char* name = "";
        std::function<bool()> start = nullptr;    // false ends the start-up here
        std::function<void()> halt = nullptr;     // first walk back: stops what runs
        std::function<void()> release = nullptr;  // second walk back: frees what was made
        std::function<void()> abandon = nullptr;  // the walk back when threads outlived their bound
    };

    // The run's one stop: every loop, wait and retry of the daemon watches it.
    Util::StopToken stop;
    // Written by the collection pass; readers ask it for copies.
    Monitoring::UsageFigures usageFigures;
    std::unique_ptr<Core::DeviceIdentity> device_identity_store;
    std::unique_ptr<Data::IDataSource> data_source;
    std::unique_ptr<Core::SystemFields> system_fields;
    std::unique_ptr<Core::IPersistentStorage> persistent_storage;
    // Made only when the build's brand is the product word; empty in this build.
    std::shared_ptr<Actions::InstallMerrowBackupAgentTask> install_backup_agent_task;
    std::unique_ptr<Core::AgentCommunicationListener> agent_communication_listener;
    std::unique_ptr<NotificationManager> notification_manager;
    // Shared with the command threads that use them, so that none outlives what it uses.
    std::shared_ptr<Actions::AutomationAdHoc> automation_ad_hoc;
    std::shared_ptr<Actions::AutomationTasks> automation_tasks;
    std::unique_ptr<Monitoring::Services> service_monitor;
    std::unique_ptr<Monitoring::Ping> ping_monitor;
    std::unique_ptr<Actions::Terminal> terminal;
    // Made only when there is a data source.
    std::unique_ptr<Data::IReporting> reporting;

    // What the start-up hands to the main loop.
    bool startupNotificationDone = false;
    std::time_t serverStartTime = 0;
    std::optional<std::chrono::system_clock::time_point> configurationTime;

    // Walks the stages forward; the exit status when one stopped the start-up (after walking
    // back what was started), -1 when all started.
    int Start(std::vector<Stage> stages);
    // Requests the stop (which also ends the retries), ends the live process groups, then walks back.
    void Stop(int status);
    // Kills what is left of the process groups, walks back the abandon steps and ends the process.
    [[noreturn]] void Abandon();
    // The exit status a stage's failed start ends the daemon with (1 unless the stage says).
    int failStatus = 1;
    // The status Stop was given; releases may read it.
    int stopStatus = 0;

private:
    std::vector<Stage> stages_;
    std::size_t started_ = 0;
};

// The daemon's owner, made on first use.
Agent& agent();
