// The real daemon against replies of a hostile or broken service: each exchange, thread count,
// memory use and log stays within its bound, and the daemon goes on and stops on SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <string>
#include <vector>

#include "daemon_run.h"
#include "platform/codecs.h"
#include "support/config_test_support.h"
#include "support/group_policy_encoding.h"

namespace {

using E2e::DaemonRun;
using E2e::WaitUntil;
using namespace std::chrono_literals;

constexpr char kIntervals[] = R"("intervals": {"min": 1, "max": 2})";

class Hardening : public E2e::RootTest {
protected:
    static std::size_t Count(const DaemonRun& run, const std::string& operation)
    {
        return run.RequestsFor(operation).size();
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
    E2e::StopWith(run, SIGINT, 140s);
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
        ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterOnline") >= 3; }, 60s)) << Syslog(run);
        EXPECT_TRUE(run.Logged("Detail: An element of the reply carries too many attributes")) << prefix;
        E2e::StopOrderly(run);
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
    EXPECT_TRUE(WaitUntil([&] { return Count(run, "RegisterOnline") > seen + 1; }, 60s)) << "the daemon goes on";
    E2e::StopOrderly(run);
}

// Every command that reads its argument text, fed hostile texts with debug off (where a missing
// list element once went unchecked): the daemon stays up and answers the next command.
TEST_F(Hardening, HostileCommandArgumentsLeaveTheDaemonAnswering)
{
    // CHANGE_TOKEN (315) is left out: any text it carries becomes the credential of every later
    // request, and a token that names no service ends the conversation by design.
    const int commands[] = {3,   4,   12,  19,  22,  23,  26,  27,  36,  39,  44,  70,  71,  78,  79,
                            182, 185, 188, 217, 293, 294, 295, 297, 298, 299, 300, 316, 338, 362};
    const char* texts[] = {"", "1.5", "1.11.21.31.41.51.61.71.81.9", "1.x1.y", "x", "99999999999999999999",
                           "-99999999999999999999", "2147483648", "1.020.99999999999999999999",
                           "99999999999999999999.x", "99999999999999999999,x",
                           "99999999999999999999[>x1x2x3x4x5<]value"};
    std::string list;
    for (const int command : commands) {
        for (const char* text : texts)
            list += std::string(list.empty() ? "" : ", ") + R"({"Command": ")" + std::to_string(command) +
                    R"(", "Arguments": ")" + text + R"("})";
    }
    DaemonRun run(R"({)" + std::string(kIntervals) + R"(, "commands": [)" + list + "]}");
    run.WriteConfig("Lab", "", false);
    E2e::WriteFile(run.Work() + "/utmp", "");  // `wall` finds nobody to write to
    run.AddHarnessOption("--service-standin");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterOnline") >= 3; })) << Syslog(run);
    EXPECT_TRUE(run.WaitLogged("err vexholm: Execute Automation Task error- Arguments Out of Range error: "
                               "2 elements needed, 1 given"));
    EXPECT_TRUE(run.WaitLogged("err vexholm: Stop Automation Task error- Arguments Out of Range error: "
                               "2 elements needed, 1 given"));

    // The answer to a later command shows the daemon alive and its command threads working.
    const std::string marker = "alive " + std::to_string(::getpid());
    E2e::WriteFile(run.InsidePath("/var/vexholm/alive.txt"), marker);
    const auto answered = [&] {
        for (const ServiceTest::RecordedRequest& request : run.RequestsFor("SetFileContent")) {
            std::string bytes;
            if (request.Value("fileContent/FileItem/Path") == "/var/vexholm/alive.txt" &&
                Util::Base64Decode(bytes, request.Value("fileContent/Content").value_or("")) &&
                bytes == marker + std::string(1, '\0'))
                return true;
        }
        return false;
    };
    // Asked again while the hostile commands may still fill the queue of command threads.
    for (int round = 0; round < 4 && !answered(); ++round) {
        run.SetScript(R"({)" + std::string(kIntervals) + R"(, "commands": [)"
                      R"({"Command": "GET_FILE_CONTENT", "Arguments": "/var/vexholm/alive.txt"}]})");
        WaitUntil(answered, 30s);
    }
    ASSERT_TRUE(answered()) << Syslog(run);
    const std::string log = Syslog(run);
    EXPECT_EQ(log.find("Exception during processing"), std::string::npos);
    EXPECT_EQ(log.find("Command thread ended by an exception"), std::string::npos);
    E2e::StopWith(run, SIGINT);
}

// A full registration whose reply asks for the full registration again, every time: one
// registration follows the list per pass, none nests inside another, and memory stays flat.
TEST_F(Hardening, ARegistrationReplyThatAsksForItselfStaysBounded)
{
    DaemonRun run(R"({)" + std::string(kIntervals) + R"(, "replies": {"RegisterLinuxComputer": [)"
                  R"({"result": {"Request": [{"Command": "GET_COMPUTER_INFORMATION"}, )"
                  R"({"Command": "GET_COMPUTER_INFORMATION"}]}}]}})");
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterLinuxComputer") >= 4; })) << Syslog(run);
    const long early = StatusField(run.CommandPid(), "VmRSS");
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterLinuxComputer") >= 16; })) << Syslog(run);
    const long late = StatusField(run.CommandPid(), "VmRSS");
    EXPECT_LT(late, early + 8 * 1024) << "kB";

    std::size_t passes = 0;
    for (const std::string& line : run.SyslogLines())
        passes += line.rfind("debug vexholm: Start publish: ", 0) == 0;
    EXPECT_LE(Count(run, "RegisterLinuxComputer"), 2 * passes + 2) << "at most two full registrations per pass";
    E2e::StopOrderly(run);
}

// One reply of 10,000 KILL_PROCESS commands: never more command threads than the bound, the
// rest waits in the bounded queue or is dropped with a log line.
TEST_F(Hardening, TenThousandKillCommandsStayWithinTheThreadBound)
{
    DaemonRun run(R"({)" + std::string(kIntervals) + "}");
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterOnline") >= 1; })) << Syslog(run);
    const pid_t daemon = run.CommandPid();
    const long before = StatusField(daemon, "Threads");

    // The target ignores SIGTERM: the first commands wait out the grace before SIGKILL, and the
    // rest queue up behind them.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t target = fork();
    ASSERT_LE(0, target);
    if (target == 0) {
        signal(SIGTERM, SIG_IGN);
        (void)!write(ready[1], "r", 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    close(ready[0]);
    std::string commands;
    for (int i = 0; i < 10000; ++i)
        commands += std::string(i ? ", " : "") + R"({"Command": "KILL_PROCESS", "Arguments": ")" +
                    std::to_string(target) + R"("})";
    run.SetScript(R"({)" + std::string(kIntervals) + R"(, "commands": [)" + commands + "]}");

    long most = 0;
    ASSERT_TRUE(WaitUntil([&] {
        most = std::max(most, StatusField(daemon, "Threads"));
        return run.Logged("debug vexholm: Received 10000 command(s).") &&
               run.Logged("err vexholm: Too many commands waiting for a thread; command dropped");
    }, 60s)) << Syslog(run).substr(0, 4000);
    for (int i = 0; i < 40; ++i) {
        most = std::max(most, StatusField(daemon, "Threads"));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(most, before) << "the commands ran on threads";
    // 16 command threads at most; the daemon's own workers may start a few meanwhile.
    EXPECT_LE(most, before + 16 + 8) << "command threads besides the daemon's own";
    E2e::StopOrderly(run);
    kill(target, SIGKILL);
    int status = 0;
    waitpid(target, &status, 0);
}

// 3,000 RELOAD_GROUP_POLICY commands: one pending load, served by one loader run or two.
TEST_F(Hardening, ThousandsOfReloadsGiveOneOrTwoPolicyRequests)
{
    const std::string bytes = Support::Base64(Support::EncodePolicy("AllowShutDown { value: true }"));
    const std::string policy = R"("features": "00000000", "replies": {"GetGroupPolicyBytesByGroupName": )"
                               R"([{"result": {"SerialNumber": "e2e-r1", "PolicyProtoBytes": ")" + bytes +
                               R"(", "ForcePolicyClean": false}}]})";
    DaemonRun run(R"({)" + std::string(kIntervals) + ", " + policy + "}");
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(run.WaitLogged("debug vexholm: Group policy with serial number e2e-r1 has been loaded."))
        << Syslog(run);
    const std::size_t before = Count(run, "GetGroupPolicyBytesByGroupName");
    const long threads = StatusField(run.CommandPid(), "Threads");

    std::string commands;
    for (int i = 0; i < 3000; ++i)
        commands += std::string(i ? ", " : "") + R"({"Command": "RELOAD_GROUP_POLICY"})";
    run.SetScript(R"({)" + std::string(kIntervals) + ", " + policy +
                  R"(, "commands": [)" + commands + "]}");
    ASSERT_TRUE(run.WaitLogged("debug vexholm: Received 3000 command(s).")) << Syslog(run).substr(0, 4000);
    // Two passes later every load has long ended.
    const std::size_t online = Count(run, "RegisterOnline");
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterOnline") >= online + 2; }));
    const std::size_t requests = Count(run, "GetGroupPolicyBytesByGroupName") - before;
    EXPECT_GE(requests, 1u);
    EXPECT_LE(requests, 2u) << [&] {
        std::string lines;
        for (const std::string& line : run.SyslogLines())
            if (line.find("Received request") == std::string::npos)
                lines += line + "\n";
        return lines;
    }();
    // No thread per reload; the daemon's own workers may start a few meanwhile.
    EXPECT_LE(StatusField(run.CommandPid(), "Threads"), threads + 4) << "no thread per reload";
    E2e::StopOrderly(run);
}

// Policy profiles of twelve 60 MiB bombs: only read keys are inflated, the policy is refused
// within its bound, memory stays bounded and no settings change.
TEST_F(Hardening, ProfileBombsAreRefusedWithBoundedMemory)
{
    const std::string bomb = Support::Base64(Support::GzipCompress(std::string(60u << 20, ' ')));
    std::string items;
    for (int key : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})
        items += std::string(items.empty() ? "" : ", ") + R"({"Key": )" + std::to_string(key) +
                 R"(, "Value": ")" + bomb + R"("})";
    DaemonRun run(R"({)" + std::string(kIntervals) +
                  R"(, "features": "00000001", "replies": {"GetGroupPolicyProfilesAdaptedForComputer": [)"
                  R"({"result": {"SerialNumber": "e2e-bomb", "ProfilesData": {"ProfilesDataItem": [)" + items +
                  R"(]}, "ForcePolicyClean": false}}]}})");
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(run.WaitLogged("err vexholm: Group policy e2e-bomb refused: its profiles exceed 16777216 bytes"))
        << Syslog(run);
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterOnline") >= 1; })) << Syslog(run);
    EXPECT_LT(StatusField(run.CommandPid(), "VmHWM"), 128 * 1024) << "kB at the peak";
    EXPECT_FALSE(run.Logged("debug vexholm: Group policy with serial number e2e-bomb has been loaded."));
    EXPECT_EQ("", run.RequestsFor("RegisterLinuxComputer").at(0).Value("computer/GroupPolicySerialNumber").value_or(""));
    E2e::StopOrderly(run);
}

// The new secret of CHANGE_PASSWORD and CHANGE_TOKEN, by name or number, before or after the
// command: none reaches either traffic log.
TEST_F(Hardening, SecretCommandsNeverReachTheTrafficLogs)
{
    DaemonRun run(R"({)" + std::string(kIntervals) + R"(, "commands": [)"
                  R"({"Command": "CHANGE_PASSWORD", "Arguments": "s3cret-A"}, )"
                  R"({"Arguments": "s3cret-B", "Command": "CHANGE_PASSWORD"}, )"
                  R"({"Command": "36", "Arguments": "s3cret-C"}, )"
                  R"({"Arguments": "s3cret-D", "Command": "315"}, )"
                  R"({"Command": "RESTART", "Arguments": "plain-E"}]})");
    run.WriteConfig("Lab", "    <logTraffic>true</logTraffic>\n");
    run.StartForeground();
    ASSERT_TRUE(run.WaitLogged("debug vexholm: Received 5 command(s).")) << Syslog(run);
    const std::string inbound = run.Work() + "/log/vexholm_inbound.log";
    ASSERT_TRUE(WaitUntil([&] { return E2e::ReadFile(inbound).find("plain-E") != std::string::npos; }));
    E2e::StopOrderly(run);
    const std::string logs = E2e::ReadFile(inbound) + E2e::ReadFile(run.Work() + "/log/vexholm_outbound.log");
    for (const char* secret : {"s3cret-A", "s3cret-B", "s3cret-C", "s3cret-D"})
        EXPECT_EQ(std::string::npos, logs.find(secret)) << secret;
    EXPECT_NE(std::string::npos, logs.find("********"));
}

// A computer name with control characters from the service leaves config.xml well formed.
TEST_F(Hardening, ADeviceNameWithControlCharactersKeepsTheConfigurationValid)
{
    DaemonRun run(R"({)" + std::string(kIntervals) +
                  R"(, "commands": [{"Command": "CHANGE_DEVICE_NAME", "Arguments": "box\u0001\u001b[31m-9"}]})");
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] {
        return E2e::ReadFile(run.InsidePath("/etc/vexholm/config.xml")).find("Name=\"box[31m-9\"") != std::string::npos;
    })) << E2e::ReadFile(run.InsidePath("/etc/vexholm/config.xml"));
    EXPECT_TRUE(Support::XmlLintAccepts(run.InsidePath("/etc/vexholm/config.xml")));
    E2e::StopOrderly(run);
}

// The registrations the service received (full and light), in order.
std::vector<std::string> Registrations(const DaemonRun& run)
{
    std::vector<std::string> registrations;
    for (const std::string& operation : run.Operations()) {
        if (operation == "RegisterLinuxComputer" || operation == "RegisterOnline")
            registrations.push_back(operation);
    }
    return registrations;
}

// What the daemon logged of each registration's commands, in order.
std::vector<std::string> CommandLines(const DaemonRun& run)
{
    std::vector<std::string> lines;
    for (const std::string& line : run.SyslogLines()) {
        if (line == "debug vexholm: No commands received." || line.rfind("debug vexholm: Received ", 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

TEST_F(Hardening, RequestsThatTheServiceReadBeforeDroppingTheKeptConnectionAreNotSentAgain)
{
    DaemonRun run(R"({)" + std::string(kIntervals) + R"(, "keep_alive": 60, "commands": [{"Command": "GET_PROCESSES"}],
        "replies": {"RegisterOnline": [{}, {"close": true}, {}], "SetProcesses": [{"close": true}]}})");
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterOnline") >= 3 && Count(run, "SetProcesses") >= 1; }))
        << Syslog(run);
    // The dropped registration failed, and the next pass registered fully, as after any failure.
    const std::vector<std::string> registrations = Registrations(run);
    ASSERT_GE(registrations.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(registrations.begin(), registrations.begin() + 5),
              (std::vector<std::string>{"RegisterLinuxComputer", "RegisterOnline", "RegisterOnline",
                                        "RegisterLinuxComputer", "RegisterOnline"}));
    const std::vector<std::string> lines = run.SyslogLines();
    EXPECT_EQ(1,
              std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.rfind("err vexholm: Error while registering online: ", 0) == 0;
                            }))
        << Syslog(run);
    EXPECT_EQ(1u, Count(run, "SetProcesses"));
    E2e::StopOrderly(run);
}

TEST_F(Hardening, UnaskedCopyOfAReplyIsNeverReadAsTheReplyToTheNextRequest)
{
    // The first light registration's reply comes twice; the second one's carries a command.
    DaemonRun run(R"({)" + std::string(kIntervals) + R"(, "keep_alive": 60, "replies": {"RegisterOnline": [
        {"unasked_copy": true}, {"result": {"Request": [{"Command": "GET_PROCESSES"}]}}, {}]}})");
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "RegisterOnline") >= 3 && CommandLines(run).size() >= 4; }))
        << Syslog(run);
    // Each registration read its own reply: the command came in the pass whose reply carried it.
    const std::vector<std::string> registrations = Registrations(run);
    ASSERT_GE(registrations.size(), 4u);
    EXPECT_EQ(
        std::vector<std::string>(registrations.begin(), registrations.begin() + 4),
        (std::vector<std::string>{"RegisterLinuxComputer", "RegisterOnline", "RegisterOnline", "RegisterOnline"}));
    const std::vector<std::string> lines = CommandLines(run);
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + 4),
        (std::vector<std::string>{"debug vexholm: No commands received.", "debug vexholm: No commands received.",
                                  "debug vexholm: Received 1 command(s).", "debug vexholm: No commands received."}));
    ASSERT_TRUE(WaitUntil([&] { return Count(run, "SetProcesses") >= 1; })) << Syslog(run);
    // No exchange failed on a reply that was not its own.
    for (const std::string& line : run.SyslogLines())
        EXPECT_EQ(std::string::npos, line.find("Connection error:")) << line;
    E2e::StopOrderly(run);
    EXPECT_EQ(1u, Count(run, "SetProcesses"));
}

}  // namespace
