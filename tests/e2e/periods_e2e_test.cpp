// Periods end to end: a web site and a slow port are probed every 15 s, the collection pass runs
// every 5 s and the alert pass every 15 s; a reply that trickles in is cut when its 60 s have
// passed on the monotonic clock, with the daemon's wall clock set back a day during it (through
// libfaketime), and a stop during it ends the daemon within the usual bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon_run.h"
#include "service/reply_guard.h"

namespace {

using E2e::DaemonRun;
using E2e::WaitUntil;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with a port of its own.
int ListenOnLoopback(int backlog, int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port = ntohs(address.sin_port);
    return fd;
}

// A web site on 127.0.0.1 that answers each request 0.5 s after it came, and notes when each came.
class SlowSite {
public:
    SlowSite() : listener_(ListenOnLoopback(16, port_)), thread_([this] { Serve(); }) { }
    ~SlowSite()
    {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    SlowSite(const SlowSite&) = delete;
    SlowSite& operator=(const SlowSite&) = delete;

    int Port() const { return port_; }
    std::vector<Clock::time_point> Requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void Serve()
    {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(Clock::now());
            }
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            // The probe's length.
            std::this_thread::sleep_for(500ms);
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int port_ = 0;
    int listener_;
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> requests_;
    std::thread thread_;
};

// A port whose connect takes 2 s and fails: its listener's queue is full (one connection that is
// never accepted), so the kernel drops the probe's SYN until the probe's 2 s are over.
class SlowPort {
public:
    SlowPort() : listener_(ListenOnLoopback(0, port_)), filler_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot fill the listener's queue");
    }
    ~SlowPort()
    {
        ::close(filler_);
        ::close(listener_);
    }
    SlowPort(const SlowPort&) = delete;
    SlowPort& operator=(const SlowPort&) = delete;

    int Port() const { return port_; }

private:
    int port_ = 0;
    int listener_;
    int filler_;
};

// Notes when each line of the run's syslog appears, on the test's monotonic clock.
class LineTimes {
public:
    explicit LineTimes(std::string path) : path_(std::move(path)), thread_([this] { Follow(); }) { }
    ~LineTimes()
    {
        stopping_ = true;
        thread_.join();
    }
    LineTimes(const LineTimes&) = delete;
    LineTimes& operator=(const LineTimes&) = delete;

    // When the lines that start with the text appeared, in order.
    std::vector<Clock::time_point> Of(const std::string& start) const
    {
        std::vector<Clock::time_point> times;
        std::lock_guard lock(mutex_);
        for (const auto& [time, line] : lines_) {
            if (line.rfind(start, 0) == 0)
                times.push_back(time);
        }
        return times;
    }
    // The lines that start with the text and appeared at or after the time.
    std::vector<std::string> Since(Clock::time_point from, const std::string& start) const
    {
        std::vector<std::string> found;
        std::lock_guard lock(mutex_);
        for (const auto& [time, line] : lines_) {
            if (time >= from && line.rfind(start, 0) == 0)
                found.push_back(line);
        }
        return found;
    }

private:
    void Follow()
    {
        std::string pending;
        std::streamoff offset = 0;
        while (!stopping_) {
            std::ifstream stream(path_, std::ios::binary);
            stream.seekg(offset);
            std::string chunk((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
            offset += static_cast<std::streamoff>(chunk.size());
            pending += chunk;
            const Clock::time_point now = Clock::now();
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::lock_guard lock(mutex_);
                lines_.emplace_back(now, pending.substr(0, end));
                pending.erase(0, end + 1);
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    std::string path_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, std::string>> lines_;
    std::thread thread_;
};

// The runs keep their pace: no gap is a second or more short of the expected one (a pass run twice),
// none reaches twice it (a pass left out), and the median gap is within a second of it (the period
// is not stretched by what a pass waits for). A pass a busy machine wakes late stretches one gap,
// which the median leaves aside.
::testing::AssertionResult GapsAbout(const std::vector<Clock::time_point>& times, double expected)
{
    std::vector<double> gaps;
    for (std::size_t i = 1; i < times.size(); ++i) {
        const double gap = std::chrono::duration<double>(times[i] - times[i - 1]).count();
        if (gap < expected - 1 || gap >= 2 * expected)
            return ::testing::AssertionFailure() << "a gap of " << gap << " s after " << i << " runs";
        gaps.push_back(gap);
    }
    if (gaps.empty())
        return ::testing::AssertionFailure() << "fewer than two runs";
    std::sort(gaps.begin(), gaps.end());
    const std::size_t middle = gaps.size() / 2;
    const double median = gaps.size() % 2 != 0 ? gaps[middle] : (gaps[middle - 1] + gaps[middle]) / 2;
    if (median < expected - 1 || median > expected + 1)
        return ::testing::AssertionFailure() << "a median gap of " << median << " s over " << times.size() << " runs";
    return ::testing::AssertionSuccess() << times.size() << " runs";
}

using PeriodsEndToEnd = E2e::RootTest;

TEST_F(PeriodsEndToEnd, WebSiteAndSlowPortEveryFifteenSecondsPassesAtTheirPace)
{
    const SlowSite site;
    const SlowPort port;
    DaemonRun run("{}");
    run.WriteConfig("Lab",
                    "    <Network>\n        <MonitoredPorts>\n            <Port Enabled=\"true\" Number=\"" +
                        std::to_string(port.Port()) +
                        "\" Type=\"TCP\" Name=\"slow\" Address=\"127.0.0.1\"/>\n        </MonitoredPorts>\n"
                        "    </Network>\n    <Web>\n        <WebSites>\n"
                        "            <WebSite Enabled=\"true\" Name=\"slow\" Url=\"http://127.0.0.1:" +
                        std::to_string(site.Port()) + "/\" Type=\"GET\"/>\n        </WebSites>\n    </Web>\n");
    const LineTimes lines(run.Work() + "/syslog");
    run.StartForeground();
    constexpr std::size_t kRuns = 5;
    const auto portRuns = [&] { return lines.Of("debug vexholm: port_watcher_thread"); };
    ASSERT_TRUE(WaitUntil([&] { return site.Requests().size() >= kRuns && portRuns().size() >= kRuns; }, 150s))
        << E2e::ReadFile(run.Work() + "/syslog");
    E2e::StopWith(run, SIGINT);

    EXPECT_TRUE(GapsAbout(site.Requests(), 15));
    EXPECT_TRUE(GapsAbout(portRuns(), 15));
    // The port's probe took its 2 s each time.
    EXPECT_GE(lines.Of("debug vexholm: Connect error(").size(), kRuns - 1);
    const std::vector<Clock::time_point> collections = lines.Of("debug vexholm: Start collect data: ");
    const std::vector<Clock::time_point> alerts = lines.Of("debug vexholm: Start check for alerts: ");
    EXPECT_GE(collections.size(), 3 * (kRuns - 1));
    EXPECT_GE(alerts.size(), kRuns - 1);
    EXPECT_TRUE(GapsAbout(collections, 5));
    EXPECT_TRUE(GapsAbout(alerts, 15));
}

// libfaketime's library for programs with threads, where Debian puts it.
std::string FaketimeLibrary()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", error)) {
        const std::filesystem::path library = entry.path() / "faketime" / "libfaketimeMT.so.1";
        if (std::filesystem::exists(library, error))
            return library.string();
    }
    return {};
}

// "Www Mmm dd" as asctime writes it, for a time this many seconds from now.
std::string DayText(long long secondsFromNow)
{
    const std::time_t when = std::time(nullptr) + static_cast<std::time_t>(secondsFromNow);
    struct tm local;
    char text[32] = {};
    if (!localtime_r(&when, &local) || std::strftime(text, sizeof text, "%a %b %e", &local) == 0)
        return "?";
    return text;
}

TEST_F(PeriodsEndToEnd, TricklingReplyIsCutAfterItsSixtySecondsWithTheWallClockSetBackADay)
{
    const std::string faketime = FaketimeLibrary();
    if (faketime.empty())
        GTEST_SKIP() << "libfaketime is not installed (Debian's package libfaketime)";
    DaemonRun run(R"({"intervals": {"min": 1, "max": 2}, "replies": {"RegisterOnline": [{}, {"trickle": 1}, {}]}})");
    run.WriteConfig("Lab");
    // The offset of the daemon's wall clock from the real one, read again at each look.
    const std::string offsetFile = run.Work() + "/faketime";
    E2e::WriteFile(offsetFile, "+0\n");
    const LineTimes lines(run.Work() + "/syslog");
    run.Start({"env", "LD_PRELOAD=" + faketime, "FAKETIME_TIMESTAMP_FILE=" + offsetFile, "FAKETIME_NO_CACHE=1",
               "FAKETIME_DONT_FAKE_MONOTONIC=1", E2e::DaemonProgram(), "--no-daemonize"});
    // The second RegisterOnline is in: its reply trickles, a byte a second.
    ASSERT_TRUE(WaitUntil([&] { return run.RequestsFor("RegisterOnline").size() >= 2; }, 120s))
        << E2e::ReadFile(run.Work() + "/syslog");
    const Clock::time_point asked = Clock::now();
    std::this_thread::sleep_until(asked + 20s);
    const std::vector<std::string> yesterday = {DayText(-24 * 60 * 60), DayText(-24 * 60 * 60 + 60)};
    const Clock::time_point stepped = Clock::now();
    E2e::WriteFile(offsetFile, "-1d\n");
    // The daemon's passes go on and see the day before.
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const std::string& line : lines.Since(stepped, "debug vexholm: Start collect data: ")) {
                for (const std::string& day : yesterday) {
                    if (line.find(day) != std::string::npos)
                        return true;
                }
            }
            return false;
        },
        20s))
        << E2e::ReadFile(run.Work() + "/syslog");

    // The exchange is cut at its bound (a stop would end it at once: the daemon stops after).
    const std::string failure = "err vexholm: Error while registering online: ";
    ASSERT_TRUE(WaitUntil([&] { return !lines.Of(failure).empty(); }, 90s)) << E2e::ReadFile(run.Work() + "/syslog");
    const auto cutAfter = lines.Of(failure).front() - asked;
    EXPECT_GE(cutAfter, std::chrono::seconds(Core::kTransferTimeout) - 1s);
    EXPECT_LT(cutAfter, std::chrono::seconds(Core::kTransferTimeout) + 15s);
    E2e::StopWith(run, SIGINT);
    EXPECT_GE(run.RequestsFor("RegisterOnline").size(), 2u);
    EXPECT_TRUE(run.WaitStopLogged());
}

}  // namespace
