#include "actions/automation_tasks.h"

#include <syslog.h>

#include <algorithm>
#include <string>
#include <utility>

#include "actions/task_state.h"
#include "platform/live_groups.h"
#include "platform/log.h"
#include "platform/stop_line.h"
#include "platform/strings.h"
#include "service/connection.h"

namespace Actions {

namespace {

// The status word of a shell that could not be started (exit status 255).
constexpr int kUnstartedStatus = 255 << 8;
constexpr char kRefusedTaskOutput[] = "Too many automation runs at once: task refused";
constexpr char kNoThreadTaskOutput[] = "No thread could be made for the run: task refused";

void RemoveTask(AutomationTasks::State& state, const std::shared_ptr<AutomationTasks::RunningTask>& running);

// A task listed at its command until its run takes it over; taken off the list when it never does.
struct TaskStart {
    std::shared_ptr<AutomationTasks::State> state;
    std::shared_ptr<AutomationTasks::RunningTask> running;
    ~TaskStart()
    {
        if (running)
            RemoveTask(*state, running);
    }
};

void RemoveTask(AutomationTasks::State& state, const std::shared_ptr<AutomationTasks::RunningTask>& running)
{
    std::lock_guard lock(state.running_tasks_mutex);
    auto& tasks = state.running_tasks;
    const auto found = std::find(tasks.begin(), tasks.end(), running);
    if (found == tasks.end())
        return;
    tasks.erase(found);
    Log::Debug("Automation task %s closed", running->taskIdText.c_str());
}

}  // namespace

std::optional<TaskSerial> ParseTaskSerial(const std::vector<std::string>& items, std::string& error)
{
    if (items.size() < 2) {
        error = "2 elements needed, " + std::to_string(items.size()) + " given";
        return std::nullopt;
    }
    const std::optional<long long> taskId = Util::LeadingInteger(items[0]);
    const std::optional<long long> executionId = Util::LeadingInteger(items[1]);
    if (!taskId || !executionId) {
        error = "id '" + items[taskId ? 1 : 0] + "' does not fit 64 bits";
        return std::nullopt;
    }
    return TaskSerial{*taskId, *executionId};
}

std::string TaskRunLabel(const TaskSerial& serial)
{
    return "automation task (TaskId: " + std::to_string(serial.taskId) +
        ", TaskExecutionId: " + std::to_string(serial.taskExecutionId) + ")";
}

AutomationTasks::AutomationTasks(Environment environment) : state(std::make_shared<State>(std::move(environment))) {}

AutomationTasks::~AutomationTasks()
{
    std::lock_guard lock(state->output_queue_mutex);
    state->stopping = true;
    state->output_queue.clear();
}

PreparedRun AutomationTasks::prepareAutomationTask(const std::string& arguments)
{
    const std::vector<std::string> items = Util::ParseLengthPrefixedList(arguments);
    if (items.empty())
        return {};
    Log::Debug("Task Id: %s", items[0].c_str());
    if (items.size() > 1)
        Log::Debug("Task Execution Id: %s", items[1].c_str());
    std::string error;
    const std::optional<TaskSerial> ids = ParseTaskSerial(items, error);
    if (!ids) {
        syslog(LOG_ERR, "Execute Automation Task error- Arguments Out of Range error: %s", error.c_str());
        return {};
    }
    const auto serial = std::make_shared<TaskSerial>(*ids);
    auto start = std::make_shared<TaskStart>();
    start->state = state;
    start->running = Announce(serial);
    PreparedRun prepared;
    prepared.refuse = [this, serial](RunRefusal why) {
        const bool noThread = why == RunRefusal::NoThread;
        syslog(LOG_ERR, "Refused automation task (TaskId: %lld, TaskExecutionId: %lld): %s",
               static_cast<long long>(serial->taskId), static_cast<long long>(serial->taskExecutionId),
               noThread ? "no thread could be made" : "too many runs at once");
        QueuedProgress progress;
        progress.taskIdText = std::to_string(serial->taskId);
        progress.serial = serial;
        progress.output = SharedOutput(noThread ? kNoThreadTaskOutput : kRefusedTaskOutput);
        progress.exitCode = kUnstartedStatus;
        progress.taskEnded = true;
        insert_into_output_queue(std::make_shared<QueuedProgress>(std::move(progress)));
    };
    prepared.body = [this, serial, start] {
        // From here the listing ends with this body, however it ends.
        const TaskStart listed{start->state, std::exchange(start->running, nullptr)};
        const std::unique_ptr<Connection> connection = state->env.connect ? state->env.connect() : nullptr;
        if (!connection)
            return;
        const std::string identifier = state->env.computerIdentifier ? state->env.computerIdentifier() : std::string();
        const std::optional<TaskData> task = connection->getAutomationTaskData(identifier, *serial);
        if (!task && connection->stopped()) {
            Util::StopLine::Name("%s not run: the stop cut the fetch of its scripts", TaskRunLabel(*serial).c_str());
            return;
        }
        if (!task) {
            syslog(LOG_ERR, "getAutomationTaskData - taskData is null. Thread will be closed ...");
            return;
        }
        RunTask(listed.running, *task);
    };
    return prepared;
}

void AutomationTasks::getAutomationTaskData(const std::string& arguments)
{
    if (const std::function<void()> body = prepareAutomationTask(arguments).body)
        body();
}

std::shared_ptr<AutomationTasks::RunningTask> AutomationTasks::Announce(const std::shared_ptr<const TaskSerial>& serial)
{
    auto running = std::make_shared<RunningTask>();
    running->taskIdText = std::to_string(serial->taskId);
    running->serial = serial;
    std::lock_guard lock(state->running_tasks_mutex);
    state->running_tasks.push_back(running);
    Log::Debug("Task (TaskId: %lld, TaskExecutionId: %lld) inserted in running tasks list\n",
               static_cast<long long>(serial->taskId), static_cast<long long>(serial->taskExecutionId));
    return running;
}

void AutomationTasks::run_automation_task(const std::shared_ptr<const TaskSerial>& serial, const TaskData& task)
{
    RunTask(Announce(serial), task);
}

void AutomationTasks::RunTask(const std::shared_ptr<RunningTask>& running, const TaskData& task)
{
    // However the run ends, the task leaves the list of running tasks with it.
    const TaskStart unlist{state, running};
    const int count = static_cast<int>(task.scripts.size());
    if (count == 0)
        return;
    const unsigned limit = ClampOutputLimit(task.maximumOutputInBytes);
    Log::Debug("#### Task details ####");
    Log::Debug("--> Task id: %s", running->taskIdText.c_str());
    Log::Debug("--> MaximumOutputInBytes: %d", static_cast<int>(limit));
    Log::Debug("--> ContinueOnError: %s", task.continueOnError ? "Yes" : "No");
    Log::Debug("--> Scripts size: %d", count);
    for (int i = 0; i < count; ++i) {
        const std::optional<TaskData::Script>& script = task.scripts[i];
        if (!script || !script->hasContents)
            continue;
        Log::Debug("#### Script details ####");
        Log::Debug("--> Script Sequence: %d", i + 1);
        Log::Debug("--> Script Name: %s", script->name.c_str());
        Log::Debug("--> Script UUID: %s", script->uuid.c_str());
        Log::Debug("--> Script Content:");
        Log::Debug("--> %s", script->text.c_str());
        // The script's group is known to a stop before the script starts.
        std::shared_ptr<Util::ProcessGroup> group;
        {
            std::lock_guard lock(state->running_tasks_mutex);
            if (running->running) {
                group = std::make_shared<Util::ProcessGroup>();
                running->group = group;
            }
        }
        if (!group) {
            Log::Debug("Task id %s was stopped. Quit.", running->taskIdText.c_str());
            break;
        }
        QueuedProgress progress;
        progress.taskIdText = running->taskIdText;
        progress.serial = running->serial;
        progress.scriptUuid = script->uuid;
        progress.sequence = i + 1;
        progress.taskEnded = i + 1 == count;
        Log::Debug("Setting 'TaskEnded' for script %s (% d from %d) to %s", script->name.c_str(), i + 1, count,
                   progress.taskEnded ? "Yes" : "No");
        const std::shared_ptr<QueuedProgress> done =
            run_automation_script(*running, group, script->text, std::move(progress), limit, task.continueOnError);
        if (done && done->exitCode != 0 && !task.continueOnError) {
            Log::Debug("Script %s (% d from %d) failed and continueOnError is %s. Exit.", script->name.c_str(), i + 1,
                       count, "No");
            break;
        }
    }
}

std::shared_ptr<QueuedProgress> AutomationTasks::run_automation_script(RunningTask& task,
                                                                       const std::shared_ptr<Util::ProcessGroup>& group,
                                                                       const std::string& script, QueuedProgress progress,
                                                                       unsigned limit, bool continueOnError)
{
    // Each run takes its own copy of the shell's path.
    const std::string shell = Util::GetScriptShell();
    Log::Debug("Start new automation task shell: %s", task.taskIdText.c_str());

    Util::RunOptions options;
    options.group = group;
    options.outputLimit = kKeptOutputBytes;
    options.startFailureStatus = kUnstartedStatus >> 8;
    options.onStart = [&](int pid) {
        std::lock_guard lock(state->running_tasks_mutex);
        task.pid = pid;
    };
    // A run refused for want of a process group says why in its progress record.
    std::string refusal;
    std::unique_ptr<Util::IProcess> process;
    if (group && !group->Reserve())
        refusal = "no process group may start (" + Util::LiveGroups::RefusalReason() + ")";
    else
        process = Util::ProcessFactory().CreateProcess(shell, {"-c", script}, options);
    {
        std::lock_guard lock(state->running_tasks_mutex);
        task.pid = 0;
        task.group.reset();
    }

    int status = kUnstartedStatus;
    std::string output;
    bool trimmed = false;
    if (process) {
        status = process->GetWaitStatus();
        output = process->TakeOutput();
        trimmed = process->OutputCut();
    } else if (refusal.empty()) {
        syslog(LOG_ERR, "Could not start automation task shell: %s", task.taskIdText.c_str());
    } else {
        syslog(LOG_ERR, "Could not start automation task shell: %s: %s", task.taskIdText.c_str(), refusal.c_str());
        output = "Could not start automation task shell: " + refusal;
    }
    Util::CleanCommandOutputInPlace(output);
    Log::Debug("Output size: %d", static_cast<int>(output.size()));
    if (output.size() > limit) {
        output = Util::TruncateUtf8(output, limit);
        trimmed = true;
    }
    Log::Debug("--> Script Output Trimmed: %s\n", trimmed ? "Yes" : "No");
    Log::Debug("--> Script Output: %s\n", output.c_str());
    Log::Debug("--> Script exit status: %d\n", status);
    progress.exitCode = status;
    if (status != 0 && !continueOnError)
        progress.taskEnded = true;
    progress.output = SharedOutput(std::move(output));
    progress.outputTrimmed = trimmed;
    auto queued = std::make_shared<QueuedProgress>(std::move(progress));
    insert_into_output_queue(queued);
    return queued;
}

void AutomationTasks::stop_automation_task(const TaskSerial& serial)
{
    const bool debug = Log::Debugging();
    const long long taskId = serial.taskId;
    const long long executionId = serial.taskExecutionId;
    Log::Debug("Closing automation task: TaskId: %lld, TaskExecutionId: %lld", taskId, executionId);
    std::lock_guard lock(state->running_tasks_mutex);
    auto& tasks = state->running_tasks;
    if (debug) {
        Log::Debug("Total running tasks: %d\n", static_cast<int>(tasks.size()));
        if (!tasks.empty())
            Log::Debug("Running tasks list:\n");
        int position = 0;
        for (const auto& task : tasks) {
            Log::Debug("%d. Task Id: %lld, Task Execution Id: %lld, PID: %d\n", ++position,
                       static_cast<long long>(task->serial->taskId),
                       static_cast<long long>(task->serial->taskExecutionId), task->pid);
        }
    }
    int position = 0;
    for (const std::shared_ptr<RunningTask>& entry : tasks) {
        ++position;
        RunningTask& task = *entry;
        if (task.serial->taskId != taskId || task.serial->taskExecutionId != executionId || !task.running)
            continue;
        // No later script starts; the running one (or the one about to start) ends. The task
        // stays listed until its run has ended.
        task.running = false;
        if (task.group) {
            if (task.pid > 0)
                Log::Debug("Killing running script with PID %d", task.pid);
            task.group->Stop();
        }
        Log::Debug("Automation task %d closed", position);
    }

    std::lock_guard queueLock(state->output_queue_mutex);
    if (!state->output_queue_thread_running)
        return;
    bool found = false;
    auto& queue = state->output_queue;
    for (auto it = queue.begin(); it != queue.end();) {
        const QueuedProgress& record = **it;
        if (record.serial && record.serial->taskId == taskId && record.serial->taskExecutionId == executionId) {
            // The sender keeps its own reference to a record it is sending.
            it = queue.erase(it);
            found = true;
            Log::Debug("Successfully removed script (TaskId: %lld, TaskExecutionId: %lld) from the output queue",
                       taskId, executionId);
        } else {
            ++it;
        }
    }
    if (!found && debug)
        syslog(LOG_ERR, "Can't find script (TaskId: %lld, TaskExecutionId: %lld) in the output queue", taskId, executionId);
}

void AutomationTasks::send_running_automation_tasks()
{
    const bool debug = Log::Debugging();
    Log::Debug("Send automation running tasks thread started");
    std::vector<TaskSerial> serials;
    {
        std::lock_guard lock(state->running_tasks_mutex);
        for (const auto& task : state->running_tasks) {
            const TaskSerial& serial = *task->serial;
            serials.push_back(serial);
            Log::Debug("Add TaskId :%lld and TaskExecutionId: %lld to the running tasks",
                       static_cast<long long>(serial.taskId), static_cast<long long>(serial.taskExecutionId));
        }
    }
    const std::unique_ptr<Connection> connection = state->env.connect ? state->env.connect() : nullptr;
    if (!connection)
        return;
    const std::string identifier = state->env.computerIdentifier ? state->env.computerIdentifier() : std::string();
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Once the stop ended the exchange, it has logged that and no attempt goes.
        if (connection->setAutomationRunningTasks(identifier, serials) || connection->stopped())
            return;
        Log::Debug("Failed to send automation running tasks: %s", connection->lastError.c_str());
    }
    if (!debug)
        syslog(LOG_ERR, "Failed 3 times to send automation running tasks: %s", connection->lastError.c_str());
}

std::vector<TaskSerial> AutomationTasks::RunningTasks() const
{
    std::lock_guard lock(state->running_tasks_mutex);
    std::vector<TaskSerial> serials;
    for (const auto& task : state->running_tasks)
        serials.push_back(*task->serial);
    return serials;
}

}  // namespace Actions
