// Watchers end to end: service commands from a registration reply reach the init system's
// tool with the name as it came, an injected name reaches nothing; a certificate that expires
// soon is notified while another server never answers the handshake.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon_run.h"

namespace {

using E2e::DaemonRun;
using E2e::WaitUntil;
using namespace std::chrono_literals;

// A helper program in its own process group, killed with it.
class Helper {
public:
    explicit Helper(std::vector<std::string> argv)
    {
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            std::vector<char*> args;
            for (std::string& arg : argv)
                args.push_back(arg.data());
            args.push_back(nullptr);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
    }
    ~Helper()
    {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

private:
    pid_t pid_ = -1;
};

int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool Listening(int port)
{
    return WaitUntil(
        [&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            return connected;
        },
        10s);
}

void StopWithSigint(DaemonRun& run)
{
    ASSERT_EQ(0, ::kill(run.CommandPid(), SIGINT));
    EXPECT_EQ(0, run.WaitForExit());
}

class WatchersEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::getuid() != 0)
            GTEST_SKIP() << "needs root for mount namespaces";
    }
};

std::size_t CountCalls(const std::vector<std::string>& calls, const std::string& verb, const std::string& name)
{
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
        return call == "service " + name + " " + verb || call == "systemctl " + verb + " " + name;
    }));
}

TEST_F(WatchersEndToEnd, ServiceCommandsReachTheInitToolOnceAndInjectedNamesNothing)
{
    const std::string marker = "/tmp/vexholm-e2e-injected";
    ::unlink(marker.c_str());
    DaemonRun run(R"({"intervals": {"min": 1, "max": 2}, "commands": [
        {"Command": "START_SERVICE", "Arguments": "nginx"},
        {"Command": "STOP_SERVICE", "Arguments": "nginx"},
        {"Command": "RESTART_SERVICE", "Arguments": "nginx"},
        {"Command": "START_SERVICE", "Arguments": "x;touch )" + marker + R"("},
        {"Command": "STOP_SERVICE", "Arguments": "../../../usr/bin/touch"}]})");
    run.WriteConfig("Lab");
    run.AddHarnessOption("--service-standin");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<std::string> calls = run.Calls();
            return CountCalls(calls, "start", "nginx") && CountCalls(calls, "stop", "nginx") &&
                   CountCalls(calls, "restart", "nginx");
        },
        60s))
        << E2e::ReadFile(run.Work() + "/calls");
    EXPECT_TRUE(run.WaitLogged("debug vexholm: Received 5 command(s)."));
    // The refused names' threads have ended once their refreshes were logged.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::vector<std::string> lines = run.SyslogLines();
            return std::count(lines.begin(), lines.end(), "debug vexholm: service_watcher_thread") >= 8;
        },
        30s));
    const std::vector<std::string> calls = run.Calls();
    EXPECT_EQ(CountCalls(calls, "start", "nginx"), 1u);
    EXPECT_EQ(CountCalls(calls, "stop", "nginx"), 1u);
    EXPECT_EQ(CountCalls(calls, "restart", "nginx"), 1u);
    for (const std::string& call : calls) {
        EXPECT_EQ(call.find("touch"), std::string::npos) << call;
        EXPECT_EQ(call.find(".."), std::string::npos) << call;
    }
    struct stat info {};
    EXPECT_NE(::stat(run.NamespacePath(marker).c_str(), &info), 0);
    EXPECT_NE(::stat(marker.c_str(), &info), 0);
    StopWithSigint(run);
}

TEST_F(WatchersEndToEnd, ExpiringCertificateIsNotifiedWhileAnotherServerNeverAnswers)
{
    DaemonRun run(R"({"intervals": {"min": 1, "max": 2}})");
    const std::string cert = run.Work() + "/tls.pem";
    const std::string key = run.Work() + "/tls.key";
    ASSERT_EQ(0, std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 10 "
                              "-subj /CN=localhost -keyout " + key + " -out " + cert + " >/dev/null 2>&1")
                                 .c_str()));
    const int silentPort = FreePort();
    const Helper silent({"socat", "TCP-LISTEN:" + std::to_string(silentPort) + ",bind=127.0.0.1,reuseaddr,fork",
                         "SYSTEM:sleep 120"});
    const int tlsPort = FreePort();
    const Helper server({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(tlsPort), "-cert",
                         cert, "-key", key});
    ASSERT_TRUE(Listening(silentPort));
    ASSERT_TRUE(Listening(tlsPort));
    run.WriteConfig("Lab", "    <Web>\n        <Certificates>\n"
                           "            <Certificate Enabled=\"true\" Server=\"127.0.0.1\" Port=\"" +
                               std::to_string(silentPort) +
                               "\"/>\n"
                               "            <Certificate Enabled=\"true\" Server=\"127.0.0.1\" Port=\"" +
                               std::to_string(tlsPort) +
                               "\"/>\n        </Certificates>\n    </Web>\n"
                               "    <Notifications>\n        <SSLCertificateExpiration Enabled=\"true\" Days=\"30\"/>\n"
                               "    </Notifications>\n");
    run.StartForeground();
    const std::string identifier = "SSL_CERTIFICATE_WILL_EXPIRE_127.0.0.1_" + std::to_string(tlsPort);
    std::vector<ServiceTest::RecordedRequest> sent;
    ASSERT_TRUE(WaitUntil(
        [&] {
            sent.clear();
            for (const ServiceTest::RecordedRequest& request : run.RequestsFor("SendNotification")) {
                if (request.Value("notification/Identifier") == identifier)
                    sent.push_back(request);
            }
            return !sent.empty();
        },
        120s))
        << E2e::ReadFile(run.Work() + "/syslog");
    const std::vector<std::string> parameters =
        sent.front().Values("notification/NotificationMessages/NotificationMessage/Parameters/string");
    ASSERT_EQ(parameters.size(), 4u);
    EXPECT_EQ(parameters[0], "127.0.0.1");
    EXPECT_TRUE(parameters[1] == "9" || parameters[1] == "10") << parameters[1];
    EXPECT_EQ(sent.front().Values("notification/NotificationMessages/NotificationMessage/NotificationTemplate").at(0),
              "SSLExpires");
    // The silent server was reported by the watcher and did not hold the alert pass.
    EXPECT_TRUE(run.WaitLogged("debug vexholm: Check SSL certificate: url: 127.0.0.1, error: Error establishing SSL "
                               "connection"));
    StopWithSigint(run);
}

}  // namespace
