// The alert pass over seeded samples, settings, drives and processes, with a settable clock and
// a recording fire.
#include "monitoring/resource_alerts.h"

#include <syslog.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/background_threads.h"
#include "platform/scope_guard.h"
#include "support/child_process.h"
#include "support/config_test_support.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

Data::DriveData Drive(const std::string& mount, std::uint64_t total, std::uint64_t free)
{
    Data::DriveData drive;
    drive.mountPoint = mount;
    drive.totalBytes = total;
    drive.freeBytes = free;
    return drive;
}

Types::ProcessInfo Process(int pid, const std::string& command, double cpu, std::uint64_t resident,
                           double memoryPercent = 0)
{
    Types::ProcessInfo process;
    process.pid = pid;
    process.command = command;
    process.cpuUsage = cpu;
    process.residentMemory = resident;
    process.memoryUsage = memoryPercent;
    return process;
}

class AlertTest : public ::testing::Test {
protected:
    Support::TestConfiguration testSettings;  // debug on; first, so that it outlives the rest
    void SetUp() override { Support::ClearLog(); }

    AlertChecker& Checker()
    {
        if (checker_)
            return *checker_;
        AlertEnvironment env;
        env.now = [this] { return Now(); };
        env.wallTime = [this] { return wall; };
        env.computerName = [] { return "pc1"; };
        env.groupName = [] { return "Lab"; };
        env.computerIdentifier = [] { return "comp-id"; };
        env.resourceSettings = [this] { return resources; };
        env.storageSettings = [this] { return storage; };
        env.localDiskSettings = [this] { return local; };
        env.cpuUsage = [this] { return cpu; };
        env.memory = [this] { return memory; };
        env.drives = [this] { return drives; };
        env.processes = [this] { return listProcesses ? listProcesses() : processes; };
        env.startThread = startThread;
        env.fire = [this](const Notification& notification) {
            std::lock_guard lock(firedMutex);
            fired.push_back(notification);
        };
        checker_ = std::make_unique<AlertChecker>(env);
        return *checker_;
    }
    std::chrono::steady_clock::time_point Now() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs));
    }
    // Passes 15 s apart; the identifiers fired on the way.
    std::vector<std::string> Passes(int count)
    {
        std::vector<std::string> identifiers;
        for (int i = 0; i < count; ++i) {
            {
                std::lock_guard lock(firedMutex);
                fired.clear();
            }
            Checker().Check();
            for (const Notification& notification : Fired())
                identifiers.push_back(notification.identifier);
            nowMs += 15000;
            wall += 15;
        }
        return identifiers;
    }
    std::vector<Notification> Fired()
    {
        std::lock_guard lock(firedMutex);
        return fired;
    }

    long long nowMs = 1000000000;  // the monotonic clock, in milliseconds
    std::time_t wall = 1700000000;
    std::vector<ResourceNotificationSettings> resources;
    std::vector<StorageNotificationSettings> storage;
    std::vector<LowHddSpaceNotification> local;
    int cpu = 0;
    MemoryFigures memory{1000, 10000};
    std::optional<std::vector<Data::DriveData>> drives;
    std::vector<Types::ProcessInfo> processes;  // in ps's order
    // When set, makes the process list instead (on the checker's threads, when startThread is set).
    std::function<std::vector<Types::ProcessInfo>()> listProcesses;
    std::function<bool(std::function<void()>)> startThread;
    std::mutex firedMutex;
    std::vector<Notification> fired;
    std::unique_ptr<AlertChecker> checker_;
};

ResourceNotificationSettings LowMemorySettings(int profile, int percentage, int minutes)
{
    ResourceNotificationSettings settings;
    settings.ProfileId = profile;
    settings.SendNotificationOnLowMemory = true;
    settings.LowMemoryPercentage = percentage;
    settings.LowMemoryTimeInterval = std::chrono::minutes(minutes);
    return settings;
}

TEST_F(AlertTest, LowMemoryFiresAfterItsMinutesAndAgain)
{
    resources = {LowMemorySettings(-1, 20, 5)};
    memory = {1000, 10000};  // 10 % free
    Checker().Check();
    ASSERT_EQ(Checker().lowMemoryState.count("-1_20_5"), 1u);
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Check for low memory: trigger values:  percentage: 20, minutes: 5"));
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Last_free_memory: 1000"));
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Free memory percent: 10%"));
    nowMs += 299000;
    Checker().Check();
    EXPECT_TRUE(fired.empty());
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Last time checked for low memory: 299 sec ago."));
    nowMs += 1000;
    Checker().Check();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].identifier, "LOW_MEMORY_-1_20_5");
    EXPECT_EQ(fired[0].priority, NotificationPriority::Normal);
    EXPECT_EQ(fired[0].computerIdentifier, "comp-id");
    EXPECT_EQ(Checker().lowMemoryState.count("-1_20_5"), 0u);
    nowMs += 15000;
    Checker().Check();
    EXPECT_EQ(Checker().lowMemoryState.count("-1_20_5"), 1u);

    // Back at 20 % free: the record goes, nothing fires.
    memory = {2000, 10000};
    nowMs += 15000;
    Checker().Check();
    EXPECT_TRUE(Checker().lowMemoryState.empty());
    EXPECT_EQ(fired.size(), 1u);
}

// The wall clock steps a day forward while the condition holds, then two days back: the
// condition is old enough after its five minutes of the monotonic clock, neither sooner nor later.
TEST_F(AlertTest, WallClockStepsNeitherAgeNorHoldBackACondition)
{
    constexpr std::time_t kDay = 24 * 60 * 60;
    resources = {LowMemorySettings(-1, 20, 5)};
    memory = {1000, 10000};  // 10 % free
    EXPECT_TRUE(Passes(1).empty());
    wall += kDay;
    EXPECT_TRUE(Passes(9).empty());
    wall -= 2 * kDay;
    EXPECT_TRUE(Passes(10).empty()) << "4 min 45 s";
    EXPECT_EQ(Passes(1), std::vector<std::string>{"LOW_MEMORY_-1_20_5"}) << "5 min";
}

// Passes start 15 s apart, but a check may look a moment sooner in a later pass than in the one
// that first saw its condition: a span 10 ms short of the wait is the wait, one a second or a
// pass short is not.
TEST_F(AlertTest, ASpanAMomentShortOfItsWaitCountsAsHeld)
{
    const std::uint64_t G = 1000000000ULL;
    ResourceNotificationSettings cpuProfile;
    cpuProfile.ProfileId = 2;
    cpuProfile.SendNotificationOnCPUUsage = true;
    cpuProfile.CPUUsagePercentage = 90;
    cpuProfile.CPUUsageTimeInterval = std::chrono::minutes(1);
    cpuProfile.SendNotificationOnBelowCPUUsage = true;
    cpuProfile.BelowCPUUsagePercentage = 10;
    cpuProfile.BelowCPUUsageTimeInterval = std::chrono::minutes(1);
    StorageNotificationSettings diskProfile;
    diskProfile.ProfileId = 2;
    diskProfile.SendNotificationOnLowStorageSpaceSystem = true;
    diskProfile.LowStorageSpaceSystem = 10;
    diskProfile.LowStorageSpaceSystemPercentage = true;
    struct Kind {
        const char* identifier;
        long long waitMs;
        std::function<void()> arrange;
    };
    const Kind kinds[] = {
        {"LOW_MEMORY_2_20_1", 60000, [&] { resources = {LowMemorySettings(2, 20, 1)}; }},
        {"HIGH_CPU_USAGE_2_90_1", 60000,
         [&] {
             resources = {cpuProfile};
             cpu = 95;
         }},
        {"LOW_CPU_USAGE_2_10_1", 60000,
         [&] {
             resources = {cpuProfile};
             cpu = 5;
         }},
        {"LOW_HDD_FREE_SPACE_2_/_10", 30000,
         [&] {
             storage = {diskProfile};
             drives = std::vector<Data::DriveData>{Drive("/", 100 * G, 5 * G)};
         }},
    };
    const std::pair<long long, bool> shortBy[] = {{10, true}, {1000, false}, {15000, false}};
    memory = {1000, 10000};  // 10 % free
    for (const Kind& kind : kinds) {
        for (const auto& [shortMs, held] : shortBy) {
            SCOPED_TRACE(std::string(kind.identifier) + ", " + std::to_string(shortMs) + " ms short");
            checker_.reset();
            resources.clear();
            storage.clear();
            kind.arrange();
            Checker().Check();
            nowMs += kind.waitMs - shortMs;
            fired.clear();
            Checker().Check();
            ASSERT_EQ(fired.size(), held ? 1u : 0u);
            if (held) {
                EXPECT_EQ(fired[0].identifier, kind.identifier);
            }
        }
    }
}

TEST_F(AlertTest, LowMemoryNotificationListsTopProcessesWithJsonParameters)
{
    resources = {LowMemorySettings(4, 20, 0)};
    resources[0].PrioritySendNotificationOnLowMemory = NotificationPriority::Critical;
    memory = {1000000, 4000000000};
    // Highest share first: 42, 7, idle (no resident memory: left out), 8, 9; the sixth is cut.
    processes = {
        Process(10, "sixth", 0, 1, 0.1), Process(8, "c", 0, 1, 0.4), Process(42, "my \"app\" \\ x", 0, 2000000000, 50),
        Process(1, "idle", 0, 0, 0.9),   Process(9, "d", 0, 1, 0.3), Process(7, "b", 0, 1500, 1)};
    Checker().Check();
    EXPECT_TRUE(fired.empty());
    nowMs += 1000;
    Checker().Check();
    ASSERT_EQ(fired.size(), 1u);
    const Notification& notification = fired[0];
    EXPECT_EQ(notification.identifier, "LOW_MEMORY_4_20_0");
    EXPECT_EQ(notification.priority, NotificationPriority::Critical);
    EXPECT_EQ(notification.GetText(),
              "The free memory on the computer 'pc1' in group 'Lab' is below 20% (1.00 MB free of 4.00 GB) for the last 0 minutes\n"
              "Top Processes:\n"
              "42 (my \"app\" \\ x): 2.00 GB\n"
              "7 (b): 1.50 KB\n"
              "8 (c): 1 B\n"
              "9 (d): 1 B\n");
    ASSERT_EQ(notification.messages.size(), 7u);
    EXPECT_EQ(notification.messages[0].messageType, MessageType::Title);
    EXPECT_EQ(notification.messages[0].controlValue, 0);
    EXPECT_EQ(notification.parameters,
              "{\"totalMemory\" : \"4000000000\",\"freeMemoryMB\" : \"1000000\",\"totalUsagePercentage\" : \"0\","
              "\"processName\" : \"42\",\"processFileName\" : \"my \\\"app\\\" \\\\ x\",\"processUsagePercentage\" : \"50\"}");

    // The parameters are JSON: python3 reads them back.
    const Support::TempFolder folder;
    const std::string path = folder.Write("low-memory.json", notification.parameters);
    const Support::ToolRun run =
        Support::RunShell(std::string(VEXHOLM_PYTHON3) +
                          " -c 'import json,sys; print(json.load(open(sys.argv[1]))[\"processFileName\"])' " + path);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "my \"app\" \\ x\n");
}

// A process list that ends only when the test lets it, and counts how often it was made.
class HeldList {
public:
    std::vector<Types::ProcessInfo> Make(const std::vector<Types::ProcessInfo>& processes)
    {
        std::unique_lock lock(mutex_);
        ++made_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        return processes;
    }
    void Release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int Made()
    {
        std::lock_guard lock(mutex_);
        return made_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int made_ = 0;
    bool released_ = false;
};

// LOW_MEMORY and HIGH_CPU_USAGE come due in one pass: their top processes come from one ps made
// beside the pass, so the pass's later checks and the passes after it run while ps hangs, and
// each notification goes once the list is there, with its own top processes.
TEST_F(AlertTest, TopProcessesAreMadeBesideThePass)
{
    ResourceNotificationSettings settings = LowMemorySettings(1, 20, 1);
    settings.SendNotificationOnCPUUsage = true;
    settings.CPUUsagePercentage = 90;
    settings.CPUUsageTimeInterval = std::chrono::minutes(1);
    resources = {settings};
    memory = {1000, 10000};
    cpu = 95;
    processes = {Process(7, "cache", 1.0, 8000, 80), Process(12, "burn", 90.0, 100, 1)};
    HeldList held;
    Util::BackgroundThreads threads;
    startThread = [&threads](std::function<void()> body) { return threads.Start(std::move(body)); };
    listProcesses = [&] { return held.Make(processes); };
    const auto end = Util::MakeScopeGuard([&] {
        held.Release();
        EXPECT_TRUE(threads.WaitIdle(std::chrono::seconds(60)));
    });
    int laterChecks = 0;
    Checker().laterChecks = {[&] { ++laterChecks; }};

    EXPECT_TRUE(Passes(5).empty());  // at 0 to 60 s: both come due on the last, whose ps hangs
    ASSERT_TRUE(Support::WaitUntil([&] { return held.Made() == 1; }));
    EXPECT_TRUE(Passes(2).empty());
    EXPECT_EQ(laterChecks, 7);
    held.Release();
    ASSERT_TRUE(Support::WaitUntil([&] { return Fired().size() == 2; }));
    EXPECT_EQ(held.Made(), 1);
    for (const Notification& notification : Fired()) {
        if (notification.type == NotificationType::LOW_MEMORY)
            EXPECT_EQ(notification.GetText().substr(notification.GetText().find("Top Processes:")),
                      "Top Processes:\n7 (cache): 8.00 KB\n12 (burn): 100 B\n");
        else
            EXPECT_EQ(notification.GetText().substr(notification.GetText().find("Top Processes:")),
                      "Top Processes:\n12 (burn): 90.00%\n7 (cache): 1.00%\n");
    }
}

// Without a thread for the list, or with too many notifications waiting for the one being made,
// a notification goes at once without its top processes.
TEST_F(AlertTest, NotificationsGoWithoutTopProcessesWhenTheListCannotBeWaitedFor)
{
    resources = {LowMemorySettings(1, 20, 0)};  // fires every second pass
    memory = {1000, 10000};
    processes = {Process(7, "cache", 1.0, 8000, 80)};
    startThread = [](std::function<void()>) { return false; };
    EXPECT_EQ(Passes(2), (std::vector<std::string>{"LOW_MEMORY_1_20_0"}));
    EXPECT_EQ(Fired()[0].messages.size(), 2u);
    EXPECT_TRUE(
        Support::Logged(LOG_ERR, "Could not start top-processes; the notifications go without their process list"));

    checker_.reset();
    HeldList held;
    Util::BackgroundThreads threads;
    startThread = [&threads](std::function<void()> body) { return threads.Start(std::move(body)); };
    listProcesses = [&] { return held.Make(processes); };
    const auto end = Util::MakeScopeGuard([&] {
        held.Release();
        EXPECT_TRUE(threads.WaitIdle(std::chrono::seconds(60)));
    });
    // One list being made, as many waiting for it as may, and one more.
    const std::size_t firing = AlertChecker::kMaxWaitingForProcesses + 2;
    {
        std::lock_guard lock(firedMutex);
        fired.clear();
    }
    for (std::size_t pass = 0; pass < 2 * firing; ++pass) {
        Checker().Check();
        nowMs += 15000;
    }
    ASSERT_TRUE(Support::WaitUntil([&] { return Fired().size() == 1; }));
    EXPECT_EQ(Fired()[0].messages.size(), 2u);
    EXPECT_TRUE(Support::Logged(LOG_WARNING, "Too many notifications wait for a process list; these go without it"));
    held.Release();
    ASSERT_TRUE(Support::WaitUntil([&] { return Fired().size() == firing; }));
    EXPECT_EQ(held.Made(), 1);
}

TEST_F(AlertTest, NoMemorySampleMeansNoLowMemoryCheck)
{
    resources = {LowMemorySettings(-1, 20, 0)};
    memory = {0, 0};
    EXPECT_TRUE(Passes(3).empty());
    EXPECT_TRUE(Checker().lowMemoryState.empty());
    // Missing settings skip the record.
    resources[0].LowMemoryTimeInterval.reset();
    memory = {1, 100};
    EXPECT_TRUE(Passes(3).empty());
}

TEST_F(AlertTest, CpuUsageAboveAndBelow)
{
    ResourceNotificationSettings settings;
    settings.ProfileId = 3;
    settings.SendNotificationOnCPUUsage = true;
    settings.CPUUsagePercentage = 90;
    settings.CPUUsageTimeInterval = std::chrono::minutes(1);
    settings.SendNotificationOnBelowCPUUsage = true;
    settings.BelowCPUUsagePercentage = 10;
    settings.BelowCPUUsageTimeInterval = std::chrono::minutes(1);
    ResourceNotificationSettings other = settings;
    other.ProfileId = 5;
    resources = {settings, other};

    // Exactly at the percentages: neither.
    cpu = 90;
    EXPECT_TRUE(Passes(6).empty());
    cpu = 10;
    EXPECT_TRUE(Passes(6).empty());

    cpu = 95;
    processes = {Process(14, "bg", 3.5, 0), Process(13, "idle", 0.0, 0), Process(12, "burn", 80.456, 0)};
    EXPECT_EQ(Passes(5), (std::vector<std::string>{"HIGH_CPU_USAGE_3_90_1", "HIGH_CPU_USAGE_5_90_1"}));
    fired.clear();
    Checker().highCpuState.clear();
    Checker().Check();
    nowMs += 60000;
    Checker().Check();
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].GetText(),
              "The CPU usage on computer 'pc1' in group 'Lab' is above 90% for the last 1 minutes\n"
              "Top Processes:\n12 (burn): 80.46%\n14 (bg): 3.50%\n");
    EXPECT_EQ(fired[0].messages[0].controlValue, 1);
    EXPECT_EQ(fired[0].parameters, "{\"usage\" : \"95\",\"topProcessId\" : \"12\",\"topProcessName\" : \"12\","
                                   "\"topProcessFileName\" : \"burn\",\"topProcessUsage\" : \"80\"}");

    cpu = 2;
    fired.clear();
    Checker().Check();
    nowMs += 60000;
    Checker().Check();
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].identifier, "LOW_CPU_USAGE_3_10_1");
    EXPECT_EQ(fired[0].GetText(), "The CPU usage on computer 'pc1' in group 'Lab' is below 10% for the last 1 minutes\n");
    EXPECT_EQ(fired[0].parameters, "");
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Check for high CPU: trigger values: percentage: 90, minutes: 1 "));
}

TEST_F(AlertTest, HighCpuWithoutUsageHasNoParameters)
{
    ResourceNotificationSettings settings;
    settings.SendNotificationOnCPUUsage = true;
    settings.CPUUsagePercentage = -1;
    settings.CPUUsageTimeInterval = std::chrono::minutes(0);
    resources = {settings};
    cpu = 0;
    processes = {Process(12, "burn", 1.0, 0)};
    Passes(2);
    Checker().highCpuState.clear();
    fired.clear();
    Checker().Check();
    Checker().Check();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].parameters, "");
}

TEST(MountPoints, ExcludedByWholeComponents)
{
    const std::pair<const char*, bool> cases[] = {
        {"/snap", true},       {"/snap/core/1", true}, {"/snapshots", false}, {"/boot", true},
        {"/boot/efi", true},   {"/bootleg", false},    {"/run/user/0", true}, {"/running", false},
        {"/system", false},    {"/sys", true},         {"/var/lib/lxcfs", true}, {"/var/lib", false},
        {"/", false},          {"/home", false},       {"/dev/shm", true},
    };
    for (const auto& [mount, excluded] : cases)
        EXPECT_EQ(is_excluded_mount_point(mount), excluded) << mount;
}

TEST(FreeSpaceThresholds, SizesSaturateAndNonPositiveNeverFire)
{
    EXPECT_EQ(FreeSpaceThreshold::Gigabytes(5).bytes, 5000000000ULL);
    EXPECT_EQ(FreeSpaceThreshold::Gigabytes(0).bytes, 0u);
    EXPECT_EQ(FreeSpaceThreshold::Gigabytes(-3).bytes, 0u);
    EXPECT_EQ(FreeSpaceThreshold::Gigabytes(INT64_MAX).bytes, UINT64_MAX);
    EXPECT_FALSE(FreeSpaceThreshold::Gigabytes(1).isPercentage);
}

TEST_F(AlertTest, DiskSelectionThresholdsAndTiming)
{
    const std::uint64_t G = 1000000000ULL;
    drives = std::vector<Data::DriveData>{Drive("/", 100 * G, 9 * G), Drive("/home", 100 * G, 50 * G),
                                          Drive("/data", 10 * G, 5 * G - 1), Drive("/snapshots", 100 * G, 1),
                                          Drive("/boot", 100 * G, 1), Drive("/zero", 0, 0)};
    StorageNotificationSettings profile;
    profile.ProfileId = 9;
    profile.SendNotificationOnLowStorageSpaceSystem = true;
    profile.LowStorageSpaceSystem = 10;
    profile.LowStorageSpaceSystemPercentage = true;
    profile.SendNotificationOnLowStorageSpaceOther = true;
    profile.LowStorageSpaceOther = 5;  // gigabytes
    profile.PrioritySendNotificationOnLowStorageSpaceOther = NotificationPriority::Critical;
    storage = {profile};
    local = {{"/home", 50, NotificationPriority::Low}, {"/data", 60, NotificationPriority::Low}};

    // Fires on the third pass, 30 s after the one that recorded it.
    EXPECT_TRUE(Passes(2).empty());
    EXPECT_EQ(Checker().diskState.count("9_/data_5000000000"), 1u);
    EXPECT_EQ(Checker().diskState.count("9_/_10"), 1u);
    EXPECT_EQ(Checker().diskState.count("0_/home_50"), 0u);  // exactly at the threshold
    fired.clear();
    Checker().Check();
    std::vector<std::string> identifiers;
    for (const Notification& notification : fired)
        identifiers.push_back(notification.identifier);
    EXPECT_EQ(identifiers, (std::vector<std::string>{"LOW_HDD_FREE_SPACE_9_/_10", "LOW_HDD_FREE_SPACE_9_/data_5000000000",
                                                     "LOW_HDD_FREE_SPACE_9_/snapshots_5000000000", "LOW_HDD_FREE_SPACE_0_/data_60"}));
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Could not find hdd info with path: /zero"));

    const Notification& size = fired[1];
    EXPECT_EQ(size.priority, NotificationPriority::Critical);
    EXPECT_EQ(size.GetText(), "The free space on disk drive /data on the computer 'pc1' in group 'Lab' is below 5000 MB "
                              "(5.00 GB free of 10.0 GB)\n");
    EXPECT_EQ(size.parameters, "{\"partitionId\" : \"/data\",\"partitionName\" : \"/data\",\"totalSize\" : \"10000\","
                               "\"freeSizeInPercentage\" : \"49\",\"freeSizeInMB\" : \"5000\"}");
    EXPECT_EQ(fired[0].GetText(), "The free space on disk drive / on the computer 'pc1' in group 'Lab' is below 10% "
                                  "(9.00 GB free of 100 GB)\n");

    // Any profile disabling local entries drops them for the whole pass.
    StorageNotificationSettings quiet;
    quiet.DisableLocalStorageNotifications = true;
    storage = {quiet, profile};
    Checker().diskState.clear();
    const std::vector<std::string> later = Passes(3);
    EXPECT_EQ(std::count(later.begin(), later.end(), "LOW_HDD_FREE_SPACE_0_/data_60"), 0);
    EXPECT_EQ(later.size(), 3u);

    // Without a drive list nothing is looked at.
    drives.reset();
    Checker().diskState.clear();
    EXPECT_TRUE(Passes(3).empty());
}

TEST_F(AlertTest, LaterChecksRunInOrderAfterTheResourceChecks)
{
    std::vector<int> order;
    Checker().laterChecks = {[&] { order.push_back(4); }, [&] { order.push_back(5); }};
    Checker().Check();
    EXPECT_EQ(order, (std::vector<int>{4, 5}));

    WorkerPacing pacing;
    int passes = 0;
    std::vector<std::chrono::steady_clock::duration> pauses;
    pacing.running = [&] { return passes++ < 3; };
    pacing.now = [this] { return Now(); };
    pacing.wallTime = [this] { return wall; };
    testSettings.SetDebug(false);
    pacing.sleep = [&](std::chrono::steady_clock::duration pause) {
        pauses.push_back(pause);
        return true;
    };
    run_alert_loop(Checker(), pacing);
    EXPECT_EQ(pauses, std::vector<std::chrono::steady_clock::duration>(3, std::chrono::seconds(15)));
}

// Passes of 3 s, the wall clock stepping a day back within the first and two days forward within
// the second: the pauses follow the monotonic clock, the passes' start lines the wall clock.
TEST_F(AlertTest, PassLengthsAndStartLinesTakeTheirOwnClocks)
{
    constexpr std::time_t kDay = 24 * 60 * 60;
    const std::time_t wallStart = wall;
    const std::time_t steps[] = {-kDay, 2 * kDay, 0};
    std::size_t passes = 0;
    Checker().laterChecks = {[&] {
        nowMs += 3000;
        wall += 3 + steps[passes++];
    }};
    WorkerPacing pacing;
    std::vector<long long> pauses;  // whole seconds
    pacing.running = [&] { return pauses.size() < 3; };
    pacing.now = [this] { return Now(); };
    pacing.wallTime = [this] { return wall; };
    pacing.sleep = [&](std::chrono::steady_clock::duration pause) {
        const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(pause).count();
        pauses.push_back(seconds);
        nowMs += seconds * 1000;
        wall += seconds;
        return true;
    };
    run_alert_loop(Checker(), pacing);
    EXPECT_EQ(pauses, (std::vector<long long>{12, 12, 12}));
    for (const std::time_t start : {wallStart, wallStart + 15 - kDay, wallStart + 30 + kDay})
        EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Start check for alerts: " + Support::LocalTimeText(start))) << start;
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Check for alerts took: 3s"));
}

// Passes start 15 s apart whatever part of a second they take; one of 15 s or more is followed by
// the next at once.
TEST_F(AlertTest, PassesStartFifteenSecondsApart)
{
    struct Case {
        long long passMs, gapMs;
    };
    for (const Case c :
         {Case{0, 15000}, Case{900, 15000}, Case{14999, 15000}, Case{15000, 15000}, Case{21500, 21500}}) {
        SCOPED_TRACE(c.passMs);
        std::vector<long long> starts;
        Checker().laterChecks = {[&] {
            starts.push_back(nowMs);
            nowMs += c.passMs;
        }};
        WorkerPacing pacing;
        pacing.running = [&] { return starts.size() < 4; };
        pacing.now = [this] { return Now(); };
        pacing.wallTime = [this] { return wall; };
        pacing.sleep = [&](std::chrono::steady_clock::duration pause) {
            nowMs += std::chrono::ceil<std::chrono::milliseconds>(pause).count();
            return true;
        };
        run_alert_loop(Checker(), pacing);
        for (std::size_t i = 1; i < starts.size(); ++i)
            EXPECT_EQ(starts[i] - starts[i - 1], c.gapMs) << i;
    }
}

}  // namespace
