// Watchers end to end: service commands from a registration reply reach the init system's
// tool with the name as it came, an injected name reaches nothing; a certificate that expires
// soon is notified while another server never answers the handshake; a port removed from the
// configuration is neither listed nor alerted any more; a port open for one probe that no pass
// reads has a minute of its own when it closes again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_run.h"

namespace {

using E2e::DaemonRun;
using E2e::ClosedPort;
using E2e::FreePort;
using E2e::SyslogReceiver;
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
        60s);
}

using WatchersEndToEnd = E2e::RootTest;

std::size_t CountCalls(const std::vector<std::string>& calls, const std::string& verb, const std::string& name)
{
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
        return call == "service " + name + " " + verb || call == "systemctl " + verb + " " + name;
    }));
}

TEST_F(WatchersEndToEnd, ServiceCommandsReachTheInitToolOnceAndInjectedNamesNothing)
{
    DaemonRun run(R"({"intervals": {"min": 1, "max": 2}})");
    const std::string marker = run.Work() + "/injected";
    run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [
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
    // The refused names' threads have ended once their refreshes were logged, one per command
    // (with no service configured the collection pass starts none).
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::vector<std::string> lines = run.SyslogLines();
            return std::count(lines.begin(), lines.end(), "debug vexholm: service_watcher_thread") >= 5;
        },
        60s));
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
    E2e::StopWith(run, SIGINT);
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
    // The alert pass probes nothing itself: SIGINT ends the daemon within its bound, also while
    // the watcher waits on the silent server.
    const auto start = std::chrono::steady_clock::now();
    E2e::StopWith(run, SIGINT, 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}


std::size_t SentCount(const DaemonRun& run, const std::string& identifier)
{
    std::size_t count = 0;
    for (const ServiceTest::RecordedRequest& request : run.RequestsFor("SendNotification"))
        count += request.Value("notification/Identifier") == identifier;
    return count;
}

// Asks for GET_PORT_STATUS until the listed port numbers are the ones expected.
bool PortsListedBecome(DaemonRun& run, const std::vector<std::string>& expected)
{
    static int asked = 0;
    return WaitUntil(
        [&] {
            const std::size_t before = run.RequestsFor("SetPortStatuses").size();
            // A script that differs from the last one queues its command again.
            run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "asked": )" + std::to_string(++asked) +
                          R"(, "commands": [{"Command": "GET_PORT_STATUS"}]})");
            if (!WaitUntil([&] { return run.RequestsFor("SetPortStatuses").size() > before; }, 20s))
                return false;
            std::vector<std::string> listed =
                run.RequestsFor("SetPortStatuses").back().Values("portStatues/Ports/PortStatus/Number");
            std::sort(listed.begin(), listed.end());
            return listed == expected;
        },
        60s);
}

// The one watched port is closed and alerts; removed from config.xml it is no longer listed
// and, after RESUME_ALL_NOTIFICATIONS, never alerted again, while a watched process that does not
// run keeps giving SERVICE_STOP (the pass goes on), whose syslog copy names the computer and group.
TEST_F(WatchersEndToEnd, RemovedPortStopsAlertingAndServiceStopCopyNamesTheComputer)
{
    SyslogReceiver syslog;
    DaemonRun run(E2e::kFastScript);
    const ClosedPort closed;
    const std::string port = std::to_string(closed.Number());
    run.WriteConfig("Lab", "    <Network>\n        <MonitoredPorts>\n            <Port Enabled=\"true\" Number=\"" + port +
                               "\" Type=\"TCP\" Name=\"e2e\" Address=\"127.0.0.1\"/>\n        </MonitoredPorts>\n"
                               "    </Network>\n"
                               "    <MonitoredServices>\n        <Service Enabled=\"true\" Name=\"vxhe2eworker\" "
                               "IsDaemon=\"false\" Path=\"/opt/vxhe2e/worker\" CanBeStopped=\"true\"/>\n"
                               "    </MonitoredServices>\n    <Notifications>\n"
                               "        <PortClosed Enabled=\"true\" Minutes=\"1\"/>\n"
                               "        <ServiceStopped Enabled=\"true\" Minutes=\"1\"/>\n    </Notifications>\n"
                               "    <SyslogServer Enabled=\"true\" Server=\"127.0.0.1\" Port=\"" +
                               std::to_string(syslog.port()) + "\"/>\n");
    run.StartForeground();
    const std::string portAlert = "PORT_NOT_AVAILABLE_" + port + "_127.0.0.1_TCP";
    const std::string serviceAlert = "SERVICE_STOP_vxhe2eworker_/opt/vxhe2e/worker";
    ASSERT_TRUE(WaitUntil([&] { return SentCount(run, portAlert) == 1 && SentCount(run, serviceAlert) == 1; }, 120s))
        << E2e::ReadFile(run.Work() + "/syslog");
    EXPECT_TRUE(syslog.WaitFor(
        "vxhe2eworker (/opt/vxhe2e/worker ) service has stopped on the computer 'e2e-host' in group 'Lab'\n"));
    ASSERT_TRUE(PortsListedBecome(run, {port}));

    const std::string file = run.InsidePath("/etc/vexholm/config.xml");
    std::string text = E2e::ReadFile(file);
    const std::size_t at = text.find("Number=\"" + port + "\"");
    ASSERT_NE(at, std::string::npos) << text;
    const std::size_t line = text.rfind('\n', at) + 1;
    E2e::WriteFile(file, text.erase(line, text.find('\n', at) + 1 - line));
    ASSERT_TRUE(PortsListedBecome(run, {}));
    const std::size_t removedAt = run.SyslogLines().size();

    // Every active notification may go again: the stopped service does, the port does not. Each
    // pass checks the ports before the services.
    run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [{"Command": "RESUME_ALL_NOTIFICATIONS"}]})");
    ASSERT_TRUE(WaitUntil([&] { return SentCount(run, serviceAlert) == 2; }, 60s));
    const auto servicePassesSinceRemoval = [&] {
        const std::vector<std::string> lines = run.SyslogLines();
        return std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(removedAt), lines.end(),
                             [&](const std::string& entry) {
                                 return entry.rfind("debug vexholm: About to fire notification " + serviceAlert, 0) == 0;
                             });
    };
    ASSERT_TRUE(WaitUntil([&] { return servicePassesSinceRemoval() >= 2; }, 60s));
    const std::vector<std::string> lines = run.SyslogLines();
    for (std::size_t i = removedAt; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].find(portAlert), std::string::npos) << lines[i];
    EXPECT_EQ(SentCount(run, portAlert), 1u);
    E2e::StopWith(run, SIGINT);
}

// The daemon's syslog lines, each with the time this test first saw it (looked at every 20 ms).
class SeenLines {
public:
    struct Line {
        std::string text;
        std::chrono::steady_clock::time_point seen;
    };

    explicit SeenLines(const DaemonRun& run) : run_(run), follower_([this] { Follow(); }) { }
    ~SeenLines()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        follower_.join();
    }
    SeenLines(const SeenLines&) = delete;
    SeenLines& operator=(const SeenLines&) = delete;

    std::vector<Line> Lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void Follow()
    {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            lock.unlock();
            const std::vector<std::string> current = run_.SyslogLines();
            const auto now = std::chrono::steady_clock::now();
            lock.lock();
            for (std::size_t i = lines_.size(); i < current.size(); ++i)
                lines_.push_back({current[i], now});
            wake_.wait_for(lock, 20ms, [this] { return stopping_; });
        }
    }

    const DaemonRun& run_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<Line> lines_;
    std::thread follower_;  // last: it starts once the rest is there
};

// The lines from `from` to `to` that hold the text, by index.
std::vector<std::size_t> LinesHolding(const std::vector<SeenLines::Line>& lines, const std::string& text,
                                      std::size_t from = 0, std::size_t to = SIZE_MAX)
{
    std::vector<std::size_t> found;
    for (std::size_t i = from; i < lines.size() && i < to; ++i) {
        if (lines[i].text.find(text) != std::string::npos)
            found.push_back(i);
    }
    return found;
}

// A listener on a port of 127.0.0.1 that the test opens and closes; it takes the probes.
class PortListener {
public:
    explicit PortListener(int port) : port_(port) { }
    ~PortListener() { Close(); }
    PortListener(const PortListener&) = delete;
    PortListener& operator=(const PortListener&) = delete;

    bool Open()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        return fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 8) == 0;
    }
    // Waits up to the limit for a probe's connection and lets it go.
    bool TakeProbe(std::chrono::seconds limit)
    {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) != 1)
            return false;
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0)
            ::close(connection);
        return connection >= 0;
    }
    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int port_;
    int fd_ = -1;
};

// A watched port closed from the start: its alert needs a minute of failed probes. With the
// passes out of step with the probes (each pass pings once, and the ping takes 27 s), the port
// then opens for one probe that no pass reads and closes again: it is alerted again only once the
// probes have found it closed a minute since, however long it was closed before.
TEST_F(WatchersEndToEnd, APortOpenForOneProbeNoPassReadHasAMinuteOfItsOwn)
{
    std::vector<std::string> pings;
    for (const char* path : {"/usr/bin/ping", "/bin/ping"}) {
        if (std::filesystem::exists(path))
            pings.push_back(path);
    }
    if (pings.empty())
        GTEST_SKIP() << "no ping program to stand in for";
    DaemonRun run(E2e::kFastScript, 400s);
    const ClosedPort closed;
    const int port = closed.Number();
    const std::string work = run.Work();
    E2e::WriteFile(work + "/ping", "#!/bin/sh\nsleep 27\necho '64 bytes from 127.0.0.1: icmp_seq=1 time=0.1 ms'\n");
    std::string setup = "chmod 0755 " + work + "/ping\n";
    for (const std::string& path : pings)
        setup += "mount --bind " + work + "/ping " + path + "\n";
    E2e::WriteFile(work + "/setup", setup);
    run.WriteConfig("Lab",
                    "    <Network>\n        <MonitoredPorts>\n            <Port Enabled=\"true\" Number=\"" +
                        std::to_string(port) +
                        "\" Type=\"TCP\" Name=\"e2e\" Address=\"127.0.0.1\"/>\n"
                        "        </MonitoredPorts>\n    </Network>\n    <Notifications>\n"
                        "        <PortClosed Enabled=\"true\" Minutes=\"1\"/>\n"
                        "        <PingResponses>\n            <PingResponse Enabled=\"true\" Address=\"127.0.0.1\" "
                        "Milliseconds=\"1000\" Minutes=\"120\"/>\n        </PingResponses>\n"
                        "    </Notifications>\n");
    run.StartForeground();
    const SeenLines seen(run);
    const std::string failedProbe = "while checking TCP port 127.0.0.1:" + std::to_string(port);
    const std::string probeRun = "debug vexholm: port_watcher_thread";
    const std::string passStart = "debug vexholm: Start check for alerts: ";
    const std::string alert = "PORT_NOT_AVAILABLE_" + std::to_string(port) + "_127.0.0.1_TCP";
    const std::string fired = "debug vexholm: About to fire notification " + alert;

    // Closed for four probes (45 s) first.
    ASSERT_TRUE(WaitUntil([&] { return LinesHolding(seen.Lines(), failedProbe).size() >= 4; }, 120s))
        << E2e::ReadFile(work + "/syslog");

    // The port opens after a failing probe whose next one no pass can read (no pass starts from
    // 1.5 s before it to 1.5 s after the one after it), and closes once that probe took it.
    PortListener listener(port);
    std::size_t openRun = 0, reclosed = 0;
    bool unread = false;
    for (int attempt = 0; attempt < 16 && !unread; ++attempt) {
        const std::size_t failing = LinesHolding(seen.Lines(), failedProbe).size();
        ASSERT_TRUE(WaitUntil([&] { return LinesHolding(seen.Lines(), failedProbe).size() > failing; }));
        std::vector<SeenLines::Line> lines = seen.Lines();
        const auto lastProbe = lines[LinesHolding(lines, failedProbe).back()].seen;
        const std::vector<std::size_t> passes = LinesHolding(lines, passStart);
        if (passes.size() < 2)
            continue;
        const auto lastPass = lines[passes.back()].seen;
        const auto period = lastPass - lines[passes[passes.size() - 2]].seen;
        const auto next = lastProbe + 15s;
        bool clear = period > 20s;
        for (auto pass = lastPass; pass < next + 20s; pass += period)
            clear = clear && (pass < next - 1500ms || pass > next + 16500ms);
        if (!clear)
            continue;
        ASSERT_TRUE(listener.Open());
        const bool taken = listener.TakeProbe(30s);
        // Lines reach this test within 20 ms; the open probe's run logged before it probed.
        const std::size_t afterTaken = seen.Lines().size();
        listener.Close();
        ASSERT_TRUE(taken);
        ASSERT_TRUE(WaitUntil([&] { return !LinesHolding(seen.Lines(), failedProbe, afterTaken).empty(); }));
        lines = seen.Lines();
        reclosed = LinesHolding(lines, failedProbe, afterTaken).front();
        // The run before the one that found the port closed again took the open probe.
        const std::vector<std::size_t> runs = LinesHolding(lines, probeRun, 0, reclosed);
        ASSERT_GE(runs.size(), 2u);
        openRun = runs[runs.size() - 2];
        ASSERT_TRUE(LinesHolding(lines, failedProbe, openRun, runs.back()).empty());
        // No pass started between the open probe's run and the one that found the port closed again,
        // nor in the second before the open probe's run.
        const std::vector<std::size_t> before = LinesHolding(lines, passStart, 0, openRun);
        unread = LinesHolding(lines, passStart, openRun, reclosed).empty() &&
            (before.empty() || lines[openRun].seen - lines[before.back()].seen > 1s);
    }
    ASSERT_TRUE(unread) << "no probe came between two passes";

    // The alert may go again, if it went already; it does once the port has been closed a minute
    // since it opened. The notification of a fire before may still be on its way to a service the
    // machine slows: what counts is a fire after the open probe's run, and each fire reaching the
    // service.
    run.SetScript(
        R"({"intervals": {"min": 1, "max": 2}, "commands": [{"Command": "RESUME_NOTIFICATION", "Arguments": ")" +
        alert + R"("}]})");
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<SeenLines::Line> lines = seen.Lines();
            return !LinesHolding(lines, fired, openRun).empty() &&
                SentCount(run, alert) >= LinesHolding(lines, fired).size();
        },
        180s))
        << E2e::ReadFile(work + "/syslog");
    const std::vector<SeenLines::Line> lines = seen.Lines();
    const std::vector<std::size_t> fires = LinesHolding(lines, fired);
    ASSERT_FALSE(fires.empty());
    EXPECT_GE(LinesHolding(lines, failedProbe, 0, fires.front()).size(), 4u) << "the first alert";
    const std::vector<std::size_t> firesAfter = LinesHolding(lines, fired, openRun);
    ASSERT_FALSE(firesAfter.empty());
    EXPECT_GE(LinesHolding(lines, failedProbe, reclosed, firesAfter.front()).size(), 4u)
        << "the alert after the port opened: "
        << std::chrono::duration_cast<std::chrono::seconds>(lines[firesAfter.front()].seen - lines[reclosed].seen)
               .count()
        << " s after it closed again";
    E2e::StopWith(run, SIGINT);
}

}  // namespace
