// The one way out for every notification: drops it in maintenance mode, while the service holds
// the same event as active and while one of the same identifier is on its way to it, sends the
// rest with SendNotification from a few sender threads (oldest first), and copies each to the
// remote syslog server when that is enabled.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/agent_settings.h"
#include "monitoring/notification.h"
#include "monitoring/syslog_sender.h"

// What the manager reads and calls; every member must be set.
struct NotificationEnvironment {
    std::function<bool()> maintenanceMode;
    std::function<SyslogSettings()> syslogSettings;
    std::function<std::string()> computerName;
    std::function<std::string()> groupName;
    // One SendNotification exchange: true when the service took it, else false and the error;
    // an empty error when the daemon's stop ended the exchange, which logged that itself.
    std::function<bool(const Notification&, std::string& error)> send;
    std::function<void(const std::string& server, int port, const SyslogMessage&)> sendSyslog;
    // Starts a counted detached thread; false when none started (the daemon's stop closed them,
    // or none could be made): the thread that fired then sends, unless a sender runs.
    std::function<bool(std::function<void()>)> startThread;
    // The monotonic clock of the blocks.
    std::function<std::chrono::steady_clock::time_point()> now;
    // The wall clock of the syslog copies.
    std::function<std::chrono::system_clock::time_point()> wallTime;
};

// The process-wide configuration and settings, a new Connection per send, the syslog sender
// and the counted background threads.
NotificationEnvironment default_notification_environment();

class NotificationManager {
public:
    // Sender threads at once, and notifications waiting for them; past that the oldest waiting
    // one is dropped.
    static constexpr std::size_t kMaxSenders = 4;
    static constexpr std::size_t kMaxPending = 256;

    explicit NotificationManager(NotificationEnvironment environment = default_notification_environment());
    // Forgets the waiting notifications, in one line that names them; a send in flight finishes
    // without the manager.
    ~NotificationManager();
    NotificationManager(const NotificationManager&) = delete;
    NotificationManager& operator=(const NotificationManager&) = delete;

    // 0 when dropped (maintenance mode, duplicate), else 1 (also when only copied to syslog
    // because sending is blocked). A duplicate has an active identifier, or one handed to a sender
    // that has not yet been sent or given up (a failed send is offered again by the next Fire).
    int Fire(const Notification& notification);
    bool IsActive(const std::string& identifier) const;
    bool IsSendingAllowed() const;
    // One SendNotification exchange; a success marks the identifier active.
    void Send(const Notification& notification);

    void ResumeNotification(const std::string& identifier);
    void ResumeAllNotifications();
    void SetAllowed(bool allowed);
    void BlockFor(std::chrono::seconds duration);
    void AllowNotifications();
    void AddActiveNotifications(const std::vector<std::string>& identifiers);

    // Waits until nothing waits and no sender runs; false when the bound passed first.
    bool WaitIdle(std::chrono::steady_clock::duration bound) const;
    std::size_t Senders() const;
    std::size_t Pending() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Longest block a command can set: ten years.
constexpr long long kMaxBlockMinutes = 10LL * 365 * 24 * 60;

// BLOCK_NOTIFICATIONS: whole minutes block for that long; zero, a negative number, an empty
// text or text after the number block without end. A missing argument does nothing.
void block_notifications(NotificationManager* manager, const std::string* argument);
