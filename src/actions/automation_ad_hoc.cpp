#include "actions/automation_ad_hoc.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "actions/ad_hoc_state.h"
#include "platform/live_groups.h"
#include "platform/log.h"
#include "platform/strings.h"

namespace Actions {

namespace {

constexpr char kExitTrap[] = "trap 'printf \"\\0\"; printenv' EXIT\n";
constexpr char kShellFailure[] = "Could not execute automation ad-hoc script shell";
constexpr char kRefusedOutput[] = "Too many automation runs at once: execution refused";
constexpr char kNoThreadOutput[] = "No thread could be made for the run: execution refused";

// The script's variables, added to the daemon's own environment; the first of a name counts.
Util::Environment ScriptEnvironment(const std::vector<AutomationAdHoc::ScriptVariable>& variables)
{
    Util::Environment added;
    for (const auto& variable : variables) {
        // A name or value that the environment cannot carry is left out.
        if (variable.name.empty() || variable.name.find_first_of(std::string("=\0", 2)) != std::string::npos ||
            variable.value.find('\0') != std::string::npos)
            continue;
        added.emplace(variable.name, variable.value);
    }
    return added;
}

// Name and value of each line of the environment dump; the first of a name counts.
std::map<std::string, std::string> ParseDump(const std::string& dump)
{
    std::map<std::string, std::string> values;
    for (const std::string& line : Util::Split(dump, '\n')) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            values.emplace(line, line);
        else
            values.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return values;
}

using Executions = std::map<std::string, std::vector<AutomationAdHoc::AdHocExecution>>;

AutomationAdHoc::AdHocExecution* FindSerial(Executions& executions, std::uint64_t serial)
{
    for (auto& [uuid, list] : executions) {
        for (auto& stored : list) {
            if (stored.serial == serial)
                return &stored;
        }
    }
    return nullptr;
}

// Appends the execution to its script's list; past the executions kept per script the oldest
// finished one goes. One that runs or waits to run stays listed, so that a stop finds it.
void Insert(Executions& executions, AutomationAdHoc::AdHocExecution execution)
{
    const std::string uuid = execution.scriptUuid;
    const std::string id = execution.executionId;
    std::vector<AutomationAdHoc::AdHocExecution>& list = executions[uuid];
    list.push_back(std::move(execution));
    Log::Debug("Script execution (uuid: %s, executionId: %s) inserted in running scripts executions list\n",
               uuid.c_str(), id.c_str());
    if (list.size() > AutomationAdHoc::kMaxExecutionsPerScript) {
        const auto oldest =
            std::find_if(list.begin(), list.end(), [](const auto& stored) { return stored.finishOrder != 0; });
        if (oldest != list.end())
            list.erase(oldest);
    }
    Log::Debug("Executions vector size for execution (uuid: %s, executionId: %s): %ld", uuid.c_str(), id.c_str(),
               static_cast<long>(list.size()));
}

// Takes the execution with the serial out of its list (and the list out when it empties).
std::optional<AutomationAdHoc::AdHocExecution> TakeSerial(Executions& executions, std::uint64_t serial)
{
    for (auto entry = executions.begin(); entry != executions.end(); ++entry) {
        auto& list = entry->second;
        const auto found = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.serial == serial; });
        if (found == list.end())
            continue;
        AutomationAdHoc::AdHocExecution taken = std::move(*found);
        list.erase(found);
        if (list.empty())
            executions.erase(entry);
        return taken;
    }
    return std::nullopt;
}

bool RunningWithIds(const Executions& executions, const std::string& accountId, const std::string& executionId)
{
    for (const auto& [uuid, list] : executions) {
        for (const auto& stored : list) {
            if (stored.finishOrder == 0 && stored.accountId == accountId && stored.executionId == executionId)
                return true;
        }
    }
    return false;
}

// Keeps the stored executions within their byte bound: the oldest finished ones lose their
// output and variable values first, then, should that not do, their summaries.
void KeepWithinBound(Executions& executions)
{
    std::size_t total = 0;
    std::vector<AutomationAdHoc::AdHocExecution*> finished;
    for (auto& [uuid, list] : executions) {
        for (auto& stored : list) {
            total += Footprint(stored);
            if (stored.finishOrder != 0)
                finished.push_back(&stored);
        }
    }
    if (total <= kKeptResultBytes)
        return;
    std::sort(finished.begin(), finished.end(),
              [](const auto* a, const auto* b) { return a->finishOrder < b->finishOrder; });
    for (AutomationAdHoc::AdHocExecution* stored : finished) {
        if (total <= kKeptResultBytes)
            return;
        if (!HoldsOutput(*stored))
            continue;
        const std::size_t before = Footprint(*stored);
        DropOutput(*stored);
        total -= before - Footprint(*stored);
        Log::Debug("Output of automation ad-hoc execution (uuid=%s, executionId=%s) no longer kept",
                   stored->scriptUuid.c_str(), stored->executionId.c_str());
    }
    std::set<std::uint64_t> dropped;
    for (const AutomationAdHoc::AdHocExecution* stored : finished) {
        if (total <= kKeptResultBytes)
            break;
        total -= Footprint(*stored);
        dropped.insert(stored->serial);
    }
    for (auto entry = executions.begin(); entry != executions.end();) {
        auto& list = entry->second;
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return dropped.count(e.serial) != 0; }),
                   list.end());
        entry = list.empty() ? executions.erase(entry) : std::next(entry);
    }
}

std::int64_t Now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

void AppendDecoded(std::string& out, const std::string& entity)
{
    if (entity == "amp")
        out += '&';
    else if (entity == "lt")
        out += '<';
    else if (entity == "gt")
        out += '>';
    else if (entity == "quot")
        out += '"';
    else if (entity == "apos")
        out += '\'';
    else if (entity.size() > 1 && entity[0] == '#') {
        const bool hex = entity[1] == 'x' || entity[1] == 'X';
        const unsigned long code = std::strtoul(entity.c_str() + (hex ? 2 : 1), nullptr, hex ? 16 : 10);
        if (code == 0 || code > 0x10FFFF)
            return;
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
}

}  // namespace

std::string TextOfXmlLiteral(const char* literal)
{
    std::string out;
    if (!literal)
        return out;
    const std::string text(literal);
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '<') {
            const std::size_t end = text.find('>', i);
            if (end == std::string::npos)
                break;
            // CDATA keeps its characters as they are.
            if (text.compare(i, 9, "<![CDATA[") == 0) {
                const std::size_t close = text.find("]]>", i + 9);
                out += text.substr(i + 9, close == std::string::npos ? std::string::npos : close - i - 9);
                if (close == std::string::npos)
                    break;
                i = close + 3;
                continue;
            }
            i = end + 1;
        } else if (text[i] == '&') {
            const std::size_t end = text.find(';', i);
            if (end == std::string::npos || end - i > 10) {
                out += text[i++];
                continue;
            }
            AppendDecoded(out, text.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            out += text[i++];
        }
    }
    return out;
}

AutomationAdHoc::ScriptVariable AutomationAdHoc::ScriptVariable::From(const Core::ScriptVariableDefinition& definition)
{
    ScriptVariable variable;
    variable.id = definition.id;
    if (definition.name)
        variable.name = *definition.name;
    variable.value = TextOfXmlLiteral(definition.valueLiteral ? definition.valueLiteral->c_str() : nullptr);
    variable.dataType = definition.dataType;
    variable.isOutput = definition.isOutput;
    return variable;
}

AutomationAdHoc::AutomationAdHoc(Util::IUtilFactory& factory, Environment environment)
    : processFactory(factory.CreateProcessFactory()),
      shell(Util::GetScriptShell()),
      state(std::make_shared<State>(std::move(environment)))
{
}

AutomationAdHoc::~AutomationAdHoc()
{
    std::lock_guard lock(state->queueMutex);
    state->stopping = true;
    state->output_queue.clear();
}

std::size_t Footprint(const AutomationAdHoc::AdHocExecution& execution)
{
    std::size_t bytes = sizeof execution + execution.scriptUuid.size() + execution.output.Size() +
                        execution.accountId.size() + execution.executionId.size();
    for (const auto& variable : execution.variables)
        bytes += sizeof variable + variable.name.size() + variable.value.size();
    return bytes;
}

bool HoldsOutput(const AutomationAdHoc::AdHocExecution& execution)
{
    if (!execution.output.IsEmpty())
        return true;
    return std::any_of(execution.variables.begin(), execution.variables.end(),
                       [](const auto& variable) { return !variable.value.empty(); });
}

void DropOutput(AutomationAdHoc::AdHocExecution& execution)
{
    if (!execution.output.IsEmpty())
        execution.outputTrimmed = true;
    execution.output.Reset();
    for (auto& variable : execution.variables)
        std::string().swap(variable.value);
}

std::uint64_t AutomationAdHoc::Announce(const std::string& accountId, const std::string& executionId,
                                        const std::string& scriptUuid, const std::string& startTicks)
{
    AdHocExecution execution;
    execution.scriptUuid = scriptUuid;
    execution.startTime = TicksToUnixSeconds(startTicks);
    execution.accountId = accountId;
    execution.executionId = executionId;
    execution.group = std::make_shared<Util::ProcessGroup>();
    std::lock_guard lock(state->executionsMutex);
    // Two runs with the same ids could not be told apart by the service, nor by a stop.
    if (RunningWithIds(state->executions, accountId, executionId)) {
        syslog(LOG_ERR,
               "Refused automation ad-hoc script (uuid=%s, executionId=%s): an execution with the same account and "
               "execution id is running",
               scriptUuid.c_str(), executionId.c_str());
        return 0;
    }
    execution.serial = ++state->lastSerial;
    const std::uint64_t serial = execution.serial;
    Insert(state->executions, std::move(execution));
    return serial;
}

void AutomationAdHoc::Withdraw(std::uint64_t serial)
{
    std::lock_guard lock(state->executionsMutex);
    const AdHocExecution* stored = FindSerial(state->executions, serial);
    if (stored && stored->pid == 0 && stored->finishOrder == 0)
        TakeSerial(state->executions, serial);
}

void AutomationAdHoc::Refuse(std::uint64_t serial, RunRefusal why)
{
    AdHocExecution execution;
    {
        std::lock_guard lock(state->executionsMutex);
        const AdHocExecution* stored = FindSerial(state->executions, serial);
        if (!stored || stored->finishOrder != 0)
            return;
        execution = *stored;
    }
    const bool noThread = why == RunRefusal::NoThread;
    syslog(LOG_ERR, "Refused automation ad-hoc script (uuid=%s, executionId=%s): %s", execution.scriptUuid.c_str(),
           execution.executionId.c_str(), noThread ? "no thread could be made" : "too many runs at once");
    execution.state = Core::ScriptExecutionState::Failed;
    execution.output = SharedOutput(noThread ? kNoThreadOutput : kRefusedOutput);
    execution.exitCode = -1;
    execution.endTime = Now();
    StoreResult(execution);
    QueueExecutionResult(std::move(execution));
}

std::uint64_t AutomationAdHoc::LastAnnounced() const
{
    std::lock_guard lock(state->executionsMutex);
    return state->lastSerial;
}

void AutomationAdHoc::ExecuteAdHocScript(const std::string& accountId, const std::string& executionId,
                                         const std::string& startTicks, const std::string& scriptName,
                                         const std::string& scriptUuid, const std::string& content,
                                         long long outputLimit, const std::vector<ScriptVariable>& variables,
                                         std::uint64_t serial)
{
    if (serial == 0)
        serial = Announce(accountId, executionId, scriptUuid, startTicks);
    if (serial == 0)
        return;
    AdHocExecution execution;
    {
        std::lock_guard lock(state->executionsMutex);
        AdHocExecution* stored = FindSerial(state->executions, serial);
        if (!stored) {
            // Pushed out by newer executions of its script before it ran: it runs unlisted.
            execution.scriptUuid = scriptUuid;
            execution.startTime = TicksToUnixSeconds(startTicks);
            execution.accountId = accountId;
            execution.executionId = executionId;
            execution.group = std::make_shared<Util::ProcessGroup>();
            execution.serial = serial;
        } else if (stored->scriptUuid != scriptUuid) {
            // Listed under the script's UUID as the service gave it with the script.
            std::optional<AdHocExecution> moved = TakeSerial(state->executions, serial);
            moved->scriptUuid = scriptUuid;
            moved->variables = variables;
            execution = *moved;
            Insert(state->executions, std::move(*moved));
        } else {
            stored->variables = variables;
            execution = *stored;
        }
        execution.variables = variables;
    }
    if (execution.state == Core::ScriptExecutionState::Stopped) {
        // Stopped before it ran: nothing runs, and the result says so.
        Log::Debug("Automation ad-hoc execution (uuid=%s, executionId=%s) was stopped before it started",
                   scriptUuid.c_str(), executionId.c_str());
        if (!execution.endTime)
            execution.endTime = Now();
        StoreResult(execution);
        QueueExecutionResult(std::move(execution));
        return;
    }
    Log::Debug("Automation ad-hoc script details:");
    Log::Debug("==> automation ad-hoc script name: %s", scriptName.c_str());
    Log::Debug("==> automation ad-hoc script uuid: %s", scriptUuid.c_str());
    Log::Debug("==> automation ad-hoc script content:");
    Log::Debug("==> %s", content.c_str());
    RunAdHocScript(execution, kExitTrap + content, ClampOutputLimit(outputLimit));
}

void AutomationAdHoc::RunAdHocScript(const AdHocExecution& execution, const std::string& script, unsigned limit)
{
    AdHocExecution working = execution;
    Log::Debug("Start new automation ad-hoc script shell (uuid=%s)", working.scriptUuid.c_str());

    Util::RunOptions options;
    options.environment = ScriptEnvironment(working.variables);
    options.onStart = [this, &working](int pid) { SetExecutionPid(working, pid); };
    options.group = working.group;
    options.outputLimit = kKeptOutputBytes;
    // A run refused for want of a process group says why in its result.
    std::string refusal;
    std::unique_ptr<Util::IProcess> process;
    if (working.group && !working.group->Reserve())
        refusal = "no process group may start (" + Util::LiveGroups::RefusalReason() + ")";
    else if (processFactory)
        process = processFactory->CreateProcess(shell, {"-c", script}, options);

    if (!process) {
        working.state = Core::ScriptExecutionState::Failed;
        working.output = SharedOutput(refusal.empty() ? kShellFailure : std::string(kShellFailure) + ": " + refusal);
        working.endTime = Now();
        working.exitCode = -1;
        if (refusal.empty())
            syslog(LOG_ERR, "Could not execute automation ad-hoc script shell (uuid=%s)", working.scriptUuid.c_str());
        else
            syslog(LOG_ERR, "Could not execute automation ad-hoc script shell (uuid=%s): %s",
                   working.scriptUuid.c_str(), refusal.c_str());
    } else {
        // The output is taken over, cut at its first NUL and cleaned in place: a large one is
        // never copied.
        std::string collected = process->TakeOutput();
        const std::size_t firstNul = collected.find('\0');
        if (firstNul != std::string::npos) {
            // Exactly one NUL: what follows is the environment dump of the exit trap.
            const std::size_t secondNul = collected.find('\0', firstNul + 1);
            if (secondNul == std::string::npos) {
                const std::map<std::string, std::string> dump = ParseDump(collected.substr(firstNul + 1));
                for (ScriptVariable& variable : working.variables) {
                    if (!variable.isOutput)
                        continue;
                    const auto found = dump.find(variable.name);
                    if (found == dump.end())
                        continue;
                    variable.value = found->second;
                    Log::Debug("==> Assigning output variable %s (id: %lld) with value: %s\n", variable.name.c_str(),
                               static_cast<long long>(variable.id), variable.value.c_str());
                }
            }
            collected.resize(firstNul);
        }
        Util::CleanCommandOutputInPlace(collected);
        working.outputTrimmed = process->OutputCut();
        Log::Debug("==> automation ad-hoc script (uuid=%s) output size: %d", working.scriptUuid.c_str(),
                   static_cast<int>(collected.size()));
        if (collected.size() > limit) {
            collected = Util::TruncateUtf8(collected, limit);
            working.outputTrimmed = true;
        }
        // Held once from here: the kept execution and the queued result share it.
        working.output = SharedOutput(std::move(collected));
        working.endTime = Now();
        working.exitCode = process->GetExitCode();
        Log::Debug("==> automation ad-hoc script (uuid=%s) output trimmed: %s\n", working.scriptUuid.c_str(),
                   working.outputTrimmed ? "Yes" : "No");
        Log::Debug("==> automation ad-hoc script (uuid=%s) output: %s\n", working.scriptUuid.c_str(),
                   working.output.Text().c_str());
        Log::Debug("==> automation ad-hoc script (uuid=%s) exit status: %d\n", working.scriptUuid.c_str(),
                   working.exitCode);
        working.state =
            working.exitCode == 0 ? Core::ScriptExecutionState::Successful : Core::ScriptExecutionState::Failed;
    }
    StoreResult(working);
    QueueExecutionResult(std::move(working));
}

void AutomationAdHoc::StoreResult(AdHocExecution& working)
{
    working.group.reset();
    std::lock_guard lock(state->executionsMutex);
    working.finishOrder = ++state->lastFinish;
    AdHocExecution* stored = FindSerial(state->executions, working.serial);
    // A run stopped while it ran stays Stopped, with the end time the stop gave.
    if (stored && stored->state == Core::ScriptExecutionState::Stopped) {
        working.state = Core::ScriptExecutionState::Stopped;
        if (stored->endTime)
            working.endTime = stored->endTime;
    }
    if (stored) {
        *stored = working;
        KeepWithinBound(state->executions);
    }
}

void AutomationAdHoc::SetExecutionPid(AdHocExecution& working, int pid)
{
    working.pid = pid;
    Log::Debug("==> automation ad-hoc script (uuid=%s) shell PID: %d", working.scriptUuid.c_str(), pid);
    Log::Debug("==> update executions list");
    // A stop that came first keeps the execution Stopped; its group ends as it starts.
    std::lock_guard lock(state->executionsMutex);
    if (AdHocExecution* stored = FindSerial(state->executions, working.serial))
        stored->pid = pid;
}

void AutomationAdHoc::StopAdHocExecution(const std::string& scriptUuid, const std::string& endTicks,
                                         std::uint64_t announcedUpTo)
{
    Log::Debug("Attempt to stop automation ad-hoc execution (uuid=%s) ...", scriptUuid.c_str());
    std::lock_guard lock(state->executionsMutex);
    const auto entry = state->executions.find(scriptUuid);
    if (entry == state->executions.end())
        return;
    for (AdHocExecution& execution : entry->second) {
        // A run announced after the stop was given is not the stop's.
        if (execution.state != Core::ScriptExecutionState::Running || execution.serial > announcedUpTo)
            continue;
        Log::Debug("==> found executionId: %s", execution.executionId.c_str());
        Log::Debug("==> pid: %d", execution.pid);
        if (execution.pid > 0)
            Log::Debug("==> kill automation ad-hoc execution with pid: %d", execution.pid);
        // Also before the shell runs: the run then never starts, or its group dies as it starts.
        if (execution.group)
            execution.group->Stop();
        execution.endTime = TicksToUnixSeconds(endTicks);
        execution.state = Core::ScriptExecutionState::Stopped;
        return;
    }
}

std::vector<AutomationAdHoc::AdHocExecution> AutomationAdHoc::Executions(const std::string& scriptUuid) const
{
    std::lock_guard lock(state->executionsMutex);
    const auto entry = state->executions.find(scriptUuid);
    return entry == state->executions.end() ? std::vector<AdHocExecution>{} : entry->second;
}

const Environment& AutomationAdHoc::environment() const
{
    return state->env;
}

std::size_t AutomationAdHoc::QueuedResults() const
{
    std::lock_guard lock(state->queueMutex);
    return state->output_queue.size();
}

std::vector<AutomationAdHoc::AdHocExecution> AutomationAdHoc::QueuedResultRecords() const
{
    std::lock_guard lock(state->queueMutex);
    return state->output_queue;
}

}  // namespace Actions
