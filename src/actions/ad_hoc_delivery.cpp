// Delivery of ad-hoc results: the output queue with its sender, and the two requests for results.
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

#include "actions/ad_hoc_state.h"
#include "actions/automation_ad_hoc.h"
#include "actions/ordered_sender.h"
#include "platform/log.h"
#include "platform/stop_line.h"
#include "platform/strings.h"
#include "service/connection.h"

namespace Actions {

namespace {

using namespace std::chrono_literals;

constexpr int kDirectAttempts = 3;

const char* StateText(Core::ScriptExecutionState state)
{
    switch (state) {
    case Core::ScriptExecutionState::Running: return "Running";
    case Core::ScriptExecutionState::Failed: return "Failed";
    case Core::ScriptExecutionState::Successful: return "Successful";
    case Core::ScriptExecutionState::Stopped: return "Stopped";
    }
    return "Running";
}

Core::AdHocExecution Summary(const AutomationAdHoc::AdHocExecution& execution)
{
    Core::AdHocExecution summary;
    summary.id = Util::SanitizeUtf8(execution.executionId);
    summary.scriptUuid = Util::SanitizeUtf8(execution.scriptUuid);
    summary.startTime = execution.startTime;
    summary.endTime = execution.endTime;
    summary.state = execution.state;
    return summary;
}

// Removes the record of that run; true when it was still queued.
bool RemoveRun(std::vector<AutomationAdHoc::AdHocExecution>& queue, const AutomationAdHoc::AdHocExecution& execution)
{
    const auto found = std::find_if(queue.begin(), queue.end(),
                                    [&](const auto& queued) { return queued.serial == execution.serial; });
    if (found == queue.end())
        return false;
    queue.erase(found);
    return true;
}

// Keeps the queue within its byte bound: the oldest records lose their output first, then
// their place; each loss is logged.
void KeepWithinBound(std::vector<AutomationAdHoc::AdHocExecution>& queue)
{
    std::size_t total = 0;
    for (const auto& record : queue)
        total += Footprint(record);
    for (auto& record : queue) {
        if (total <= kQueuedResultBytes)
            return;
        if (!HoldsOutput(record))
            continue;
        const std::size_t before = Footprint(record);
        DropOutput(record);
        total -= before - Footprint(record);
        syslog(LOG_WARNING,
               "Automation ad-hoc output queue holds more than %zu bytes: output of execution (uuid=%s, executionId=%s) "
               "dropped",
               kQueuedResultBytes, record.scriptUuid.c_str(), record.executionId.c_str());
    }
    while (total > kQueuedResultBytes && !queue.empty()) {
        const auto& oldest = queue.front();
        syslog(LOG_WARNING,
               "Automation ad-hoc output queue holds more than %zu bytes: result of execution (uuid=%s, executionId=%s) "
               "dropped",
               kQueuedResultBytes, oldest.scriptUuid.c_str(), oldest.executionId.c_str());
        total -= Footprint(oldest);
        queue.erase(queue.begin());
    }
}

// Calls send until it succeeds, at most three times, with the retry lines of both senders.
void SendWithRetries(const Environment& env, const std::function<bool(Connection&)>& send)
{
    const std::unique_ptr<Connection> connection = env.connect ? env.connect() : nullptr;
    if (!connection)
        return;
    for (int attempt = 0; attempt < kDirectAttempts; ++attempt) {
        // Once the stop ended the exchange, it has logged that and no attempt goes.
        if (send(*connection) || connection->stopped())
            return;
        Log::Debug("Failed to send automation ad-hoc executions: %s", connection->lastError.c_str());
    }
    if (!Log::Debugging())
        syslog(LOG_ERR, "Failed 3 times to send automation ad-hoc executions: %s", connection->lastError.c_str());
}

// The ad-hoc results' request and lines for the ordered sender; one connection serves the whole run.
class ResultDelivery {
public:
    using Head = AutomationAdHoc::AdHocExecution;
    // One attempt over the connection.
    using Sender = std::function<bool(Connection&, Head&)>;
    static constexpr bool kEndsAtOnceAfterGivingUp = false;

    ResultDelivery(const Environment& env, Sender send)
        : send_(std::move(send)), connection_(env.connect ? env.connect() : nullptr)
    {
    }

    Head Take(const Head& entry) const { return entry; }
    bool Valid(const Head&) const { return true; }
    bool Remove(std::vector<Head>& queue, const Head& head) const { return RemoveRun(queue, head); }
    int RetrySeconds() const { return 5; }

    bool Send(Head& record) const
    {
        const bool debug = Log::Debugging();
        const char* uuid = record.scriptUuid.c_str();
        const char* id = record.executionId.c_str();
        bool sent = false;
        cut_ = false;
        requestSent_ = false;
        if (connection_) {
            try {
                sent = send_(*connection_, record);
                cut_ = !sent && connection_->stopped();
                requestSent_ = !sent && connection_->requestSent();
            } catch (const std::exception& error) {
                if (debug)
                    syslog(LOG_ERR, "Failed sent ad-hoc execution result (uuid=%s, executionId=%s): %s", uuid, id, error.what());
            }
        }
        // A cut of the stop's is named by its exchange, never logged as an error.
        if (!sent && debug && !cut_)
            syslog(LOG_ERR, "Failed to send automation ad-hoc execution result (uuid=%s, executionId=%s)", uuid, id);
        return sent;
    }

    void NotSentAtStop(const Head& record) const
    {
        // One the stop's grace cut is named by its exchange already.
        if (cut_)
            return;
        Util::StopLine::Name("result of automation ad-hoc execution (uuid=%s, executionId=%s) %s: %s",
                             record.scriptUuid.c_str(), record.executionId.c_str(),
                             requestSent_ ? "not confirmed" : "not sent",
                             connection_ ? connection_->lastError.c_str() : "no connection");
    }
    void Emptied() const
    {
        Log::Debug(
            "Automation ad-hoc output queue is empty. Process automation ad-hoc output queue thread will be closed...");
    }
    void Skipped(const Head&) const {}
    void Ready(const Head&) const {}
    void GivingUp(const Head& record, int attempts) const
    {
        Log::Debug("MaxSetProgressAttempts reached (%d attempts). Remove automation ad-hoc execution (uuid=%s, "
                   "executionId=%s) from the output queue",
                   attempts, record.scriptUuid.c_str(), record.executionId.c_str());
    }
    void Attempt(const Head& record, int attempt) const
    {
        const char* uuid = record.scriptUuid.c_str();
        const char* id = record.executionId.c_str();
        syslog(LOG_ERR, "Automation ad-hoc execution output (uuid=%s, executionId=%s) is ready to be send", uuid, id);
        Log::Debug("%d attempt to send automation ad-hoc execution (uuid=%s, executionId=%s))", attempt, uuid, id);
        Log::Debug("==> account id: %s", record.accountId.c_str());
        Log::Debug("==> result id: %s", id);
        Log::Debug("==> result uuid: %s", uuid);
        Log::Debug("==> result state: %s", StateText(record.state));
        Log::Debug("==> input/output variables: %ld", static_cast<long>(record.variables.size()));
    }
    void Sent(const Head& record) const
    {
        const char* uuid = record.scriptUuid.c_str();
        const char* id = record.executionId.c_str();
        Log::Debug("Successfully sent automation ad-hoc execution result (uuid=%s, executionId=%s)", uuid, id);
        Log::Debug("Removing automation ad-hoc execution (uuid=%s, executionId=%s) from the automation ad-hoc output "
                   "queue ...",
                   uuid, id);
    }
    void Removed(const Head& record, Departure departure, bool found, std::size_t left) const
    {
        const char* uuid = record.scriptUuid.c_str();
        const char* id = record.executionId.c_str();
        if (departure == Departure::GaveUp) {
            if (found)
                Log::Debug(
                    "Successfully removed automation ad-hoc execution (uuid=%s, executionId=%s) from the output queue",
                    uuid, id);
            else
                syslog(LOG_ERR, "Can't find automation ad-hoc execution (uuid=%s, executionId=%s) in the output queue", uuid, id);
            return;
        }
        if (found)
            Log::Debug("Successfully removed ad-hoc execution (uuid=%s, executionId=%s) from the automation ad-hoc "
                       "output queue",
                       uuid, id);
        else
            syslog(LOG_ERR, "Can't find ad-hoc execution (uuid=%s, executionId=%s) in the automation ad-hoc output queue", uuid, id);
        Log::Debug("New automation ad-hoc output queue size: %ld", static_cast<long>(left));
    }
    void Next(Departure departure) const
    {
        if (departure == Departure::Sent)
            Log::Debug("Continue with the next record from the automation ad-hoc output queue");
    }

private:
    const Sender send_;
    const std::unique_ptr<Connection> connection_;
    mutable bool cut_ = false;  // the last attempt was cut by the stop
    mutable bool requestSent_ = false;  // the last attempt's request had gone out whole
};

}  // namespace

bool AutomationAdHoc::SendExecutionResult(State& state, Connection& connection, AdHocExecution& execution)
{
    Core::AdHocExecutionResult result;
    result.execution = Summary(execution);
    result.output = &execution.output.Text();
    result.exitCode = execution.exitCode;
    result.outputTrimmed = execution.outputTrimmed;
    for (const ScriptVariable& variable : execution.variables) {
        if (!variable.isOutput)
            continue;
        Log::Debug("==> Making output variable %s (id: %lld) with value: %s\n", variable.name.c_str(),
                   static_cast<long long>(variable.id), variable.value.c_str());
        result.variableOutputs.push_back(
            {variable.id, Util::SanitizeUtf8(variable.name), Util::SanitizeUtf8(variable.value), variable.dataType});
    }
    const std::string identifier = state.env.computerIdentifier ? state.env.computerIdentifier() : std::string();
    return connection.setAutomationAdHocExecutionResult(identifier, execution.accountId, result);
}

void AutomationAdHoc::QueueExecutionResult(AdHocExecution execution)
{
    // Once the daemon stops, the run's own thread sends what is queued, once, within the grace.
    if (!QueueAndStartSender(std::move(execution)))
        return;
    ResultDelivery delivery(state->env, [this](Connection& connection, AdHocExecution& queued) {
        return SendExecutionResult(*state, connection, queued);
    });
    SendOnceAtStop(SenderQueue<AdHocExecution>{state->queueMutex, state->output_queue, state->senderRunning,
                                               state->stopping},
                   delivery);
}

bool AutomationAdHoc::QueueAndStartSender(AdHocExecution execution)
{
    std::lock_guard lock(state->queueMutex);
    if (state->stopping)
        return false;
    Log::Debug("Insert script (uuid=%s, executionId=%s) into output_queue", execution.scriptUuid.c_str(),
               execution.executionId.c_str());
    state->output_queue.push_back(std::move(execution));
    KeepWithinBound(state->output_queue);
    Log::Debug("Automation ad-hoc output queue size: %ld", static_cast<long>(state->output_queue.size()));
    if (state->senderRunning) {
        Log::Debug("Automation ad-hoc output queue thread is already running.");
        return false;
    }
    if (!SenderMayStart(state->env)) {
        state->senderRunning = true;
        return true;
    }
    Log::Debug("Automation ad-hoc output queue thread is not running...Start it...");
    state->senderRunning = true;
    std::shared_ptr<State> shared = state;
    if (!state->env.startThread || !state->env.startThread([shared] { ProcessOutputQueue(shared); })) {
        state->senderRunning = false;
        syslog(LOG_ERR, "Could not start the automation ad-hoc output queue thread");
    }
    return false;
}

void AutomationAdHoc::ProcessOutputQueue(const std::shared_ptr<State>& state)
{
    ResultDelivery delivery(state->env, [&state](Connection& connection, AdHocExecution& execution) {
        return SendExecutionResult(*state, connection, execution);
    });
    const SenderQueue<AdHocExecution> queue{state->queueMutex, state->output_queue, state->senderRunning,
                                            state->stopping};
    RunOrderedSender(queue, delivery, state->env, MaxSetProgressAttempts);
}

void AutomationAdHoc::SendResult(const std::string& accountId, const std::string& executionId)
{
    Log::Debug("Send automation ad-hoc execution result thread started");
    // A copy goes out once the lock is released: the sends take their time, runs and stops do not wait.
    std::optional<AdHocExecution> found;
    {
        std::lock_guard lock(state->executionsMutex);
        for (const auto& [uuid, list] : state->executions) {
            Log::Debug("==> automation ad-hoc execution result vector size: %ld", static_cast<long>(list.size()));
            const auto match = std::find_if(list.begin(), list.end(), [&](const AdHocExecution& execution) {
                return execution.accountId == accountId && execution.executionId == executionId;
            });
            if (match != list.end()) {
                found = *match;
                break;
            }
        }
    }
    if (!found)
        return;
    found->group.reset();
    SendWithRetries(state->env, [&](Connection& connection) {
        if (!SendExecutionResult(*state, connection, *found))
            return false;
        if (Log::Debugging()) {
            syslog(LOG_ERR, "Successfully send automation ad-hoc execution (accountId=%s, executionId=%s, uuid=%s)",
                   accountId.c_str(), executionId.c_str(), found->scriptUuid.c_str());
        }
        return true;
    });
}

void AutomationAdHoc::SendExecutions(const std::string& accountId)
{
    Log::Debug("Send automation ad-hoc execution thread started");
    // As atoi reads it; a number clamped to 32 bits would be another account's.
    const std::optional<int> account = Util::LeadingInt32(accountId);
    if (!account) {
        syslog(LOG_ERR, "Get automation ad-hoc executions error - account id %s does not fit 32 bits", accountId.c_str());
        return;
    }
    std::vector<AdHocExecution> snapshot;
    {
        std::lock_guard lock(state->executionsMutex);
        for (const auto& [uuid, list] : state->executions)
            snapshot.insert(snapshot.end(), list.begin(), list.end());
    }
    std::vector<Core::AdHocExecution> summaries;
    summaries.reserve(snapshot.size());
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        const AdHocExecution& execution = snapshot[i];
        Log::Debug("Add script (uuid=%s, executionId=%s) to executions", execution.scriptUuid.c_str(),
                   execution.executionId.c_str());
        Log::Debug("==> execution state: %s", StateText(execution.state));
        if (execution.state != Core::ScriptExecutionState::Running) {
            Log::Debug("==> result exit code: %d", execution.exitCode);
            if (!execution.output.IsEmpty()) {
                Log::Debug("==> result output:");
                Log::Debug("==> %s", execution.output.Text().c_str());
            }
        }
        summaries.push_back(Summary(execution));
    }
    const std::string identifier = state->env.computerIdentifier ? state->env.computerIdentifier() : std::string();
    SendWithRetries(state->env, [&](Connection& connection) {
        return connection.setAutomationAdHocExecutions(identifier, *account, summaries);
    });
}

}  // namespace Actions
