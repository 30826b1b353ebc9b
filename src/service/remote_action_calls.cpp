// Remote-action calls: automation tasks and ad-hoc scripts, file and folder views,
// terminals and the backup-agent installation.
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "config/configuration.h"
#include "platform/strings.h"
#include "service/call_support.h"
#include "service/connection.h"

using Core::Borrow;

namespace {

// setAutomationTaskProgress waits this long before its second attempt, twice as long before
// each further one, up to the last pause.
constexpr std::chrono::seconds kFirstRetryPause{1};
constexpr std::chrono::seconds kLastRetryPause{60};
// A RetryAfter of 0 from the service is taken as this many seconds.
constexpr int kDefaultRetryAfter = 5;

std::atomic<const Util::StopToken*> retry_stop{nullptr};

// False when retries were stopped before or during the pause.
bool PauseBeforeRetry(std::chrono::seconds pause)
{
    if (const Util::StopToken* stop = retry_stop.load())
        return stop->WaitFor(pause);
    std::this_thread::sleep_for(pause);
    return true;
}

bool DebugEnabled()
{
    return ::configuration().GetDebug();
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

}  // namespace

void Connection::stopRetriesWith(const Util::StopToken* token)
{
    retry_stop = token;
}

ns1__AutomationTaskData* Connection::getAutomationTaskData(const std::string& systemIdentifier,
                                                           ns1__AutomationTaskSerialNumber* taskSerial)
{
    if (DebugEnabled())
        syslog(LOG_DEBUG, " Connection::getAutomationTaskData ...");
    _ns1__GetAutomationTaskData request;
    sign(request);
    request.systemIdentifier = Borrow(systemIdentifier);
    request.taskSerial = taskSerial;
    _ns1__GetAutomationTaskDataResponse response;
    if (!succeeded(exchange([&] { return proxy.GetAutomationTaskData(&request, response); })))
        return nullptr;
    if (DebugEnabled())
        syslog(LOG_DEBUG, "Connection::getAutomationTaskData -> SOAP_OK");
    ns1__AutomationTaskData* task = response.GetAutomationTaskDataResult;
    if (!task || !task->Scripts) {
        lastError = "Empty response";
        return nullptr;
    }
    if (DebugEnabled())
        syslog(LOG_DEBUG, "Connection::getAutomationTaskData -> Get %d scripts",
               static_cast<int>(task->Scripts->AutomationScriptData.size()));
    return task;
}

ns1__AutomationSetTaskProgressResponse* Connection::setAutomationTaskProgress(const std::string& systemIdentifier,
                                                                              ns1__AutomationTaskProgress* progress)
{
    _ns1__SetAutomationTaskProgress request;
    sign(request);
    request.systemIdentifier = Borrow(systemIdentifier);
    request.progress = progress;
    std::chrono::seconds pause = kFirstRetryPause;
    for (;;) {
        _ns1__SetAutomationTaskProgressResponse response;
        const int status = exchange([&] { return proxy.SetAutomationTaskProgress(&request, response); });
        if (status == SOAP_OK) {
            ns1__AutomationSetTaskProgressResponse* result = response.SetAutomationTaskProgressResult;
            if (!result) {
                lastError = "Empty response";
                return nullptr;
            }
            if (result->RetryAfter == 0)
                result->RetryAfter = kDefaultRetryAfter;
            else if (DebugEnabled())
                syslog(LOG_DEBUG, "Connection::setAutomationTaskProgress -> Get %d RetryAfter value", result->RetryAfter);
            return result;
        }
        reportError(status);
        if (status != SOAP_TCP_ERROR && status != SOAP_SSL_ERROR)
            return nullptr;
        if (DebugEnabled()) {
            const ns1__AutomationTaskSerialNumber* serial = progress ? progress->TaskSerial : nullptr;
            const std::string* script = progress ? progress->ScriptUUID : nullptr;
            syslog(LOG_ERR,
                   "Failed to send automation script %s progress (TaskId: %d, TaskExecutionId: %d):  network "
                   "connection error. Retry indefinitely ... \n",
                   script ? script->c_str() : "", serial ? Low32(serial->TaskId) : 0,
                   serial ? Low32(serial->TaskExecutionId) : 0);
        }
        // The service is unreachable: wait before the next attempt, and give up when the
        // daemon stops.
        if (!PauseBeforeRetry(pause))
            return nullptr;
        pause = std::min(pause * 2, kLastRetryPause);
    }
}

bool Connection::setAutomationRunningTasks(const std::string& systemIdentifier,
                                           ns1__AutomationRunningTasks* runningTasks)
{
    _ns1__SetAutomationRunningTasks request;
    sign(request);
    request.systemIdentifier = Borrow(systemIdentifier);
    request.runningTasks = runningTasks;
    _ns1__SetAutomationRunningTasksResponse response;
    return succeeded(exchange([&] { return proxy.SetAutomationRunningTasks(&request, response); }));
}

ns1__AutomationAdHocScriptData* Connection::getAutomationAdHocScriptData(const std::string& systemIdentifier,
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
        return nullptr;
    request.accountId = *account;
    request.executionId = Borrow(executionId);
    _ns1__GetAutomationAdHocScriptDataResponse response;
    if (!succeeded(exchange([&] { return proxy.GetAutomationAdHocScriptData(&request, response); })))
        return nullptr;
    if (DebugEnabled())
        syslog(LOG_DEBUG, "Connection::getAutomationAdHocScriptData -> SOAP_OK");
    if (!response.GetAutomationAdHocScriptDataResult) {
        lastError = "Empty response";
        return nullptr;
    }
    return response.GetAutomationAdHocScriptDataResult;
}

bool Connection::setAutomationAdHocExecutionResult(const std::string& systemIdentifier, const std::string& accountId,
                                                   ns1__AutomationAdHocExecutionResult* result)
{
    _ns1__SetAutomationAdHocExecutionResult request;
    sign(request);
    request.systemIdentifier = Borrow(systemIdentifier);
    request.value = result;
    const std::optional<int> account = AccountId(accountId, lastError);
    if (!account)
        return false;
    request.accountId = *account;
    _ns1__SetAutomationAdHocExecutionResultResponse response;
    return succeeded(exchange([&] { return proxy.SetAutomationAdHocExecutionResult(&request, response); }));
}

bool Connection::setAutomationAdHocExecutions(const std::string& systemIdentifier,
                                              ns1__AutomationAdHocExecutions* executions)
{
    _ns1__SetAutomationAdHocExecutions request;
    sign(request);
    request.systemIdentifier = Borrow(systemIdentifier);
    request.value = executions;
    _ns1__SetAutomationAdHocExecutionsResponse response;
    return succeeded(exchange([&] { return proxy.SetAutomationAdHocExecutions(&request, response); }));
}

bool Connection::setFileContent(const std::string& computerIdentifier, std::unique_ptr<ns1__FileContent> content)
{
    _ns1__SetFileContent request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    request.fileContent = content.get();
    _ns1__SetFileContentResponse response;
    const int status = exchange([&] { return proxy.SetFileContent(&request, response); });
    if (content) {
        delete content->FileItem;
        delete content->Content;
    }
    return succeeded(status);
}

bool Connection::setFileTail(const std::string& computerIdentifier, std::unique_ptr<ns1__FileTail> tail)
{
    _ns1__SetFileTail request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    request.fileTail = tail.get();
    _ns1__SetFileTailResponse response;
    const int status = exchange([&] { return proxy.SetFileTail(&request, response); });
    if (tail) {
        delete tail->FileItem;
        delete tail->Tail;
    }
    return succeeded(status);
}

bool Connection::setFolderContent(const std::string& computerIdentifier, ns1__FolderItem* folder,
                                  const std::vector<ns1__FolderItem*>& items)
{
    _ns1__SetFolderContent request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    ns1__ArrayOfFolderItem list;
    list.FolderItem = items;
    ns1__FolderContent content;
    content.Current = folder;
    content.Items = &list;
    request.folderContents = &content;
    _ns1__SetFolderContentResponse response;
    return succeeded(exchange([&] { return proxy.SetFolderContent(&request, response); }));
}

bool Connection::setTerminalState(const std::string& computerIdentifier, ns1__TerminalState* state)
{
    _ns1__SetTerminalState request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    request.state = state;
    _ns1__SetTerminalStateResponse response;
    return succeeded(exchange([&] { return proxy.SetTerminalState(&request, response); }));
}

bool Connection::setInstallMerrowBackupAgentTaskStatus(const std::string& computerIdentifier,
                                                       ns1__AgentInstallTaskStatus* status)
{
    _ns1__SetInstallMerrowBackupAgentTaskStatus request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    request.status = status;
    _ns1__SetInstallMerrowBackupAgentTaskStatusResponse response;
    return succeeded(exchange([&] { return proxy.SetInstallMerrowBackupAgentTaskStatus(&request, response); }));
}
