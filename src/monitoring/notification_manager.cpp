#include "monitoring/notification_manager.h"

#include <syslog.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "config/configuration.h"
#include "config/effective_settings.h"
#include "platform/background_threads.h"
#include "platform/log.h"
#include "platform/stop_line.h"
#include "service/connection.h"

namespace {

constexpr int kDefaultSyslogPort = 514;

}  // namespace

// Shared with the sender threads, so that a send in flight outlives the manager harmlessly.
struct NotificationManager::State {
    explicit State(NotificationEnvironment environment) : env(std::move(environment)) {}

    void Send(const Notification& notification);
    void Drain();
    void Finished(const std::string& identifier);

    const NotificationEnvironment env;
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::set<std::string> activeIdentifiers;
    // The identifiers handed to the senders and not yet sent or given up, one entry per
    // notification: a later Fire of one is a duplicate, however long the service takes.
    std::multiset<std::string> underWay;
    std::deque<Notification> pendingNotifications;
    std::size_t senders = 0;
    bool closed = false;
    bool allowed = true;
    bool blocked = false;
    std::chrono::steady_clock::time_point blockStart;
    std::chrono::seconds blockDuration{0};
};

void NotificationManager::State::Send(const Notification& notification)
{
    std::string error;
    if (!env.send(notification, error)) {
        if (!error.empty())
            syslog(LOG_ERR, "Error sending notification: %s", error.c_str());
        return;
    }
    Log::Debug("Notification sent with id: %s:   %s", notification.identifier.c_str(), notification.GetText().c_str());
    std::lock_guard lock(mutex);
    activeIdentifiers.insert(notification.identifier);
}

// A notification handed to a sender was sent (its identifier is active now) or not (a later Fire
// sends it again).
void NotificationManager::State::Finished(const std::string& identifier)
{
    std::lock_guard lock(mutex);
    const auto found = underWay.find(identifier);
    if (found != underWay.end())
        underWay.erase(found);
}

// One sender: takes the oldest waiting notification until none waits.
void NotificationManager::State::Drain()
{
    for (;;) {
        std::unique_lock lock(mutex);
        if (pendingNotifications.empty() || closed) {
            --senders;
            idle.notify_all();
            return;
        }
        const Notification next = std::move(pendingNotifications.front());
        pendingNotifications.pop_front();
        lock.unlock();
        Send(next);
        Finished(next.identifier);
    }
}

NotificationEnvironment default_notification_environment()
{
    NotificationEnvironment env;
    env.maintenanceMode = [] { return ::configuration().GetMaintenanceMode(); };
    env.syslogSettings = [] { return Core::EffectiveSettings::Instance().GetSyslogSettings(); };
    env.computerName = [] { return ::configuration().GetComputerName(); };
    env.groupName = [] { return ::configuration().GetGroupName(); };
    env.send = [](const Notification& notification, std::string& error) {
        Connection connection;
        if (connection.sendNotification(notification_record(notification)))
            return true;
        error = connection.stopped() ? std::string() : connection.lastError;
        return false;
    };
    env.sendSyslog = send_syslog_message;
    env.startThread = [](std::function<void()> body) {
        return Util::BackgroundThreads::Instance().Start(std::move(body), "notify-send");
    };
    env.now = [] { return std::chrono::steady_clock::now(); };
    env.wallTime = [] { return std::chrono::system_clock::now(); };
    return env;
}

NotificationManager::NotificationManager(NotificationEnvironment environment)
    : state_(std::make_shared<State>(std::move(environment)))
{
}

NotificationManager::~NotificationManager()
{
    std::deque<Notification> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        dropped.swap(state_->pendingNotifications);
        state_->idle.notify_all();
    }
    if (dropped.empty())
        return;
    std::string names;
    for (const Notification& notification : dropped)
        names += (names.empty() ? "" : ", ") + notification.identifier;
    Util::StopLine::Name("%zu notification(s) not sent: %s", dropped.size(), names.c_str());
}

int NotificationManager::Fire(const Notification& notification)
{
    const NotificationEnvironment& env = state_->env;
    Log::Debug("About to fire notification %s with priority %s", notification.identifier.c_str(),
               priority_name(notification.priority).c_str());
    if (env.maintenanceMode())
        return 0;
    const bool alwaysSent = is_always_sent_type(notification.type);
    if (IsActive(notification.identifier) && !alwaysSent) {
        Log::Debug("Delete notification: %s", notification.identifier.c_str());
        return 0;
    }

    if (IsSendingAllowed()) {
        bool startSender = false;
        {
            std::unique_lock lock(state_->mutex);
            // Handed to a sender already (or sent since the look above): it goes once, however
            // long the service takes.
            if (!alwaysSent &&
                (state_->underWay.count(notification.identifier) != 0 ||
                 state_->activeIdentifiers.count(notification.identifier) != 0)) {
                lock.unlock();
                Log::Debug("Delete notification: %s", notification.identifier.c_str());
                return 0;
            }
            if (state_->pendingNotifications.size() >= kMaxPending) {
                const std::string& dropped = state_->pendingNotifications.front().identifier;
                syslog(LOG_WARNING, "Too many notifications waiting; dropped %s", dropped.c_str());
                state_->underWay.erase(state_->underWay.find(dropped));
                state_->pendingNotifications.pop_front();
            }
            state_->pendingNotifications.push_back(notification);
            state_->underWay.insert(notification.identifier);
            if (state_->senders < kMaxSenders) {
                ++state_->senders;
                startSender = true;
            }
        }
        if (startSender && !env.startThread([state = state_] { state->Drain(); })) {
            // No thread for a sender: none could be made (that was logged), or the daemon's stop
            // has closed its threads while the stop still gives a notification time to reach the
            // service. Unless another sender drains what waits, this thread sends it, so that it
            // goes now rather than with a later fire that may never come.
            bool sendHere = false;
            {
                std::lock_guard lock(state_->mutex);
                sendHere = state_->senders == 1;
                if (!sendHere) {
                    --state_->senders;
                    state_->idle.notify_all();
                }
            }
            if (sendHere)
                state_->Drain();
        }
    }

    const SyslogSettings syslogSettings = env.syslogSettings();
    if (syslogSettings.EnableSyslog.value_or(false)) {
        const int port = syslogSettings.SyslogPort ? *syslogSettings.SyslogPort : kDefaultSyslogPort;
        Log::Debug("Trying to send notification with id: %s to syslog (server: %s, port: %d)",
                   notification.identifier.c_str(), syslogSettings.SyslogServer.c_str(), port);
        SyslogMessage message;
        message.computerName = env.computerName();
        message.groupName = env.groupName();
        message.time = std::chrono::system_clock::to_time_t(env.wallTime());
        message.isNotification = true;
        message.text = notification.GetText();
        env.sendSyslog(syslogSettings.SyslogServer, port, message);
    }
    return 1;
}

bool NotificationManager::IsActive(const std::string& identifier) const
{
    bool active = false;
    {
        std::lock_guard lock(state_->mutex);
        active = state_->activeIdentifiers.count(identifier) != 0;
    }
    Log::Debug("Notification id: %s is active: %s", identifier.c_str(), active ? "true" : "false");
    return active;
}

bool NotificationManager::IsSendingAllowed() const
{
    const auto now = state_->env.now();
    std::lock_guard lock(state_->mutex);
    if (!state_->allowed)
        return false;
    if (!state_->blocked)
        return true;
    return now - state_->blockStart > state_->blockDuration;
}

void NotificationManager::Send(const Notification& notification)
{
    state_->Send(notification);
}

void NotificationManager::ResumeNotification(const std::string& identifier)
{
    std::lock_guard lock(state_->mutex);
    state_->activeIdentifiers.erase(identifier);
}

void NotificationManager::ResumeAllNotifications()
{
    std::lock_guard lock(state_->mutex);
    state_->activeIdentifiers.clear();
}

void NotificationManager::SetAllowed(bool allowed)
{
    std::lock_guard lock(state_->mutex);
    state_->allowed = allowed;
}

void NotificationManager::BlockFor(std::chrono::seconds duration)
{
    const auto now = state_->env.now();
    std::lock_guard lock(state_->mutex);
    state_->blockStart = now;
    state_->blockDuration = duration;
    state_->blocked = true;
}

void NotificationManager::AllowNotifications()
{
    std::lock_guard lock(state_->mutex);
    state_->allowed = true;
    state_->blocked = false;
}

void NotificationManager::AddActiveNotifications(const std::vector<std::string>& identifiers)
{
    std::lock_guard lock(state_->mutex);
    state_->activeIdentifiers.insert(identifiers.begin(), identifiers.end());
}

bool NotificationManager::WaitIdle(std::chrono::steady_clock::duration bound) const
{
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, bound, [this] {
        return state_->senders == 0 && (state_->pendingNotifications.empty() || state_->closed);
    });
}

std::size_t NotificationManager::Senders() const
{
    std::lock_guard lock(state_->mutex);
    return state_->senders;
}

std::size_t NotificationManager::Pending() const
{
    std::lock_guard lock(state_->mutex);
    return state_->pendingNotifications.size();
}

void block_notifications(NotificationManager* manager, const std::string* argument)
{
    if (!manager || !argument)
        return;
    const char* begin = argument->c_str();
    char* end = nullptr;
    errno = 0;
    const long long minutes = std::strtoll(begin, &end, 10);
    const bool rest = end != begin + argument->size();
    if (rest || minutes <= 0) {
        manager->SetAllowed(false);
        return;
    }
    const long long bounded = minutes > kMaxBlockMinutes ? kMaxBlockMinutes : minutes;
    manager->BlockFor(std::chrono::seconds(bounded * 60));
}
