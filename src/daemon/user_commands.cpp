#include "daemon/user_commands.h"

#include <syslog.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "config/configuration.h"
#include "config/effective_settings.h"
#include "daemon/kill_process.h"
#include "daemon/record_converters.h"
#include "monitoring/user_sessions.h"
#include "platform/background_threads.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "service/connection.h"

namespace {

constexpr auto kLoginPollPeriod = std::chrono::seconds(10);

std::optional<std::vector<Data::SessionData>> read_sessions(const Agent& agent)
{
    if (!agent.dataSource || !agent.dataSource->GetOsCollector())
        return std::nullopt;
    return agent.dataSource->GetOsCollector()->GetLoggedInUsers();
}

void log_failed_run(const char* tag, const std::unique_ptr<Util::IProcess>& run)
{
    // The output is copied only for the line.
    if ((!run || !run->Succeeded()) && Log::Debugging())
        Log::Debug("## %s() ## - Command output: %s", tag, run ? run->GetOutput().c_str() : "");
}

void fire_session_notifications(const DaemonContext& context, bool login, const Data::SessionData& session)
{
    const std::vector<Notification> notifications = user_session_notifications(
        login, session, Core::EffectiveSettings::Instance().GetEventNotificationSettings(),
        configuration().GetComputerName(), configuration().GetGroupName(), context.identifier());
    for (const Notification& notification : notifications) {
        if (context.agent.notifications)
            context.agent.notifications->Fire(notification);
        if (login)
            Log::Debug("## user_login_logout_notification_thread() ## - User %s login on %s from %s",
                       session.userName.c_str(), session.sessionName.c_str(), session.clientName.c_str());
        else
            Log::Debug("## user_login_logout_notification_thread() ## - User: %s logout from %s",
                       session.userName.c_str(), session.clientName.c_str());
    }
}

}  // namespace

void send_message_to_all_logged_in_users_thread(const DaemonContext& context, const std::string& text)
{
    const std::unique_ptr<Util::IProcessFactory> processes = context.agent.utilFactory.CreateProcessFactory();
    if (!processes)
        return;
    log_failed_run("send_message_to_all_logged_in_users_thread", send_message_to_all_users(*processes, text));
}

void send_message_to_logged_in_user_thread(const DaemonContext& context, const std::string& argument)
{
    Agent& agent = context.agent;
    if (!agent.dataSource)
        return;
    UserMessage message;
    switch (parse_user_message(argument, message)) {
    case UserMessageError::BadInput:
        syslog(LOG_ERR, " ## send_message_to_logged_in_user_thread() ## - Bad input parameters");
        return;
    case UserMessageError::BadPid:
        syslog(LOG_ERR, " ## send_message_to_logged_in_user_thread() ## - Bad pid");
        return;
    case UserMessageError::None:
        break;
    }
    // The session is looked up under the lock; write runs after it, so that a terminal that
    // stops reading holds up neither the login watcher nor the other user commands.
    std::optional<Data::SessionData> target;
    {
        std::lock_guard lock(agent.sessionsMutex);
        const std::optional<std::vector<Data::SessionData>> sessions = read_sessions(agent);
        if (!sessions)
            return;
        for (const Data::SessionData& session : *sessions) {
            if (session.sessionId == message.sessionId) {
                target = session;
                break;
            }
        }
    }
    if (!target)
        return;
    if (Log::Debugging())
        syslog(LOG_ERR, " ## send_message_to_logged_in_user_thread() ## - Send message: %s to username: %s , tty: %s",
               message.text.c_str(), target->userName.c_str(), target->sessionName.c_str());
    const std::unique_ptr<Util::IProcessFactory> processes = agent.utilFactory.CreateProcessFactory();
    if (processes)
        log_failed_run("send_message_to_logged_in_user_thread",
                       send_message_to_user(*processes, target->userName, target->sessionName, message.text));
}

void logoff_user_thread(const DaemonContext& context, const std::string& argument)
{
    const std::optional<int> pid = Util::ToInt(argument);
    if (!pid) {
        syslog(LOG_ERR, " ## send_message_to_logged_in_user_thread() ## - Bad pid");
        return;
    }
    terminate_process(*pid, context.agent.stop);
}

void logoff_all_logged_in_users_thread(const DaemonContext& context)
{
    Agent& agent = context.agent;
    if (!agent.dataSource)
        return;
    std::optional<std::vector<Data::SessionData>> sessions;
    {
        std::lock_guard lock(agent.sessionsMutex);
        sessions = read_sessions(agent);
    }
    if (!sessions)
        return;
    std::vector<int> ids;
    for (const Data::SessionData& session : *sessions) {
        if (Log::Debugging())
            syslog(LOG_ERR, "## logoff_all_logged_in_users_thread() ## - Logoff user: %s, tty: %s",
                   session.userName.c_str(), session.sessionName.c_str());
        ids.push_back(session.sessionId);
    }
    // One grace for all of them, and no lock held meanwhile.
    terminate_processes(ids, agent.stop);
}

void get_logged_in_users_thread(const DaemonContext& context)
{
    syslog(LOG_DEBUG, "Gathering login users...");
    Agent& agent = context.agent;
    if (!agent.dataSource)
        return;
    std::lock_guard lock(agent.sessionsMutex);
    const std::optional<std::vector<Data::SessionData>> sessions = read_sessions(agent);
    if (!sessions)
        return;
    const std::vector<Core::LoggedInUserRecord> users =
        convert_logged_in_users(*sessions, std::chrono::system_clock::now());
    const std::unique_ptr<Connection> connection = context.connect();
    connection->setLoggedInUsers(context.identifier(), users);
}

void user_login_logout_notification_thread(const DaemonContext& context)
{
    Agent& agent = context.agent;
    if (Log::Debugging())
        syslog(LOG_ERR, "## user_login_logout_notification_thread() ##");
    KnownSessions known;
    if (const std::optional<std::vector<Data::SessionData>> sessions = read_sessions(agent))
        known = known_sessions(*sessions);
    // The data source outlives this thread: shutdown waits for it before releasing the source.
    while (agent.stop.WaitFor(kLoginPollPeriod)) {
        if (!agent.dataSource)
            return;
        std::lock_guard lock(agent.sessionsMutex);
        const SessionChanges changes = poll_sessions(known, read_sessions(agent));
        for (const Data::SessionData& session : changes.loggedIn)
            fire_session_notifications(context, true, session);
        for (const Data::SessionData& session : changes.loggedOut)
            fire_session_notifications(context, false, session);
    }
}

void start_user_login_watcher(const DaemonContext& context)
{
    if (!Util::BackgroundThreads::Instance().Start([&context] { user_login_logout_notification_thread(context); },
                                                   "sessions"))
        syslog(LOG_ERR, "Could not start %s", "user_login_logout_notification_thread");
}
