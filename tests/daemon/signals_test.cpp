// Signal handling: the signal thread, the masks children start with, the SIGTERM decisions and
// the fault handler. What changes the process's signal state runs in a forked child (death
// tests in the "fast" style, which also runs under an emulator that cannot start the binary again).
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "daemon/signals.h"
#include "daemon_fixtures.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

TEST(Runlevel, OnlyASingleDigitCounts)
{
    const std::pair<const char*, int> cases[] = {
        {"5\n", 5}, {"0", 0}, {"6 \n", 6}, {"3", 3}, {"unknown\n", -1}, {"10", -1},
        {"", -1}, {"N", -1}, {"/bin/sh: 1: runlevel: not found\n", -1}, {"-1", -1},
    };
    for (const auto& [output, runlevel] : cases)
        EXPECT_EQ(runlevel, parse_runlevel(output)) << output;
}

TEST(Runlevel, GoingDownAtZeroOrSixOrWithTheMarker)
{
    EXPECT_TRUE(host_going_down(0, false));
    EXPECT_TRUE(host_going_down(6, false));
    EXPECT_FALSE(host_going_down(3, false));
    EXPECT_FALSE(host_going_down(-1, false));
    EXPECT_TRUE(host_going_down(3, true));
    EXPECT_TRUE(host_going_down(-1, true));
}

TEST(ShutdownNotification, GoesOutOncePerProcessAndOnlyWhenGoingDown)
{
    std::atomic<bool> skip{false};
    int sent = 0;
    const auto send = [&sent] { return ++sent; };
    EXPECT_EQ(0, send_shutdown_notification(3, false, skip, send));
    EXPECT_EQ(1, send_shutdown_notification(6, false, skip, send));
    EXPECT_EQ(0, send_shutdown_notification(0, true, skip, send)) << "a second SIGTERM sends none";
    EXPECT_EQ(1, sent);
    EXPECT_TRUE(skip);
}

// In a child: the signal thread turns SIGINT and SIGUSR1 into a stop request, SIGQUIT leaves the
// daemon running, and children start with the mask the process had.
void SignalThreadChild()
{
    Support::TestDaemon daemon;
    Agent& agent = daemon.agent;
    if (!start_signal_handling(daemon.context))
        std::_Exit(10);
    agent.mainPid = getpid();

    kill(getpid(), SIGQUIT);
    std::this_thread::sleep_for(200ms);
    if (!agent.stop.Running())
        std::_Exit(11);

    Util::ProcessFactory processes;
    const std::unique_ptr<Util::IProcess> run = processes.CreateProcess("grep '^SigBlk:' /proc/self/status");
    if (!run || run->GetOutput() != "SigBlk:\t0000000000000000\n")
        std::_Exit(12);

    kill(getpid(), SIGINT);
    if (agent.stop.WaitFor(60s))
        std::_Exit(13);
    stop_signal_handling(agent);
    std::_Exit(!agent.stop.Running() ? 0 : 14);
}

TEST(SignalThread, StopsOnSigintIgnoresSigquitAndChildrenStartUnblocked)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(SignalThreadChild(), ::testing::ExitedWithCode(0), "");
}

TEST(SignalThread, AShellThatIgnoresSigintDoesNotStopIt)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            signal(SIGINT, SIG_IGN);  // as for a command started with & by a script
            SignalThreadChild();
        },
        ::testing::ExitedWithCode(0), "");
}

// A Unix datagram socket standing in for /dev/log.
class LogSocket {
public:
    explicit LogSocket(const std::string& path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("bind failed");
        timeval timeout{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~LogSocket() { close(fd_); }
    std::string Receive()
    {
        char buffer[512];
        const ssize_t count = recv(fd_, buffer, sizeof buffer, 0);
        return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
    }

private:
    std::string path_;
    int fd_ = -1;
};

TEST(FatalSignal, LogsAndEndsByTheSignalWithTheLockHeld)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    Support::TempFolder folder;
    LogSocket log(folder / "log");
    const std::string state = folder / "state";
    EXPECT_EXIT(
        {
            Util::UtilFactory factory;
            std::unique_ptr<Core::DeviceIdentity> identity = std::make_unique<Core::DeviceIdentity>(factory, state);
            identity->WriteNewDeviceId();
            if (!identity->Lock())
                std::_Exit(1);
            install_fatal_signal_handlers(identity, (folder / "log").c_str());
            raise(SIGSEGV);
            std::_Exit(2);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EQ("<27>vexholm: Signal handled: 11", log.Receive());
}

volatile bool keep_recursing = true;

// Deep enough to overflow any stack; the frame stays live across the call.
__attribute__((noinline)) int Recurse(int depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return (keep_recursing ? Recurse(depth + 1) : 0) + frame[0];
}

TEST(FatalSignal, AStackOverflowIsLoggedToo)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    Support::TempFolder folder;
    LogSocket log(folder / "log");
    EXPECT_EXIT(
        {
            const std::unique_ptr<Core::DeviceIdentity> noLock;
            install_fatal_signal_handlers(noLock, (folder / "log").c_str());
            std::_Exit(Recurse(0));
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EQ("<27>vexholm: Signal handled: 11", log.Receive());
}

}  // namespace
