#include "actions/install_backup_agent.h"

#include <dirent.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "actions/actions_environment.h"
#include "platform/download.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "service/connection.h"

namespace Actions {

namespace {

constexpr char kAgentDatabase[] = "agent.sqlite";
// The agent writes its database while the task reads it: a lock it holds is waited for this long.
constexpr int kAgentDatabaseBusyMilliseconds = 10000;
// The installer's output is not used: a little is kept for nothing, the rest dropped.
constexpr std::size_t kInstallerOutputBytes = 64 * 1024;
constexpr char kOtherDevice[] = "Found agent deployed from different BCDR device. BCDR device IP: ";
constexpr char kDaemonNotRunning[] = "Successful installation of the agent, but the agent daemon is not running";

// The first column of each row, NULL as empty text.
std::vector<std::string> Rows(SQLite::Database& database, const char* query, std::size_t most)
{
    SQLite::Statement statement(database, query);
    std::vector<std::string> rows;
    while (rows.size() < most && statement.executeStep()) {
        const SQLite::Column column = statement.getColumn(0);
        rows.push_back(column.isNull() ? std::string() : column.getString());
    }
    return rows;
}

}  // namespace

InstallMerrowBackupAgentTask::InstallMerrowBackupAgentTask(Environment environment, Core::IPersistentStorage& storage,
                                                           InstallAgentSettings settings)
    : environment_(std::move(environment)), storage_(storage), settings_(std::move(settings))
{
}

InstallMerrowBackupAgentTask::~InstallMerrowBackupAgentTask()
{
    StopProcessor();
}

InstallMerrowBackupAgentTask::AgentInstallTaskArguments InstallMerrowBackupAgentTask::DecodeArguments(
    const std::string& text)
{
    const std::vector<std::string> items = Util::ParseLengthPrefixedList(text);
    if (items.size() < 2 || (items.size() - 1) % 3 != 0)
        throw std::invalid_argument("Cannot decode install agent task params.");
    if (items[0].empty())
        throw std::invalid_argument("Invalid agent download URL.");
    AgentInstallTaskArguments arguments;
    arguments.url = items[0];
    for (std::size_t i = 1; i + 2 < items.size(); i += 3) {
        BcdrDevice device;
        device.credentialId = ParseId(items[i]);
        device.ip = items[i + 1];
        device.serialNumber = items[i + 2];
        arguments.devices.push_back(std::move(device));
    }
    return arguments;
}

void InstallMerrowBackupAgentTask::StartProcessor()
{
    Log::Debug("Start install Merrow backup agent install task processor. Attempt to restore last running task");
    try {
        if (!stopped_)
            return;
        {
            const std::lock_guard<std::mutex> lock(waitMutex_);
            stopped_ = false;
        }
        if (storage_.GetMerrowBackupAgentInstallationRunning().value_or(false)) {
            const std::optional<std::string> stored = storage_.GetMerrowBackupAgentInstallTaskArguments();
            if (stored)
                StartTask(DecodeArguments(*stored));
        }
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Failed to start Merrow backup agent install task processor - %s", error.what());
    }
}

void InstallMerrowBackupAgentTask::InstallAgent(const std::string& text)
{
    Log::Debug("InstallAgent triggered");
    try {
        if (stopped_)
            return;
        // Decoded first: a malformed list stores nothing as running.
        const AgentInstallTaskArguments arguments = DecodeArguments(text);
        storage_.SetMerrowBackupAgentInstallationStartDate(
            std::chrono::time_point_cast<std::chrono::seconds>(settings_.wallTime()));
        storage_.SetMerrowBackupAgentInstallTaskArguments(text);
        storage_.SetMerrowBackupAgentInstallationRunning(true);
        StartTask(arguments);
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Failed to trigger agent install - %s", error.what());
    }
}

void InstallMerrowBackupAgentTask::StartTask(const AgentInstallTaskArguments& arguments)
{
    const std::lock_guard<std::mutex> control(controlMutex_);
    if (stopped_)
        return;
    {
        const std::lock_guard<std::mutex> lock(waitMutex_);
        cancelled_ = true;
    }
    wakeup_.notify_all();
    if (worker_.joinable())
        worker_.join();
    if (stopped_)
        return;
    {
        const std::lock_guard<std::mutex> lock(waitMutex_);
        cancelled_ = false;
    }
    worker_ = std::thread(&InstallMerrowBackupAgentTask::Run, this, arguments);
}

void InstallMerrowBackupAgentTask::CancelCurrentTask()
{
    Log::Debug("Cancel current install Merrow backup agent install task");
    try {
        const std::lock_guard<std::mutex> control(controlMutex_);
        if (stopped_)
            return;
        {
            const std::lock_guard<std::mutex> lock(waitMutex_);
            cancelled_ = true;
        }
        wakeup_.notify_all();
        if (worker_.joinable())
            worker_.join();
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Failed to cancel Merrow backup agent install task - %s", error.what());
    }
}

void InstallMerrowBackupAgentTask::StopProcessor()
{
    Log::Debug("Stop install Merrow backup agent install task processor");
    try {
        {
            const std::lock_guard<std::mutex> lock(waitMutex_);
            stopped_ = true;
        }
        wakeup_.notify_all();
        const std::lock_guard<std::mutex> control(controlMutex_);
        if (worker_.joinable())
            worker_.join();
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Failed to stop Merrow backup agent install task processor - %s", error.what());
    }
}

void InstallMerrowBackupAgentTask::WaitCancellable(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(waitMutex_);
    wakeup_.wait_for(lock, duration, [this] { return cancelled_ || stopped_; });
    if (cancelled_ || stopped_)
        throw Cancelled();
}

void InstallMerrowBackupAgentTask::Run(AgentInstallTaskArguments arguments)
{
    try {
        Log::Debug("Start Merrow Agent install package");
        WaitCancellable(settings_.settleWait);
        const InstalledAgentInfo info = GetInstalledAgentInfo();
        if (!info.agentId.empty()) {
            if (!info.daemonRunning) {
                SendStatus(std::nullopt, Failed, kDaemonNotRunning, info.agentId, info.bcdrDeviceIp, "");
                return;
            }
            if (!info.bcdrDeviceIp.empty()) {
                ReportDevice(arguments, info);
                return;
            }
            SendStatus(std::nullopt, InstallCompleted, "", info.agentId, "", "");
        } else {
            DownloadInstaller(arguments.url);
            const int status = RunInstaller();
            const InstalledAgentInfo installed = GetInstalledAgentInfo();
            SendStatus(std::nullopt, status, "", installed.agentId, installed.bcdrDeviceIp, "");
        }
        WaitForBcdrDevice(arguments);
        RemoveInstaller();
    } catch (const Cancelled& cancelled) {
        syslog(LOG_DEBUG, "%s", cancelled.what());
        RemoveInstaller();
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Fatal exception: %s", error.what());
        SendStatus(std::nullopt, Failed, error.what(), "", "", "");
        RemoveInstaller();
    }
}

void InstallMerrowBackupAgentTask::ReportDevice(const AgentInstallTaskArguments& arguments,
                                                const InstalledAgentInfo& info)
{
    const auto device = std::find_if(arguments.devices.begin(), arguments.devices.end(),
                                      [&](const BcdrDevice& candidate) { return candidate.ip == info.bcdrDeviceIp; });
    if (device != arguments.devices.end())
        SendStatus(device->credentialId, Completed, "", info.agentId, info.bcdrDeviceIp, device->serialNumber);
    else
        SendStatus(std::nullopt, Failed, kOtherDevice + info.bcdrDeviceIp, info.agentId, info.bcdrDeviceIp, "");
}

void InstallMerrowBackupAgentTask::WaitForBcdrDevice(const AgentInstallTaskArguments& arguments)
{
    // The start date is stored on the wall clock, the one clock that outlives a reboot. What it
    // leaves of the wait is read once, a date ahead of the clock counting as now; the rest runs
    // on the monotonic clock.
    const std::chrono::system_clock::time_point wallNow = settings_.wallTime();
    const std::chrono::system_clock::time_point earliest = wallNow - settings_.deviceDeadline;
    const std::chrono::system_clock::time_point start =
        std::clamp(storage_.GetMerrowBackupAgentInstallationStartDate().value_or(wallNow), earliest, wallNow);
    const std::chrono::steady_clock::time_point deadline = settings_.now() + (start - earliest);
    while (settings_.now() < deadline) {
        const InstalledAgentInfo info = GetInstalledAgentInfo();
        if (info.bcdrDeviceIp.empty()) {
            WaitCancellable(settings_.deviceWait);
            continue;
        }
        if (info.daemonRunning)
            ReportDevice(arguments, info);
        else
            SendStatus(std::nullopt, Failed, kDaemonNotRunning, info.agentId, info.bcdrDeviceIp, "");
        return;
    }
    storage_.SetMerrowBackupAgentInstallationRunning(false);
}

InstallMerrowBackupAgentTask::InstalledAgentInfo InstallMerrowBackupAgentTask::GetInstalledAgentInfo()
{
    Log::Debug("Collecting installed agent info");
    const std::string path = (settings_.agentDataFolder / kAgentDatabase).string();
    InstalledAgentInfo info;
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        info.agentId = ReadAgentId(path);
        info.bcdrDeviceIp = ReadBcdrDeviceIp(path);
    }
    info.daemonRunning = IsAgentDaemonRunning();
    Log::Debug("agentDataFolderPath: %s", path.c_str());
    Log::Debug("isAgentDaemonRunning: %s", info.daemonRunning ? "yes" : "no");
    Log::Debug("merrowBackupAgentId: %s", info.agentId.c_str());
    Log::Debug("merrowBCDRDeviceIP: %s", info.bcdrDeviceIp.c_str());
    return info;
}

std::string InstallMerrowBackupAgentTask::ReadAgentId(const std::string& path)
{
    Log::Debug("Getting agent guid from agent local database");
    try {
        SQLite::Database database(path, SQLite::OPEN_READONLY, kAgentDatabaseBusyMilliseconds);
        std::vector<std::string> rows = Rows(database, "SELECT value FROM config where key = 'telfaAssetId'", 1);
        if (rows.empty() || rows[0].empty())
            rows = Rows(database, "SELECT value FROM config where key = 'agentUUID'", 1);
        if (rows.empty())
            return {};
        std::string id = Util::SanitizeUtf8(rows[0]);
        id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
        return id;
    } catch (const SQLite::Exception& error) {
        throw std::runtime_error(std::string("Failed to read agent local database (telfaAssetId, agentUUID) - ") +
                                 error.what());
    }
}

std::string InstallMerrowBackupAgentTask::ReadBcdrDeviceIp(const std::string& path)
{
    Log::Debug("Getting BCDR device IP address from agent local database");
    std::vector<std::string> rows;
    try {
        SQLite::Database database(path, SQLite::OPEN_READONLY, kAgentDatabaseBusyMilliseconds);
        rows = Rows(database, "SELECT ip FROM device LIMIT 2", 2);
    } catch (const SQLite::Exception& error) {
        throw std::runtime_error(std::string("Failed to read agent local database (ip) - ") + error.what());
    }
    if (rows.size() > 1)
        throw std::runtime_error("Multiple BCDR Devices assigned to the agent");
    return rows.empty() ? std::string() : Util::SanitizeUtf8(rows[0]);
}

bool InstallMerrowBackupAgentTask::IsAgentDaemonRunning()
{
    return FindProcessByName(settings_.agentDaemonName) >= 0;
}

pid_t InstallMerrowBackupAgentTask::FindProcessByName(const std::string& name)
{
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir("/proc"), ::closedir);
    if (!folder) {
        syslog(LOG_ERR, "Failed to enumerate /proc folder %s", std::strerror(errno));
        return -1;
    }
    while (const dirent* entry = ::readdir(folder.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || !std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        const std::string file = std::string("/proc/") + entry->d_name + "/cmdline";
        const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0)
            continue;
        char buffer[4096];
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        ::close(descriptor);
        if (count <= 0)
            continue;
        std::string program(buffer, static_cast<std::size_t>(count));
        program = program.substr(0, program.find('\0'));
        program = program.substr(0, program.find('\n'));
        const std::size_t slash = program.rfind('/');
        if (slash != std::string::npos)
            program.erase(0, slash + 1);
        if (program == name)
            return static_cast<pid_t>(pid);
    }
    return -1;
}

std::filesystem::path InstallMerrowBackupAgentTask::InstallerFolder() const
{
    const std::lock_guard<std::mutex> lock(installerMutex_);
    return installerFolder_;
}

void InstallMerrowBackupAgentTask::DownloadInstaller(const std::string& url)
{
    Log::Debug("Checking dependencies");
    SendStatus(std::nullopt, Downloading, "", "", "", "");
    RemoveInstaller();
    // A private folder: nobody else can plant or swap the script that runs as root.
    std::error_code error;
    const std::filesystem::path base = settings_.temporaryDirectory.empty()
                                           ? std::filesystem::temp_directory_path(error)
                                           : settings_.temporaryDirectory;
    std::string pattern = (base / "vexholm-agent-XXXXXX").string();
    if (error || ::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("Failed to open file for agent executable");
    {
        const std::lock_guard<std::mutex> lock(installerMutex_);
        installerFolder_ = pattern;
    }
    const std::filesystem::path installer = std::filesystem::path(pattern) / kInstallerName;
    try {
        Util::DownloadFile(settings_.caLocations.first.empty() && settings_.caLocations.second.empty()
                               ? Util::GetCaCertificateLocations()
                               : settings_.caLocations,
                           url, installer, std::nullopt, std::nullopt, std::nullopt, std::nullopt, kMaxInstallerBytes);
    } catch (const std::exception& failure) {
        syslog(LOG_ERR, "Failed to download agent executable: %s", failure.what());
        throw std::runtime_error("Failed to download agent executable");
    }
    Log::Debug("Finished downloading dependencies");
}

int InstallMerrowBackupAgentTask::RunInstaller()
{
    Log::Debug("Launching MerrowAgent installation process");
    SendStatus(std::nullopt, Installing, "", "", "", "");
    const std::string installer = (InstallerFolder() / kInstallerName).string();
    const std::unique_ptr<Util::IProcessFactory> processes =
        environment_.processes ? environment_.processes() : nullptr;
    Util::RunOptions options;
    options.outputLimit = kInstallerOutputBytes;
    const std::unique_ptr<Util::IProcess> process =
        processes ? processes->CreateProcess("/bin/sh", {installer, "--agree"}, options) : nullptr;
    if (!process)
        throw std::runtime_error("Failed to start MerrowLinuxAgent.sh");
    bool restartPending = false;
    const int code = process->GetExitCode();
    // A script's "exit 3010" reaches us modulo 256.
    if (code == 3010 || code == (3010 & 0xff)) {
        Log::Debug("There is pending restart to complete the agent installation");
        restartPending = true;
    } else if (code == 1) {
        throw std::runtime_error(
            "MerrowLinuxAgent.sh failed with code 1. Kernel version might not be supported. "
            "See the backup product's help article on supported Linux kernels.");
    } else if (code != 0) {
        throw std::runtime_error("MerrowLinuxAgent.sh failed with code " + std::to_string(code));
    }
    WaitCancellable(settings_.settleWait);
    InstalledAgentInfo info;
    for (int attempt = 0; attempt < 5; ++attempt) {
        info = GetInstalledAgentInfo();
        if (!info.agentId.empty() && info.daemonRunning)
            break;
        WaitCancellable(settings_.retryWait);
    }
    if (info.agentId.empty())
        throw std::runtime_error("Installation failed. MerrowBackupAgentId not found");
    if (!info.daemonRunning)
        throw std::runtime_error("Installation failed. Agent Daemon is not Running");
    return restartPending ? RestartPending : InstallCompleted;
}

void InstallMerrowBackupAgentTask::RemoveInstaller()
{
    std::filesystem::path folder;
    {
        const std::lock_guard<std::mutex> lock(installerMutex_);
        folder.swap(installerFolder_);
    }
    if (folder.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove(folder / kInstallerName, ignored);
    std::filesystem::remove(folder, ignored);
}

void InstallMerrowBackupAgentTask::SendStatus(std::optional<std::int64_t> credentialId, int status,
                                              const std::string& error, const std::string& agentId,
                                              const std::string& ip, const std::string& serialNumber)
{
    if (status == Failed || status == Completed)
        storage_.SetMerrowBackupAgentInstallationRunning(false);
    if (status < NotInstalled || status > Completed) {
        syslog(LOG_ERR, "Failed to send merrow backup agent install status: %s", "Not supported status type");
        return;
    }
    try {
        Core::BackupAgentInstallReport record;
        record.credentialId = credentialId;
        record.status = static_cast<Core::BackupAgentInstallStatus>(status);
        record.errorMessage = Util::SanitizeUtf8(error);
        record.agentId = agentId;
        record.deviceIp = ip;
        record.deviceSerialNumber = Util::SanitizeUtf8(serialNumber);
        const std::unique_ptr<Connection> connection = environment_.connect ? environment_.connect() : nullptr;
        if (!connection) {
            syslog(LOG_ERR, "Error sending merrow backup agent install status: %s", "no connection");
            return;
        }
        const std::string identifier = environment_.computerIdentifier ? environment_.computerIdentifier() : "";
        if (!connection->setInstallMerrowBackupAgentTaskStatus(identifier, record) && !connection->stopped())
            syslog(LOG_ERR, "Error sending merrow backup agent install status: %s", connection->lastError.c_str());
        else
            Log::Debug("Merrow backup agent install status sent: %d", status);
    } catch (const std::exception& failure) {
        syslog(LOG_ERR, "Failed to send merrow backup agent install status: %s", failure.what());
    }
}

}  // namespace Actions
