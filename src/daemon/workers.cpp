#include "daemon/workers.h"

#include <syslog.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <system_error>
#include <thread>

#include "config/effective_settings.h"
#include "daemon/daemon_state.h"
#include "daemon/main_loop.h"
#include "daemon/monitors.h"
#include "monitoring/data_collection.h"
#include "monitoring/resource_alerts.h"
#include "platform/background_threads.h"
#include "platform/detached_thread.h"
#include "service/connection.h"

namespace {

constexpr auto kFirstPassCheck = std::chrono::milliseconds(100);

std::unique_ptr<DataCollector> collector;
std::unique_ptr<AlertChecker> alert_checker;
std::thread collect_data_thread;
std::thread check_for_alerts_thread;

WorkerPacing daemon_pacing()
{
    WorkerPacing pacing;
    pacing.running = [] { return stop_token.Running(); };
    pacing.now = [] { return std::time(nullptr); };
    pacing.sleep = [](int seconds) { return stop_token.WaitFor(std::chrono::seconds(seconds)); };
    return pacing;
}

std::unique_ptr<DataCollector> make_collector()
{
    CollectionEnvironment env;
    env.dataSource = [] { return data_source.get(); };
    env.registerInterfaces = [](const InterfacePairs& pairs) {
        const ConnectionPointer connection(new_connection());
        return connection->registerNetworkInterfacesV2(computer_identifier.get(), pairs);
    };
    env.startThread = [](std::function<void()> body) { return create_detached_thread(std::move(body)); };
    env.now = [] { return std::time(nullptr); };
    auto collector = std::make_unique<DataCollector>(env, usage_figures);
    collector->watchers = collection_watchers();
    return collector;
}

std::unique_ptr<AlertChecker> make_alert_checker()
{
    AlertEnvironment env;
    env.now = [] { return std::time(nullptr); };
    env.computerName = [] { return configuration().GetComputerName(); };
    env.groupName = [] { return configuration().GetGroupName(); };
    env.computerIdentifier = [] { return computer_identifier.get(); };
    env.resourceSettings = [] { return Core::EffectiveSettings::Instance().GetResourceNotificationSettings(); };
    env.storageSettings = [] { return Core::EffectiveSettings::Instance().GetStorageNotificationSettings(); };
    env.localDiskSettings = [] { return configuration().GetLowHddSpaceNotifications(); };
    env.cpuUsage = [] { return usage_figures.CurrentCpu(); };
    env.memory = [] {
        const Monitoring::UsageFigures::Memory memory = usage_figures.CurrentMemory();
        return MemoryFigures{memory.available, memory.total};
    };
    env.drives = []() -> std::optional<std::vector<Data::DriveData>> {
        if (!data_source || !data_source->GetDriveCollector())
            return std::nullopt;
        return data_source->GetDriveCollector()->GetDrivesList();
    };
    env.processes = [](Data::IProcesses::SortOrder order) -> std::vector<Types::ProcessInfo> {
        const std::unique_ptr<Data::IProcesses> processes = data_factory.CreateProcesses(util_factory);
        return processes ? processes->GetProcessesSortedBy(order) : std::vector<Types::ProcessInfo>{};
    };
    env.fire = [](const Notification& notification) {
        if (notification_manager)
            notification_manager->Fire(notification);
    };
    env.running = [] { return stop_token.Running(); };
    auto checker = std::make_unique<AlertChecker>(env);
    checker->laterChecks = watcher_alert_checks(env);
    return checker;
}

bool start_thread(std::thread& thread, const char* name, const char* threadName, std::function<void()> body)
{
    try {
        thread = std::thread([threadName, body = std::move(body)] {
            Util::SetThreadName(threadName);
            body();
        });
        return true;
    } catch (const std::system_error& error) {
        syslog(LOG_ERR, "Could not start %s: %s", name, error.what());
        return false;
    }
}

}  // namespace

void start_workers()
{
    collector = make_collector();
    alert_checker = make_alert_checker();
    if (!start_thread(collect_data_thread, "collect_data_thread", "collect",
                      [] { run_collection_loop(*collector, daemon_pacing()); }))
        return;
    if (!data_source) {
        syslog(LOG_WARNING, "No data source; the alert checks start without a first data collection");
    } else {
        while (!usage_figures.FirstDataCollected() && stop_token.WaitFor(kFirstPassCheck)) {
        }
    }
    if (!stop_token.Running())
        return;
    start_thread(check_for_alerts_thread, "check_for_alerts_thread", "alerts",
                 [] { run_alert_loop(*alert_checker, daemon_pacing()); });
}

void join_workers()
{
    if (collect_data_thread.joinable())
        collect_data_thread.join();
    // Its watchers' workers end with their runs; shutdown waits for them as for every counted thread.
    if (collector)
        collector->StopWatchers();
    if (check_for_alerts_thread.joinable())
        check_for_alerts_thread.join();
    collector.reset();
    alert_checker.reset();
}
