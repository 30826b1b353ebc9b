// The alert pass, every 15 seconds: low memory, processor usage above and below a threshold,
// low free space on partitions, then the watchers' checks. Each condition is a small state
// machine keyed by its settings: first seen, held long enough, fired. The top processes that
// LOW_MEMORY and HIGH_CPU_USAGE list are fetched beside the pass, which goes on meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collectors/drives.h"
#include "collectors/processes.h"
#include "config/agent_settings.h"
#include "config/monitored_items.h"
#include "monitoring/data_collection.h"
#include "monitoring/notification.h"
#include "platform/shared_run.h"

struct MemoryFigures {
    std::uint64_t available = 0;
    std::uint64_t total = 0;
};

struct AlertEnvironment {
    // The monotonic clock of how long a condition has held.
    std::function<std::chrono::steady_clock::time_point()> now;
    // The wall clock: the certificates' days until expiry.
    std::function<std::time_t()> wallTime;
    std::function<std::string()> computerName;
    std::function<std::string()> groupName;
    std::function<std::string()> computerIdentifier;
    std::function<std::vector<ResourceNotificationSettings>()> resourceSettings;
    std::function<std::vector<StorageNotificationSettings>()> storageSettings;
    std::function<std::vector<LowHddSpaceNotification>()> localDiskSettings;
    // The last samples, each read under its mutex.
    std::function<int()> cpuUsage;
    std::function<MemoryFigures()> memory;
    // The drive list; none when there is no data source or no list.
    std::function<std::optional<std::vector<Data::DriveData>>()> drives;
    // The process list in ps's order; empty when it cannot be had. Called on the threads of
    // startThread, one at a time.
    std::function<std::vector<Types::ProcessInfo>()> processes;
    // Starts a counted detached thread that makes the process list of a pass's notifications and
    // fires them (at most one a pass); false when none started (they then go without the
    // list). Absent: the list is made within the pass.
    std::function<bool(std::function<void()>)> startThread;
    // NotificationManager::Fire when the manager exists; also called on startThread's threads.
    std::function<void(const Notification&)> fire;
    // False once a stop was requested: a pass ends between checks and between items (absent: never).
    std::function<bool()> running;
};

// The name of the threads that make the top processes' lists.
inline constexpr char kTopProcessesThreadName[] = "top-processes";

// How much of its wait a condition may still have left when a pass looks and yet count as held.
// Passes start 15 s apart to the millisecond, and each check looks at the same point of its pass,
// give or take what the checks before it took (a drive list): a condition held for N minutes is
// alerted on the pass where N minutes have passed, not one pass later. A watched item's span
// starts at a probe instead, which the passes do not keep step with.
inline constexpr std::chrono::milliseconds kAlertSlack{500};

// Whether a condition first seen `span` ago (monotonic clock) has held for `wanted`, give or take
// kAlertSlack. The wait is counted in seconds of a double, so no configured number of minutes
// overflows it.
bool held_for(std::chrono::steady_clock::duration span, std::chrono::duration<double> wanted);

// A free-space threshold: a percentage of the size, or an amount of free bytes.
struct FreeSpaceThreshold {
    bool isPercentage = true;
    double percentage = 0;
    std::uint64_t bytes = 0;

    static FreeSpaceThreshold Percentage(double value);
    // Decimal gigabytes; a value of 0 or less never fires, a huge one saturates.
    static FreeSpaceThreshold Gigabytes(std::int64_t value);
};

class AlertChecker {
public:
    using AlertState = std::map<std::string, std::chrono::steady_clock::time_point>;
    // The checks' notifications waiting for the process list being made, a check's of one pass
    // counted once; past that they go without it.
    static constexpr std::size_t kMaxWaitingForProcesses = 16;

    explicit AlertChecker(AlertEnvironment environment);

    // One pass (check_for_alerts).
    void Check();
    void CheckForLowMemory();
    void CheckForCpuUsage();
    void CheckForLowDiskSpace();
    // "^/" selects every partition but "/"; any other pattern the one mounted there.
    void CheckPartitionsForLowSpace(const std::string& pattern, const FreeSpaceThreshold& threshold,
                                    NotificationPriority priority, std::int32_t profileId);

    // Run after the resource checks, in order (ports, services, pings, certificates, web sites).
    std::vector<std::function<void()>> laterChecks;

    // Condition key -> when it was first seen; the alert thread's own.
    AlertState lowMemoryState;
    AlertState highCpuState;
    AlertState lowCpuState;
    AlertState diskState;

private:
    using ProcessList = std::vector<Types::ProcessInfo>;
    using AddProcesses = std::function<void(Notification&, const ProcessList& top)>;

    bool Stopping() const { return env_.running && !env_.running(); }
    // Adds the top processes, each by its own order, to every notification the pass's checks left
    // waiting, then fires it: from one ps on a thread of its own, so that the pass does not wait for ps.
    void FireWithTopProcesses();
    // True when the condition has held long enough: the key is erased and the caller fires.
    bool Advance(AlertState& state, const std::string& key, bool holds, std::chrono::duration<double> wanted,
                 const char* waitText);
    void CheckLowMemory(int freePercent, const MemoryFigures& memory, long long minutes, int percentage,
                        NotificationPriority priority, std::int32_t profileId);
    void CheckHighCpuUsage(int usage, long long minutes, int percentage, NotificationPriority priority,
                           std::int32_t profileId);
    void CheckLowCpuUsage(int usage, long long minutes, int percentage, NotificationPriority priority,
                          std::int32_t profileId);
    void CheckPartitionLowSpace(const std::string& mountPoint, const FreeSpaceThreshold& threshold,
                                NotificationPriority priority, std::uint64_t totalBytes, std::uint64_t freeBytes,
                                std::int32_t profileId);

    AlertEnvironment env_;
    // The notifications of the pass under way that list the top processes, with how they do.
    struct WaitingForProcesses {
        Notification notification;
        Data::IProcesses::SortOrder order;
        AddProcesses addProcesses;
    };
    std::vector<WaitingForProcesses> waitingForProcesses_;
    // One ps at a time for the notifications; those that come while it runs wait for its list
    // without a thread. Shared with the threads, which may outlive a pass.
    std::shared_ptr<Util::SharedRun<ProcessList>> processLists_ =
        std::make_shared<Util::SharedRun<ProcessList>>(kMaxWaitingForProcesses);
};

// Mount points no disk alert looks at: /boot, /dev, /run, /snap, /sys, /var/dhcpd,
// /var/lib/lxcfs and everything below them (whole path components).
bool is_excluded_mount_point(const std::string& mountPoint);

// A JSON string literal of the text (quotes included).
std::string json_string(const std::string& text);

// check_for_alerts_thread's loop: passes while running.
void run_alert_loop(AlertChecker& checker, const WorkerPacing& pacing);
