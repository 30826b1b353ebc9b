// Automation tasks: an operator's ordered list of scripts, run one after the other through the
// script shell; each finished script leaves a progress record that an output queue delivers
// with retries and the service's RetryAfter pause. Tasks can be stopped and listed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/actions_environment.h"
#include "actions/shared_output.h"
#include "platform/process.h"
#include "service/remote_action_records.h"

namespace Actions {

using TaskSerial = Core::TaskSerial;

// The ids that 294 and 295 carry as their decoded list's first two elements, each read as atol
// reads it over 64 bits ("12abc" is 12). None, with the reason in `error`, when an element is
// missing or its digits do not fit; further elements are ignored.
std::optional<TaskSerial> ParseTaskSerial(const std::vector<std::string>& items, std::string& error);
// How a stop names a task that never ran: "automation task (TaskId: T, TaskExecutionId: E)".
std::string TaskRunLabel(const TaskSerial& serial);

// The task as fetched.
using TaskData = Core::TaskData;

// One finished script's progress, waiting in the output queue.
struct QueuedProgress {
    std::string taskIdText;
    std::shared_ptr<const TaskSerial> serial;
    std::string scriptUuid;
    SharedOutput output;
    int sequence = 0;
    std::int64_t exitCode = 0;  // the wait status word
    bool outputTrimmed = false;
    bool taskEnded = false;
};

class AutomationTasks {
public:
    static constexpr int MaxSetProgressAttempts = 12;
    // Bounds of the service's RetryAfter, in seconds.
    static constexpr int kMinRetryAfter = 1;
    static constexpr int kMaxRetryAfter = 3600;

    explicit AutomationTasks(Environment environment);
    // The sender ends after its current attempt; queued records are dropped.
    ~AutomationTasks();
    AutomationTasks(const AutomationTasks&) = delete;
    AutomationTasks& operator=(const AutomationTasks&) = delete;

    // 294 when the command arrives: the argument lists TaskId and TaskExecutionId. The task is
    // listed as running from now on (a stop finds it), and the body that fetches and runs it is
    // returned, for a run thread, with its refusal (a progress record that ends the task with
    // the status of a shell that could not start); empty when the arguments name no task. A
    // body dropped unrun takes the task off the list.
    PreparedRun prepareAutomationTask(const std::string& arguments);
    // The same, run at once.
    void getAutomationTaskData(const std::string& arguments);
    // Runs the task on the calling thread.
    void run_automation_task(const std::shared_ptr<const TaskSerial>& serial, const TaskData& task);
    // 295: stops the task with these ids (its running script's group gets SIGTERM, SIGKILL after
    // the grace; no later script starts) and drops its queued records. The task stays listed
    // until its run has ended.
    void stop_automation_task(const TaskSerial& serial);
    // 296: reports the running tasks (at most 3 attempts).
    void send_running_automation_tasks();
    void insert_into_output_queue(std::shared_ptr<QueuedProgress> progress);

    std::size_t QueuedProgressCount() const;
    std::vector<QueuedProgress> QueuedProgressRecords() const;
    std::vector<TaskSerial> RunningTasks() const;
    int RetryAfter() const;

    struct State;
    struct RunningTask;

private:
    // Lists a task as running.
    std::shared_ptr<RunningTask> Announce(const std::shared_ptr<const TaskSerial>& serial);
    void RunTask(const std::shared_ptr<RunningTask>& running, const TaskData& task);
    std::shared_ptr<QueuedProgress> run_automation_script(RunningTask& task,
                                                          const std::shared_ptr<Util::ProcessGroup>& group,
                                                          const std::string& script, QueuedProgress progress,
                                                          unsigned limit, bool continueOnError);
    static void process_output_queue_thread(const std::shared_ptr<State>& state);
    // Queues the record and starts the sender when none runs; true when the daemon stops and the
    // calling thread is to send the queue (it holds the sender's place).
    bool QueueAndStartSender(std::shared_ptr<QueuedProgress> progress);

    std::shared_ptr<State> state;
};

}  // namespace Actions
