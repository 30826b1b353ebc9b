#include "monitoring/resource_alerts.h"

#include <syslog.h>

#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "collectors/process_list.h"
#include "platform/codecs.h"
#include "platform/log.h"
#include "platform/strings.h"

namespace {

constexpr std::chrono::seconds kDiskAlertWait{30};
constexpr std::size_t kTopProcesses = 5;
constexpr char kAllButRoot[] = "^/";

std::string join_key(std::int32_t profileId, const std::string& middle, const std::string& last)
{
    return std::to_string(profileId) + "_" + middle + "_" + last;
}

std::int32_t to_control_value(long long minutes)
{
    if (minutes > INT32_MAX)
        return INT32_MAX;
    if (minutes < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(minutes);
}

void add_headline(Notification& notification, const NotificationMessage& line)
{
    notification.AddTitle(line);
    notification.AddMessage(line);
}

std::string bytes_text(std::uint64_t bytes)
{
    return Util::FormatByteSize(bytes, 1);
}

// Whole millions, to the nearest.
std::string millions(std::uint64_t bytes)
{
    return std::to_string(static_cast<unsigned long long>(std::llround(static_cast<double>(bytes) / 1e6)));
}

long long truncated(double value)
{
    if (!(value > static_cast<double>(LLONG_MIN)) || !(value < static_cast<double>(LLONG_MAX)))
        return value > 0 ? LLONG_MAX : LLONG_MIN;
    return static_cast<long long>(value);
}

}  // namespace

std::string json_string(const std::string& text)
{
    const std::string clean = Util::SanitizeUtf8(text);
    std::string out = "\"";
    for (const char c : clean) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    out += "\"";
    return out;
}

bool is_excluded_mount_point(const std::string& mountPoint)
{
    static const std::vector<std::string> excluded = {"/boot", "/dev", "/run", "/snap", "/sys", "/var/dhcpd",
                                                      "/var/lib/lxcfs"};
    for (const std::string& prefix : excluded) {
        if (mountPoint.compare(0, prefix.size(), prefix) == 0 &&
            (mountPoint.size() == prefix.size() || mountPoint[prefix.size()] == '/'))
            return true;
    }
    return false;
}

FreeSpaceThreshold FreeSpaceThreshold::Percentage(double value)
{
    FreeSpaceThreshold threshold;
    threshold.isPercentage = true;
    threshold.percentage = value;
    return threshold;
}

FreeSpaceThreshold FreeSpaceThreshold::Gigabytes(std::int64_t value)
{
    constexpr std::uint64_t kGigabyte = 1000000000ULL;
    FreeSpaceThreshold threshold;
    threshold.isPercentage = false;
    if (value <= 0)
        threshold.bytes = 0;
    else if (static_cast<std::uint64_t>(value) > std::numeric_limits<std::uint64_t>::max() / kGigabyte)
        threshold.bytes = std::numeric_limits<std::uint64_t>::max();
    else
        threshold.bytes = static_cast<std::uint64_t>(value) * kGigabyte;
    return threshold;
}

AlertChecker::AlertChecker(AlertEnvironment environment) : env_(std::move(environment)) {}

void AlertChecker::Check()
{
    CheckForLowMemory();
    CheckForCpuUsage();
    FireWithTopProcesses();
    CheckForLowDiskSpace();
    for (const std::function<void()>& check : laterChecks) {
        if (Stopping())
            return;
        check();
    }
}

bool held_for(std::chrono::steady_clock::duration span, std::chrono::duration<double> wanted)
{
    return std::chrono::duration<double>(span) + kAlertSlack >= wanted;
}

bool AlertChecker::Advance(AlertState& state, const std::string& key, bool holds, std::chrono::duration<double> wanted,
                           const char* waitText)
{
    const auto found = state.find(key);
    if (!holds) {
        if (found != state.end())
            state.erase(found);
        return false;
    }
    const std::chrono::steady_clock::time_point now = env_.now();
    if (found == state.end()) {
        state.emplace(key, now);
        return false;
    }
    const std::chrono::steady_clock::duration span = now - found->second;
    if (waitText)
        Log::Debug(waitText, whole_seconds(span));
    if (!held_for(span, wanted))
        return false;
    state.erase(found);
    return true;
}

void AlertChecker::CheckForLowMemory()
{
    const MemoryFigures memory = env_.memory();
    // No sample yet: no share of nothing.
    if (memory.total == 0)
        return;
    const int freePercent = static_cast<int>(
        std::lround(static_cast<double>(memory.available) / static_cast<double>(memory.total) * 100.0));
    for (const ResourceNotificationSettings& settings : env_.resourceSettings()) {
        if (Stopping())
            break;
        if (settings.SendNotificationOnLowMemory == true && settings.LowMemoryPercentage &&
            settings.LowMemoryTimeInterval)
            CheckLowMemory(freePercent, memory, settings.LowMemoryTimeInterval->count(), *settings.LowMemoryPercentage,
                           settings.PrioritySendNotificationOnLowMemory.value_or(NotificationPriority::Normal),
                           settings.ProfileId);
    }
}

void AlertChecker::CheckLowMemory(int freePercent, const MemoryFigures& memory, long long minutes, int percentage,
                                  NotificationPriority priority, std::int32_t profileId)
{
    Log::Debug("Check for low memory: trigger values:  percentage: %d, minutes: %lld", percentage, minutes);
    Log::Debug("Last_free_memory: %" PRIu64, memory.available);
    Log::Debug("Last_total_memory: %" PRIu64, memory.total);
    Log::Debug("Free memory percent: %d%%", freePercent);
    const std::string key = join_key(profileId, std::to_string(percentage), std::to_string(minutes));
    if (!Advance(lowMemoryState, key, freePercent < percentage, std::chrono::minutes(minutes),
                 "Last time checked for low memory: %g sec ago."))
        return;

    Notification notification(NotificationType::LOW_MEMORY, key, priority, env_.computerIdentifier());
    add_headline(notification, message_line(NotificationTemplate::LowMemory, to_control_value(minutes),
                                          {env_.computerName(), env_.groupName(), std::to_string(percentage),
                                           bytes_text(memory.available), bytes_text(memory.total),
                                           std::to_string(minutes)}));
    const auto addProcesses = [memory, freePercent](Notification& target, const ProcessList& processes) {
        if (processes.empty())
            return;
        target.AddMessage(message_line(NotificationTemplate::TopProcesses, 0, {}));
        bool first = true;
        for (const Types::ProcessInfo& process : processes) {
            if (process.residentMemory == 0)
                continue;
            const std::string command = Util::SanitizeUtf8(process.command);
            target.AddMessage(message_line(NotificationTemplate::ProcessUsage, 0,
                                           {std::to_string(process.pid), command, bytes_text(process.residentMemory)}));
            if (!first)
                continue;
            first = false;
            const unsigned long long usage =
                static_cast<unsigned long long>(static_cast<long double>(process.residentMemory) * 100 / memory.total);
            target.SetParameters("{\"totalMemory\" : " + json_string(std::to_string(memory.total)) +
                                 ",\"freeMemoryMB\" : " + json_string(std::to_string(memory.available)) +
                                 ",\"totalUsagePercentage\" : " + json_string(std::to_string(freePercent)) +
                                 ",\"processName\" : " + json_string(std::to_string(process.pid)) +
                                 ",\"processFileName\" : " + json_string(command) +
                                 ",\"processUsagePercentage\" : " + json_string(std::to_string(usage)) + "}");
        }
    };
    waitingForProcesses_.push_back({std::move(notification), Data::IProcesses::MemoryUsage, addProcesses});
}

void AlertChecker::CheckForCpuUsage()
{
    const int usage = env_.cpuUsage();
    for (const ResourceNotificationSettings& settings : env_.resourceSettings()) {
        if (Stopping())
            break;
        if (settings.SendNotificationOnCPUUsage == true && settings.CPUUsagePercentage && settings.CPUUsageTimeInterval)
            CheckHighCpuUsage(usage, settings.CPUUsageTimeInterval->count(), *settings.CPUUsagePercentage,
                              settings.PrioritySendNotificationOnCPUUsage.value_or(NotificationPriority::Normal),
                              settings.ProfileId);
        if (settings.SendNotificationOnBelowCPUUsage == true && settings.BelowCPUUsagePercentage &&
            settings.BelowCPUUsageTimeInterval)
            CheckLowCpuUsage(usage, settings.BelowCPUUsageTimeInterval->count(), *settings.BelowCPUUsagePercentage,
                             settings.PrioritySendNotificationOnBelowCPUUsage.value_or(NotificationPriority::Normal),
                             settings.ProfileId);
    }
}

void AlertChecker::CheckHighCpuUsage(int usage, long long minutes, int percentage, NotificationPriority priority,
                                     std::int32_t profileId)
{
    Log::Debug("Check for high CPU: trigger values: percentage: %d, minutes: %lld ", percentage, minutes);
    Log::Debug("Last CPU usage: %d%%", usage);
    const std::string key = join_key(profileId, std::to_string(percentage), std::to_string(minutes));
    if (!Advance(highCpuState, key, usage > percentage, std::chrono::minutes(minutes),
                 "Last time checked for high cpu: %g sec ago."))
        return;

    Notification notification(NotificationType::HIGH_CPU_USAGE, key, priority, env_.computerIdentifier());
    add_headline(notification, message_line(NotificationTemplate::HighCPUUsage, to_control_value(minutes),
                                          {env_.computerName(), env_.groupName(), std::to_string(percentage),
                                           std::to_string(minutes)}));
    const auto addProcesses = [usage](Notification& target, const ProcessList& processes) {
        if (processes.empty())
            return;
        target.AddMessage(message_line(NotificationTemplate::TopProcesses, 0, {}));
        bool first = true;
        for (const Types::ProcessInfo& process : processes) {
            if (process.cpuUsage == 0.0)
                continue;
            const std::string command = Util::SanitizeUtf8(process.command);
            target.AddMessage(
                message_line(NotificationTemplate::ProcessUsagePercentage, 0,
                             {std::to_string(process.pid), command, Util::FormatDouble(2, process.cpuUsage)}));
            if (!first)
                continue;
            first = false;
            if (usage == 0)
                continue;
            const std::string pid = std::to_string(process.pid);
            target.SetParameters(
                "{\"usage\" : " + json_string(std::to_string(usage)) + ",\"topProcessId\" : " + json_string(pid) +
                ",\"topProcessName\" : " + json_string(pid) + ",\"topProcessFileName\" : " + json_string(command) +
                ",\"topProcessUsage\" : " + json_string(std::to_string(truncated(process.cpuUsage))) + "}");
        }
    };
    waitingForProcesses_.push_back({std::move(notification), Data::IProcesses::CpuUsage, addProcesses});
}

void AlertChecker::FireWithTopProcesses()
{
    if (waitingForProcesses_.empty())
        return;
    const auto answer = [batch = std::move(waitingForProcesses_), fire = env_.fire](const ProcessList& processes) {
        for (const WaitingForProcesses& waiting : batch) {
            ProcessList top = Data::SortProcesses(processes, waiting.order);
            if (top.size() > kTopProcesses)
                top.resize(kTopProcesses);
            Notification complete = waiting.notification;
            waiting.addProcesses(complete, top);
            fire(complete);
        }
    };
    waitingForProcesses_.clear();
    const auto request = [lists = processLists_, list = env_.processes, answer] {
        const auto make = [&list] { return list ? list() : ProcessList{}; };
        if (lists->Request(make, answer) != Util::SharedRun<ProcessList>::Taken::Dropped)
            return;
        syslog(LOG_WARNING, "Too many notifications wait for a process list; these go without it");
        answer({});
    };
    if (!env_.startThread) {
        request();
        return;
    }
    if (env_.startThread(request))
        return;
    syslog(LOG_ERR, "Could not start %s; the notifications go without their process list", kTopProcessesThreadName);
    answer({});
}

void AlertChecker::CheckLowCpuUsage(int usage, long long minutes, int percentage, NotificationPriority priority,
                                    std::int32_t profileId)
{
    Log::Debug("Check for low CPU: trigger values: percentage: %d, minutes: %lld", percentage, minutes);
    Log::Debug("Last CPU usage: %d%%", usage);
    const std::string key = join_key(profileId, std::to_string(percentage), std::to_string(minutes));
    if (!Advance(lowCpuState, key, usage < percentage, std::chrono::minutes(minutes),
                 "Last time checked for low cpu: %g sec ago."))
        return;
    Notification notification(NotificationType::LOW_CPU_USAGE, key, priority, env_.computerIdentifier());
    add_headline(notification, message_line(NotificationTemplate::LowCPUUsage, to_control_value(minutes),
                                          {env_.computerName(), env_.groupName(), std::to_string(percentage),
                                           std::to_string(minutes)}));
    env_.fire(notification);
}

void AlertChecker::CheckForLowDiskSpace()
{
    bool local = true;
    for (const StorageNotificationSettings& settings : env_.storageSettings()) {
        if (Stopping())
            return;
        if (settings.SendNotificationOnLowStorageSpaceSystem)
            CheckPartitionsForLowSpace("/",
                                       settings.LowStorageSpaceSystemPercentage
                                           ? FreeSpaceThreshold::Percentage(static_cast<double>(settings.LowStorageSpaceSystem))
                                           : FreeSpaceThreshold::Gigabytes(settings.LowStorageSpaceSystem),
                                       settings.PrioritySendNotificationOnLowStorageSpaceSystem, settings.ProfileId);
        if (settings.SendNotificationOnLowStorageSpaceOther)
            CheckPartitionsForLowSpace(kAllButRoot,
                                       settings.LowStorageSpaceOtherPercentage
                                           ? FreeSpaceThreshold::Percentage(static_cast<double>(settings.LowStorageSpaceOther))
                                           : FreeSpaceThreshold::Gigabytes(settings.LowStorageSpaceOther),
                                       settings.PrioritySendNotificationOnLowStorageSpaceOther, settings.ProfileId);
        if (settings.DisableLocalStorageNotifications)
            local = false;
    }
    if (!local)
        return;
    for (const LowHddSpaceNotification& entry : env_.localDiskSettings()) {
        if (Stopping())
            return;
        CheckPartitionsForLowSpace(entry.Path, FreeSpaceThreshold::Percentage(entry.Percentage), entry.Priority, 0);
    }
}

void AlertChecker::CheckPartitionsForLowSpace(const std::string& pattern, const FreeSpaceThreshold& threshold,
                                              NotificationPriority priority, std::int32_t profileId)
{
    const std::optional<std::vector<Data::DriveData>> drives = env_.drives();
    if (!drives)
        return;
    const bool allButRoot = pattern == kAllButRoot;
    for (const Data::DriveData& drive : *drives) {
        if (Stopping())
            return;
        const bool selected = allButRoot ? drive.mountPoint != "/" : drive.mountPoint == pattern;
        if (!selected)
            continue;
        if (drive.totalBytes == 0) {
            if (Log::Debugging())
                syslog(LOG_ERR, "Could not find hdd info with path: %s", drive.mountPoint.c_str());
            continue;
        }
        if (is_excluded_mount_point(drive.mountPoint))
            continue;
        CheckPartitionLowSpace(drive.mountPoint, threshold, priority, drive.totalBytes, drive.freeBytes, profileId);
    }
}

void AlertChecker::CheckPartitionLowSpace(const std::string& mountPoint, const FreeSpaceThreshold& threshold,
                                          NotificationPriority priority, std::uint64_t totalBytes,
                                          std::uint64_t freeBytes, std::int32_t profileId)
{
    const double freePercent = static_cast<double>(freeBytes) * 100.0 / static_cast<double>(totalBytes);
    const std::string thresholdText = threshold.isPercentage ? std::to_string(truncated(threshold.percentage))
                                                             : std::to_string(threshold.bytes);
    const bool holds = threshold.isPercentage ? freePercent < threshold.percentage : freeBytes < threshold.bytes;
    const std::string key = join_key(profileId, mountPoint, thresholdText);
    if (!Advance(diskState, key, holds, kDiskAlertWait, nullptr))
        return;

    const std::string mount = Util::SanitizeUtf8(mountPoint);
    Notification notification(NotificationType::LOW_HDD_FREE_SPACE, Util::SanitizeUtf8(key), priority,
                              env_.computerIdentifier());
    const std::string value = threshold.isPercentage ? thresholdText : millions(threshold.bytes);
    add_headline(notification,
                 message_line(threshold.isPercentage ? NotificationTemplate::HDDLowSpacePercentage
                                                   : NotificationTemplate::HDDLowSpaceMB,
                            0,
                            {mount, env_.computerName(), env_.groupName(), value, bytes_text(freeBytes),
                             bytes_text(totalBytes)}));
    notification.SetParameters("{\"partitionId\" : " + json_string(mount) + ",\"partitionName\" : " +
                               json_string(mount) + ",\"totalSize\" : " + json_string(millions(totalBytes)) +
                               ",\"freeSizeInPercentage\" : " + json_string(std::to_string(truncated(freePercent))) +
                               ",\"freeSizeInMB\" : " + json_string(millions(freeBytes)) + "}");
    env_.fire(notification);
}

void run_alert_loop(AlertChecker& checker, const WorkerPacing& pacing)
{
    while (pacing.running()) {
        const std::chrono::steady_clock::time_point start = pacing.now();
        if (Log::Debugging()) {
            const std::time_t wallStart = pacing.wallTime();
            struct tm local;
            char text[32];
            if (localtime_r(&wallStart, &local) && asctime_r(&local, text))
                Log::Debug("Start check for alerts: %s", text);
        }
        checker.Check();
        const std::chrono::steady_clock::duration elapsed = pacing.now() - start;
        Log::Debug("Check for alerts took: %gs", whole_seconds(elapsed));
        const std::chrono::steady_clock::duration pause = alert_pause(elapsed);
        if (pause > std::chrono::steady_clock::duration::zero() && !pacing.sleep(pause))
            return;
    }
}
