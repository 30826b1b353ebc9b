// Delivery of automation task progress: one output queue and one sender while it holds records.
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "actions/automation_tasks.h"
#include "actions/task_state.h"
#include "platform/strings.h"
#include "service/connection.h"

namespace Actions {

namespace {

bool Valid(const QueuedProgress& record)
{
    return record.serial && record.serial->taskId >= 0 && record.serial->taskExecutionId >= 0;
}

// Removes that very record; true when it was still queued.
bool Remove(std::vector<std::shared_ptr<QueuedProgress>>& queue, const std::shared_ptr<QueuedProgress>& record)
{
    const auto found = std::find(queue.begin(), queue.end(), record);
    if (found == queue.end())
        return false;
    queue.erase(found);
    return true;
}

std::size_t Footprint(const QueuedProgress& record)
{
    return sizeof record + record.taskIdText.size() + record.scriptUuid.size() + record.output.size();
}

// Keeps the queue within its byte bound: the oldest records lose their output first, then
// their place; each loss is logged. Records change only under the queue's mutex, where the
// sender takes its copy.
void KeepWithinBound(std::vector<std::shared_ptr<QueuedProgress>>& queue)
{
    std::size_t total = 0;
    for (const auto& record : queue)
        total += Footprint(*record);
    for (const auto& record : queue) {
        if (total <= kQueuedResultBytes)
            return;
        if (record->output.empty())
            continue;
        total -= record->output.size();
        std::string().swap(record->output);
        record->outputTrimmed = true;
        syslog(LOG_WARNING,
               "Automation task output queue holds more than %zu bytes: output of script %s (TaskId: %lld) dropped",
               kQueuedResultBytes, record->scriptUuid.c_str(),
               record->serial ? static_cast<long long>(record->serial->taskId) : 0LL);
    }
    while (total > kQueuedResultBytes && !queue.empty()) {
        const QueuedProgress& oldest = *queue.front();
        syslog(LOG_WARNING,
               "Automation task output queue holds more than %zu bytes: progress of script %s (TaskId: %lld) dropped",
               kQueuedResultBytes, oldest.scriptUuid.c_str(),
               oldest.serial ? static_cast<long long>(oldest.serial->taskId) : 0LL);
        total -= Footprint(oldest);
        queue.erase(queue.begin());
    }
}

}  // namespace

void AutomationTasks::insert_into_output_queue(std::shared_ptr<QueuedProgress> progress)
{
    const bool debug = state->Debug();
    std::lock_guard lock(state->output_queue_mutex);
    if (state->stopping || !progress)
        return;
    if (debug) {
        syslog(LOG_DEBUG, "Insert %lld : %s into output_queue",
               progress->serial ? static_cast<long long>(progress->serial->taskId) : 0LL, progress->scriptUuid.c_str());
    }
    state->output_queue.push_back(std::move(progress));
    KeepWithinBound(state->output_queue);
    if (debug)
        syslog(LOG_DEBUG, "Output queue size: %d", static_cast<int>(state->output_queue.size()));
    if (state->output_queue_thread_running) {
        if (debug)
            syslog(LOG_DEBUG, "Output queue thread is already running.");
        return;
    }
    state->output_queue_thread_running = true;
    if (debug)
        syslog(LOG_DEBUG, "Output queue thread is not running...Start it...");
    std::shared_ptr<State> shared = state;
    if (!state->env.startThread || !state->env.startThread([shared] { process_output_queue_thread(shared); })) {
        state->output_queue_thread_running = false;
        syslog(LOG_ERR, "Could not start the automation task output queue thread");
    }
}

void AutomationTasks::process_output_queue_thread(const std::shared_ptr<State>& state)
{
    const Environment& env = state->env;
    int attempts = 0;
    auto endWhenEmpty = [&state] {
        std::lock_guard lock(state->output_queue_mutex);
        if (!state->output_queue.empty() && !state->stopping)
            return false;
        state->output_queue_thread_running = false;
        if (state->Debug())
            syslog(LOG_DEBUG, "Output queue is empty. Process output queue thread will be closed...");
        return true;
    };
    auto pause = [&](int seconds) {
        if (!env.pause || env.pause(std::chrono::seconds(seconds)))
            return true;
        std::lock_guard lock(state->output_queue_mutex);
        state->output_queue_thread_running = false;
        return false;
    };
    auto retryPause = [&] {
        int seconds;
        {
            std::lock_guard lock(state->output_queue_mutex);
            seconds = state->retry_after;
        }
        if (state->Debug())
            syslog(LOG_DEBUG, "Sleep for %d seconds ...", seconds);
        return pause(seconds);
    };
    for (;;) {
        if (!pause(1))
            return;
        const bool debug = state->Debug();
        std::shared_ptr<QueuedProgress> record;
        QueuedProgress copy;  // what is sent: the queue's bound may trim the record meanwhile
        {
            // The empty check and the taking of the first record in one hold: a stop may empty the queue.
            std::lock_guard lock(state->output_queue_mutex);
            if (state->output_queue.empty() || state->stopping) {
                state->output_queue_thread_running = false;
                if (debug)
                    syslog(LOG_DEBUG, "Output queue is empty. Process output queue thread will be closed...");
                return;
            }
            record = state->output_queue.front();
            copy = *record;
        }
        if (!Valid(copy)) {
            if (debug)
                syslog(LOG_ERR, "Something wrong with script  %s. Skip it ...", copy.scriptUuid.c_str());
            std::lock_guard lock(state->output_queue_mutex);
            Remove(state->output_queue, record);
            attempts = 0;
            continue;
        }
        const char* uuid = copy.scriptUuid.c_str();
        const long long taskId = copy.serial->taskId;
        const long long executionId = copy.serial->taskExecutionId;
        if (debug)
            syslog(LOG_ERR, "Script (TaskId: %lld, TaskExecutionId: %lld) %s ready to be send", taskId, executionId, uuid);
        if (attempts >= MaxSetProgressAttempts) {
            if (debug) {
                syslog(LOG_DEBUG,
                       "MaxSetProgressAttempts reached (%d attempts). Remove script (TaskId: %lld, TaskExecutionId: "
                       "%lld) %s from the output queue",
                       attempts, taskId, executionId, uuid);
            }
            {
                std::lock_guard lock(state->output_queue_mutex);
                if (Remove(state->output_queue, record)) {
                    if (debug) {
                        syslog(LOG_DEBUG, "Successfully removed script (TaskId: %lld, TaskExecutionId: %lld) from the output queue",
                               taskId, executionId);
                        syslog(LOG_DEBUG, "New output queue size: %d", static_cast<int>(state->output_queue.size()));
                    }
                } else if (debug) {
                    syslog(LOG_ERR, "Can't find script (TaskId: %lld, TaskExecutionId: %lld) in the output queue", taskId,
                           executionId);
                }
            }
            if (endWhenEmpty())
                return;
            if (debug)
                syslog(LOG_DEBUG, "Continue with the next record from the output queue");
            attempts = 0;
            continue;
        }
        ++attempts;
        if (debug)
            syslog(LOG_DEBUG, "%d attempt to send script %s (TaskId: %lld, TaskExecutionId: %lld)", attempts, uuid, taskId,
                   executionId);

        bool replied = false;
        bool isError = false;
        int retryAfter = 0;
        std::string errorMessage;
        bool hasErrorMessage = false;
        std::string lastError;
        try {
            const std::unique_ptr<Connection> connection = env.connect ? env.connect() : nullptr;
            if (connection) {
                ns1__AutomationTaskSerialNumber serial;
                serial.TaskId = taskId;
                serial.TaskExecutionId = executionId;
                std::string scriptUuid = Util::SanitizeUtf8(copy.scriptUuid);
                std::string progressText = "good";
                ns1__AutomationTaskProgress progress;
                progress.TaskSerial = &serial;
                progress.ScriptUUID = &scriptUuid;
                progress.ScriptProgress = &progressText;
                progress.ScriptOutput = &copy.output;
                progress.ScriptSequence = copy.sequence;
                progress.ScriptExitCode = copy.exitCode;
                progress.ScriptOutputTrimmed = copy.outputTrimmed;
                progress.TaskEnded = copy.taskEnded;
                const std::string identifier = env.systemIdentifier ? env.systemIdentifier() : std::string();
                if (const ns1__AutomationSetTaskProgressResponse* reply =
                        connection->setAutomationTaskProgress(identifier, &progress)) {
                    replied = true;
                    isError = reply->IsError;
                    retryAfter = reply->RetryAfter;
                    hasErrorMessage = reply->ErrorMessage != nullptr;
                    if (reply->ErrorMessage)
                        errorMessage = *reply->ErrorMessage;
                } else {
                    lastError = connection->lastError;
                }
            }
        } catch (const std::exception& error) {
            if (debug) {
                syslog(LOG_ERR, "Failed sent automation script %s progress (TaskId: %lld, TaskExecutionId: %lld): %s", uuid,
                       taskId, executionId, error.what());
            }
        }

        if (replied && !isError) {
            if (debug) {
                syslog(LOG_DEBUG, "Successfully sent automation script %s progress (TaskId: %lld, TaskExecutionId: %lld)",
                       uuid, taskId, executionId);
                syslog(LOG_DEBUG, "Removing script from the output queue ...");
            }
            {
                std::lock_guard lock(state->output_queue_mutex);
                if (Remove(state->output_queue, record)) {
                    if (debug) {
                        syslog(LOG_DEBUG, "Successfully removed script %s (TaskId: %lld, TaskExecutionId: %lld) from the output queue",
                               uuid, taskId, executionId);
                        syslog(LOG_DEBUG, "New output queue size: %d", static_cast<int>(state->output_queue.size()));
                    }
                } else if (debug) {
                    syslog(LOG_ERR, "Can't find script %s (TaskId: %lld, TaskExecutionId: %lld) in the output queue", uuid,
                           taskId, executionId);
                }
            }
            attempts = 0;
            if (endWhenEmpty())
                return;
        } else if (replied) {
            if (retryAfter != 0) {
                const int seconds = std::clamp(retryAfter, kMinRetryAfter, kMaxRetryAfter);
                {
                    std::lock_guard lock(state->output_queue_mutex);
                    state->retry_after = seconds;
                }
                if (debug)
                    syslog(LOG_DEBUG, "Setting 'retry_after' to %d seconds", seconds);
            }
            if (debug) {
                if (hasErrorMessage)
                    syslog(LOG_ERR, "Failed to send automation script %s progress (TaskId: %lld, TaskExecutionId: %lld): %s\n",
                           uuid, taskId, executionId, errorMessage.c_str());
                else
                    syslog(LOG_ERR,
                           "Failed to send automation script %s progress (TaskId: %lld, TaskExecutionId: %lld): "
                           "ErrorMessage is null\n",
                           uuid, taskId, executionId);
            }
        } else if (debug) {
            syslog(LOG_ERR,
                   "Failed to send automation script %s progress (TaskId: %lld, TaskExecutionId: %lld, response: null):  %s\n",
                   uuid, taskId, executionId, lastError.c_str());
        }
        if (!retryPause())
            return;
    }
}

std::size_t AutomationTasks::QueuedProgressCount() const
{
    std::lock_guard lock(state->output_queue_mutex);
    return state->output_queue.size();
}

std::vector<QueuedProgress> AutomationTasks::QueuedProgressRecords() const
{
    std::lock_guard lock(state->output_queue_mutex);
    std::vector<QueuedProgress> records;
    for (const auto& record : state->output_queue)
        records.push_back(*record);
    return records;
}

int AutomationTasks::RetryAfter() const
{
    std::lock_guard lock(state->output_queue_mutex);
    return state->retry_after;
}

}  // namespace Actions
