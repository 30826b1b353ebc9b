#include "actions/automation_tasks.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

#include "actions/script_groups.h"
#include "actions/task_state.h"
#include "platform/process.h"
#include "platform/scope_guard.h"
#include "platform/strings.h"
#include "service/connection.h"

extern char** environ;

namespace Actions {

namespace {

// The status word of a shell that could not be started (exit status 255).
constexpr int kUnstartedStatus = 255 << 8;

void CloseNow(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// In the forked child: async-signal-safe calls only. Never returns.
[[noreturn]] void RunTaskChild(int input, int output, int failures, const char* path, char* const* argv)
{
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP)
            ::sigaction(signal, &defaults, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);
    if (::dup2(input, STDIN_FILENO) != -1 && ::dup2(output, STDOUT_FILENO) != -1 &&
        ::dup2(output, STDERR_FILENO) != -1) {
        Util::CloseAboveStandardStreamsOnExec();
        ::execve(path, argv, environ);
    }
    const int error = errno;
    const ssize_t written = ::write(failures, &error, sizeof error);
    (void)written;
    ::_exit(255);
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

TaskData TaskData::From(const ns1__AutomationTaskData& data)
{
    TaskData task;
    task.id = data.Id;
    if (data.Name)
        task.name = *data.Name;
    task.maximumOutputInBytes = data.MaximumOutputInBytes;
    task.continueOnError = data.ContinueOnError;
    if (data.Scripts) {
        for (const ns1__AutomationScriptData* script : data.Scripts->AutomationScriptData) {
            if (!script) {
                task.scripts.emplace_back();
                continue;
            }
            Script copy;
            if (script->UUID)
                copy.uuid = *script->UUID;
            if (script->Name)
                copy.name = *script->Name;
            copy.hasContents = script->Contents != nullptr;
            if (script->Contents && script->Contents->Text)
                copy.text = *script->Contents->Text;
            task.scripts.emplace_back(std::move(copy));
        }
    }
    return task;
}

AutomationTasks::AutomationTasks(Environment environment) : state(std::make_shared<State>(std::move(environment))) {}

AutomationTasks::~AutomationTasks()
{
    std::lock_guard lock(state->output_queue_mutex);
    state->stopping = true;
    state->output_queue.clear();
}

void AutomationTasks::getAutomationTaskData(const std::string& arguments)
{
    const std::vector<std::string> items = Util::ParseLengthPrefixedList(arguments);
    if (items.empty())
        return;
    if (state->Debug()) {
        syslog(LOG_DEBUG, "Task Id: %s", items[0].c_str());
        if (items.size() > 1)
            syslog(LOG_DEBUG, "Task Execution Id: %s", items[1].c_str());
    }
    std::string error;
    const std::optional<TaskSerial> ids = ParseTaskSerial(items, error);
    if (!ids) {
        syslog(LOG_ERR, "Execute Automation Task error- Arguments Out of Range error: %s", error.c_str());
        return;
    }
    const auto serial = std::make_shared<TaskSerial>(*ids);
    const std::unique_ptr<Connection> connection = state->env.connect ? state->env.connect() : nullptr;
    if (!connection)
        return;
    ns1__AutomationTaskSerialNumber request;
    request.TaskId = serial->taskId;
    request.TaskExecutionId = serial->taskExecutionId;
    const std::string identifier = state->env.systemIdentifier ? state->env.systemIdentifier() : std::string();
    const ns1__AutomationTaskData* data = connection->getAutomationTaskData(identifier, &request);
    if (!data) {
        syslog(LOG_ERR, "getAutomationTaskData - taskData is null. Thread will be closed ...");
        return;
    }
    const TaskData task = TaskData::From(*data);
    run_automation_task(serial, task);
}

void AutomationTasks::run_automation_task(const std::shared_ptr<const TaskSerial>& serial, const TaskData& task)
{
    const int count = static_cast<int>(task.scripts.size());
    if (count == 0)
        return;
    const bool debug = state->Debug();
    auto running = std::make_shared<RunningTask>();
    running->taskIdText = std::to_string(serial->taskId);
    running->serial = serial;
    {
        std::lock_guard lock(state->running_tasks_mutex);
        state->running_tasks.push_back(running);
        if (debug) {
            syslog(LOG_DEBUG, "Task (TaskId: %lld, TaskExecutionId: %lld) inserted in running tasks list\n",
                   static_cast<long long>(serial->taskId), static_cast<long long>(serial->taskExecutionId));
        }
    }
    const unsigned limit = ClampOutputLimit(task.maximumOutputInBytes);
    if (debug) {
        syslog(LOG_DEBUG, "#### Task details ####");
        syslog(LOG_DEBUG, "--> Task id: %s", running->taskIdText.c_str());
        syslog(LOG_DEBUG, "--> MaximumOutputInBytes: %d", static_cast<int>(limit));
        syslog(LOG_DEBUG, "--> ContinueOnError: %s", task.continueOnError ? "Yes" : "No");
        syslog(LOG_DEBUG, "--> Scripts size: %d", count);
    }
    bool stillRunning = true;
    for (int i = 0; i < count; ++i) {
        const std::optional<TaskData::Script>& script = task.scripts[i];
        if (!script || !script->hasContents)
            continue;
        if (debug) {
            syslog(LOG_DEBUG, "#### Script details ####");
            syslog(LOG_DEBUG, "--> Script Sequence: %d", i + 1);
            syslog(LOG_DEBUG, "--> Script Name: %s", script->name.c_str());
            syslog(LOG_DEBUG, "--> Script UUID: %s", script->uuid.c_str());
            syslog(LOG_DEBUG, "--> Script Content:");
            syslog(LOG_DEBUG, "--> %s", script->text.c_str());
        }
        {
            std::lock_guard lock(state->running_tasks_mutex);
            stillRunning = running->running;
        }
        if (!stillRunning) {
            if (debug)
                syslog(LOG_DEBUG, "Task id %s was stopped. Quit.", running->taskIdText.c_str());
            break;
        }
        QueuedProgress progress;
        progress.taskIdText = running->taskIdText;
        progress.serial = serial;
        progress.scriptUuid = script->uuid;
        progress.sequence = i + 1;
        progress.taskEnded = i + 1 == count;
        if (debug) {
            syslog(LOG_DEBUG, "Setting 'TaskEnded' for script %s (% d from %d) to %s", script->name.c_str(), i + 1, count,
                   progress.taskEnded ? "Yes" : "No");
        }
        const std::shared_ptr<QueuedProgress> done =
            run_automation_script(*running, script->text, std::move(progress), limit, task.continueOnError);
        if (done && done->exitCode != 0 && !task.continueOnError) {
            if (debug) {
                syslog(LOG_DEBUG, "Script %s (% d from %d) failed and continueOnError is %s. Exit.", script->name.c_str(),
                       i + 1, count, "No");
            }
            break;
        }
    }
    if (stillRunning) {
        std::lock_guard lock(state->running_tasks_mutex);
        auto& tasks = state->running_tasks;
        for (auto it = tasks.begin(); it != tasks.end(); ++it) {
            if (*it == running) {
                tasks.erase(it);
                if (debug)
                    syslog(LOG_DEBUG, "Automation task %s closed", running->taskIdText.c_str());
                break;
            }
        }
    }
}

std::shared_ptr<QueuedProgress> AutomationTasks::run_automation_script(RunningTask& task, const std::string& script,
                                                                       QueuedProgress progress, unsigned limit,
                                                                       bool continueOnError)
{
    const bool debug = state->Debug();
    // Each run takes its own copy of the shell's path.
    const std::string shell = Util::GetScriptShell();
    if (debug)
        syslog(LOG_DEBUG, "Start new automation task shell: %s", task.taskIdText.c_str());

    std::string output;
    bool trimmed = false;
    int status = kUnstartedStatus;
    [&] {
        // Everything the child needs is made before fork.
        std::vector<std::string> arguments{shell, "-c", script};
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);

        int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int pipeEnds[2] = {-1, -1};
        int failures[2] = {-1, -1};
        auto closeAll = Util::MakeScopeGuard([&] {
            for (int* fd : {&input, &pipeEnds[0], &pipeEnds[1], &failures[0], &failures[1]})
                CloseNow(*fd);
        });
        if (input < 0 || ::pipe2(pipeEnds, O_CLOEXEC) != 0 || ::pipe2(failures, O_CLOEXEC) != 0) {
            syslog(LOG_ERR, "Could not create pipes for automation task shell: %s", std::strerror(errno));
            return;
        }
        const std::shared_ptr<Util::ProcessGroup> group = NewScriptGroup();
        const pid_t child = ::fork();
        if (child < 0) {
            syslog(LOG_ERR, "Could not fork for automation task shell: %s", std::strerror(errno));
            return;
        }
        if (child == 0)
            RunTaskChild(input, pipeEnds[1], failures[1], shell.c_str(), argv.data());

        ::setpgid(child, child);
        group->Attach(child);
        {
            std::lock_guard lock(state->running_tasks_mutex);
            task.pid = child;
            task.group = group;
            // A stop that came after the check before this script: the script ends at once (SIGKILL,
            // since a starting shell may take SIGTERM in its own handler and start a command after it).
            if (!task.running)
                group->Signal(SIGKILL);
        }
        CloseNow(input);
        CloseNow(pipeEnds[1]);
        CloseNow(failures[1]);

        char buffer[16384];
        for (;;) {
            const ssize_t count = ::read(pipeEnds[0], buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            const std::size_t room = kKeptOutputBytes - std::min(kKeptOutputBytes, output.size());
            const std::size_t kept = std::min(room, static_cast<std::size_t>(count));
            output.append(buffer, kept);
            trimmed = trimmed || kept < static_cast<std::size_t>(count);
        }
        CloseNow(pipeEnds[0]);
        int error = 0;
        ssize_t received;
        do {
            received = ::read(failures[0], &error, sizeof error);
        } while (received < 0 && errno == EINTR);
        if (received == static_cast<ssize_t>(sizeof error))
            syslog(LOG_ERR, "Could not execute automation script shell: %s", std::strerror(error));

        // The group goes before the child is reaped: its id is never signalled once reusable.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
        }
        {
            std::lock_guard lock(state->running_tasks_mutex);
            group->Detach();
            task.pid = 0;
            task.group.reset();
        }
        pid_t waited;
        do {
            waited = ::waitpid(child, &status, 0);
        } while (waited == -1 && errno == EINTR);
        if (waited != child)
            status = kUnstartedStatus;
    }();

    output = Util::CleanCommandOutput(output);
    if (debug)
        syslog(LOG_DEBUG, "Output size: %d", static_cast<int>(output.size()));
    if (output.size() > limit) {
        output = Util::TruncateUtf8(output, limit);
        trimmed = true;
    }
    if (debug) {
        syslog(LOG_DEBUG, "--> Script Output Trimmed: %s\n", trimmed ? "Yes" : "No");
        syslog(LOG_DEBUG, "--> Script Output: %s\n", output.c_str());
        syslog(LOG_DEBUG, "--> Script exit status: %d\n", status);
    }
    progress.exitCode = status;
    if (status != 0 && !continueOnError)
        progress.taskEnded = true;
    progress.output = std::move(output);
    progress.outputTrimmed = trimmed;
    auto queued = std::make_shared<QueuedProgress>(std::move(progress));
    insert_into_output_queue(queued);
    return queued;
}

void AutomationTasks::stop_automation_task(const TaskSerial& serial)
{
    const bool debug = state->Debug();
    const long long taskId = serial.taskId;
    const long long executionId = serial.taskExecutionId;
    if (debug)
        syslog(LOG_DEBUG, "Closing automation task: TaskId: %lld, TaskExecutionId: %lld", taskId, executionId);
    std::lock_guard lock(state->running_tasks_mutex);
    auto& tasks = state->running_tasks;
    if (debug) {
        syslog(LOG_DEBUG, "Total running tasks: %d\n", static_cast<int>(tasks.size()));
        if (!tasks.empty())
            syslog(LOG_DEBUG, "Running tasks list:\n");
        int position = 0;
        for (const auto& task : tasks) {
            syslog(LOG_DEBUG, "%d. Task Id: %lld, Task Execution Id: %lld, PID: %d\n", ++position,
                   static_cast<long long>(task->serial->taskId), static_cast<long long>(task->serial->taskExecutionId),
                   task->pid);
        }
    }
    int position = 0;
    for (auto it = tasks.begin(); it != tasks.end();) {
        ++position;
        RunningTask& task = **it;
        if (task.serial->taskId != taskId || task.serial->taskExecutionId != executionId) {
            ++it;
            continue;
        }
        task.running = false;
        if (task.pid > 0 && task.group) {
            if (debug)
                syslog(LOG_DEBUG, "Killing running script with PID %d", task.pid);
            task.group->Signal(SIGTERM);
        }
        it = tasks.erase(it);
        if (debug)
            syslog(LOG_DEBUG, "Automation task %d closed", position);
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
            if (debug) {
                syslog(LOG_DEBUG, "Successfully removed script (TaskId: %lld, TaskExecutionId: %lld) from the output queue",
                       taskId, executionId);
            }
        } else {
            ++it;
        }
    }
    if (!found && debug)
        syslog(LOG_ERR, "Can't find script (TaskId: %lld, TaskExecutionId: %lld) in the output queue", taskId, executionId);
}

void AutomationTasks::send_running_automation_tasks()
{
    const bool debug = state->Debug();
    if (debug)
        syslog(LOG_DEBUG, "Send automation running tasks thread started");
    std::vector<ns1__AutomationTaskSerialNumber> serials;
    {
        std::lock_guard lock(state->running_tasks_mutex);
        serials.resize(state->running_tasks.size());
        for (std::size_t i = 0; i < serials.size(); ++i) {
            const TaskSerial& serial = *state->running_tasks[i]->serial;
            serials[i].TaskId = serial.taskId;
            serials[i].TaskExecutionId = serial.taskExecutionId;
            if (debug) {
                syslog(LOG_DEBUG, "Add TaskId :%lld and TaskExecutionId: %lld to the running tasks",
                       static_cast<long long>(serial.taskId), static_cast<long long>(serial.taskExecutionId));
            }
        }
    }
    ns1__ArrayOfAutomationTaskSerialNumber list;
    for (auto& serial : serials)
        list.AutomationTaskSerialNumber.push_back(&serial);
    ns1__AutomationRunningTasks running;
    running.RunningTasks = &list;
    const std::unique_ptr<Connection> connection = state->env.connect ? state->env.connect() : nullptr;
    if (!connection)
        return;
    const std::string identifier = state->env.systemIdentifier ? state->env.systemIdentifier() : std::string();
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (connection->setAutomationRunningTasks(identifier, &running))
            return;
        if (debug)
            syslog(LOG_DEBUG, "Failed to send automation running tasks: %s", connection->lastError.c_str());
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
