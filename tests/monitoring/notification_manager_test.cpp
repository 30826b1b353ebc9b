// The notification manager over a recording send, a settable clock and counted threads.
#include "monitoring/notification_manager.h"

#include <syslog.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/background_threads.h"
#include "support/config_test_support.h"
#include "support/log_capture.h"
#include "support/stop_line_capture.h"

namespace {

using namespace std::chrono_literals;

struct SyslogCopy {
    std::string server;
    int port;
    SyslogMessage message;
};

// What the manager sees of the world; every call is recorded.
struct FakeWorld {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> sent;
    std::vector<SyslogCopy> copies;
    bool sendSucceeds = true;
    std::string failure = "service down";  // the error of a failed send
    bool stalled = false;
    int inFlight = 0;
    std::atomic<bool> maintenance{false};
    std::atomic<bool> threadsStart{true};
    SyslogSettings syslog;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    std::chrono::system_clock::time_point wall{std::chrono::hours(24 * 365 * 50)};

    void Stall()
    {
        std::lock_guard lock(mutex);
        stalled = true;
    }
    void Release()
    {
        std::lock_guard lock(mutex);
        stalled = false;
        changed.notify_all();
    }
    void WaitInFlight(int count)
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 60s, [&] { return inFlight >= count; });
    }
    std::vector<std::string> Sent()
    {
        std::lock_guard lock(mutex);
        return sent;
    }
    // Time passes: both clocks move.
    void Advance(std::chrono::steady_clock::duration by)
    {
        std::lock_guard lock(mutex);
        now += by;
        wall += by;
    }
    // The wall clock is set: it alone moves.
    void StepWall(std::chrono::system_clock::duration by)
    {
        std::lock_guard lock(mutex);
        wall += by;
    }
};

NotificationEnvironment FakeEnvironment(FakeWorld& world, Util::BackgroundThreads& threads)
{
    NotificationEnvironment env;
    env.maintenanceMode = [&world] { return world.maintenance.load(); };
    env.syslogSettings = [&world] {
        std::lock_guard lock(world.mutex);
        return world.syslog;
    };
    env.computerName = [] { return "pc"; };
    env.groupName = [] { return "grp"; };
    env.send = [&world](const Notification& notification, std::string& error) {
        std::unique_lock lock(world.mutex);
        ++world.inFlight;
        world.changed.notify_all();
        world.changed.wait(lock, [&] { return !world.stalled; });
        --world.inFlight;
        if (!world.sendSucceeds) {
            error = world.failure;
            return false;
        }
        world.sent.push_back(notification.identifier);
        return true;
    };
    env.sendSyslog = [&world](const std::string& server, int port, const SyslogMessage& message) {
        std::lock_guard lock(world.mutex);
        world.copies.push_back({server, port, message});
    };
    env.startThread = [&world, &threads](std::function<void()> body) {
        return world.threadsStart && threads.Start(std::move(body));
    };
    env.now = [&world] {
        std::lock_guard lock(world.mutex);
        return world.now;
    };
    env.wallTime = [&world] {
        std::lock_guard lock(world.mutex);
        return world.wall;
    };
    return env;
}

Notification Make(NotificationType type, const std::string& key)
{
    Notification notification(type, key, NotificationPriority::Elevated, "computer");
    NotificationMessage line;
    line.templateId = static_cast<int>(NotificationTemplate::Startup);
    line.parameters = {"pc", "grp"};
    notification.AddTitle(line);
    notification.AddMessage(line);
    return notification;
}

class NotificationManagerTest : public ::testing::Test {
protected:
    Support::TestConfiguration testSettings;  // debug on; first, so that it outlives the rest
    void SetUp() override
    {
        Support::FlushStopLine();
        Support::ClearLog();
    }
    void TearDown() override
    {
        world.Release();
        manager.reset();
        EXPECT_TRUE(threads.WaitIdle(60s));
    }
    void Settle() { ASSERT_TRUE(manager->WaitIdle(60s)); }

    FakeWorld world;
    Util::BackgroundThreads threads;
    std::unique_ptr<NotificationManager> manager = std::make_unique<NotificationManager>(FakeEnvironment(world, threads));
};

TEST_F(NotificationManagerTest, MaintenanceModeDropsEverything)
{
    world.maintenance = true;
    world.syslog.EnableSyslog = true;
    world.syslog.SyslogServer = "logs";
    EXPECT_EQ(manager->Fire(Make(NotificationType::STARTUP, "1")), 0);
    Settle();
    EXPECT_TRUE(world.Sent().empty());
    EXPECT_TRUE(world.copies.empty());
}

TEST_F(NotificationManagerTest, DuplicateIsDroppedUntilResumed)
{
    const Notification alert = Make(NotificationType::LOW_HDD_FREE_SPACE, "0_/data_10");
    EXPECT_EQ(manager->Fire(alert), 1);
    Settle();
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "About to fire notification LOW_HDD_FREE_SPACE_0_/data_10 with priority Elevated"));
    EXPECT_TRUE(manager->IsActive(alert.identifier));

    EXPECT_EQ(manager->Fire(alert), 0);
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Delete notification: LOW_HDD_FREE_SPACE_0_/data_10"));
    manager->ResumeNotification("something else");
    EXPECT_EQ(manager->Fire(alert), 0);

    manager->ResumeNotification(alert.identifier);
    EXPECT_EQ(manager->Fire(alert), 1);
    Settle();
    EXPECT_EQ(world.Sent(), (std::vector<std::string>{alert.identifier, alert.identifier}));

    manager->AddActiveNotifications({"A_1", "B_2"});
    EXPECT_TRUE(manager->IsActive("B_2"));
    manager->ResumeAllNotifications();
    EXPECT_FALSE(manager->IsActive("A_1"));
    EXPECT_FALSE(manager->IsActive(alert.identifier));
}

TEST_F(NotificationManagerTest, AlwaysSentTypesIgnoreActiveIdentifiers)
{
    manager->AddActiveNotifications({"STARTUP_-1", "SHUTDOWN_-1", "USER_LOGGED_IN_3", "USER_LOGGED_OUT_3", "LOW_MEMORY_k"});
    EXPECT_EQ(manager->Fire(Make(NotificationType::STARTUP, "-1")), 1);
    EXPECT_EQ(manager->Fire(Make(NotificationType::SHUTDOWN, "-1")), 1);
    EXPECT_EQ(manager->Fire(Make(NotificationType::USER_LOGGED_IN, "3")), 1);
    EXPECT_EQ(manager->Fire(Make(NotificationType::USER_LOGGED_OUT, "3")), 1);
    EXPECT_EQ(manager->Fire(Make(NotificationType::LOW_MEMORY, "k")), 0);
    Settle();
    EXPECT_EQ(world.Sent().size(), 4u);
}

TEST_F(NotificationManagerTest, FailedSendIsLoggedAndForgotten)
{
    world.sendSucceeds = false;
    const Notification alert = Make(NotificationType::PORT_NOT_AVAILABLE, "k");
    EXPECT_EQ(manager->Fire(alert), 1);
    Settle();
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Error sending notification: service down"));
    EXPECT_FALSE(manager->IsActive(alert.identifier));
    world.sendSucceeds = true;
    EXPECT_EQ(manager->Fire(alert), 1);
    Settle();
    EXPECT_EQ(world.Sent(), (std::vector<std::string>{alert.identifier}));
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Notification sent with id: PORT_NOT_AVAILABLE_k:   "
                                           "The computer 'pc' in group 'grp' is up and running\n"));
}

// A send that the daemon's stop ended (an empty error: its exchange logged that) is no error here;
// what still waits when the manager goes at the end is named in one item of the stop's line.
TEST_F(NotificationManagerTest, AtAStopNothingIsLoggedAsAnErrorAndWhatWaitsIsNamed)
{
    world.sendSucceeds = false;
    world.failure = "";
    EXPECT_EQ(manager->Fire(Make(NotificationType::PORT_NOT_AVAILABLE, "k")), 1);
    Settle();
    // The only sender is held by a slow exchange, and no other thread starts: these wait for it.
    world.Stall();
    manager->Fire(Make(NotificationType::PORT_NOT_AVAILABLE, "held"));
    world.WaitInFlight(1);
    world.threadsStart = false;
    manager->Fire(Make(NotificationType::PING_ERROR, "a"));
    manager->Fire(Make(NotificationType::PING_ERROR, "b"));
    manager.reset();
    EXPECT_THAT(Support::FlushStopLine(),
                testing::ElementsAre("2 notification(s) not sent: PING_ERROR_a, PING_ERROR_b"));
    world.Release();
    ASSERT_TRUE(threads.WaitIdle(60s));
    for (const Support::LogLine& line : Support::LoggedLines())
        EXPECT_NE(line.text.rfind("Error sending notification", 0), 0u) << line.text;
}

// A notification is on its way from the moment Fire takes it: while it waits for a sender or its
// exchange is slow, later passes' fires of the same identifier are dropped, so it is sent once; a
// send that failed leaves it to the next fire. Types that always go are never held back.
TEST_F(NotificationManagerTest, OneOnItsWayIsSentOnceHoweverSlowTheService)
{
    world.Stall();
    std::vector<Notification> busy;  // every sender held by a slow exchange
    for (std::size_t i = 0; i < NotificationManager::kMaxSenders; ++i) {
        busy.push_back(Make(NotificationType::PORT_NOT_AVAILABLE, std::to_string(i) + "_local_TCP"));
        EXPECT_EQ(manager->Fire(busy.back()), 1);
    }
    world.WaitInFlight(static_cast<int>(NotificationManager::kMaxSenders));
    const Notification waiting = Make(NotificationType::WEB_SITE_ERROR, "S_http://s.test/");
    EXPECT_EQ(manager->Fire(waiting), 1);
    for (int pass = 0; pass < 3; ++pass) {
        for (const Notification& notification : busy)
            EXPECT_EQ(manager->Fire(notification), 0);
        EXPECT_EQ(manager->Fire(waiting), 0);
        EXPECT_EQ(manager->Fire(Make(NotificationType::STARTUP, "-1")), 1);
    }
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Delete notification: PORT_NOT_AVAILABLE_0_local_TCP"));
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Delete notification: WEB_SITE_ERROR_S_http://s.test/"));
    world.Release();
    Settle();
    std::vector<std::string> sent = world.Sent();
    for (const Notification& notification : busy)
        EXPECT_EQ(std::count(sent.begin(), sent.end(), notification.identifier), 1) << notification.identifier;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), waiting.identifier), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "STARTUP_-1"), 3);

    // A send that fails while later fires are dropped: the next fire after it sends it again.
    world.sendSucceeds = false;
    world.Stall();
    const Notification retried = Make(NotificationType::PORT_NOT_AVAILABLE, "9_local_TCP");
    EXPECT_EQ(manager->Fire(retried), 1);
    world.WaitInFlight(1);
    EXPECT_EQ(manager->Fire(retried), 0);
    world.Release();
    Settle();
    EXPECT_FALSE(manager->IsActive(retried.identifier));
    world.sendSucceeds = true;
    EXPECT_EQ(manager->Fire(retried), 1);
    Settle();
    sent = world.Sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), retried.identifier), 1);
    EXPECT_EQ(manager->Fire(retried), 0);
}

TEST_F(NotificationManagerTest, BlockCommand)
{
    struct Case {
        const char* argument;
        std::chrono::system_clock::duration blockedFor;  // zero: without end
    };
    const Case cases[] = {
        {"30", 30min},
        {" +30", 30min},
        {"99999999999999999999", std::chrono::minutes(kMaxBlockMinutes)},
        // 40000000 minutes in seconds wrapped a 32-bit long; it is held at the longest block.
        {"40000000", std::chrono::minutes(kMaxBlockMinutes)},
        {"5256000", std::chrono::minutes(5256000)},
        {"0", {}},
        {"-5", {}},
        {"", {}},
        {"30x", {}},
        {"30 ", {}},
        {"-99999999999999999999", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        manager->AllowNotifications();
        const std::string argument = c.argument;
        block_notifications(manager.get(), &argument);
        EXPECT_FALSE(manager->IsSendingAllowed());
        EXPECT_EQ(manager->Fire(Make(NotificationType::STARTUP, "1")), 1);
        if (c.blockedFor == std::chrono::steady_clock::duration::zero()) {
            world.Advance(std::chrono::hours(24 * 365 * 20));
            EXPECT_FALSE(manager->IsSendingAllowed());
        } else {
            world.Advance(c.blockedFor);
            EXPECT_FALSE(manager->IsSendingAllowed());
            world.Advance(1s);
            EXPECT_TRUE(manager->IsSendingAllowed());
        }
        manager->AllowNotifications();
        EXPECT_TRUE(manager->IsSendingAllowed());
    }
    Settle();
    EXPECT_TRUE(world.Sent().empty());

    // A block without end outlasts a later timed block; a missing argument changes nothing.
    const std::string zero = "0", thirty = "30";
    block_notifications(manager.get(), &zero);
    block_notifications(manager.get(), &thirty);
    world.Advance(31min);
    EXPECT_FALSE(manager->IsSendingAllowed());
    block_notifications(manager.get(), nullptr);
    block_notifications(nullptr, &thirty);
    manager->AllowNotifications();
    block_notifications(manager.get(), nullptr);
    EXPECT_TRUE(manager->IsSendingAllowed());
}

TEST_F(NotificationManagerTest, SyslogCopyWhileBlocked)
{
    manager->SetAllowed(false);
    EXPECT_EQ(manager->Fire(Make(NotificationType::STARTUP, "1")), 1);
    EXPECT_TRUE(world.copies.empty());  // EnableSyslog unset

    world.syslog.EnableSyslog = false;
    manager->Fire(Make(NotificationType::STARTUP, "1"));
    EXPECT_TRUE(world.copies.empty());

    world.syslog.EnableSyslog = true;
    world.syslog.SyslogServer = "logs.example";
    EXPECT_EQ(manager->Fire(Make(NotificationType::STARTUP, "1")), 1);
    world.syslog.SyslogPort = 1514;
    manager->Fire(Make(NotificationType::STARTUP, "2"));
    Settle();
    EXPECT_TRUE(world.Sent().empty());
    ASSERT_EQ(world.copies.size(), 2u);
    EXPECT_EQ(world.copies[0].server, "logs.example");
    EXPECT_EQ(world.copies[0].port, 514);
    EXPECT_EQ(world.copies[1].port, 1514);
    const SyslogMessage& message = world.copies[0].message;
    EXPECT_TRUE(message.isNotification);
    EXPECT_EQ(message.text, "The computer 'pc' in group 'grp' is up and running\n");
    EXPECT_EQ(message.computerName, "pc");
    EXPECT_EQ(message.groupName, "grp");
    EXPECT_EQ(message.facility, 3);
    EXPECT_EQ(message.severity, 6);
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Trying to send notification with id: STARTUP_1 to syslog "
                                           "(server: logs.example, port: 514)"));
}

// The wall clock steps a day forward during a 30-minute block, then two days back: the block
// ends after its 30 minutes, and each syslog copy carries the wall clock's time.
TEST_F(NotificationManagerTest, BlocksRunOnTheMonotonicClockAndCopiesCarryTheWallClock)
{
    world.syslog.EnableSyslog = true;
    world.syslog.SyslogServer = "logs.example";
    const std::chrono::system_clock::time_point start = world.wall;
    manager->BlockFor(30min);
    world.StepWall(24h);
    EXPECT_FALSE(manager->IsSendingAllowed());
    manager->Fire(Make(NotificationType::STARTUP, "1"));
    world.StepWall(-48h);
    world.Advance(30min);
    EXPECT_FALSE(manager->IsSendingAllowed());
    world.Advance(1s);
    EXPECT_TRUE(manager->IsSendingAllowed());
    manager->Fire(Make(NotificationType::STARTUP, "2"));
    Settle();
    EXPECT_EQ(world.Sent(), std::vector<std::string>{"STARTUP_2"});
    ASSERT_EQ(world.copies.size(), 2u);
    EXPECT_EQ(world.copies[0].message.time, std::chrono::system_clock::to_time_t(start + 24h));
    EXPECT_EQ(world.copies[1].message.time, std::chrono::system_clock::to_time_t(start - 24h + 30min + 1s));
}

TEST_F(NotificationManagerTest, ConcurrentFiresAreAllSent)
{
    std::vector<std::thread> firing;
    for (int i = 0; i < 50; ++i)
        firing.emplace_back([this, i] { manager->Fire(Make(NotificationType::PING_ERROR, std::to_string(i))); });
    for (std::thread& thread : firing)
        thread.join();
    Settle();
    EXPECT_EQ(world.Sent().size(), 50u);
}

TEST_F(NotificationManagerTest, StalledServiceKeepsTheBounds)
{
    world.Stall();
    const std::size_t fired = NotificationManager::kMaxSenders + NotificationManager::kMaxPending + 10;
    for (std::size_t i = 0; i < fired; ++i) {
        if (i == NotificationManager::kMaxSenders)
            world.WaitInFlight(static_cast<int>(NotificationManager::kMaxSenders));
        manager->Fire(Make(NotificationType::PING_ERROR, std::to_string(i)));
        EXPECT_LE(manager->Senders(), NotificationManager::kMaxSenders);
        EXPECT_LE(manager->Pending(), NotificationManager::kMaxPending);
    }
    world.WaitInFlight(static_cast<int>(NotificationManager::kMaxSenders));
    EXPECT_EQ(threads.Running(), NotificationManager::kMaxSenders);
    EXPECT_FALSE(manager->WaitIdle(50ms));
    world.Release();
    Settle();
    const std::vector<std::string> sent = world.Sent();
    EXPECT_EQ(sent.size(), NotificationManager::kMaxSenders + NotificationManager::kMaxPending);
    // The oldest waiting ones were dropped; the newest made it.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "PING_ERROR_" + std::to_string(fired - 1)), 1);
    bool dropped = false;
    for (const Support::LogLine& line : Support::LoggedLines())
        dropped = dropped || line.text.rfind("Too many notifications waiting; dropped PING_ERROR_", 0) == 0;
    EXPECT_TRUE(dropped);
    // One dropped from the queue is no longer on its way: a later fire sends it.
    const Notification again = Make(NotificationType::PING_ERROR, std::to_string(NotificationManager::kMaxSenders));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), again.identifier), 0);
    EXPECT_EQ(manager->Fire(again), 1);
    Settle();
    const std::vector<std::string> after = world.Sent();
    EXPECT_EQ(std::count(after.begin(), after.end(), again.identifier), 1);
}

TEST_F(NotificationManagerTest, DestroyedWithASendInFlight)
{
    world.Stall();
    manager->Fire(Make(NotificationType::PING_ERROR, "a"));
    manager->Fire(Make(NotificationType::PING_ERROR, "b"));
    world.WaitInFlight(1);
    manager.reset();
    world.Release();
    ASSERT_TRUE(threads.WaitIdle(60s));
    // The send in flight finished; the waiting ones went with the manager.
    EXPECT_LE(world.Sent().size(), 2u);
    EXPECT_GE(world.Sent().size(), 1u);
}

// Where no sender thread starts (the daemon's stop closed its threads, or none could be made), the
// thread that fires sends the notification itself, unless a sender that runs will take it.
TEST_F(NotificationManagerTest, WithoutASenderThreadTheThreadThatFiresSends)
{
    world.threadsStart = false;
    EXPECT_EQ(manager->Fire(Make(NotificationType::PING_ERROR, "a")), 1);
    EXPECT_EQ(world.Sent(), (std::vector<std::string>{"PING_ERROR_a"}));
    EXPECT_EQ(manager->Senders(), 0u);
    EXPECT_EQ(manager->Pending(), 0u);

    world.threadsStart = true;
    world.Stall();
    manager->Fire(Make(NotificationType::PING_ERROR, "b"));
    world.WaitInFlight(1);
    world.threadsStart = false;
    // Returns at once: the sender held by the slow exchange takes it next.
    manager->Fire(Make(NotificationType::PING_ERROR, "c"));
    EXPECT_EQ(manager->Pending(), 1u);
    world.Release();
    Settle();
    EXPECT_EQ(world.Sent(), (std::vector<std::string>{"PING_ERROR_a", "PING_ERROR_b", "PING_ERROR_c"}));
}

}  // namespace
