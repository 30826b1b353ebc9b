// Hostile argument texts against the real dispatcher and the handlers it reaches: each thread
// body runs at once on the test's thread, so a bad read or an escaping exception shows here.
// The actions reach no service (their connections are absent, the daemon's context connects to a
// refused loopback port) and signal no process (every id in the table is refused).
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/dispatcher.h"
#include "daemon_fixtures.h"
#include "platform/background_threads.h"
#include "service/connection.h"
#include "soapStub.h"

namespace {

using DaemonTest::DaemonFixture;

// A loopback port that refuses connections for the life of the object: bound, never listening.
class RefusedPort {
public:
    RefusedPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (socket_ >= 0 && ::bind(socket_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~RefusedPort()
    {
        if (socket_ >= 0)
            ::close(socket_);
    }
    int Port() const { return port_; }

private:
    int socket_;
    int port_ = 0;
};

class CommandArguments : public DaemonFixture {
protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        ASSERT_NE(refused_.Port(), 0);
        ConnectionSettings refused;
        refused.UseCustomServer = true;
        refused.CustomServerAddress = "127.0.0.1:" + std::to_string(refused_.Port());
        context_.connect = [refused] { return std::make_unique<Connection>(refused); };
        dispatcherActions_.powerAction = [this](const char* keyword) {
            actions_.push_back(std::string("power:") + keyword);
            return 0;
        };
        dispatcherActions_.startThread = [this](const char* handler, const std::string&, std::function<void()> body) {
            actions_.push_back(handler);
            // `wall` would write to every terminal of this computer; its text is not parsed.
            if (std::string(handler) != "send_message_to_all_logged_in_users_thread")
                body();
        };
        dispatcherActions_.startRun = [this](const char* handler, const std::string&, std::function<void()> body) {
            actions_.push_back(handler);
            body();
            return Util::BackgroundThreads::Admission::Taken;
        };
        dispatcherActions_.reloadGroupPolicy = [this] { actions_.push_back("group-policy"); };
        dispatcherActions_.stopAutomationTask = real_dispatcher_actions(context_).stopAutomationTask;

        Actions::Environment offline;
        offline.connect = [] { return std::unique_ptr<Connection>(); };
        offline.computerIdentifier = context_.identifier;
        offline.pause = [](std::chrono::milliseconds) { return false; };
        offline.startThread = [](std::function<void()>) { return false; };
        agent_.automationTasks = std::make_shared<Actions::AutomationTasks>(offline);
        agent_.automationAdHoc = std::make_shared<Actions::AutomationAdHoc>(agent_.utilFactory, offline);
        NotificationEnvironment notifications = default_notification_environment();
        notifications.startThread = [](std::function<void()>) { return false; };
        agent_.notifications = std::make_unique<NotificationManager>(notifications);
        UseFakeDataSource();
        agent_.usageFigures.SetBroadcastAddresses({"127.255.255.255"});
    }

    void SetDebug(bool on)
    {
        WriteConfiguration(std::string("<debug>") + (on ? "true" : "false") +
                           R"(</debug><ComputerInformation Name="host-1" Group="Lab"/>)");
    }

    // Runs the command, then one that proves the list goes on; the lines logged meanwhile.
    std::vector<Support::LogLine> Dispatch(int command, const std::string& arguments)
    {
        actions_.clear();
        Support::ClearLog();
        std::string text = arguments;
        ns1__Request hostile;
        hostile.Command = static_cast<ns1__Command>(command);
        hostile.Arguments = &text;
        ns1__Request next;
        next.Command = ns1__Command__GET_USCORECOMPUTER_USCOREINFORMATION;
        Dispatcher dispatcher(context_, dispatcherActions_);
        dispatcher.ProcessCommands({&hostile, &next});
        if (dispatcher.TakeRegistrationRequest())
            actions_.push_back("register");
        return Support::LoggedLines();
    }

    RefusedPort refused_;
    DispatcherActions dispatcherActions_;
    std::vector<std::string> actions_;
};

bool HasLine(const std::vector<Support::LogLine>& lines, int priority, const std::string& prefix)
{
    for (const Support::LogLine& line : lines) {
        if (line.priority == priority && line.text.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

// Every command that reads its argument text, fed texts that are empty, short, long, not
// numbers or numbers beyond any range: no crash, no exception, and the next command is
// handled. Run under AddressSanitizer this also catches reads past a list's end.
TEST_F(CommandArguments, HostileTextsNeitherCrashNorStopTheList)
{
    const int commands[] = {3,   4,   12,  19,  22,  23,  26,  27,  36,  39,  44,  70,  71,  78,  79,  182, 185,
                            188, 217, 293, 294, 295, 297, 298, 299, 300, 315, 316, 338, 362};
    const std::string texts[] = {
        "",                                        // empty
        "1.5",                                     // a list of one element
        "1.11.21.31.41.51.61.71.81.9",             // more elements than any command takes
        "1.x1.y",                                  // elements that are not numbers
        "x",                                       // not a number, not a list
        "99999999999999999999",                    // beyond 64 bits
        "-99999999999999999999",                   // beyond 64 bits, negative
        "2147483648",                              // just beyond 32 bits
        "1.020.99999999999999999999",              // a list element beyond 64 bits
        "99999999999999999999.x",                  // a length beyond any text
        "99999999999999999999,x",                  // a message to a process beyond any id
        "99999999999999999999[>x1x2x3x4x5<]value", // an indexed setting beyond any index
    };
    for (const bool debug : {false, true}) {
        SetDebug(debug);
        for (const int command : commands) {
            for (const std::string& text : texts) {
                SCOPED_TRACE("command " + std::to_string(command) + " '" + text + "' debug " + (debug ? "on" : "off"));
                const std::vector<Support::LogLine> lines = Dispatch(command, text);
                EXPECT_FALSE(HasLine(lines, LOG_ERR, "Exception during processing"));
                ASSERT_FALSE(actions_.empty());
                EXPECT_EQ(actions_.back(), "register");
            }
        }
    }
}

// What the automation commands say about the lists they cannot use, whatever the debug flag.
TEST_F(CommandArguments, TaskIdsAreCheckedBeforeUse)
{
    struct Case {
        int command;
        const char* text;
        const char* line;  // a prefix; none: nothing at error priority
    };
    const Case cases[] = {
        {294, "1.5", "Execute Automation Task error- Arguments Out of Range error: "},
        {295, "1.5", "Stop Automation Task error- Arguments Out of Range error: "},
        {294, "1.020.99999999999999999999", "Execute Automation Task error- Arguments Out of Range error: "},
        {295, "1.020.99999999999999999999", "Stop Automation Task error- Arguments Out of Range error: "},
        {294, "5.12abc1.7", nullptr},
        {295, "3.abc1.7", nullptr},
    };
    for (const bool debug : {false, true}) {
        SetDebug(debug);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.command) + " '" + c.text + "' debug " + (debug ? "on" : "off"));
            const std::vector<Support::LogLine> lines = Dispatch(c.command, c.text);
            if (c.line)
                EXPECT_TRUE(HasLine(lines, LOG_ERR, c.line));
            else
                EXPECT_FALSE(HasLine(lines, LOG_ERR, ""));
        }
    }
}

// Ids are read as atol reads them: "12abc" is 12, text without digits is 0.
TEST_F(CommandArguments, StopReadsTaskIdsAsAtolDoes)
{
    std::vector<std::string> stops;
    dispatcherActions_.stopAutomationTask = [&stops](const Actions::TaskSerial& serial) {
        stops.push_back(std::to_string(serial.taskId) + "/" + std::to_string(serial.taskExecutionId));
    };
    SetDebug(false);
    const std::pair<const char*, const char*> cases[] = {
        {"5.12abc1.7", "12/7"},
        {"3.abc2.-4", "0/-4"},
        {"4. +991.9", "99/9"},
        {"10.50000000001.1", "5000000000/1"},
        {"1.51.61.7", "5/6"},
    };
    for (const auto& [text, stop] : cases) {
        stops.clear();
        Dispatch(295, text);
        EXPECT_EQ(stops, std::vector<std::string>{stop}) << text;
    }
}

}  // namespace
