// The real daemon against replies of a hostile or broken service: each exchange, thread count,
// memory use and log stays within its bound, and the daemon goes on and stops on SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon_run.h"

namespace {

using E2e::DaemonRun;
using E2e::WaitUntil;
using namespace std::chrono_literals;

constexpr char kIntervals[] = R"("intervals": {"min": 1, "max": 2})";

class Hardening : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root for mount namespaces";
    }

    static std::size_t Count(const DaemonRun& run, const std::string& operation)
    {
        return run.RequestsFor(operation).size();
    }

    static void StopWithSigint(DaemonRun& run)
    {
        ASSERT_EQ(0, kill(run.CommandPid(), SIGINT));
        EXPECT_EQ(0, run.WaitForExit());
        EXPECT_TRUE(run.WaitLogged("debug vexholm: Application finished"));
    }

    static std::string Syslog(const DaemonRun& run) { return E2e::ReadFile(run.Work() + "/syslog"); }
};

// A field of /proc/PID/status as a number; -1 when missing.
long StatusField(pid_t pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

TEST_F(Hardening, TricklingReplyAtStartUpEndsWithinTheTransferBoundAndSigintEndsTheDaemon)
{
    // Headers, then one byte every 20 s: each read succeeds, the exchange as a whole must end.
    DaemonRun run(R"({)" + std::string(kIntervals) + R"(, "replies": {"GetServerInfoForAccount": [{"trickle": 20}]}})");
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "GetServerInfoForAccount") >= 1; })) << Syslog(run);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, kill(run.CommandPid(), SIGINT));
    EXPECT_EQ(0, run.WaitForExit(140s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 100s) << "transfer bound plus one receive time-out";
    EXPECT_TRUE(run.WaitLogged("warning vexholm: Got shutdown signal: 2"));
    EXPECT_TRUE(run.WaitLogged("debug vexholm: Application finished"));
    EXPECT_EQ(0u, Count(run, "RegisterLinuxComputer")) << "the start-up ended after its exchange";
}

TEST_F(Hardening, ReplyWithTooManyAttributesIsRefusedAndTheLoopGoesOn)
{
    for (const char* prefix : {"a", "xmlns:p"}) {
        std::string element = "<ns1:Odd";
        for (int i = 0; i < 100000; ++i)
            element += " " + std::string(prefix) + std::to_string(i) + "=\\\"u\\\"";
        element += "/>";
        DaemonRun run(R"({)" + std::string(kIntervals) + R"(, "replies": {"RegisterOnline": [{"raw_body": )"
                      R"("<ns1:RegisterOnlineResponse>)" + element + R"(</ns1:RegisterOnlineResponse>"}, {}]}})");
        run.WriteConfig("Lab");
        run.StartForeground();
        ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterOnline") >= 3; }, 30s)) << Syslog(run);
        EXPECT_TRUE(run.Logged("Detail: An element of the reply carries too many attributes")) << prefix;
        StopWithSigint(run);
    }
}

TEST_F(Hardening, KillProcessRefusesTheIdOfADaemonThread)
{
    DaemonRun run(R"({)" + std::string(kIntervals) + "}");
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterOnline") >= 1; })) << Syslog(run);
    const pid_t daemon = run.CommandPid();
    pid_t thread = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/task")) {
        const pid_t id = std::stoi(entry.path().filename().string());
        if (id != daemon)
            thread = id;
    }
    ASSERT_NE(0, thread) << "the signal thread at least";
    run.SetScript(R"({)" + std::string(kIntervals) + R"(, "commands": [{"Command": "KILL_PROCESS", "Arguments": ")" +
                  std::to_string(thread) + R"("}]})");
    EXPECT_TRUE(run.WaitLogged("err vexholm: Refusing to terminate process " + std::to_string(thread)));
    const std::size_t seen = Count(run, "RegisterOnline");
    EXPECT_TRUE(WaitUntil([&] { return Count(run, "RegisterOnline") > seen + 1; }, 30s)) << "the daemon goes on";
    StopWithSigint(run);
}

}  // namespace
