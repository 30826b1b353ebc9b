// Answers on their way to a busy service when the daemon stops: the fake service behind a relay
// that holds each new connection's first bytes. Every stop but SIGTERM lets the answers under way
// finish within the stop's grace and then ends the daemon in order; answers held past the grace
// are cut, each named in a line, and the daemon still ends in order. A registration that a stop
// cuts is no error.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "daemon_run.h"
#include "support/holding_relay.h"

namespace {

using E2e::DaemonRun;
using E2e::WaitUntil;
using namespace std::chrono_literals;

constexpr char kQuickPasses[] = R"({"intervals": {"min": 1, "max": 2}})";
constexpr char kAnswers[] = R"({"intervals": {"min": 1, "max": 2},
    "commands": [{"Command": "GET_PROCESSES"}, {"Command": "GET_HARDDRIVES"}]})";
const std::vector<std::string> kUploads = {"SetProcesses", "SetHardDrives"};

class HeldAnswers : public E2e::RootTest {
protected:
    // The daemon behind the relay, which holds nothing until the start-up is over. Its `ps` is one
    // that logs "ps ended" once the list is out.
    void Start()
    {
        run = std::make_unique<DaemonRun>(kQuickPasses);
        std::filesystem::create_directories(run->Work() + "/bin");
        const std::string ps = std::filesystem::exists("/usr/bin/ps") ? "/usr/bin/ps" : "/bin/ps";
        E2e::WriteFile(run->Work() + "/bin/ps", "#!/bin/sh\n" + ps +
                                                    " \"$@\"\nstatus=$?\nlogger -t vexholm-test \"ps ended\"\n"
                                                    "exit $status\n");
        std::filesystem::permissions(run->Work() + "/bin/ps", std::filesystem::perms(0755));
        relay = std::make_unique<Support::HoldingRelay>(run->ServicePort(), 0ms);
        run->ReachServiceThrough(relay->Port());
        run->WriteConfig("Lab");
        run->StartForeground();
        ASSERT_TRUE(WaitUntil([&] { return !run->RequestsFor("RegisterOnline").empty(); })) << Syslog();
    }

    // The answers' commands come in a reply and their uploads wait behind the relay for `hold`;
    // with `thenRelease`, the connections that start after both began to wait are not held. True
    // when both waited. A registration's connection waits as well: the relay holding two counts
    // only once the process list is made, so that the stop finds both answers under way.
    bool HoldTheAnswers(std::chrono::milliseconds hold, bool thenRelease = true)
    {
        relay->SetHold(hold);
        run->SetScript(kAnswers);
        EXPECT_TRUE(WaitUntil([&] { return run->Logged("debug vexholm: Received 2 command(s)."); })) << Syslog();
        // On a machine too slow to look in time they may have gone already.
        EXPECT_TRUE(WaitUntil([&] {
            return (ListMade() && relay->Holding() >= 2) || Uploaded() == kUploads.size();
        })) << Syslog();
        if (thenRelease)
            relay->SetHold(0ms);
        const bool waiting = Uploaded() == 0;
        if (!waiting)
            std::printf("note: an answer went before the stop\n");
        return waiting;
    }

    // A `ps` ended after the daemon began to gather the process list.
    bool ListMade() const
    {
        bool gathering = false;
        for (const std::string& line : run->SyslogLines()) {
            gathering = gathering || line == "debug vexholm: Gathering processes...";
            if (gathering && line.find("vexholm-test: ps ended") != std::string::npos)
                return true;
        }
        return false;
    }

    std::size_t Uploaded() const
    {
        std::size_t count = 0;
        for (const std::string& operation : kUploads)
            count += !run->RequestsFor(operation).empty();
        return count;
    }

    std::string Syslog() const { return E2e::ReadFile(run->Work() + "/syslog"); }

    // Status 0 and the daemon's last line; no thread left behind, no cut of the stop's logged
    // as an error.
    void ExpectOrderlyEnd()
    {
        EXPECT_EQ(run->WaitForExit(90s), 0);
        EXPECT_TRUE(run->WaitLogged("debug vexholm: Application finished")) << Syslog();
        for (const std::string& line : run->SyslogLines()) {
            EXPECT_EQ(line.find("still running"), std::string::npos) << line;
            EXPECT_NE(line.rfind("err vexholm: Error while registering", 0), 0u) << line;
        }
    }

    std::unique_ptr<DaemonRun> run;
    std::unique_ptr<Support::HoldingRelay> relay;
};

struct StopKind {
    const char* name;
    int signal;  // 0: the command
    const char* command;  // as the service sends it
};

void PrintTo(const StopKind& stop, std::ostream* out)
{
    *out << stop.name;
}

class EveryStop : public HeldAnswers, public testing::WithParamInterface<StopKind> { };

// Each stop comes while the process list and the drive list wait 2.5 s behind the relay: both reach
// the service after the stop, no answer is named as not sent, and the daemon ends in order.
TEST_P(EveryStop, DeliversTheAnswersUnderWayAndEndsInOrder)
{
    const StopKind stop = GetParam();
    Start();
    if (HasFatalFailure())
        return;
    const bool waiting = HoldTheAnswers(2500ms);
    const auto stopped = std::chrono::steady_clock::now();
    if (stop.signal != 0) {
        ASSERT_EQ(::kill(run->CommandPid(), stop.signal), 0);
    } else {
        run->SetScript(std::string(R"({"intervals": {"min": 1, "max": 2}, "commands": [)") + stop.command + "]}");
    }
    ExpectOrderlyEnd();
    std::printf("%s: the daemon ended %.2f s after the stop was sent\n", stop.name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count());
    for (const std::string& operation : kUploads) {
        const std::vector<ServiceTest::RecordedRequest> uploads = run->RequestsFor(operation);
        ASSERT_EQ(uploads.size(), 1u) << operation << "\n" << Syslog();
        if (waiting && stop.signal != 0) {
            EXPECT_GT(uploads.front().at, stopped) << operation;
        }
        EXPECT_EQ(uploads.front().error, "") << operation;
    }
    for (const std::string& line : run->SyslogLines())
        EXPECT_EQ(line.find("not sent"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Stops, EveryStop,
                         testing::Values(StopKind{"SIGINT", SIGINT, ""}, StopKind{"SIGUSR1", SIGUSR1, ""},
                                         StopKind{"STOP_MONITORING_SERVICE", 0,
                                                  R"({"Command": "STOP_MONITORING_SERVICE"})"},
                                         StopKind{"Command21", 0, R"({"Command": "21"})"}),
                         [](const testing::TestParamInfo<StopKind>& info) { return std::string(info.param.name); });

// Answers that the relay holds far longer than the grace (20 s, within the bound of the handshake
// of the registration that brings their commands, which waits as long): SIGINT cuts them once the
// grace has passed, each named in a line, neither reaches the service, and the daemon ends in order.
TEST_F(HeldAnswers, AnswersHeldPastTheGraceAreNamedAndTheDaemonEndsInOrder)
{
    Start();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(HoldTheAnswers(20s, false));
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(run->CommandPid(), SIGINT), 0);
    ExpectOrderlyEnd();
    std::printf("ended %.2f s after SIGINT\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count());
    for (const std::string& operation : kUploads) {
        EXPECT_TRUE(run->Logged("warning vexholm: Stopping: " + operation + " not sent within the 5 s a stop allows"))
            << operation << "\n"
            << Syslog();
        EXPECT_TRUE(run->RequestsFor(operation).empty()) << operation;
    }
}

}  // namespace
