// The user commands, the login watcher, the monitoring requests and the status report end to
// end: login records in a utmp file the namespace binds at /run/utmp, a pty of the test as the
// sessions' line, sleeps as their processes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "daemon_run.h"

namespace {

using E2e::DaemonRun;
using E2e::WaitUntil;
using namespace std::chrono_literals;

class Pty {
public:
    Pty()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            return;
        const std::string path = ::ptsname(master_);
        slave_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        line_ = path.substr(5);
    }
    ~Pty()
    {
        if (slave_ >= 0)
            ::close(slave_);
        if (master_ >= 0)
            ::close(master_);
    }
    bool ok() const { return slave_ >= 0; }
    const std::string& line() const { return line_; }
    // Waits up to the limit for the text on the terminal.
    bool WaitFor(const std::string& text, std::chrono::seconds limit = 60s)
    {
        return WaitUntil(
            [&] {
                pollfd ready{master_, POLLIN, 0};
                if (::poll(&ready, 1, 200) > 0) {
                    char buffer[1024];
                    const ssize_t size = ::read(master_, buffer, sizeof buffer);
                    if (size > 0)
                        seen_.append(buffer, static_cast<std::size_t>(size));
                }
                return seen_.find(text) != std::string::npos;
            },
            limit);
    }
    const std::string& seen() const { return seen_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string line_;
    std::string seen_;
};

class Sleeper {
public:
    Sleeper()
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Sleeper()
    {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // True once it ended within the limit.
    bool WaitEnded(std::chrono::seconds limit)
    {
        return WaitUntil(
            [&] {
                int status = 0;
                reaped_ = reaped_ || ::waitpid(pid_, &status, WNOHANG) == pid_;
                return reaped_;
            },
            limit);
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Rewrites the login records in place (the namespace binds the file itself).
void WriteLogins(const std::string& utmp, const std::vector<pid_t>& pids, const std::string& line)
{
    std::string records;
    for (const pid_t pid : pids) {
        char record[256];
        std::snprintf(record, sizeof record,
                      "[7] [%05d] [ts/%d] [root    ] [%-12s] [10.9.8.7            ] [10.9.8.7       ] "
                      "[2026-01-01T10:00:00,000000+00:00]\n",
                      static_cast<int>(pid), static_cast<int>(pid % 100), line.c_str());
        records += record;
    }
    E2e::WriteFile(utmp + ".txt", records);
    ASSERT_EQ(0, std::system(("utmpdump -r < " + utmp + ".txt > " + utmp + " 2>/dev/null").c_str()));
}

std::vector<ServiceTest::RecordedRequest> Sent(const DaemonRun& run, const std::string& identifier)
{
    std::vector<ServiceTest::RecordedRequest> sent;
    for (const ServiceTest::RecordedRequest& request : run.RequestsFor("SendNotification")) {
        if (request.Value("notification/Identifier") == identifier)
            sent.push_back(request);
    }
    return sent;
}

using UserRequestsEndToEnd = E2e::RootTest;

TEST_F(UserRequestsEndToEnd, UserCommandsAndTheLoginWatcher)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    Sleeper session;
    DaemonRun run(R"({"intervals": {"min": 1, "max": 2}})");
    const std::string injected = run.Work() + "/injected";  // a file no shell may make
    WriteLogins(run.Work() + "/utmp", {session.pid()}, pty.line());
    run.WriteConfig("Lab", "    <Notifications>\n        <UserLogsIn Enabled=\"true\"/>\n"
                           "        <UserLogsOut Enabled=\"true\"/>\n    </Notifications>\n");
    const std::string pid = std::to_string(session.pid());
    run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [
        {"Command": "GET_LOGGEDINUSERS"},
        {"Command": "SEND_MESSAGE_TO_ALL_LOGGED_IN_USERS", "Arguments": "Hello all; it's; touch )" + injected + R"("},
        {"Command": "SEND_MESSAGE_TO_LOGGED_IN_USER", "Arguments": ")" + pid + R"(,Hello, world"}]})");
    run.StartForeground();

    ASSERT_TRUE(WaitUntil([&] { return !run.RequestsFor("SetLoggedInUsers").empty(); }, 60s))
        << E2e::ReadFile(run.Work() + "/syslog");
    const ServiceTest::RecordedRequest users = run.RequestsFor("SetLoggedInUsers").front();
    EXPECT_EQ(users.Values("users/Users/LoggedInUser/SessionId"), (std::vector<std::string>{pid}));
    EXPECT_EQ(users.Value("users/Users/LoggedInUser/Username"), "root - " + pty.line());
    EXPECT_EQ(users.Value("users/Users/LoggedInUser/ClientIPAddress"), "10.9.8.7");
    EXPECT_TRUE(pty.WaitFor("Hello all; it's; touch " + injected)) << pty.seen();
    EXPECT_TRUE(pty.WaitFor("Hello, world")) << pty.seen();

    // A session that starts and ends while the daemon runs is reported both ways; the one from
    // before the start is not reported as a login.
    Sleeper later;
    WriteLogins(run.Work() + "/utmp", {session.pid(), later.pid()}, pty.line());
    ASSERT_TRUE(WaitUntil([&] { return !Sent(run, "USER_LOGGED_IN_-1").empty(); }, 60s));
    const ServiceTest::RecordedRequest login = Sent(run, "USER_LOGGED_IN_-1").front();
    EXPECT_EQ(login.Values("notification/NotificationMessages/NotificationMessage/NotificationTemplate"),
              (std::vector<std::string>{"UserLoggedIn", "UserLoggedIn"}));
    EXPECT_EQ(login.Value("notification/NotificationParametersString"), "{\"userName\" : \"root\"}");
    WriteLogins(run.Work() + "/utmp", {session.pid()}, pty.line());
    ASSERT_TRUE(WaitUntil([&] { return !Sent(run, "USER_LOGGED_OUT_-1").empty(); }, 60s));
    EXPECT_EQ(Sent(run, "USER_LOGGED_IN_-1").size(), 1u);

    // Log-off ends the session's process.
    run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [
        {"Command": "LOGOFF_USER", "Arguments": ")" + pid + R"("}]})");
    EXPECT_TRUE(session.WaitEnded(60s));
    EXPECT_TRUE(run.WaitLogged("warning vexholm: Received request Logoff user '" + pid + "' "));

    E2e::StopWith(run, SIGTERM);
    EXPECT_NE(::access(injected.c_str(), F_OK), 0);
}

// A UDP socket on the loopback for the report.
class ReportReceiver {
public:
    ReportReceiver()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        timeval timeout{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~ReportReceiver() { ::close(fd_); }
    int port() const { return port_; }
    // The first datagram that starts with the prefix, within the limit; empty otherwise.
    std::string WaitFor(const std::string& prefix, std::chrono::seconds limit)
    {
        std::string found;
        WaitUntil(
            [&] {
                std::string buffer(65536, '\0');
                const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
                if (got > 0 && buffer.compare(0, prefix.size(), prefix) == 0)
                    found = buffer.substr(0, static_cast<std::size_t>(got));
                return !found.empty();
            },
            limit);
        return found;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(UserRequestsEndToEnd, MonitoringRequestsAndTheStatusReport)
{
    ReportReceiver receiver;
    DaemonRun run(R"({"intervals": {"min": 1, "max": 2}, "commands": [
        {"Command": "GET_ALL_STATISTICS"}, {"Command": "GET_PORT_STATUS"},
        {"Command": "GET_SSL_CERTIFICATES"}, {"Command": "GET_URLS"}, {"Command": "GET_PING_RESPONSES"}]})");
    run.WriteConfig("Lab", "    <SyslogServer Enabled=\"true\" Server=\"127.0.0.1\" Port=\"" +
                               std::to_string(receiver.port()) +
                               "\">\n        <SendStatusReport Enabled=\"true\" ReportInterval=\"5\">\n"
                               "            <IncludeProcessorUsage Enabled=\"true\"/>\n"
                               "            <IncludeMemoryUsage Enabled=\"true\"/>\n"
                               "        </SendStatusReport>\n    </SyslogServer>\n");
    const auto start = std::chrono::steady_clock::now();
    run.StartForeground();

    const std::string report = receiver.WaitFor("status report for computer 'e2e-host' in group 'Lab' (", 60s);
    ASSERT_FALSE(report.empty()) << E2e::ReadFile(run.Work() + "/syslog");
    // The first report comes about 10 s after the start, long before its 5-minute interval.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 90s);
    EXPECT_NE(report.find("\r\n\r\nCPU usage: "), std::string::npos) << report;
    EXPECT_NE(report.find("\r\nAvailable memory: "), std::string::npos) << report;
    for (const char* absent : {"Logged in users", "Free disk space", "Network speed", "Ping"})
        EXPECT_EQ(report.find(absent), std::string::npos) << absent;

    ASSERT_TRUE(WaitUntil([&] {
        return !run.RequestsFor("SetComputerStatistics").empty() && !run.RequestsFor("SetPortStatuses").empty() &&
               !run.RequestsFor("SetSSLCertificates").empty() && !run.RequestsFor("SetUrls").empty() &&
               !run.RequestsFor("SetPingResponses").empty();
    }, 60s)) << E2e::ReadFile(run.Work() + "/syslog");
    const ServiceTest::RecordedRequest statistics = run.RequestsFor("SetComputerStatistics").front();
    std::vector<std::string> types = statistics.Values("statistics/Details/ComputerStatisticsDetails/ValueType");
    ASSERT_GE(types.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 4),
              (std::vector<std::string>{"CPU_USAGE", "FREE_MEMORY", "TOTAL_MEMORY", "SYSTEM_DRIVE"}));
    // Then one record per drive, then one per adapter with an IPv4 address.
    std::size_t at = 4;
    while (at < types.size() && types[at] == "STORAGE_SPACE")
        ++at;
    EXPECT_GT(at, 4u);
    ASSERT_LT(at, types.size());
    for (; at < types.size(); ++at)
        EXPECT_EQ(types[at], "IPV4");
    EXPECT_EQ(statistics.Value("statistics/AdHoc"), "false");

    // Nothing is watched: the lists are empty.
    EXPECT_TRUE(run.RequestsFor("SetPortStatuses").front().Values("portStatues/Ports/PortStatus/Number").empty());
    EXPECT_TRUE(run.RequestsFor("SetSSLCertificates")
                    .front()
                    .Values("certificates/Certificates/SSLCertificate/ServerName")
                    .empty());
    EXPECT_TRUE(run.RequestsFor("SetUrls").front().Values("urls/Urls/WebUrl/Name").empty());
    EXPECT_TRUE(run.RequestsFor("SetPingResponses")
                    .front()
                    .Values("responses/Items/PingResponseResult/Identifier")
                    .empty());

    E2e::StopWith(run, SIGTERM);
}

}  // namespace
