#include "monitoring/user_sessions.h"

#include <climits>

#include "monitoring/resource_alerts.h"
#include "platform/strings.h"

namespace {

std::unique_ptr<Util::IProcess> run_with_input(Util::IProcessFactory& processes, const std::string& program,
                                               const std::vector<std::string>& arguments, const std::string& text)
{
    Util::RunOptions options;
    options.input = text + "\n";
    options.outputLimit = 4096;
    options.timeLimit = kMessageToolTimeLimit;
    return processes.CreateProcess(program, arguments, options);
}

}  // namespace

std::unique_ptr<Util::IProcess> send_message_to_all_users(Util::IProcessFactory& processes, const std::string& text)
{
    return run_with_input(processes, kWallPath, {}, text);
}

std::unique_ptr<Util::IProcess> send_message_to_user(Util::IProcessFactory& processes, const std::string& userName,
                                                     const std::string& line, const std::string& text)
{
    // write takes no "--": a name that would read as an option is not passed.
    if (userName.empty() || line.empty() || userName[0] == '-' || line[0] == '-')
        return nullptr;
    return run_with_input(processes, kWritePath, {userName, line}, text);
}

UserMessageError parse_user_message(const std::string& argument, UserMessage& message)
{
    const std::size_t comma = argument.find(',');
    if (comma == std::string::npos)
        return UserMessageError::BadInput;
    const std::optional<int> id = Util::ToInt(argument.substr(0, comma));
    if (!id)
        return UserMessageError::BadPid;
    message.sessionId = *id;
    message.text = argument.substr(comma + 1);
    return UserMessageError::None;
}

KnownSessions known_sessions(const std::vector<Data::SessionData>& sessions)
{
    KnownSessions known;
    for (const Data::SessionData& session : sessions)
        known[session.sessionId] = session;
    return known;
}

SessionChanges poll_sessions(KnownSessions& known, const std::optional<std::vector<Data::SessionData>>& current)
{
    SessionChanges changes;
    if (!current)
        return changes;
    KnownSessions present;
    for (const Data::SessionData& session : *current) {
        present.emplace(session.sessionId, session);
        if (known.count(session.sessionId) == 0) {
            changes.loggedIn.push_back(session);
            known[session.sessionId] = session;
        }
    }
    for (auto entry = known.begin(); entry != known.end();) {
        if (present.count(entry->first) == 0) {
            changes.loggedOut.push_back(entry->second);
            entry = known.erase(entry);
        } else {
            ++entry;
        }
    }
    return changes;
}

std::vector<Notification> user_session_notifications(bool login, const Data::SessionData& session,
                                                     const std::vector<EventNotificationSettings>& profiles,
                                                     const std::string& computerName,
                                                     const std::string& groupName,
                                                     const std::string& computerIdentifier)
{
    std::vector<Notification> notifications;
    for (const EventNotificationSettings& profile : profiles) {
        const std::optional<bool>& enabled =
            login ? profile.SendNotificationOnUserLogin : profile.SendNotificationOnUserLogout;
        if (enabled != true)
            continue;
        const std::optional<NotificationPriority>& priority =
            login ? profile.PrioritySendNotificationOnUserLogin : profile.PrioritySendNotificationOnUserLogout;
        Notification notification(login ? NotificationType::USER_LOGGED_IN : NotificationType::USER_LOGGED_OUT,
                                  profile.ProfileId, priority.value_or(NotificationPriority::Normal),
                                  computerIdentifier);
        if (login)
            notification.SetParameters("{\"userName\" : " + json_string(session.userName) + "}");
        const NotificationMessage line =
            message_line(login ? NotificationTemplate::UserLoggedIn : NotificationTemplate::UserLoggedOut, 0,
                         {session.userName, computerName, groupName, session.clientName});
        notification.AddTitle(line);
        notification.AddMessage(line);
        notifications.push_back(std::move(notification));
    }
    return notifications;
}
