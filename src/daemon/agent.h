// The daemon's one owner: its long-lived objects, in start order, the state its threads share,
// and the walk of the one list of stages that starts them. The daemon's code reaches every one of
// them through the Agent it is handed (daemon_context.h), and a test makes an Agent of its own.
// Every way of ending walks the list back from where the start-up got: first each stage's halt,
// then each stage's release; an end that cannot wait for the threads left walks back the abandon
// steps only. SIGTERM's handler is the one exception: it ends the live process groups and the
// process at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "actions/automation_ad_hoc.h"
#include "actions/automation_tasks.h"
#include "actions/install_backup_agent.h"
#include "actions/terminal.h"
#include "collectors/data_factory.h"
#include "collectors/system_fields.h"
#include "config/device_identity.h"
#include "config/persistent_storage.h"
#include "monitoring/data_collection.h"
#include "monitoring/notification_manager.h"
#include "monitoring/ping.h"
#include "monitoring/resource_alerts.h"
#include "monitoring/services.h"
#include "monitoring/usage_figures.h"
#include "platform/shared_run.h"
#include "platform/stop_token.h"
#include "platform/util_factory.h"
#include "service/agent_communication_listener.h"
#include "service/inventory_records.h"

// A text that one thread replaces while others read it.
class SharedText {
public:
    std::string get() const
    {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void set(const std::string& text)
    {
        std::lock_guard lock(mutex_);
        text_ = text;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// How long a stop (SIGINT, SIGUSR1, a command) lets an exchange that carries a result (an answer,
// a notification) finish, also one that starts after the stop; past it the exchange is cut. The
// exchanges that carry nothing end at once.
inline constexpr std::chrono::seconds kDeliveryGrace{5};

// Collections under way that answer commands: a stop lets them finish, within its grace, before it
// stops what they wait on.
class CollectionsUnderWay {
public:
    void Begin()
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void End()
    {
        {
            std::lock_guard lock(mutex_);
            --count_;
        }
        done_.notify_all();
    }
    // Until none is under way, or the time.
    void WaitUntil(std::chrono::steady_clock::time_point until)
    {
        std::unique_lock lock(mutex_);
        done_.wait_until(lock, until, [this] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int count_ = 0;
};

// The registration's state: the identifier every service call sends, and what the main thread
// keeps of the last full registration and of the service's intervals.
struct RegistrationState {
    SharedText identifier;
    // Key of the last full registration; empty before one and after a failed registration.
    std::string key;
    // When the last full registration started, on the monotonic clock; none before one.
    std::optional<std::chrono::steady_clock::time_point> lastFullRegistration;
    // Seconds; the service's values once it answered.
    int minRefreshInterval = 5;
    int maxRefreshInterval = 15;
};

// The process lists that answer GET_PROCESSES: each is made once for every request that comes
// while it is being made.
using ProcessLists = Util::SharedRun<std::vector<Core::RunningProcessRecord>>;

class Agent {
public:
    // One step of the start-up and what undoes it, each slot set by name:
    //   stages.emplace_back("name").Starts(...).Halts(...).Releases(...).Abandons(...);
    struct Stage {
        explicit Stage(const char* stageName) : name(stageName) { }
        Stage& Starts(std::function<bool()> body)
        {
            start = std::move(body);
            return *this;
        }
        Stage& Halts(std::function<void()> body)
        {
            halt = std::move(body);
            return *this;
        }
        Stage& Releases(std::function<void()> body)
        {
            release = std::move(body);
            return *this;
        }
        Stage& Abandons(std::function<void()> body)
        {
            abandon = std::move(body);
            return *this;
        }

        const char* name;
        std::function<bool()> start = [] { return true; };  // false ends the start-up here
        std::function<void()> halt;  // first walk back: stops what runs
        std::function<void()> release;  // second walk back: frees what was made
        std::function<void()> abandon;  // the walk back when threads outlived their bound
    };

    // The run's one stop: every loop, wait and retry of the daemon watches it; what carries a
    // result has its grace.
    Util::StopToken stop{kDeliveryGrace};
    // Set as SIGTERM's handler begins: it ends the children at once, with no grace for what they
    // carry, and then the process. What it cut names itself as a stop's cut does.
    std::atomic<bool> terminating{false};
    // Whether a stop of either kind has begun.
    bool Stopping() const { return stop.Requested() || terminating.load(); }
    // The operating system's and the computer's services.
    Util::UtilFactory utilFactory;
    Data::DataFactory dataFactory;
    RegistrationState registration;
    // The daemon's process and program, which the updater is given.
    std::atomic<pid_t> mainPid{-1};
    std::string programPath;
    // Set once the shutdown notification went out (or must not go out).
    std::atomic<bool> skipShutdownNotification{false};

    // Written by the collection pass; readers ask it for copies.
    Monitoring::UsageFigures usageFigures;
    // The identifier's store, which also holds the instance lock.
    std::unique_ptr<Core::DeviceIdentity> identity;
    std::unique_ptr<Data::IDataSource> dataSource;
    // The drive lists of GET_HARDDRIVES under way.
    CollectionsUnderWay driveAnswers;
    // Session reads, and what follows them, take turns: the user commands and the login watcher.
    std::mutex sessionsMutex;
    // GET_ALL_STATISTICS: two requests gather one after the other.
    std::mutex allStatisticsMutex;
    // GET_PROCESSES: one list at a time; the requests that come while it is being made wait for
    // it without a thread of their own (at most kMaxWaitingProcessLists) and are answered with it.
    static constexpr std::size_t kMaxWaitingProcessLists = 256;
    ProcessLists processLists{kMaxWaitingProcessLists};
    std::unique_ptr<Core::SystemFields> systemFields;
    std::unique_ptr<Core::IPersistentStorage> storage;
    // Made only when the build's brand is the product word; empty in this build.
    std::shared_ptr<Actions::InstallMerrowBackupAgentTask> backupAgentTask;
    std::unique_ptr<Core::AgentCommunicationListener> communicationListener;
    std::unique_ptr<NotificationManager> notifications;
    // Shared with the command threads that use them, so that none outlives what it uses.
    std::shared_ptr<Actions::AutomationAdHoc> automationAdHoc;
    std::shared_ptr<Actions::AutomationTasks> automationTasks;
    std::unique_ptr<Monitoring::Services> serviceMonitor;
    std::unique_ptr<Monitoring::Ping> pingMonitor;
    // The operators' terminal sessions.
    std::unique_ptr<Actions::Terminal> terminal;
    // Made only when there is a data source.
    std::unique_ptr<Data::IReporting> reporting;
    // GET_REPORTS_STATISTICS: one at a time.
    std::mutex reportStatisticsMutex;
    // The collection pass (every 5 s) and the alert pass (every 15 s), each on a thread of its own.
    std::unique_ptr<DataCollector> collector;
    std::thread collectThread;
    std::unique_ptr<AlertChecker> alertChecker;
    std::thread alertThread;
    // The thread that takes the signals the daemon acts on (signals.h).
    std::thread signalThread;
    std::atomic<bool> signalThreadStopping{false};

    // What the start-up hands to the main loop.
    bool startupNotificationDone = false;
    // When the service answered at start-up, on the monotonic clock; none when it did not.
    std::optional<std::chrono::steady_clock::time_point> serverStartTime;
    std::optional<std::chrono::system_clock::time_point> configurationTime;

    // Walks the stages forward; the exit status when one stopped the start-up (after walking
    // back what was started), -1 when all started.
    int Start(std::vector<Stage> stages);
    // Requests the stop (which also ends the retries), drops the waiting runs, ends the live
    // process groups, then walks back.
    void Stop(int status);
    // Drops the runs still waiting for a run slot, before they fetch anything, and refuses later
    // ones: the first step of every way the daemon ends. Names them in the stop's line.
    void DropWaitingRuns();
    // Closes the counted background threads to new bodies and drops the commands and views still
    // waiting for a slot, naming them in the stop's line.
    static void DropWaitingCommands();
    // DropWaitingCommands, then waits for the counted threads within the bound; gives up (Abandon)
    // when one outlives it.
    void WaitForBackgroundThreads(std::chrono::steady_clock::duration bound);
    // Kills what is left of the process groups, walks back the abandon steps and ends the process
    // with the status the stop began with.
    [[noreturn]] void Abandon();
    // The exit status a stage's failed start ends the daemon with (1 unless the stage says).
    int failStatus = 1;
    // The status Stop was given; releases may read it.
    int stopStatus = 0;

private:
    std::vector<Stage> stages_;
    std::size_t started_ = 0;
};
