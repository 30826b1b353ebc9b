// The state of AutomationTasks that its task and sender threads share.
#pragma once

#include <mutex>
#include <vector>

#include "actions/automation_tasks.h"
#include "platform/process.h"

namespace Actions {

struct AutomationTasks::RunningTask {
    std::string taskIdText;
    std::shared_ptr<const TaskSerial> serial;
    bool running = true;
    int pid = 0;  // the running script's shell; 0 while none runs
    // The group of the script that runs or is about to run; a stop ends it.
    std::shared_ptr<Util::ProcessGroup> group;
};

struct AutomationTasks::State {
    explicit State(Environment environment) : env(std::move(environment)) {}

    const Environment env;

    // Guards running_tasks and every task's running, pid and group; taken before output_queue_mutex.
    mutable std::mutex running_tasks_mutex;
    std::vector<std::shared_ptr<RunningTask>> running_tasks;

    mutable std::mutex output_queue_mutex;
    std::vector<std::shared_ptr<QueuedProgress>> output_queue;
    bool output_queue_thread_running = false;
    bool stopping = false;
    int retry_after = 5;
};

}  // namespace Actions
