// Ad-hoc automation scripts: runs an operator's script at once through the script shell with
// its variables in the environment, keeps the last executions of each script in memory, stops
// a running one, and delivers every result to the service from an output queue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actions/actions_environment.h"
#include "actions/shared_output.h"
#include "platform/process.h"
#include "platform/util_factory.h"
#include "service/remote_action_records.h"

class Connection;

namespace Actions {

class AutomationAdHoc {
public:
    struct ScriptVariable {
        std::int64_t id = 0;
        std::string name;
        std::string value;
        Core::ScriptVariableDataType dataType = Core::ScriptVariableDataType::Text;
        bool isOutput = false;

        // From one variable definition of the service's reply.
        static ScriptVariable From(const Core::ScriptVariableDefinition& definition);
    };

    struct AdHocExecution {
        std::string scriptUuid;
        std::int64_t startTime = 0;  // Unix seconds
        std::optional<std::int64_t> endTime;
        Core::ScriptExecutionState state = Core::ScriptExecutionState::Running;
        SharedOutput output;
        bool outputTrimmed = false;
        int exitCode = -1;
        std::string accountId;
        std::string executionId;
        std::vector<ScriptVariable> variables;
        int pid = 0;
        // The shell's process group: a stop ends it, also before the shell has started.
        std::shared_ptr<Util::ProcessGroup> group;
        // The agent's own number of the run: the process id and the end are written back by it.
        std::uint64_t serial = 0;
        // Order in which runs ended (0 while the run is not over); the oldest give way first.
        std::uint64_t finishOrder = 0;
    };

    // Finished executions kept per script (running ones are all kept), and attempts per queued result.
    static constexpr std::size_t kMaxExecutionsPerScript = 5;
    static constexpr int MaxSetProgressAttempts = 12;

    AutomationAdHoc(Util::IUtilFactory& factory, Environment environment);
    // Wakes the sender, which ends after its current attempt; queued results are dropped.
    ~AutomationAdHoc();
    AutomationAdHoc(const AutomationAdHoc&) = delete;
    AutomationAdHoc& operator=(const AutomationAdHoc&) = delete;

    // Registers an execution as starting, when its command arrives, so that a stop finds it
    // before the script is fetched. Its serial, or 0 when an execution with the same account and
    // execution id is running (the start is refused and logged).
    std::uint64_t Announce(const std::string& accountId, const std::string& executionId, const std::string& scriptUuid,
                           const std::string& startTicks);
    // Forgets an announced execution that will not run (its script could not be fetched).
    void Withdraw(std::uint64_t serial);
    // Ends an announced execution that no run thread took: logged, stored and queued as Failed.
    void Refuse(std::uint64_t serial, RunRefusal why);
    // The serial of the latest execution announced; a stop bound to it spares those after it.
    std::uint64_t LastAnnounced() const;
    // Runs the announced execution (or, without a serial, announces one first) to its end on the
    // calling thread, then queues its result. A stopped one never runs: its result says Stopped.
    void ExecuteAdHocScript(const std::string& accountId, const std::string& executionId, const std::string& startTicks,
                            const std::string& scriptName, const std::string& scriptUuid, const std::string& content,
                            long long outputLimit, const std::vector<ScriptVariable>& variables,
                            std::uint64_t serial = 0);
    // Stops the first running execution of the script announced up to the given serial: its group
    // gets SIGTERM, SIGKILL after the grace, and its result goes out as Stopped.
    void StopAdHocExecution(const std::string& scriptUuid, const std::string& endTicks,
                            std::uint64_t announcedUpTo = UINT64_MAX);
    // Sends the stored result of one execution again (at most 3 attempts).
    void SendResult(const std::string& accountId, const std::string& executionId);
    // Sends every stored execution (at most 3 attempts).
    void SendExecutions(const std::string& accountId);

    // The stored executions of a script, oldest first.
    std::vector<AdHocExecution> Executions(const std::string& scriptUuid) const;
    // Results waiting to be delivered.
    std::size_t QueuedResults() const;
    // Their records, oldest first (copies that share their outputs).
    std::vector<AdHocExecution> QueuedResultRecords() const;
    const Environment& environment() const;

    struct State;  // shared with the sender thread (ad_hoc_state.h)

private:
    void RunAdHocScript(const AdHocExecution& execution, const std::string& script, unsigned limit);
    void SetExecutionPid(AdHocExecution& working, int pid);
    // Stores the finished run's record in place of its announced one.
    void StoreResult(AdHocExecution& working);
    void QueueExecutionResult(AdHocExecution execution);
    // Queues the result and starts the sender when none runs; true when the daemon stops and the
    // calling thread is to send the queue (it holds the sender's place).
    bool QueueAndStartSender(AdHocExecution execution);
    static void ProcessOutputQueue(const std::shared_ptr<State>& state);
    // The record's output goes out as it is (shared, never changed).
    static bool SendExecutionResult(State& state, Connection& connection, AdHocExecution& execution);

    std::unique_ptr<Util::IProcessFactory> processFactory;
    std::string shell;
    std::shared_ptr<State> state;
};

// The text of an XML literal: tags dropped, entities and character references decoded.
std::string TextOfXmlLiteral(const char* literal);

}  // namespace Actions
