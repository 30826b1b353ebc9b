#include "actions/automation_ad_hoc.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <utility>

#include "actions/ad_hoc_state.h"
#include "actions/script_groups.h"
#include "platform/strings.h"

namespace Actions {

namespace {

constexpr char kExitTrap[] = "trap 'printf \"\\0\"; printenv' EXIT\n";
constexpr char kShellFailure[] = "Could not execute automation ad-hoc script shell";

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

AutomationAdHoc::AdHocExecution* FindEqual(std::vector<AutomationAdHoc::AdHocExecution>& list,
                                           const AutomationAdHoc::AdHocExecution& execution)
{
    for (auto& stored : list) {
        if (stored == execution)
            return &stored;
    }
    return nullptr;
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

AutomationAdHoc::ScriptVariable AutomationAdHoc::ScriptVariable::From(
    const ns1__AutomationScriptVariableDefinition& definition)
{
    ScriptVariable variable;
    variable.id = definition.Id;
    if (definition.Name)
        variable.name = *definition.Name;
    variable.value = TextOfXmlLiteral(definition.Value);
    switch (definition.DataType) {
    case ns1__ScriptVariableDataType__Number:
    case ns1__ScriptVariableDataType__Date:
    case ns1__ScriptVariableDataType__Boolean:
        variable.dataType = definition.DataType;
        break;
    default:
        variable.dataType = ns1__ScriptVariableDataType__Text;
    }
    variable.isOutput = definition.Type == ns1__ScriptVariableType__Output;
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

void AutomationAdHoc::ExecuteAdHocScript(const std::string& accountId, const std::string& executionId,
                                         const std::string& startTicks, const std::string& scriptName,
                                         const std::string& scriptUuid, const std::string& content,
                                         long long outputLimit, const std::vector<ScriptVariable>& variables)
{
    const bool debug = state->Debug();
    AdHocExecution execution;
    execution.scriptUuid = scriptUuid;
    execution.startTime = TicksToUnixSeconds(startTicks);
    execution.accountId = accountId;
    execution.executionId = executionId;
    execution.variables = variables;
    execution.group = NewScriptGroup();
    {
        std::lock_guard lock(state->executionsMutex);
        std::vector<AdHocExecution>& list = state->executions[scriptUuid];
        list.push_back(execution);
        if (debug) {
            syslog(LOG_DEBUG, "Script execution (uuid: %s, executionId: %s) inserted in running scripts executions list\n",
                   scriptUuid.c_str(), executionId.c_str());
        }
        if (list.size() > kMaxExecutionsPerScript)
            list.erase(list.begin());
        if (debug) {
            syslog(LOG_DEBUG, "Executions vector size for execution (uuid: %s, executionId: %s): %ld", scriptUuid.c_str(),
                   executionId.c_str(), static_cast<long>(list.size()));
        }
    }
    if (debug) {
        syslog(LOG_DEBUG, "Automation ad-hoc script details:");
        syslog(LOG_DEBUG, "==> automation ad-hoc script name: %s", scriptName.c_str());
        syslog(LOG_DEBUG, "==> automation ad-hoc script uuid: %s", scriptUuid.c_str());
        syslog(LOG_DEBUG, "==> automation ad-hoc script content:");
        syslog(LOG_DEBUG, "==> %s", content.c_str());
    }
    RunAdHocScript(execution, kExitTrap + content, ClampOutputLimit(outputLimit));
}

void AutomationAdHoc::RunAdHocScript(const AdHocExecution& execution, const std::string& script, unsigned limit)
{
    const bool debug = state->Debug();
    AdHocExecution working = execution;
    if (debug)
        syslog(LOG_DEBUG, "Start new automation ad-hoc script shell (uuid=%s)", working.scriptUuid.c_str());

    Util::RunOptions options;
    options.environment = ScriptEnvironment(working.variables);
    options.onStart = [this, &working](int pid) { SetExecutionPid(working, pid); };
    options.group = working.group;
    options.outputLimit = kKeptOutputBytes;
    const std::unique_ptr<Util::IProcess> process =
        processFactory ? processFactory->CreateProcess(shell, {"-c", script}, options) : nullptr;

    if (!process) {
        working.state = ns1__AutomationAdHocScriptExecutionState__Failed;
        working.output = kShellFailure;
        working.endTime = Now();
        working.exitCode = -1;
        syslog(LOG_ERR, "Could not execute automation ad-hoc script shell (uuid=%s)", working.scriptUuid.c_str());
        std::lock_guard lock(state->executionsMutex);
        if (AdHocExecution* stored = FindEqual(state->executions[working.scriptUuid], working)) {
            *stored = working;
        }
    } else {
        const std::string collected = process->GetOutput();
        const std::vector<std::string> parts = Util::Split(collected, '\0');
        if (parts.size() == 2) {
            const std::map<std::string, std::string> dump = ParseDump(parts[1]);
            for (ScriptVariable& variable : working.variables) {
                if (!variable.isOutput)
                    continue;
                const auto found = dump.find(variable.name);
                if (found == dump.end())
                    continue;
                variable.value = found->second;
                if (debug) {
                    syslog(LOG_DEBUG, "==> Assigning output variable %s (id: %lld) with value: %s\n", variable.name.c_str(),
                           static_cast<long long>(variable.id), variable.value.c_str());
                }
            }
        }
        working.output = Util::CleanCommandOutput(parts[0]);
        working.outputTrimmed = process->OutputCut();
        if (debug) {
            syslog(LOG_DEBUG, "==> automation ad-hoc script (uuid=%s) output size: %d", working.scriptUuid.c_str(),
                   static_cast<int>(working.output.size()));
        }
        if (working.output.size() > limit) {
            working.output = Util::TruncateUtf8(working.output, limit);
            working.outputTrimmed = true;
        }
        working.endTime = Now();
        working.exitCode = process->GetExitCode();
        if (debug) {
            syslog(LOG_DEBUG, "==> automation ad-hoc script (uuid=%s) output trimmed: %s\n", working.scriptUuid.c_str(),
                   working.outputTrimmed ? "Yes" : "No");
            syslog(LOG_DEBUG, "==> automation ad-hoc script (uuid=%s) output: %s\n", working.scriptUuid.c_str(),
                   working.output.c_str());
            syslog(LOG_DEBUG, "==> automation ad-hoc script (uuid=%s) exit status: %d\n", working.scriptUuid.c_str(),
                   working.exitCode);
        }
        const ns1__AutomationAdHocScriptExecutionState byExitCode =
            working.exitCode == 0 ? ns1__AutomationAdHocScriptExecutionState__Successful
                                  : ns1__AutomationAdHocScriptExecutionState__Failed;
        std::lock_guard lock(state->executionsMutex);
        AdHocExecution* stored = FindEqual(state->executions[working.scriptUuid], working);
        working.state = stored && stored->state == ns1__AutomationAdHocScriptExecutionState__Stopped
                            ? ns1__AutomationAdHocScriptExecutionState__Stopped
                            : byExitCode;
        if (stored) {
            // A stop keeps the end time it gave.
            if (working.state == ns1__AutomationAdHocScriptExecutionState__Stopped && stored->endTime)
                working.endTime = stored->endTime;
            *stored = working;
        }
    }
    working.group.reset();
    QueueExecutionResult(working);
}

void AutomationAdHoc::SetExecutionPid(AdHocExecution& working, int pid)
{
    const bool debug = state->Debug();
    working.pid = pid;
    if (debug) {
        syslog(LOG_DEBUG, "==> automation ad-hoc script (uuid=%s) shell PID: %d", working.scriptUuid.c_str(), pid);
        syslog(LOG_DEBUG, "==> update executions list");
    }
    std::lock_guard lock(state->executionsMutex);
    AdHocExecution* stored = FindEqual(state->executions[working.scriptUuid], working);
    if (!stored)
        return;
    if (stored->state == ns1__AutomationAdHocScriptExecutionState__Stopped) {
        // Stopped before its process id was known: it stays stopped, and its group ends now. The
        // shell is still starting, where it may take SIGTERM in its own handler and fork the next
        // command after it (which would keep the output open): SIGKILL leaves it no such window.
        stored->pid = pid;
        if (stored->group)
            stored->group->Signal(SIGKILL);
        return;
    }
    *stored = working;
}

void AutomationAdHoc::StopAdHocExecution(const std::string& scriptUuid, const std::string& endTicks)
{
    const bool debug = state->Debug();
    if (debug)
        syslog(LOG_DEBUG, "Attempt to stop automation ad-hoc execution (uuid=%s) ...", scriptUuid.c_str());
    std::lock_guard lock(state->executionsMutex);
    const auto entry = state->executions.find(scriptUuid);
    if (entry == state->executions.end())
        return;
    for (AdHocExecution& execution : entry->second) {
        if (execution.state != ns1__AutomationAdHocScriptExecutionState__Running)
            continue;
        if (debug) {
            syslog(LOG_DEBUG, "==> found executionId: %s", execution.executionId.c_str());
            syslog(LOG_DEBUG, "==> pid: %d", execution.pid);
        }
        if (execution.pid > 0 && execution.group) {
            if (debug)
                syslog(LOG_DEBUG, "==> kill automation ad-hoc execution with pid: %d", execution.pid);
            execution.group->Signal(SIGTERM);
        }
        execution.endTime = TicksToUnixSeconds(endTicks);
        execution.state = ns1__AutomationAdHocScriptExecutionState__Stopped;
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

}  // namespace Actions
