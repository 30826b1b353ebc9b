// The backup product's Linux agent, installed on request: checks for an installed agent, else
// downloads the vendor's installer and runs it, waits up to two days for the agent to report its
// BCDR device and reports each stage. The arguments and start date are stored, so a restarted
// daemon takes a running installation up again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "actions/actions_environment.h"
#include "config/persistent_storage.h"

namespace Actions {

// What the task leaves to its host; tests shorten the waits and move the folders.
struct InstallAgentSettings {
    std::filesystem::path agentDataFolder = "/etc/merrow/kel/";
    // The agent's daemon, found by its program name among the host's processes.
    std::string agentDaemonName = "keld";
    // Empty: the system's temporary directory.
    std::filesystem::path temporaryDirectory;
    // Empty: the system's CA locations.
    std::pair<std::string, std::string> caLocations;
    // The wall clock of the stored start date, the monotonic one of the device wait.
    std::function<std::chrono::system_clock::time_point()> wallTime = [] { return std::chrono::system_clock::now(); };
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::chrono::milliseconds settleWait{std::chrono::seconds(5)};
    std::chrono::milliseconds retryWait{std::chrono::seconds(1)};
    std::chrono::milliseconds deviceWait{std::chrono::minutes(2)};
    std::chrono::hours deviceDeadline{48};
};

class InstallMerrowBackupAgentTask {
public:
    struct BcdrDevice {
        std::int64_t credentialId = 0;
        std::string ip;
        std::string serialNumber;
    };
    struct AgentInstallTaskArguments {
        std::string url;
        std::vector<BcdrDevice> devices;
    };
    struct InstalledAgentInfo {
        std::string agentId;       // empty: no agent installed
        std::string bcdrDeviceIp;  // empty: no device yet
        bool daemonRunning = false;
    };
    enum Status { NotInstalled, Downloading, Installing, InstallCompleted, Failed, RestartPending, Completed };

    static constexpr char kInstallerName[] = "MerrowLinuxAgent.sh";
    // The installer may carry the agent's payload.
    static constexpr std::uint64_t kMaxInstallerBytes = 512ull << 20;

    InstallMerrowBackupAgentTask(Environment environment, Core::IPersistentStorage& storage,
                                 InstallAgentSettings settings = {});
    virtual ~InstallMerrowBackupAgentTask();
    InstallMerrowBackupAgentTask(const InstallMerrowBackupAgentTask&) = delete;
    InstallMerrowBackupAgentTask& operator=(const InstallMerrowBackupAgentTask&) = delete;

    // Once after start-up: resumes a stored running installation.
    void StartProcessor();
    // Command 338: stores and starts the installation the argument text describes.
    void InstallAgent(const std::string& arguments);
    // Ends the current run and waits for it.
    void CancelCurrentTask();
    // Ends the current run, waits for it, and accepts nothing more.
    void StopProcessor();

    // Throws std::invalid_argument on a malformed list.
    static AgentInstallTaskArguments DecodeArguments(const std::string& text);
    // -1 when no process runs a program of that name.
    static pid_t FindProcessByName(const std::string& name);
    // The private folder of the current download; empty when there is none.
    std::filesystem::path InstallerFolder() const;

private:
    struct Cancelled : std::runtime_error {
        Cancelled() : std::runtime_error("Task was cancelled") {}
    };

    void StartTask(const AgentInstallTaskArguments& arguments);
    void Run(AgentInstallTaskArguments arguments);
    void SendStatus(std::optional<std::int64_t> credentialId, int status, const std::string& error,
                    const std::string& agentId, const std::string& ip, const std::string& serialNumber);
    // Completed for the device of the agent's IP, Failed when none matches.
    void ReportDevice(const AgentInstallTaskArguments& arguments, const InstalledAgentInfo& info);
    void WaitCancellable(std::chrono::milliseconds duration);
    InstalledAgentInfo GetInstalledAgentInfo();
    std::string ReadAgentId(const std::string& path);
    std::string ReadBcdrDeviceIp(const std::string& path);
    bool IsAgentDaemonRunning();
    void DownloadInstaller(const std::string& url);
    int RunInstaller();
    void WaitForBcdrDevice(const AgentInstallTaskArguments& arguments);
    void RemoveInstaller();

    Environment environment_;
    Core::IPersistentStorage& storage_;
    const InstallAgentSettings settings_;

    std::mutex controlMutex_;  // the worker object: starts, cancels and stops one at a time
    std::thread worker_;
    std::mutex waitMutex_;  // the flags change under it, so no wake-up is lost
    std::condition_variable wakeup_;
    std::atomic<bool> stopped_{true};
    std::atomic<bool> cancelled_{false};

    mutable std::mutex installerMutex_;
    std::filesystem::path installerFolder_;  // only the worker sets it
};

}  // namespace Actions
