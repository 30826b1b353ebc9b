// The users logged in on the computer: messages to their terminals, the login and logout
// watch with its notifications.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/os.h"
#include "config/agent_settings.h"
#include "monitoring/notification.h"
#include "platform/process.h"

constexpr char kWallPath[] = "/usr/bin/wall";
constexpr char kWritePath[] = "/usr/bin/write";
// wall and write block on a terminal that stops reading: past this their group is killed.
constexpr std::chrono::seconds kMessageToolTimeLimit{10};

// The message, a line feed after it, on wall's standard input: no shell, and never an argument
// (wall would print a file named there). Null when the run could not be made.
std::unique_ptr<Util::IProcess> send_message_to_all_users(Util::IProcessFactory& processes, const std::string& text);
// The same through write to one user's terminal line; user and line are separate arguments
// (null, nothing run, for an empty one or one that starts with a dash).
std::unique_ptr<Util::IProcess> send_message_to_user(Util::IProcessFactory& processes, const std::string& userName,
                                                     const std::string& line, const std::string& text);

// "<pid>,<message>": the message is everything after the first comma.
struct UserMessage {
    int sessionId = 0;
    std::string text;
};
enum class UserMessageError { None, BadInput, BadPid };
UserMessageError parse_user_message(const std::string& argument, UserMessage& message);

// Sessions known to the watcher by their id.
using KnownSessions = std::map<std::int32_t, Data::SessionData>;

// The sessions of a read (a later record of an id replaces an earlier one).
KnownSessions known_sessions(const std::vector<Data::SessionData>& sessions);

struct SessionChanges {
    std::vector<Data::SessionData> loggedIn;   // in the order of the read
    std::vector<Data::SessionData> loggedOut;  // in ascending id order, as recorded
};
// One poll: new ids are logins, known ids missing from the read are logouts; `known` follows.
// A failed read (nullopt) changes nothing.
SessionChanges poll_sessions(KnownSessions& known, const std::optional<std::vector<Data::SessionData>>& current);

// One USER_LOGGED_IN (or USER_LOGGED_OUT) per profile that enables it, keyed by the profile id,
// with its priority (Normal when unset); a login carries {"userName": "<name>"} as parameters.
std::vector<Notification> user_session_notifications(bool login, const Data::SessionData& session,
                                                     const std::vector<EventNotificationSettings>& profiles,
                                                     const std::string& computerName,
                                                     const std::string& groupName,
                                                     const std::string& computerIdentifier);
