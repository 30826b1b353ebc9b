// Logged-in users: the message runs, the command argument, the watcher's poll and its
// notifications.
#include "monitoring/user_sessions.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace {

Data::SessionData Session(std::int32_t id, const std::string& user, const std::string& line = "pts/0",
                          const std::string& client = "Local")
{
    Data::SessionData session;
    session.sessionId = id;
    session.userName = user;
    session.sessionName = line;
    session.clientName = client;
    return session;
}

std::vector<std::int32_t> Ids(const std::vector<Data::SessionData>& sessions)
{
    std::vector<std::int32_t> ids;
    for (const Data::SessionData& session : sessions)
        ids.push_back(session.sessionId);
    return ids;
}

TEST(UserMessages, ArgumentIsPidCommaMessage)
{
    struct Case {
        const char* argument;
        UserMessageError error;
        int id;
        const char* text;
    };
    const Case cases[] = {
        {"1234,Hello", UserMessageError::None, 1234, "Hello"},
        {"1234,Hello, world", UserMessageError::None, 1234, "Hello, world"},  // all after the first comma
        {"1234,", UserMessageError::None, 1234, ""},
        {"1234", UserMessageError::BadInput, 0, ""},
        {"", UserMessageError::BadInput, 0, ""},
        {"abc,Hello", UserMessageError::BadPid, 0, ""},
        {",Hello", UserMessageError::BadPid, 0, ""},
    };
    for (const Case& c : cases) {
        UserMessage message;
        EXPECT_EQ(parse_user_message(c.argument, message), c.error) << c.argument;
        if (c.error != UserMessageError::None)
            continue;
        EXPECT_EQ(message.sessionId, c.id) << c.argument;
        EXPECT_EQ(message.text, c.text) << c.argument;
    }
}

TEST(UserMessages, TextGoesToStandardInputNeverToAShellOrArgument)
{
    Fake::ProcessFactory processes;
    const std::string text = "it's; touch /tmp/x";
    EXPECT_TRUE(send_message_to_all_users(processes, text));
    EXPECT_TRUE(send_message_to_user(processes, "alice", "pts/3", text));
    // Names that write would read as options, and empty ones, run nothing.
    EXPECT_FALSE(send_message_to_user(processes, "-f", "pts/3", text));
    EXPECT_FALSE(send_message_to_user(processes, "alice", "--help", text));
    EXPECT_FALSE(send_message_to_user(processes, "", "pts/3", text));

    EXPECT_EQ(processes.Commands(), (std::vector<std::string>{"/usr/bin/wall", "/usr/bin/write alice pts/3"}));
    ASSERT_EQ(processes.state().options.size(), 2u);
    for (const Util::RunOptions& options : processes.state().options) {
        EXPECT_EQ(options.input, text + "\n");
        // A terminal that stops reading holds wall and write only so long.
        EXPECT_EQ(options.timeLimit, kMessageToolTimeLimit);
    }
}

TEST(LoginWatcher, PollReportsNewAndEndedSessionsById)
{
    // The first snapshot: sessions from before the start are known, never reported as logins.
    KnownSessions known = known_sessions({Session(10, "old"), Session(11, "older"), Session(10, "old-again")});
    ASSERT_EQ(known.size(), 2u);
    EXPECT_EQ(known.at(10).userName, "old-again");

    SessionChanges changes = poll_sessions(known, std::vector{Session(11, "older"), Session(30, "new"),
                                                              Session(20, "other"), Session(30, "dup")});
    EXPECT_EQ(Ids(changes.loggedIn), (std::vector<std::int32_t>{30, 20}));
    EXPECT_EQ(changes.loggedIn[0].userName, "new");  // the first record of an id
    EXPECT_EQ(Ids(changes.loggedOut), (std::vector<std::int32_t>{10}));
    EXPECT_EQ(changes.loggedOut[0].userName, "old-again");

    // A failed read concludes nothing; the next read compares with what was known before.
    changes = poll_sessions(known, std::nullopt);
    EXPECT_TRUE(changes.loggedIn.empty());
    EXPECT_TRUE(changes.loggedOut.empty());
    EXPECT_EQ(known.size(), 3u);

    // A session that keeps its id but changes user is the same session.
    changes = poll_sessions(known, std::vector{Session(20, "someone-else")});
    EXPECT_TRUE(changes.loggedIn.empty());
    EXPECT_EQ(Ids(changes.loggedOut), (std::vector<std::int32_t>{11, 30}));
    changes = poll_sessions(known, std::vector<Data::SessionData>{});
    EXPECT_EQ(Ids(changes.loggedOut), (std::vector<std::int32_t>{20}));
    EXPECT_TRUE(known.empty());
}

TEST(LoginWatcher, OneNotificationPerEnablingProfile)
{
    EventNotificationSettings first;
    first.ProfileId = 3;
    first.SendNotificationOnUserLogin = true;
    first.PrioritySendNotificationOnUserLogin = NotificationPriority::Critical;
    EventNotificationSettings second;
    second.ProfileId = 7;
    second.SendNotificationOnUserLogin = true;
    second.SendNotificationOnUserLogout = true;
    EventNotificationSettings unset;
    unset.ProfileId = 9;
    EventNotificationSettings off;
    off.ProfileId = 11;
    off.SendNotificationOnUserLogin = false;
    const std::vector<EventNotificationSettings> profiles{first, second, unset, off};
    const Data::SessionData session = Session(42, "bob \"the\" admin", "pts/4", "10.0.0.9");

    const std::vector<Notification> logins =
        user_session_notifications(true, session, profiles, "host", "group", "device-1");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].identifier, "USER_LOGGED_IN_3");
    EXPECT_EQ(logins[1].identifier, "USER_LOGGED_IN_7");
    EXPECT_EQ(logins[0].priority, NotificationPriority::Critical);
    EXPECT_EQ(logins[1].priority, NotificationPriority::Normal);
    EXPECT_EQ(logins[0].computerIdentifier, "device-1");
    // The name is escaped as a JSON string.
    EXPECT_EQ(logins[0].parameters, "{\"userName\" : \"bob \\\"the\\\" admin\"}");
    ASSERT_EQ(logins[0].messages.size(), 2u);
    const NotificationMessage& line = logins[0].messages[1];
    EXPECT_EQ(line.messageType, MessageType::Message);
    EXPECT_EQ(line.templateId, static_cast<int>(NotificationTemplate::UserLoggedIn));
    EXPECT_TRUE(line.newLine);
    EXPECT_EQ(line.parameters, (std::vector<std::string>{"bob \"the\" admin", "host", "group", "10.0.0.9"}));

    const std::vector<Notification> logouts =
        user_session_notifications(false, session, profiles, "host", "group", "device-1");
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].identifier, "USER_LOGGED_OUT_7");
    EXPECT_TRUE(logouts[0].parameters.empty());
    EXPECT_EQ(logouts[0].messages[1].templateId, static_cast<int>(NotificationTemplate::UserLoggedOut));

    EXPECT_TRUE(user_session_notifications(true, session, {unset, off}, "h", "g", "d").empty());
}

}  // namespace
