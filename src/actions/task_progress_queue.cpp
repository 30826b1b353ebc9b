// Delivery of automation task progress: one output queue and one sender while it holds records.
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "actions/automation_tasks.h"
#include "actions/ordered_sender.h"
#include "actions/task_state.h"
#include "platform/log.h"
#include "platform/stop_line.h"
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
    return sizeof record + record.taskIdText.size() + record.scriptUuid.size() + record.output.Size();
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
        if (record->output.IsEmpty())
            continue;
        total -= record->output.Size();
        record->output.Reset();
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

namespace {

// The progress records' request and lines for the ordered sender.
class ProgressDelivery {
public:
    struct Head {
        std::shared_ptr<QueuedProgress> record;
        QueuedProgress copy;  // what is sent (its output shared): the queue's bound may trim the record meanwhile
    };
    static constexpr bool kEndsAtOnceAfterGivingUp = true;

    explicit ProgressDelivery(AutomationTasks::State& state) : state_(state) {}

    Head Take(const std::shared_ptr<QueuedProgress>& record) const { return Head{record, *record}; }
    bool Valid(const Head& head) const { return ::Actions::Valid(head.copy); }
    bool Remove(std::vector<std::shared_ptr<QueuedProgress>>& queue, const Head& head) const
    {
        return ::Actions::Remove(queue, head.record);
    }
    int RetrySeconds() const
    {
        std::lock_guard lock(state_.output_queue_mutex);
        return state_.retry_after;
    }

    bool Send(Head& head) const
    {
        const bool debug = Log::Debugging();
        const Environment& env = state_.env;
        QueuedProgress& copy = head.copy;
        const char* uuid = copy.scriptUuid.c_str();
        const long long taskId = copy.serial->taskId;
        const long long executionId = copy.serial->taskExecutionId;
        bool replied = false;
        bool isError = false;
        int retryAfter = 0;
        std::string errorMessage;
        bool hasErrorMessage = false;
        std::string lastError;
        cut_ = false;
        requestSent_ = false;
        try {
            const std::unique_ptr<Connection> connection = env.connect ? env.connect() : nullptr;
            if (connection) {
                Core::TaskProgress progress;
                progress.serial = {taskId, executionId};
                progress.scriptUuid = Util::SanitizeUtf8(copy.scriptUuid);
                progress.scriptProgress = "good";
                progress.scriptOutput = &copy.output.Text();
                progress.scriptSequence = copy.sequence;
                progress.scriptExitCode = copy.exitCode;
                progress.scriptOutputTrimmed = copy.outputTrimmed;
                progress.taskEnded = copy.taskEnded;
                const std::string identifier = env.computerIdentifier ? env.computerIdentifier() : std::string();
                if (const std::optional<Core::TaskProgressReply> reply =
                        connection->setAutomationTaskProgress(identifier, progress)) {
                    replied = true;
                    isError = reply->isError;
                    retryAfter = reply->retryAfter;
                    hasErrorMessage = reply->errorMessage.has_value();
                    if (reply->errorMessage)
                        errorMessage = *reply->errorMessage;
                } else {
                    lastError = connection->lastError;
                    cut_ = connection->stopped();
                    requestSent_ = connection->requestSent();
                }
            }
        } catch (const std::exception& error) {
            if (debug) {
                syslog(LOG_ERR, "Failed sent automation script %s progress (TaskId: %lld, TaskExecutionId: %lld): %s", uuid,
                       taskId, executionId, error.what());
            }
        }

        if (replied && !isError)
            return true;
        lastError_ = replied ? (hasErrorMessage ? errorMessage : "the service refused it") : lastError;
        if (replied) {
            if (retryAfter != 0) {
                const int seconds = std::clamp(retryAfter, AutomationTasks::kMinRetryAfter, AutomationTasks::kMaxRetryAfter);
                {
                    std::lock_guard lock(state_.output_queue_mutex);
                    state_.retry_after = seconds;
                }
                Log::Debug("Setting 'retry_after' to %d seconds", seconds);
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
        } else if (debug && !cut_) {
            // A cut of the stop's is named by its exchange, never logged as an error.
            syslog(LOG_ERR,
                   "Failed to send automation script %s progress (TaskId: %lld, TaskExecutionId: %lld, response: null):  %s\n",
                   uuid, taskId, executionId, lastError.c_str());
        }
        return false;
    }

    void NotSentAtStop(const Head& head) const
    {
        // One the stop's grace cut is named by its exchange already.
        if (cut_)
            return;
        Util::StopLine::Name("progress of script %s (TaskId: %lld, TaskExecutionId: %lld) %s: %s",
                             head.copy.scriptUuid.c_str(), TaskId(head), ExecutionId(head),
                             requestSent_ ? "not confirmed" : "not sent", lastError_.c_str());
    }
    void Emptied() const { Log::Debug("Output queue is empty. Process output queue thread will be closed..."); }
    void Skipped(const Head& head) const
    {
        syslog(LOG_ERR, "Something wrong with script  %s. Skip it ...", head.copy.scriptUuid.c_str());
    }
    void Ready(const Head& head) const
    {
        syslog(LOG_ERR, "Script (TaskId: %lld, TaskExecutionId: %lld) %s ready to be send", TaskId(head),
               ExecutionId(head), head.copy.scriptUuid.c_str());
    }
    void GivingUp(const Head& head, int attempts) const
    {
        Log::Debug("MaxSetProgressAttempts reached (%d attempts). Remove script (TaskId: %lld, TaskExecutionId: "
                   "%lld) %s from the output queue",
                   attempts, TaskId(head), ExecutionId(head), head.copy.scriptUuid.c_str());
    }
    void Attempt(const Head& head, int attempt) const
    {
        Log::Debug("%d attempt to send script %s (TaskId: %lld, TaskExecutionId: %lld)", attempt,
                   head.copy.scriptUuid.c_str(), TaskId(head), ExecutionId(head));
    }
    void Sent(const Head& head) const
    {
        Log::Debug("Successfully sent automation script %s progress (TaskId: %lld, TaskExecutionId: %lld)",
                   head.copy.scriptUuid.c_str(), TaskId(head), ExecutionId(head));
        Log::Debug("Removing script from the output queue ...");
    }
    void Removed(const Head& head, Departure departure, bool found, std::size_t left) const
    {
        const char* uuid = head.copy.scriptUuid.c_str();
        if (!found && departure == Departure::GaveUp)
            syslog(LOG_ERR, "Can't find script (TaskId: %lld, TaskExecutionId: %lld) in the output queue", TaskId(head),
                   ExecutionId(head));
        if (!found && departure == Departure::Sent)
            syslog(LOG_ERR, "Can't find script %s (TaskId: %lld, TaskExecutionId: %lld) in the output queue", uuid,
                   TaskId(head), ExecutionId(head));
        if (!found)
            return;
        if (departure == Departure::GaveUp)
            Log::Debug("Successfully removed script (TaskId: %lld, TaskExecutionId: %lld) from the output queue",
                       TaskId(head), ExecutionId(head));
        else
            Log::Debug("Successfully removed script %s (TaskId: %lld, TaskExecutionId: %lld) from the output queue",
                       uuid, TaskId(head), ExecutionId(head));
        Log::Debug("New output queue size: %d", static_cast<int>(left));
    }
    void Next(Departure departure) const
    {
        if (departure == Departure::GaveUp)
            Log::Debug("Continue with the next record from the output queue");
    }

private:
    static long long TaskId(const Head& head) { return head.copy.serial->taskId; }
    static long long ExecutionId(const Head& head) { return head.copy.serial->taskExecutionId; }

    AutomationTasks::State& state_;
    // What the last attempt ended with, for the stop's line.
    mutable bool cut_ = false;
    mutable bool requestSent_ = false;  // the last attempt's request had gone out whole
    mutable std::string lastError_;
};

}  // namespace

void AutomationTasks::insert_into_output_queue(std::shared_ptr<QueuedProgress> progress)
{
    // Once the daemon stops, the run's own thread sends what is queued, once, within the grace.
    if (!QueueAndStartSender(std::move(progress)))
        return;
    ProgressDelivery delivery(*state);
    SendOnceAtStop(SenderQueue<std::shared_ptr<QueuedProgress>>{state->output_queue_mutex, state->output_queue,
                                                                state->output_queue_thread_running, state->stopping},
                   delivery);
}

bool AutomationTasks::QueueAndStartSender(std::shared_ptr<QueuedProgress> progress)
{
    std::lock_guard lock(state->output_queue_mutex);
    if (state->stopping || !progress)
        return false;
    Log::Debug("Insert %lld : %s into output_queue",
               progress->serial ? static_cast<long long>(progress->serial->taskId) : 0LL, progress->scriptUuid.c_str());
    state->output_queue.push_back(std::move(progress));
    KeepWithinBound(state->output_queue);
    Log::Debug("Output queue size: %d", static_cast<int>(state->output_queue.size()));
    if (state->output_queue_thread_running) {
        Log::Debug("Output queue thread is already running.");
        return false;
    }
    state->output_queue_thread_running = true;
    if (!SenderMayStart(state->env))
        return true;
    Log::Debug("Output queue thread is not running...Start it...");
    std::shared_ptr<State> shared = state;
    if (!state->env.startThread || !state->env.startThread([shared] { process_output_queue_thread(shared); })) {
        state->output_queue_thread_running = false;
        syslog(LOG_ERR, "Could not start the automation task output queue thread");
    }
    return false;
}


void AutomationTasks::process_output_queue_thread(const std::shared_ptr<State>& state)
{
    ProgressDelivery delivery(*state);
    const SenderQueue<std::shared_ptr<QueuedProgress>> queue{state->output_queue_mutex, state->output_queue,
                                                             state->output_queue_thread_running, state->stopping};
    RunOrderedSender(queue, delivery, state->env, MaxSetProgressAttempts);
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
