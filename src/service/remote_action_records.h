// The records of the remote-action calls (service/connection.h) as plain structs: automation
// tasks and ad-hoc scripts, file and folder views, terminals, assets and the backup-agent
// installation. The calls turn them into the service's messages and back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Core {

// The service's numbering of each enumeration.
enum class ScriptExecutionState { Running = 0, Failed = 1, Successful = 2, Stopped = 3 };
enum class ScriptVariableDataType { Text = 0, Number = 1, Date = 2, Boolean = 3 };
enum class FolderItemType { Folder = 0, File = 1 };
enum class FileType { Unknown = 0, Text = 1 };
enum class BackupAgentInstallStatus {
    NotInstalled = 0,
    Downloading = 1,
    Installing = 2,
    InstallCompleted = 3,
    Failed = 4,
    RestartPending = 5,
    Completed = 6,
};

struct TaskSerial {
    std::int64_t taskId = 0;
    std::int64_t taskExecutionId = 0;
};

// An automation task as fetched.
struct TaskData {
    struct Script {
        std::string uuid;
        std::string name;
        bool hasContents = false;
        std::string text;
    };
    std::int64_t id = 0;
    std::string name;
    long long maximumOutputInBytes = 0;
    bool continueOnError = false;
    std::vector<std::optional<Script>> scripts;  // none: a missing script
};

// One finished script of a task. The output is the caller's, read during the call.
struct TaskProgress {
    TaskSerial serial;
    std::string scriptUuid;
    std::string scriptProgress;
    const std::string* scriptOutput = nullptr;
    int scriptSequence = 0;
    std::int64_t scriptExitCode = 0;
    bool scriptOutputTrimmed = false;
    bool taskEnded = false;
};

struct TaskProgressReply {
    bool isError = false;
    std::optional<std::string> errorMessage;
    int retryAfter = 0;
};

// One variable definition of an ad-hoc script; a data type the agent does not know is Text.
struct ScriptVariableDefinition {
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::optional<std::string> valueLiteral;  // the XML literal as it came
    ScriptVariableDataType dataType = ScriptVariableDataType::Text;
    bool isOutput = false;
};

// An ad-hoc script as fetched; a text is none where the reply had no such element.
struct AdHocScriptData {
    std::optional<std::string> name;
    std::optional<std::string> uuid;
    std::optional<std::string> contents;
    int accountId = 0;
    long long maximumOutputInBytes = 0;
    std::vector<ScriptVariableDefinition> variables;  // the definitions present, in order
};

// The summary of one ad-hoc execution; times in Unix seconds.
struct AdHocExecution {
    std::string id;
    std::string scriptUuid;
    std::int64_t startTime = 0;
    std::optional<std::int64_t> endTime;
    ScriptExecutionState state = ScriptExecutionState::Running;
};

struct ScriptVariableOutput {
    std::int64_t id = 0;
    std::string name;
    std::string value;
    ScriptVariableDataType dataType = ScriptVariableDataType::Text;
};

// The result of one ad-hoc execution. The output is the caller's, read during the call.
struct AdHocExecutionResult {
    AdHocExecution execution;
    const std::string* output = nullptr;
    std::int64_t exitCode = 0;
    bool outputTrimmed = false;
    std::vector<ScriptVariableOutput> variableOutputs;
};

struct FolderItem {
    std::string name;
    std::string path;
    std::optional<std::int64_t> modified;  // Unix seconds
    FolderItemType type = FolderItemType::Folder;
    FileType fileType = FileType::Unknown;
    bool previewEnabled = false;
};

struct TerminalState {
    std::string instanceIdentifier;
    bool isBusy = false;
    std::string lastOutput;
};

struct AssetItem {
    std::string category;
    std::string name;
    std::string value;
};

struct BackupAgentInstallReport {
    std::optional<std::int64_t> credentialId;
    BackupAgentInstallStatus status = BackupAgentInstallStatus::NotInstalled;
    std::string errorMessage;
    std::string agentId;
    std::string deviceIp;
    std::string deviceSerialNumber;
};

}  // namespace Core
