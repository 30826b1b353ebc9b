// The user commands against real peers in a private mount namespace: a login record in a
// utmp file on a private /run, a pty as the session's line and a sleep as its process; the real
// wall and write deliver to the pty.
#include "daemon/user_commands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "collectors/data_factory.h"
#include "support/collector_fakes.h"
#include "support/daemon_context.h"
#include "support/data_fakes.h"
#include "support/sandbox.h"

namespace {

std::string PrivateRun()
{
    if (std::string error = Support::PrivateMounts(); !error.empty())
        return error;
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
        return Support::Errno("mount /run");
    std::ofstream("/run/utmp").flush();
    return {};
}

// Writes the utmp file with one login record of root on the line for the process.
bool WriteLogin(pid_t pid, const std::string& line)
{
    char record[256];
    std::snprintf(record, sizeof record,
                  "[7] [%05d] [ts/9] [root    ] [%-12s] [10.9.8.7            ] [10.9.8.7       ] "
                  "[2026-01-01T10:00:00,000000+00:00]\n",
                  static_cast<int>(pid), line.c_str());
    std::ofstream("/run/login.txt") << record;
    return CollectorTest::Shell("utmpdump -r -o /run/utmp /run/login.txt 2>/dev/null").has_value();
}

// What the pty shows until the text appears or the wait passed.
std::string ReadUntil(int master, const std::string& text, std::chrono::seconds wait = std::chrono::seconds(60))
{
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 200) <= 0)
            continue;
        char buffer[1024];
        const ssize_t size = ::read(master, buffer, sizeof buffer);
        if (size > 0)
            seen.append(buffer, static_cast<std::size_t>(size));
    }
    return seen;
}

pid_t StartSleeper()
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return child;
}

bool StillRunning(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// The status once it ended within 60 s; -1 otherwise.
int Reap(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        ::usleep(20000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

std::string Scenario()
{
    std::string failures;
    const auto check = [&](bool ok, const std::string& what) {
        if (!ok)
            failures += what + "\n";
    };
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return "no pty";
    const std::string path = ::ptsname(master);
    const std::string line = path.substr(std::string("/dev/").size());
    // The slave stays open so that writes to it reach the master.
    const int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        return "cannot open " + path;

    const pid_t sleeper = StartSleeper();
    if (!WriteLogin(sleeper, line))
        return "utmpdump failed";
    // The real operating-system collector alone.
    Support::TestDaemon daemon;
    const DaemonContext& context = daemon.context;
    auto source = std::make_unique<Fake::DataSource>();
    source->Put(Data::DataFactory().CreateOsCollector(daemon.agent.utilFactory));
    daemon.agent.dataSource = std::move(source);

    // wall: the text arrives literally, nothing of it runs.
    send_message_to_all_logged_in_users_thread(context, "it's; touch /run/marker");
    const std::string broadcast = ReadUntil(master, "it's; touch /run/marker");
    check(broadcast.find("it's; touch /run/marker") != std::string::npos, "wall text missing: " + broadcast);
    check(::access("/run/marker", F_OK) != 0, "the message ran as a command");

    // write: everything after the first comma, to the session of that process id.
    send_message_to_logged_in_user_thread(context, std::to_string(sleeper) + ",Hello, world");
    const std::string direct = ReadUntil(master, "Hello, world");
    check(direct.find("Hello, world") != std::string::npos, "write text missing: " + direct);
    // A process id without a session sends nothing.
    send_message_to_logged_in_user_thread(context, "999999,Not for anyone");
    check(ReadUntil(master, "Not for anyone", std::chrono::seconds(1)).find("Not for anyone") == std::string::npos, "message without session");

    // Log-off: ids below 2, text and the daemon's own process end nothing.
    for (const std::string& id : {std::string("0"), std::string("1"), std::string("abc"), std::to_string(::getpid())})
        logoff_user_thread(context, id);
    check(StillRunning(sleeper), "a refused log-off ended the session");
    logoff_user_thread(context, std::to_string(sleeper));
    const int status = Reap(sleeper);
    check(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM, "log-off did not end the session");

    // Log off all: every session's process ends.
    const pid_t second = StartSleeper();
    WriteLogin(second, line);
    logoff_all_logged_in_users_thread(context);
    check(Reap(second) != -1, "log-off of all did not end the session");

    ::close(slave);
    ::close(master);
    return failures;
}

TEST(UserCommands, RealPeers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    if (::access("/usr/bin/wall", X_OK) != 0 || ::access("/usr/bin/write", X_OK) != 0 ||
        !CollectorTest::Shell("command -v utmpdump"))
        GTEST_SKIP() << "wall, write or utmpdump missing";
    const Support::ChildResult result = Support::RunInChild(PrivateRun, Scenario);
    if (result.status == Support::ChildResult::Unsupported)
        GTEST_SKIP() << result.text;
    EXPECT_EQ(result.status, Support::ChildResult::Done) << result.text;
    EXPECT_EQ(result.text, "");
}

}  // namespace
