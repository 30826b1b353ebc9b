// The data-collection pass, every 5 seconds: processor and memory samples into the usage
// histories, the network interfaces registered when they change, the broadcast list, the
// traffic histories, and the starts of the watchers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "collectors/data.h"
#include "monitoring/usage_figures.h"

using InterfacePairs = std::vector<std::pair<std::string, std::string>>;  // (MAC, IPv4)

struct CollectionEnvironment {
    // The data source, or null.
    std::function<Data::IDataSource*()> dataSource;
    // RegisterNetworkInterfacesV2; true when the service took the list.
    std::function<bool(const InterfacePairs&)> registerInterfaces;
    // Starts a counted detached thread (the watchers' workers); false when none started.
    std::function<bool(std::function<void()>)> startThread;
    // The monotonic clock of the watchers' periods.
    std::function<std::chrono::steady_clock::time_point()> now;
};

// A watcher of the collection pass: on every pass (period zero) or on its own period, one run
// at a time. With nothing configured it starts nothing, and the pass empties its results
// instead; otherwise its runs go to a worker of its own. The running flag is cleared and the end
// time (monotonic) stored when a run returns.
//
// A run that ended before the next pass started counts its period from the start of its own
// pass, compared with the start of a later one: what the run and the passes' own work took does
// not hold the next run back a whole pass. A run still running when the next pass started counts
// from its end, compared with the time a later pass looks. A pass that comes up to kPeriodSlack
// before the period is over starts the run: passes keep their pace to the millisecond, not to
// the nanosecond.
struct Watcher {
    static constexpr std::chrono::seconds kEveryPass{0};
    static constexpr std::chrono::milliseconds kPeriodSlack{100};

    Watcher(const char* name, std::chrono::seconds period, std::function<bool()> hasTargets,
            std::function<void()> body, std::function<void()> clear)
        : name(name), period(period), hasTargets(std::move(hasTargets)), body(std::move(body)), clear(std::move(clear))
    {
    }
    const char* name;
    std::chrono::seconds period;
    std::function<bool()> hasTargets;  // the configured list is not empty
    std::function<void()> body;
    std::function<void()> clear;  // replaces the results with empty ones
    std::atomic<bool> running{false};
    // The minimum until the first run has returned.
    std::atomic<std::chrono::steady_clock::time_point> lastRun{std::chrono::steady_clock::time_point::min()};
    // The passes' own (one thread): the start of the pass that started the last run (the minimum
    // before the first), and whether that run was still running when the next pass started.
    std::chrono::steady_clock::time_point startingPass = std::chrono::steady_clock::time_point::min();
    bool overran = false;
};

// The thread name of the watchers' workers.
inline constexpr char kWatcherThreadName[] = "watcher";

// A long-lived counted thread for one watcher's runs: started with the first run handed to it,
// it sleeps until the next one or a stop.
class WatcherWorker {
public:
    using StartThread = std::function<bool(std::function<void()>)>;

    WatcherWorker(const char* name, StartThread startThread);
    ~WatcherWorker();
    WatcherWorker(const WatcherWorker&) = delete;
    WatcherWorker& operator=(const WatcherWorker&) = delete;

    // Hands a run over, to start once the one under way (if any) has returned; false when one is
    // already waiting, the worker was stopped or its thread could not be started (logged).
    bool Run(std::function<void()> run);
    // The thread ends once the run under way returns; later runs are refused.
    void Stop();

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::function<void()> next;
        bool stopping = false;
        bool started = false;
    };
    static void Serve(const std::shared_ptr<Shared>& shared);

    const char* name_;
    StartThread startThread_;
    std::shared_ptr<Shared> shared_;
};

class DataCollector {
public:
    // The figures outlive the collector.
    DataCollector(CollectionEnvironment environment, Monitoring::UsageFigures& figures);
    // Stops the workers.
    ~DataCollector();
    DataCollector(const DataCollector&) = delete;
    DataCollector& operator=(const DataCollector&) = delete;

    // One pass (collect_data); its start is the `now` of its watchers' periods.
    void Collect();
    void RegisterNetworkInterfaces(const std::vector<Data::NetworkInterfaceData>& adapters);
    void RefreshBroadcastAddresses(const std::vector<Data::NetworkInterfaceData>& adapters);
    void CollectNetworkUsage();
    // Ends every watcher's worker once its run under way returns; no run starts after it.
    void StopWatchers();

    // In order: the service and ping watchers (every pass), then the certificate, web-site and
    // port watchers (by their periods).
    std::vector<std::shared_ptr<Watcher>> watchers;

private:
    void StartWatcher(const std::shared_ptr<Watcher>& watcher, std::chrono::steady_clock::time_point passStart);

    CollectionEnvironment env_;
    Monitoring::UsageFigures& figures_;
    std::mutex workersMutex_;
    bool workersStopped_ = false;
    std::map<const Watcher*, std::unique_ptr<WatcherWorker>> workers_;
};

// How the worker threads pace themselves and end.
struct WorkerPacing {
    std::function<bool()> running;
    // The monotonic clock of the passes' lengths.
    std::function<std::chrono::steady_clock::time_point()> now;
    // The wall clock of the passes' start lines.
    std::function<std::time_t()> wallTime;
    // Sleeps so long or until a stop request; false when stopping.
    std::function<bool(std::chrono::steady_clock::duration pause)> sleep;
};

// The whole seconds of a span, as the passes and the alert checks log them.
double whole_seconds(std::chrono::steady_clock::duration span);

// The pause after a collection pass that took `elapsed`: the rest of its 5 s, so that passes
// start 5 s apart, or a full 5 s after a pass of 5 s or more.
std::chrono::steady_clock::duration collection_pause(std::chrono::steady_clock::duration elapsed);
// The pause after an alert pass: the rest of its 15 s, none after a pass of 15 s or more.
std::chrono::steady_clock::duration alert_pause(std::chrono::steady_clock::duration elapsed);

// collect_data_thread's loop: passes while running.
void run_collection_loop(DataCollector& collector, const WorkerPacing& pacing);
