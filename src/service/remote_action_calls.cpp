// Remote-action calls: automation tasks and ad-hoc scripts, file and folder views,
// terminals and the backup-agent installation.
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "platform/log.h"
#include "platform/strings.h"
#include "service/call_support.h"
#include "service/connection.h"
#include "service/exchange_bounds.h"

using Core::Borrow;

namespace {

// setAutomationTaskProgress waits this long before its second attempt, twice as long before
// each further one, up to the last pause.
constexpr std::chrono::seconds kFirstRetryPause{1};
constexpr std::chrono::seconds kLastRetryPause{60};
// A RetryAfter of 0 from the service is taken as this many seconds.
constexpr int kDefaultRetryAfter = 5;

// False when retries were stopped before or during the pause.
bool PauseBeforeRetry(std::chrono::seconds pause)
{
    if (const Util::StopToken* stop = Core::ExchangeStopToken())
        return stop->WaitFor(pause);
    std::this_thread::sleep_for(pause);
    return true;
}

// As atoi reads it: blanks, a sign, digits up to the first other character; 0 without digits.
// None, with a log line, beyond the 32-bit range: a clamped number is another account's.
std::optional<int> AccountId(const std::string& text, std::string& lastError)
{
    const std::optional<int> id = Util::LeadingInt32(text);
    if (!id) {
        syslog(LOG_ERR, "Refusing account id %s: it does not fit 32 bits", text.c_str());
        lastError = "Account id out of range";
    }
    return id;
}

// The low 32 bits as a signed 32-bit value, as the retry line shows task numbers.
int Low32(LONG64 value)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// Unix seconds (from the service's ticks, any 64-bit value) within what time_t holds, which is
// 32 bits on armhf; the wire's own calendar bound is the serializer's.
time_t ToTimeT(std::int64_t seconds)
{
    return static_cast<time_t>(
        std::clamp<std::int64_t>(seconds, std::numeric_limits<time_t>::min(), std::numeric_limits<time_t>::max()));
}

Core::TaskData TaskDataFrom(const ns1__AutomationTaskData& data)
{
    Core::TaskData task;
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
            Core::TaskData::Script copy;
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

Core::ScriptVariableDataType DataTypeFrom(ns1__ScriptVariableDataType type)
{
    switch (type) {
    case ns1__ScriptVariableDataType__Number:
        return Core::ScriptVariableDataType::Number;
    case ns1__ScriptVariableDataType__Date:
        return Core::ScriptVariableDataType::Date;
    case ns1__ScriptVariableDataType__Boolean:
        return Core::ScriptVariableDataType::Boolean;
    default:
        return Core::ScriptVariableDataType::Text;
    }
}

Core::AdHocScriptData AdHocScriptFrom(const ns1__AutomationAdHocScriptData& data)
{
    Core::AdHocScriptData script;
    if (data.Name)
        script.name = *data.Name;
    if (data.UUID)
        script.uuid = *data.UUID;
    if (data.Contents && data.Contents->Text)
        script.contents = *data.Contents->Text;
    script.accountId = data.AccountId;
    script.maximumOutputInBytes = data.MaximumOutputInBytes;
    if (data.Variables) {
        for (const ns1__AutomationScriptVariableDefinition* definition :
             data.Variables->AutomationScriptVariableDefinition) {
            if (!definition)
                continue;
            Core::ScriptVariableDefinition variable;
            variable.id = definition->Id;
            if (definition->Name)
                variable.name = *definition->Name;
            if (definition->Value)
                variable.valueLiteral = definition->Value;
            variable.dataType = DataTypeFrom(definition->DataType);
            variable.isOutput = definition->Type == ns1__ScriptVariableType__Output;
            script.variables.push_back(std::move(variable));
        }
    }
    return script;
}

// The summary's fields; the record points at the caller's texts and at `endTime`.
void FillExecution(ns1__AutomationAdHocExecution& record, time_t& endTime, const Core::AdHocExecution& execution)
{
    record.Id = Borrow(execution.id);
    record.ScriptUUID = Borrow(execution.scriptUuid);
    record.StartTime = ToTimeT(execution.startTime);
    if (execution.endTime) {
        endTime = ToTimeT(*execution.endTime);
        record.EndTime = &endTime;
    }
    record.State = static_cast<ns1__AutomationAdHocScriptExecutionState>(execution.state);
    record.ExecutingAsUser = false;
}

// The item's fields; the record points at the caller's texts and at `modified`.
void FillFolderItem(ns1__FolderItem& record, time_t& modified, const Core::FolderItem& item)
{
    record.Name = Borrow(item.name);
    record.Path = Borrow(item.path);
    if (item.modified) {
        modified = static_cast<time_t>(*item.modified);
        record.Modified = &modified;
    }
    record.Type = static_cast<ns1__FolderItemType>(item.type);
    record.FileType = static_cast<ns1__FileType>(item.fileType);
    record.PreviewEnabled = item.previewEnabled;
}

// The bytes as the serializer reads them; it never writes through the pointer.
xsd__base64Binary Binary(const std::string& bytes)
{
    xsd__base64Binary binary;
    binary.__ptr = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
    binary.__size = static_cast<int>(bytes.size());
    return binary;
}

}  // namespace

void Connection::stopWith(const Util::StopToken* token)
{
    Core::EndExchangesOnStop(token);
}

std::optional<Core::TaskData> Connection::getAutomationTaskData(const std::string& systemIdentifier,
                                                                const Core::TaskSerial& taskSerial)
{
    Log::Debug(" Connection::getAutomationTaskData ...");
    _ns1__GetAutomationTaskData request;
    sign(request);
    request.systemIdentifier = Borrow(systemIdentifier);
    ns1__AutomationTaskSerialNumber serial;
    serial.TaskId = taskSerial.taskId;
    serial.TaskExecutionId = taskSerial.taskExecutionId;
    request.taskSerial = &serial;
    _ns1__GetAutomationTaskDataResponse response;
    if (!succeeded(
            fetch("GetAutomationTaskData", [&] { return client->proxy.GetAutomationTaskData(&request, response); })))
        return std::nullopt;
    Log::Debug("Connection::getAutomationTaskData -> SOAP_OK");
    const ns1__AutomationTaskData* task = response.GetAutomationTaskDataResult;
    if (!task || !task->Scripts) {
        lastError = "Empty response";
        return std::nullopt;
    }
    Log::Debug("Connection::getAutomationTaskData -> Get %d scripts",
               static_cast<int>(task->Scripts->AutomationScriptData.size()));
    return TaskDataFrom(*task);
}

std::optional<Core::TaskProgressReply> Connection::setAutomationTaskProgress(const std::string& systemIdentifier,
                                                                             const Core::TaskProgress& progress)
{
    _ns1__SetAutomationTaskProgress request;
    sign(request);
    request.systemIdentifier = Borrow(systemIdentifier);
    ns1__AutomationTaskSerialNumber serial;
    serial.TaskId = progress.serial.taskId;
    serial.TaskExecutionId = progress.serial.taskExecutionId;
    ns1__AutomationTaskProgress record;
    record.TaskSerial = &serial;
    record.ScriptUUID = Borrow(progress.scriptUuid);
    record.ScriptProgress = Borrow(progress.scriptProgress);
    record.ScriptOutput = progress.scriptOutput ? Borrow(*progress.scriptOutput) : nullptr;
    record.ScriptSequence = progress.scriptSequence;
    record.ScriptExitCode = progress.scriptExitCode;
    record.ScriptOutputTrimmed = progress.scriptOutputTrimmed;
    record.TaskEnded = progress.taskEnded;
    request.progress = &record;
    // The stop's line names it by its ids.
    const std::string what = "progress of script " + progress.scriptUuid +
        " (TaskId: " + std::to_string(progress.serial.taskId) +
        ", TaskExecutionId: " + std::to_string(progress.serial.taskExecutionId) + ")";
    std::chrono::seconds pause = kFirstRetryPause;
    for (;;) {
        _ns1__SetAutomationTaskProgressResponse response;
        const int status = deliver(what, [&] { return client->proxy.SetAutomationTaskProgress(&request, response); });
        if (status == SOAP_OK) {
            const ns1__AutomationSetTaskProgressResponse* result = response.SetAutomationTaskProgressResult;
            if (!result) {
                lastError = "Empty response";
                return std::nullopt;
            }
            Core::TaskProgressReply reply;
            reply.isError = result->IsError;
            if (result->ErrorMessage)
                reply.errorMessage = *result->ErrorMessage;
            reply.retryAfter = result->RetryAfter;
            if (reply.retryAfter == 0)
                reply.retryAfter = kDefaultRetryAfter;
            else
                Log::Debug("Connection::setAutomationTaskProgress -> Get %d RetryAfter value", reply.retryAfter);
            return reply;
        }
        reportError(status);
        if (stopped_ || (status != SOAP_TCP_ERROR && status != SOAP_SSL_ERROR))
            return std::nullopt;
        if (Log::Debugging()) {
            syslog(LOG_ERR,
                   "Failed to send automation script %s progress (TaskId: %d, TaskExecutionId: %d):  network "
                   "connection error. Retry indefinitely ... \n",
                   progress.scriptUuid.c_str(), Low32(serial.TaskId), Low32(serial.TaskExecutionId));
        }
        // The service is unreachable: wait before the next attempt, and give up when the
        // daemon stops.
        if (!PauseBeforeRetry(pause))
            return std::nullopt;
        pause = std::min(pause * 2, kLastRetryPause);
    }
}

bool Connection::setAutomationRunningTasks(const std::string& systemIdentifier,
                                           const std::vector<Core::TaskSerial>& runningTasks)
{
    _ns1__SetAutomationRunningTasks request;
    sign(request);
    request.systemIdentifier = Borrow(systemIdentifier);
    std::vector<ns1__AutomationTaskSerialNumber> serials(runningTasks.size());
    ns1__ArrayOfAutomationTaskSerialNumber list;
    for (std::size_t i = 0; i < serials.size(); ++i) {
        serials[i].TaskId = runningTasks[i].taskId;
        serials[i].TaskExecutionId = runningTasks[i].taskExecutionId;
        list.AutomationTaskSerialNumber.push_back(&serials[i]);
    }
    ns1__AutomationRunningTasks running;
    running.RunningTasks = &list;
    request.runningTasks = &running;
    _ns1__SetAutomationRunningTasksResponse response;
    return succeeded(deliver("SetAutomationRunningTasks",
                             [&] { return client->proxy.SetAutomationRunningTasks(&request, response); }));
}

std::optional<Core::AdHocScriptData> Connection::getAutomationAdHocScriptData(const std::string& systemIdentifier,
                                                                              const std::string& scriptUUID,
                                                                              const std::string& accountId,
                                                                              const std::string& executionId)
{
    _ns1__GetAutomationAdHocScriptData request;
    sign(request);
    request.systemIdentifier = Borrow(systemIdentifier);
    request.scriptUUID = Borrow(scriptUUID);
    const std::optional<int> account = AccountId(accountId, lastError);
    if (!account)
        return std::nullopt;
    request.accountId = *account;
    request.executionId = Borrow(executionId);
    _ns1__GetAutomationAdHocScriptDataResponse response;
    if (!succeeded(fetch("GetAutomationAdHocScriptData",
                         [&] { return client->proxy.GetAutomationAdHocScriptData(&request, response); })))
        return std::nullopt;
    Log::Debug("Connection::getAutomationAdHocScriptData -> SOAP_OK");
    if (!response.GetAutomationAdHocScriptDataResult) {
        lastError = "Empty response";
        return std::nullopt;
    }
    return AdHocScriptFrom(*response.GetAutomationAdHocScriptDataResult);
}

bool Connection::setAutomationAdHocExecutionResult(const std::string& systemIdentifier, const std::string& accountId,
                                                   const Core::AdHocExecutionResult& result)
{
    _ns1__SetAutomationAdHocExecutionResult request;
    sign(request);
    request.systemIdentifier = Borrow(systemIdentifier);
    ns1__AutomationAdHocExecutionResult record;
    time_t endTime = 0;
    FillExecution(record, endTime, result.execution);
    record.Output = result.output ? Borrow(*result.output) : nullptr;
    record.ExitCode = result.exitCode;
    record.OutputTrimmed = result.outputTrimmed;
    const std::size_t outputs = result.variableOutputs.size();
    std::vector<ns1__AutomationScriptVariableOutput> variables(outputs);
    ns1__ArrayOfAutomationScriptVariableOutput list;
    for (std::size_t i = 0; i < outputs; ++i) {
        const Core::ScriptVariableOutput& output = result.variableOutputs[i];
        ns1__AutomationScriptVariableOutput& variable = variables[i];
        variable.Id = output.id;
        variable.Name = Borrow(output.name);
        variable.DataType = static_cast<ns1__ScriptVariableDataType>(output.dataType);
        // The value goes as an extra element after DataType, in this connection's context.
        variable.soap = &client->proxy;
        variable.elt("ns1:Value").att("xsi:type") = "xsd:string";
        variable.elt("ns1:Value") = output.value.c_str();
        list.AutomationScriptVariableOutput.push_back(&variable);
    }
    record.VariableOutputs = &list;
    request.value = &record;
    const std::optional<int> account = AccountId(accountId, lastError);
    if (!account)
        return false;
    request.accountId = *account;
    _ns1__SetAutomationAdHocExecutionResultResponse response;
    // The stop's line names it by its ids.
    const std::string what = "result of automation ad-hoc execution (uuid=" + result.execution.scriptUuid +
        ", executionId=" + result.execution.id + ")";
    return succeeded(
        deliver(what, [&] { return client->proxy.SetAutomationAdHocExecutionResult(&request, response); }));
}

bool Connection::setAutomationAdHocExecutions(const std::string& systemIdentifier, int accountId,
                                              const std::vector<Core::AdHocExecution>& executions)
{
    _ns1__SetAutomationAdHocExecutions request;
    sign(request);
    request.systemIdentifier = Borrow(systemIdentifier);
    std::vector<ns1__AutomationAdHocExecution> records(executions.size());
    std::vector<time_t> endTimes(executions.size());
    ns1__ArrayOfAutomationAdHocExecution list;
    for (std::size_t i = 0; i < executions.size(); ++i) {
        FillExecution(records[i], endTimes[i], executions[i]);
        list.AutomationAdHocExecution.push_back(&records[i]);
    }
    ns1__AutomationAdHocExecutions value;
    value.Executions = &list;
    value.AccountId = accountId;
    request.value = &value;
    _ns1__SetAutomationAdHocExecutionsResponse response;
    return succeeded(deliver("SetAutomationAdHocExecutions",
                             [&] { return client->proxy.SetAutomationAdHocExecutions(&request, response); }));
}

bool Connection::setFileContent(const std::string& computerIdentifier, const Core::FolderItem& file,
                                const std::string& bytes)
{
    _ns1__SetFileContent request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__FolderItem item;
    time_t modified = 0;
    FillFolderItem(item, modified, file);
    xsd__base64Binary binary = Binary(bytes);
    ns1__FileContent content;
    content.FileItem = &item;
    content.Content = &binary;
    request.fileContent = &content;
    _ns1__SetFileContentResponse response;
    return succeeded(
        deliver("SetFileContent of " + file.path, [&] { return client->proxy.SetFileContent(&request, response); }));
}

bool Connection::setFileTail(const std::string& computerIdentifier, const Core::FolderItem& file,
                             const std::string& bytes)
{
    _ns1__SetFileTail request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__FolderItem item;
    time_t modified = 0;
    FillFolderItem(item, modified, file);
    xsd__base64Binary binary = Binary(bytes);
    ns1__FileTail tail;
    tail.FileItem = &item;
    tail.Tail = &binary;
    request.fileTail = &tail;
    _ns1__SetFileTailResponse response;
    return succeeded(
        deliver("SetFileTail of " + file.path, [&] { return client->proxy.SetFileTail(&request, response); }));
}

bool Connection::setFolderContent(const std::string& computerIdentifier, const Core::FolderItem& folder,
                                  const std::vector<Core::FolderItem>& items)
{
    _ns1__SetFolderContent request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__FolderItem current;
    time_t currentModified = 0;
    FillFolderItem(current, currentModified, folder);
    std::vector<ns1__FolderItem> records(items.size());
    std::vector<time_t> modified(items.size());
    ns1__ArrayOfFolderItem list;
    for (std::size_t i = 0; i < items.size(); ++i) {
        FillFolderItem(records[i], modified[i], items[i]);
        list.FolderItem.push_back(&records[i]);
    }
    ns1__FolderContent content;
    content.Current = &current;
    content.Items = &list;
    request.folderContents = &content;
    _ns1__SetFolderContentResponse response;
    return succeeded(deliver("SetFolderContent of " + folder.path,
                             [&] { return client->proxy.SetFolderContent(&request, response); }));
}

bool Connection::setTerminalState(const std::string& computerIdentifier, const Core::TerminalState& state)
{
    _ns1__SetTerminalState request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__TerminalState record;
    record.InstanceIdentifier = Borrow(state.instanceIdentifier);
    record.IsBusy = state.isBusy;
    record.LastOutput = Borrow(state.lastOutput);
    request.state = &record;
    _ns1__SetTerminalStateResponse response;
    return succeeded(deliver("SetTerminalState", [&] { return client->proxy.SetTerminalState(&request, response); }));
}

bool Connection::setInstallMerrowBackupAgentTaskStatus(const std::string& computerIdentifier,
                                                       const Core::BackupAgentInstallReport& status)
{
    _ns1__SetInstallMerrowBackupAgentTaskStatus request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    LONG64 credential = status.credentialId.value_or(0);
    ns1__AgentInstallTaskStatus record;
    record.MerrowCredentialId = status.credentialId ? &credential : nullptr;
    record.Status = static_cast<ns1__MerrowAgentInstallStatus>(status.status);
    record.ErrorMessage = Borrow(status.errorMessage);
    record.MerrowBackupAgentId = Borrow(status.agentId);
    record.MerrowBCDRDeviceIP = Borrow(status.deviceIp);
    record.MerrowBCDRDeviceSerialNumber = Borrow(status.deviceSerialNumber);
    request.status = &record;
    _ns1__SetInstallMerrowBackupAgentTaskStatusResponse response;
    return succeeded(deliver("SetInstallMerrowBackupAgentTaskStatus",
                             [&] { return client->proxy.SetInstallMerrowBackupAgentTaskStatus(&request, response); }));
}
