// Answers on their way to a busy service when the daemon stops: the fake service behind a relay
// that holds each new connection's first bytes; answers still being collected at a stop, and the
// results of scripts a stop ends. Every stop but SIGTERM lets the answers under way
// finish within the stop's grace and then ends the daemon in order; answers held past the grace
// are cut, each named in a line, and the daemon still ends in order. A registration that a stop
// cuts is no error. An answer whose connect the service's port drops, or whose lookup of the
// service's name its resolvers never answer, is cut and named alike, as is an alert's notification
// in that lookup, and a registration connecting at a stop holds back none of the stop's other steps.
// With resolvers that answer only the first lookup of the name, the name is looked up once for
// each exchange, which connects to the address found: nothing waits for a lookup the stop cannot
// end.
// What waits for a slot at the stop, what the stop's own reply asks for, a run whose fetch the stop
// cuts and a file view under way are each delivered or named; SIGTERM names the answer it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_run.h"
#include "support/fuse_files.h"
#include "support/group_policy_encoding.h"
#include "support/holding_relay.h"
#include "support/markers.h"
#include "support/name_server.h"
#include "view_runs.h"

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
    // that logs "ps ended" once the list is out. `setup`: what the namespace runs before the daemon.
    void Start(const std::string& setup = "")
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
        if (!setup.empty())
            E2e::WriteFile(run->Work() + "/setup", setup);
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

    // A run whose group policy has a LOW_MEMORY alert that fires at once (below 100 % free).
    void RunWithALowMemoryAlert()
    {
        const std::string policy = Support::EncodePolicy(
            "SendNotificationOnLowMemory { value: true } LowMemoryPercentage: 100 LowMemoryTimeInterval: 0");
        run = std::make_unique<DaemonRun>(
            R"({"intervals": {"min": 1, "max": 2}, "features": "00000000", "replies": {"GetGroupPolicyBytesByGroupName":
            [{"result": {"SerialNumber": "e2e-m1", "PolicyProtoBytes": ")" +
            Support::Base64(policy) + R"(", "ForcePolicyClean": false}}]}})");
    }

    // The LOW_MEMORY alert's identifier, once it fired.
    std::optional<std::string> FiredLowMemoryAlert() const
    {
        const std::string fired = "debug vexholm: About to fire notification ";
        for (const std::string& line : run->SyslogLines()) {
            if (line.rfind(fired + "LOW_MEMORY_", 0) == 0)
                return line.substr(fired.size(), line.find(' ', fired.size()) - fired.size());
        }
        return std::nullopt;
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

    // ps, first on PATH, records its call and, until the test lets it go, waits for the test's
    // word; then it lists and logs "ps ended" as the one Start puts there.
    void HoldPs()
    {
        const std::string fifo = run->Work() + "/go";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::filesystem::create_directories(run->Work() + "/bin");
        const std::string ps = std::filesystem::exists("/usr/bin/ps") ? "/usr/bin/ps" : "/bin/ps";
        E2e::WriteFile(run->Work() + "/bin/ps",
                       "#!/bin/sh\necho \"ps $*\" >> " + run->Work() + "/calls\n[ -e " + run->Work() +
                           "/released ] || read word < " + fifo + "\n" + ps +
                           " \"$@\"\nstatus=$?\nlogger -t vexholm-test \"ps ended\"\nexit $status\n");
        ASSERT_EQ(::chmod((run->Work() + "/bin/ps").c_str(), 0755), 0);
    }

    // Asks for the process list with ps held: returns once the list's ps waits.
    void AskForProcessesWithPsHeld()
    {
        HoldPs();
        if (HasFatalFailure())
            return;
        run->SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [{"Command": "GET_PROCESSES"}]})");
        ASSERT_TRUE(WaitUntil([&] { return InPs(); }, 120s)) << Syslog();
    }

    // Lets ps go: those that start from now on at once, and one waiting gets the word. True when
    // one got it; false when the daemon ended first (a stop ended its ps) or none came to wait.
    bool ReleasePs()
    {
        E2e::WriteFile(run->Work() + "/released", "");
        const std::string fifo = run->Work() + "/go";
        int writer = -1;
        WaitUntil(
            [&] {
                writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return writer >= 0 || run->WaitForExit(0s);
            },
            120s);
        if (writer < 0)
            return false;
        const bool told = ::write(writer, "go\n", 3) == 3;
        ::close(writer);
        return told;
    }

    // Replies that brought commands.
    std::size_t CommandsReceived() const
    {
        const std::vector<std::string> lines = run->SyslogLines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("debug vexholm: Received ", 0) == 0 && line.find(" command(s).") != std::string::npos;
        }));
    }

    bool InPs() const
    {
        const std::vector<std::string> calls = run->Calls();
        return std::any_of(calls.begin(), calls.end(),
                           [](const std::string& call) { return call.rfind("ps ", 0) == 0; });
    }

    std::size_t Uploaded() const
    {
        std::size_t count = 0;
        for (const std::string& operation : kUploads)
            count += !run->RequestsFor(operation).empty();
        return count;
    }

    std::string Syslog() const { return E2e::ReadFile(run->Work() + "/syslog"); }

    // The service's name goes from the namespace's /etc/hosts (a file bound there, changed in
    // place), which the resolver reads at each lookup: from now on it is asked of the name server.
    void ForgetTheServiceName()
    {
        const std::string hosts = run->InsidePath("/etc/hosts");
        std::istringstream lines(E2e::ReadFile(hosts));
        std::string kept;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(E2e::kServiceHost) == std::string::npos)
                kept += line + "\n";
        }
        std::ofstream(hosts, std::ios::trunc) << kept;
        ASSERT_EQ(E2e::ReadFile(hosts), kept);
    }

    // The stop's line, logged before the daemon's last line, names the item.
    bool NamedWithoutWaiting(const std::string& item) const
    {
        for (const std::string& line : run->StopLines()) {
            const std::vector<std::string> items = E2e::StopItems(line);
            if (std::find(items.begin(), items.end(), item) != items.end())
                return true;
        }
        return false;
    }

    // Status 0 and the daemon's last line; no thread left behind, no cut of the stop's logged
    // as an error.
    void ExpectOrderlyEnd()
    {
        EXPECT_EQ(run->WaitForExit(90s), 0);
        EXPECT_TRUE(run->WaitLogged("debug vexholm: Application finished")) << Syslog();
        // A registration the relay cut when it became a black hole fails before the stop, and says
        // so; from the stop signal on (or throughout, for a stop a reply brings) none may fail.
        const std::vector<std::string> lines = run->SyslogLines();
        const auto signalled = [](const std::string& line) {
            return line.rfind("warning vexholm: Got shutdown signal:", 0) == 0;
        };
        bool stopping = std::none_of(lines.begin(), lines.end(), signalled);
        for (const std::string& line : lines) {
            stopping = stopping || signalled(line);
            EXPECT_EQ(line.find("still running"), std::string::npos) << line;
            if (stopping) {
                EXPECT_NE(line.rfind("err vexholm: Error while registering", 0), 0u) << line;
            }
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

// Each stop comes while the process list and the drive list wait 2.5 s behind the relay: the stop
// gives them its grace, so that each reaches the service after the stop, or went out whole within
// the grace and is named as not confirmed (a service the machine slows may not answer in the rest of
// it); none is named as not sent, none is lost without a word, and the daemon ends in order.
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
        if (NamedWithoutWaiting(operation + " not confirmed within the 5 s a stop allows")) {
            std::printf("note: %s went out whole and was named as not confirmed\n", operation.c_str());
            continue;
        }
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
// grace has passed, both named in the stop's line, neither reaches the service, and the daemon ends in
// order.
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
        EXPECT_TRUE(run->StopNamed(operation + " not sent within the 5 s a stop allows")) << Syslog();
        EXPECT_TRUE(run->RequestsFor(operation).empty()) << operation;
    }
    // One line names both, before the daemon's last line.
    const std::vector<std::string> lines = run->SyslogLines();
    const auto stopLine = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("warning vexholm: Stopping:", 0) == 0;
    });
    EXPECT_LT(stopLine, std::find(lines.begin(), lines.end(), "debug vexholm: Application finished")) << Syslog();
}

// A registration is connecting to the service's port, which drops packets, when SIGINT comes: the
// stop ends it at once, with nothing named, and the daemon ends in order, well before the connect's
// own 30 s would have passed.
TEST_F(HeldAnswers, ARegistrationConnectingToADroppingPortEndsWithTheStop)
{
    Start();
    if (HasFatalFailure())
        return;
    relay->BlackHole();
    ASSERT_TRUE(WaitUntil([&] { return relay->Connecting(); }, 120s)) << Syslog();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(run->CommandPid(), SIGINT), 0);
    ExpectOrderlyEnd();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 25s);
    for (const std::string& line : run->SyslogLines())
        EXPECT_EQ(line.rfind("warning vexholm: Stopping:", 0), std::string::npos) << line;
}

// The alert pass is in the ps of its LOW_MEMORY alert (a policy's: below 100 % free, at once), a ps
// that hangs, while a registration connects to the service's port, which drops packets, when SIGINT
// comes: the stop's other steps go on as when nothing connects. The ps is ended, the alert it held
// back fires and reaches the service or is named in a stop's line, and the daemon ends in order.
TEST_F(HeldAnswers, ARegistrationConnectingHoldsBackNoOtherStepOfTheStop)
{
    RunWithALowMemoryAlert();
    // ps, first on PATH: records its call and its pid, then hangs as the same process.
    const std::string pids = run->Work() + "/ps-pids";
    std::filesystem::create_directories(run->Work() + "/bin");
    E2e::WriteFile(run->Work() + "/bin/ps",
                   "#!/bin/sh\necho $$ >> " + pids + "\necho \"ps $*\" >> " + run->Work() +
                       "/calls\nexec sleep 3600\n");
    ASSERT_EQ(::chmod((run->Work() + "/bin/ps").c_str(), 0755), 0);
    relay = std::make_unique<Support::HoldingRelay>(run->ServicePort(), 0ms);
    run->ReachServiceThrough(relay->Port());
    run->WriteConfig("Lab");
    run->StartForeground();
    const auto inPs = [&] {
        const std::vector<std::string> calls = run->Calls();
        return std::any_of(calls.begin(), calls.end(),
                           [](const std::string& call) { return call.rfind("ps ", 0) == 0; });
    };
    ASSERT_TRUE(WaitUntil(inPs, 120s)) << Syslog();
    relay->BlackHole();
    ASSERT_TRUE(WaitUntil([&] { return relay->Connecting(); }, 120s)) << Syslog();
    ASSERT_EQ(::kill(run->CommandPid(), SIGINT), 0);
    ExpectOrderlyEnd();

    // The stop ended the ps, not its own time limit, and each ps is gone (or a zombie no one waits
    // for, which has no command line left).
    for (const std::string& line : run->SyslogLines())
        EXPECT_EQ(line.find("ran past its time limit"), std::string::npos) << line;
    const std::string hanging = std::string("sleep") + '\0' + "3600" + '\0';
    std::istringstream started(E2e::ReadFile(pids));
    for (std::string pid; std::getline(started, pid);) {
        const std::string commandLine = "/proc/" + pid + "/cmdline";
        EXPECT_TRUE(WaitUntil([&] { return E2e::ReadFile(commandLine) != hanging; }, 60s))
            << "ps " << pid << " still runs";
    }
    bool sent = false;
    for (const ServiceTest::RecordedRequest& request : run->RequestsFor("SendNotification"))
        sent = sent ||
            (request.error.empty() &&
             request.Value("notification/Identifier").value_or("").rfind("LOW_MEMORY_", 0) == 0);
    bool named = false;
    for (const std::string& line : run->StopLines()) {
        for (const std::string& item : E2e::StopItems(line))
            named = named || item.find("LOW_MEMORY_") != std::string::npos;
    }
    EXPECT_TRUE(sent || named) << Syslog();
}

// The stop's one warning line names what it cut: `what` is one of its items.
bool NamedAtStop(const DaemonRun& run, const std::string& what)
{
    return static_cast<bool>(run.StopNamed(what));
}

constexpr char kUploadCut[] = "SetProcesses not sent within the 5 s a stop allows";

class DroppingPort : public HeldAnswers, public testing::WithParamInterface<StopKind> { };

// The process list is being made (its ps waits for the test) when the service's port starts dropping
// packets; then its upload connects, and a stop comes during the connect: a signal, or a command
// in a reply read while ps waited. The connect keeps trying within the grace, is cut when it
// ends, the answer is named, and the daemon ends in order.
TEST_P(DroppingPort, AnAnswerConnectingIsNamedAndTheDaemonEndsInOrder)
{
    const StopKind stop = GetParam();
    Start();
    if (HasFatalFailure())
        return;
    AskForProcessesWithPsHeld();
    if (HasFatalFailure())
        return;
    if (stop.signal != 0) {
        relay->BlackHole();
        ASSERT_TRUE(ReleasePs()) << Syslog();
        ASSERT_TRUE(WaitUntil([&] { return relay->Connecting(); }, 120s)) << Syslog();
        ASSERT_EQ(::kill(run->CommandPid(), stop.signal), 0);
    } else {
        // The stop is under way once its reply is read: the port drops packets from then on, and
        // the list, once ps is let go, is made and connects within the grace.
        run->SetScript(std::string(R"({"intervals": {"min": 1, "max": 2}, "commands": [)") + stop.command + "]}");
        ASSERT_TRUE(WaitUntil([&] { return CommandsReceived() >= 2; }, 120s)) << Syslog();
        relay->BlackHole();
        ReleasePs();
        if (!WaitUntil([&] { return relay->Connecting() || run->WaitForExit(0s); }, 120s) || !relay->Connecting())
            std::printf("note: no connect was seen before the daemon ended\n");
    }
    ExpectOrderlyEnd();
    // A list the stop's grace had passed for before ps was let go (a machine too slow to let it go
    // in time) is named as its collection ended.
    EXPECT_TRUE(NamedAtStop(*run, kUploadCut) ||
                (stop.signal == 0 && NamedAtStop(*run, "SetProcesses not sent: the stop ended its collection")))
        << Syslog();
    EXPECT_TRUE(run->RequestsFor("SetProcesses").empty());
}

const auto kEveryStop =
    testing::Values(StopKind{"SIGINT", SIGINT, ""}, StopKind{"SIGUSR1", SIGUSR1, ""},
                    StopKind{"STOP_MONITORING_SERVICE", 0, R"({"Command": "STOP_MONITORING_SERVICE"})"},
                    StopKind{"Command21", 0, R"({"Command": "21"})"});

INSTANTIATE_TEST_SUITE_P(Stops, DroppingPort, kEveryStop,
                         [](const testing::TestParamInfo<StopKind>& info) { return std::string(info.param.name); });

// What the namespace runs before the daemon: names are looked up in /etc/hosts and then asked of
// the name server at the address alone, each query for as long as the resolver allows (5 times
// 30 s), and no cache of the host's answers in their place.
std::string NameServerSetup(const std::string& address)
{
    const std::string resolvConf = "nameserver " + address + "\\noptions timeout:30 attempts:5\\n";
    return "rm -f /etc/resolv.conf\nprintf '" + resolvConf + "' > /etc/resolv.conf\n" +
        "if grep -q '^hosts:' /etc/nsswitch.conf 2>/dev/null; then\n"
        "  sed -i 's/^hosts:.*/hosts: files dns/' /etc/nsswitch.conf\n"
        "else\n"
        "  echo 'hosts: files dns' >> /etc/nsswitch.conf\n"
        "fi\n"
        "if [ -d /run/nscd ]; then mount -t tmpfs tmpfs /run/nscd; fi\n";
}

// How many times the stop's items name `answer` (an answer not sent or not confirmed: "SetLoggedInUsers
// not sent …") or `label` (a command that never ran, alone or in a list of dropped or unstarted
// commands), each as often as the item says ("… (54 times)").
std::size_t TimesNamed(const std::vector<std::string>& items, const std::string& answer, const std::string& label)
{
    static const std::regex counted(R"(^(.*) \((\d+) times\)$)");
    const auto times = [](const std::string& text, std::size_t at) -> std::size_t {
        std::smatch match;
        const std::string rest = text.substr(at);
        if (std::regex_search(rest, match, std::regex(R"(^ \((\d+) times\))")))
            return std::stoul(match[1]);
        return 1;
    };
    std::size_t named = 0;
    for (const std::string& text : items) {
        // A list: each label after ": " or ", ", with how many times.
        if (text.find(" were dropped: ") == std::string::npos && text.find(" were not run: ") == std::string::npos) {
            std::smatch match;
            const bool repeated = std::regex_match(text, match, counted);
            const std::string item = repeated ? std::string(match[1]) : text;
            if (item.rfind(answer + " not ", 0) == 0 || item.rfind(label + " not run", 0) == 0)
                named += repeated ? std::stoul(match[2]) : 1;
            continue;
        }
        for (std::size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1)) {
            const bool starts = at >= 2 && (text.compare(at - 2, 2, ": ") == 0 || text.compare(at - 2, 2, ", ") == 0);
            const std::size_t end = at + label.size();
            const bool ends = end == text.size() || text.compare(end, 2, ", ") == 0 || text.compare(end, 2, " (") == 0;
            if (starts && ends)
                named += times(text, end);
        }
    }
    return named;
}

// The daemon's end: one stop line, and "Application finished" after it.
void ExpectOneStopLineThenTheEnd(const DaemonRun& run)
{
    const std::vector<std::string> lines = run.SyslogLines();
    const auto isStop = [](const std::string& line) { return line.rfind("warning vexholm: Stopping: ", 0) == 0; };
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), isStop), 1) << E2e::ReadFile(run.Work() + "/syslog");
    const auto finished = std::find(lines.begin(), lines.end(), "debug vexholm: Application finished");
    EXPECT_LT(std::find_if(lines.begin(), lines.end(), isStop), finished);
    EXPECT_EQ(std::find_if(finished, lines.end(), isStop), lines.end());
}

// The stop's items, in its one line.
std::vector<std::string> ItemsOfTheStop(const DaemonRun& run)
{
    const std::vector<std::string> lines = run.StopLines();
    return lines.empty() ? std::vector<std::string>{} : E2e::StopItems(lines.front());
}

// Answers the service took whole.
std::size_t DeliveredCount(const DaemonRun& run, const std::string& operation,
                           const std::function<bool(const ServiceTest::RecordedRequest&)>& which = nullptr)
{
    const std::vector<ServiceTest::RecordedRequest> requests = run.RequestsFor(operation);
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
        return request.error.empty() && (!which || which(request));
    }));
}

class WaitingAtTheStop : public HeldAnswers, public testing::WithParamInterface<StopKind> { };

// One reply asks for the logged-in users 70 times and a file's content 30 times, more than the
// command and view slots take at once, while the relay holds each answer 2.5 s; the stop comes
// (after them in the reply, or as a signal once they are under way): each is delivered or named
// in the one stop line, those that waited for a slot among them, and "Application finished" comes
// after it.
TEST_P(WaitingAtTheStop, EachAskedIsDeliveredOrNamed)
{
    constexpr std::size_t kUsers = 70, kContents = 30;
    const StopKind stop = GetParam();
    Start();
    if (HasFatalFailure())
        return;
    relay->SetHold(2500ms);
    std::vector<std::string> commands(kUsers, R"({"Command": "GET_LOGGEDINUSERS"})");
    commands.insert(commands.end(), kContents, R"({"Command": "GET_FILE_CONTENT", "Arguments": "/etc/passwd"})");
    if (stop.signal == 0)
        commands.push_back(stop.command);
    std::string list;
    for (const std::string& command : commands)
        list += (list.empty() ? "" : ", ") + command;
    run->SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [)" + list + "]}");
    if (stop.signal != 0) {
        ASSERT_TRUE(WaitUntil(
            [&] {
                return run->Logged("debug vexholm: Received " + std::to_string(commands.size()) + " command(s).") &&
                    relay->Holding() >= 1;
            },
            120s))
            << Syslog();
        ASSERT_EQ(::kill(run->CommandPid(), stop.signal), 0);
    }
    ExpectOrderlyEnd();
    ExpectOneStopLineThenTheEnd(*run);
    const std::vector<std::string> items = ItemsOfTheStop(*run);
    const std::size_t users = DeliveredCount(*run, "SetLoggedInUsers");
    const std::size_t contents = DeliveredCount(*run, "SetFileContent");
    const std::size_t usersNamed = TimesNamed(items, "SetLoggedInUsers", "GET_LOGGEDINUSERS");
    const std::size_t contentsNamed =
        TimesNamed(items, "SetFileContent of /etc/passwd", "GET_FILE_CONTENT /etc/passwd");
    std::printf("%s: users %zu delivered, %zu named; contents %zu delivered, %zu named\n", stop.name, users, usersNamed,
                contents, contentsNamed);
    EXPECT_GE(users + usersNamed, kUsers) << Syslog();
    EXPECT_GE(contents + contentsNamed, kContents) << Syslog();
}

INSTANTIATE_TEST_SUITE_P(Stops, WaitingAtTheStop, kEveryStop,
                         [](const testing::TestParamInfo<StopKind>& info) { return std::string(info.param.name); });

// Whether the stop's one line, logged before SIGTERM's exit, names one of `items` or the command
// `label` as one SIGTERM ended under way; waits for the line.
::testing::AssertionResult NamedAtSigterm(const DaemonRun& run, const std::vector<std::string>& items,
                                          const std::string& label)
{
    static const std::regex underWay(R"(^\d+ commands under way were ended by SIGTERM: (.*)$)");
    std::string what;
    for (const std::string& item : items)
        what += "\"" + item + "\", ";
    return run.StopNamed(
        [&](const std::string& named) {
            std::smatch match;
            if (std::find(items.begin(), items.end(), named) != items.end())
                return true;
            return std::regex_match(named, match, underWay) &&
                (", " + std::string(match[1]) + ", ").find(", " + label + ", ") != std::string::npos;
        },
        "none of " + what + "nor " + label + " under way");
}

// SIGTERM while the process list is still being made (its ps hangs): the daemon ends at once, and
// its stop line, logged before the exit, names the list its end of ps cut, or the command still
// under way.
TEST_F(HeldAnswers, SigtermWithAListBeingMadeNamesItsCommand)
{
    Start();
    if (HasFatalFailure())
        return;
    AskForProcessesWithPsHeld();
    if (HasFatalFailure())
        return;
    ASSERT_EQ(::kill(run->CommandPid(), SIGTERM), 0);
    EXPECT_EQ(run->WaitForExit(90s), 0);
    EXPECT_TRUE(NamedAtSigterm(*run, {"SetProcesses not sent: the stop ended its collection"}, "GET_PROCESSES"))
        << Syslog();
    EXPECT_TRUE(run->RequestsFor("SetProcesses").empty());
}

// SIGTERM while the process list's upload connects to the service's port, which drops packets: the
// daemon ends at once, and its stop line, logged before the exit, names the answer. On a busy
// machine the connect seen may be a registration's, with the list still being made: then its
// command is named, or the list that SIGTERM's end of ps cut.
TEST_F(HeldAnswers, SigtermWithAnAnswerConnectingNamesIt)
{
    Start();
    if (HasFatalFailure())
        return;
    AskForProcessesWithPsHeld();
    if (HasFatalFailure())
        return;
    relay->BlackHole();
    ASSERT_TRUE(ReleasePs()) << Syslog();
    ASSERT_TRUE(WaitUntil([&] { return relay->Connecting(); }, 120s)) << Syslog();
    ASSERT_EQ(::kill(run->CommandPid(), SIGTERM), 0);
    EXPECT_EQ(run->WaitForExit(90s), 0);
    EXPECT_TRUE(NamedAtSigterm(*run,
                               {"SetProcesses not delivered: SIGTERM ended the daemon",
                                "SetProcesses not sent: the stop ended its collection"},
                               "GET_PROCESSES"))
        << Syslog();
    EXPECT_TRUE(run->RequestsFor("SetProcesses").empty());
}

// The stop's line names `what` (an item that starts with it) as not sent or not confirmed, and
// comes before the daemon's last line. The daemon has ended.
bool NamedUndelivered(const DaemonRun& run, const std::string& what)
{
    const std::vector<std::string> lines = run.SyslogLines();
    const auto end = std::find(lines.begin(), lines.end(), "debug vexholm: Application finished");
    for (auto line = lines.begin(); line != end; ++line) {
        if (line->find("vexholm: Stopping: ") == std::string::npos)
            continue;
        for (const std::string& item : E2e::StopItems(*line)) {
            if (item.rfind(what, 0) == 0 &&
                (item.find(" not sent", what.size()) != std::string::npos ||
                 item.find(" not confirmed", what.size()) != std::string::npos))
                return true;
        }
    }
    return false;
}

bool Delivered(const DaemonRun& run, const std::string& operation)
{
    const std::vector<ServiceTest::RecordedRequest> requests = run.RequestsFor(operation);
    return std::any_of(requests.begin(), requests.end(),
                       [](const ServiceTest::RecordedRequest& request) { return request.error.empty(); });
}

// The service's name, once the test takes it from /etc/hosts, is asked of a name server of the
// test's own, at which the namespace's resolver waits for each query as long as it allows.
class TestResolvers : public HeldAnswers, public testing::WithParamInterface<StopKind> {
protected:
    explicit TestResolvers(Support::NameServer::Answers answers) : nameServer({E2e::kServiceHost}, answers) { }

    // The process list is being made (its ps waits for the test) when the service's name goes to
    // the name server; then the list's upload, or a registration before it, looks the name up, and
    // `stop` comes: a signal once the list is made and a lookup went unanswered, or a command in a
    // reply read while ps waited. `stopped`: when the signal was sent, or when ps was found waiting.
    // Returns once the daemon ended in order.
    void StopDuringALookup(const StopKind& stop, std::chrono::steady_clock::time_point& stopped)
    {
        Start(NameServerSetup(nameServer.Address()));
        if (HasFatalFailure())
            return;
        AskForProcessesWithPsHeld();
        if (HasFatalFailure())
            return;
        stopped = std::chrono::steady_clock::now();
        if (stop.signal != 0) {
            ForgetTheServiceName();
            ASSERT_TRUE(ReleasePs()) << Syslog();
            ASSERT_TRUE(WaitUntil([&] { return ListMade() && nameServer.Unanswered() > 0; }, 120s)) << Syslog();
            stopped = std::chrono::steady_clock::now();
            ASSERT_EQ(::kill(run->CommandPid(), stop.signal), 0);
        } else {
            run->SetScript(std::string(R"({"intervals": {"min": 1, "max": 2}, "commands": [)") + stop.command + "]}");
            ASSERT_TRUE(WaitUntil([&] { return CommandsReceived() >= 2; }, 120s)) << Syslog();
            ForgetTheServiceName();
            ReleasePs();
            if (!WaitUntil([&] { return nameServer.Asked() > 0 || run->WaitForExit(0s); }, 120s) ||
                nameServer.Asked() == 0)
                std::printf("note: no lookup was seen before the daemon ended\n");
        }
        ExpectOrderlyEnd();
    }

    // The alert pass is in the ps of its LOW_MEMORY alert (a policy's: below 100 % free, at once),
    // a ps that waits for the test, when the service's name goes to the name server; then the alert
    // fires, and the stop signal comes once a lookup went unanswered. `stopped`: when it was sent.
    // Returns once the daemon ended in order; `alert`: the identifier of the alert that fired.
    void StopDuringAnAlertsLookup(int signal, std::chrono::steady_clock::time_point& stopped, std::string& alert)
    {
        RunWithALowMemoryAlert();
        HoldPs();
        if (HasFatalFailure())
            return;
        run->WriteConfig("Lab");
        E2e::WriteFile(run->Work() + "/setup", NameServerSetup(nameServer.Address()));
        run->StartForeground();
        ASSERT_TRUE(WaitUntil([&] { return InPs(); }, 120s)) << Syslog();
        ForgetTheServiceName();
        ASSERT_TRUE(ReleasePs()) << Syslog();
        ASSERT_TRUE(WaitUntil([&] { return FiredLowMemoryAlert() && nameServer.Unanswered() > 0; }, 120s)) << Syslog();
        stopped = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(run->CommandPid(), signal), 0);
        ExpectOrderlyEnd();
        const std::optional<std::string> fired = FiredLowMemoryAlert();
        ASSERT_TRUE(fired) << Syslog();
        alert = *fired;
    }

    Support::NameServer nameServer;
};

// Resolvers that never answer, as resolvers that are down or cut off look to the one asking.
class SilentResolvers : public TestResolvers {
protected:
    SilentResolvers() : TestResolvers(Support::NameServer::Answers::Never) { }
};

// The lookup of the process list's upload (see StopDuringALookup), at silent resolvers, is given
// up when the grace ends, the answer is named, and the daemon ends in order.
TEST_P(SilentResolvers, AnAnswerLookingUpIsNamedAndTheDaemonEndsInOrder)
{
    const StopKind stop = GetParam();
    auto stopped = std::chrono::steady_clock::now();
    StopDuringALookup(stop, stopped);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(NamedAtStop(*run, kUploadCut) ||
                (stop.signal == 0 && NamedAtStop(*run, "SetProcesses not sent: the stop ended its collection")))
        << Syslog();
    EXPECT_TRUE(run->RequestsFor("SetProcesses").empty());
}

INSTANTIATE_TEST_SUITE_P(Stops, SilentResolvers, kEveryStop,
                         [](const testing::TestParamInfo<StopKind>& info) { return std::string(info.param.name); });

class AlertsAtSilentResolvers : public SilentResolvers { };

// The lookup of an alert's send (see StopDuringAnAlertsLookup), at silent resolvers, is given up
// when the grace ends, the notification is named, and the daemon ends in order. (A stop in a reply
// ends the alert's ps at once, and the alert goes before the test could take the name away.)
TEST_P(AlertsAtSilentResolvers, ANotificationLookingUpIsNamedAndTheDaemonEndsInOrder)
{
    auto stopped = std::chrono::steady_clock::now();
    std::string alert;
    StopDuringAnAlertsLookup(GetParam().signal, stopped, alert);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(NamedAtStop(*run, "notification " + alert + " not sent within the 5 s a stop allows")) << Syslog();
    EXPECT_TRUE(run->RequestsFor("SendNotification").empty());
}

INSTANTIATE_TEST_SUITE_P(Stops, AlertsAtSilentResolvers,
                         testing::Values(StopKind{"SIGINT", SIGINT, ""}, StopKind{"SIGUSR1", SIGUSR1, ""}),
                         [](const testing::TestParamInfo<StopKind>& info) { return std::string(info.param.name); });

// Resolvers that answer the first lookup of the service's name and no other, as resolvers behind a
// lossy link may: every lookup after the first waits until the resolver gives up (5 times 30 s).
class ResolversAnsweringOnce : public TestResolvers {
protected:
    ResolversAnsweringOnce() : TestResolvers(Support::NameServer::Answers::OncePerNameAndType) { }
};

// The lookup of the process list's upload or of a registration before it (see StopDuringALookup),
// at resolvers that answer once: the list reaches the service or is named, and the daemon ends in
// order.
TEST_P(ResolversAnsweringOnce, AnAnswerIsDeliveredOrNamedAndTheDaemonEndsInOrder)
{
    auto stopped = std::chrono::steady_clock::now();
    StopDuringALookup(GetParam(), stopped);
    if (HasFatalFailure())
        return;
    const bool delivered = Delivered(*run, "SetProcesses");
    std::printf("SetProcesses %s; the daemon ended %.2f s after the stop was sent\n", delivered ? "delivered" : "named",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count());
    EXPECT_TRUE(delivered || NamedUndelivered(*run, "SetProcesses")) << Syslog();
}

INSTANTIATE_TEST_SUITE_P(Stops, ResolversAnsweringOnce, kEveryStop,
                         [](const testing::TestParamInfo<StopKind>& info) { return std::string(info.param.name); });

class AlertsAtResolversAnsweringOnce : public ResolversAnsweringOnce { };

// An alert's send (see StopDuringAnAlertsLookup), at resolvers that answer once: the notification
// reaches the service or is named, and the daemon ends in order.
TEST_P(AlertsAtResolversAnsweringOnce, ANotificationIsDeliveredOrNamedAndTheDaemonEndsInOrder)
{
    auto stopped = std::chrono::steady_clock::now();
    std::string alert;
    StopDuringAnAlertsLookup(GetParam().signal, stopped, alert);
    if (HasFatalFailure())
        return;
    bool delivered = false;
    for (const ServiceTest::RecordedRequest& request : run->RequestsFor("SendNotification"))
        delivered = delivered || (request.error.empty() && request.Value("notification/Identifier") == alert);
    std::printf("notification %s %s; the daemon ended %.2f s after the stop\n", alert.c_str(),
                delivered ? "delivered" : "named",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count());
    EXPECT_TRUE(delivered || NamedUndelivered(*run, "notification " + alert)) << Syslog();
}

INSTANTIATE_TEST_SUITE_P(Stops, AlertsAtResolversAnsweringOnce,
                         testing::Values(StopKind{"SIGINT", SIGINT, ""}, StopKind{"SIGUSR1", SIGUSR1, ""}),
                         [](const testing::TestParamInfo<StopKind>& info) { return std::string(info.param.name); });

// The alert pass is in the ps of its LOW_MEMORY alert, a ps that hangs, when the service's name goes
// to resolvers that answer once; SIGINT comes once a registration's lookup went unanswered. The
// stop's other steps go on as when nothing looks up: the ps is ended, the alert it held back fires
// and reaches the service or is named, and the daemon ends in order.
TEST_F(ResolversAnsweringOnce, ARegistrationLookingUpHoldsBackNoOtherStepOfTheStop)
{
    RunWithALowMemoryAlert();
    const std::string pids = run->Work() + "/ps-pids";
    std::filesystem::create_directories(run->Work() + "/bin");
    E2e::WriteFile(run->Work() + "/bin/ps",
                   "#!/bin/sh\necho $$ >> " + pids + "\necho \"ps $*\" >> " + run->Work() +
                       "/calls\nexec sleep 3600\n");
    ASSERT_EQ(::chmod((run->Work() + "/bin/ps").c_str(), 0755), 0);
    run->WriteConfig("Lab");
    E2e::WriteFile(run->Work() + "/setup", NameServerSetup(nameServer.Address()));
    run->StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return InPs(); }, 120s)) << Syslog();
    ForgetTheServiceName();
    ASSERT_TRUE(WaitUntil([&] { return nameServer.Unanswered() > 0; }, 120s)) << Syslog();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(run->CommandPid(), SIGINT), 0);
    ExpectOrderlyEnd();
    std::printf("the daemon ended %.2f s after SIGINT\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count());

    for (const std::string& line : run->SyslogLines())
        EXPECT_EQ(line.find("ran past its time limit"), std::string::npos) << line;
    const std::string hanging = std::string("sleep") + '\0' + "3600" + '\0';
    std::istringstream started(E2e::ReadFile(pids));
    for (std::string pid; std::getline(started, pid);) {
        const std::string commandLine = "/proc/" + pid + "/cmdline";
        EXPECT_TRUE(WaitUntil([&] { return E2e::ReadFile(commandLine) != hanging; }, 60s))
            << "ps " << pid << " still runs";
    }
    bool delivered = false;
    for (const ServiceTest::RecordedRequest& request : run->RequestsFor("SendNotification"))
        delivered = delivered ||
            (request.error.empty() &&
             request.Value("notification/Identifier").value_or("").rfind("LOW_MEMORY_", 0) == 0);
    EXPECT_TRUE(delivered || NamedUndelivered(*run, "notification LOW_MEMORY_")) << Syslog();
}

// What a stop must not lose without a word: each answer or result reached the service, or the
// stop's warning line names it as not sent or, when the service took it unanswered, not confirmed.
class AskedAtTheStop : public E2e::RootTest {
protected:
    bool Delivered(const std::string& operation) const
    {
        const std::vector<ServiceTest::RecordedRequest> requests = run->RequestsFor(operation);
        return std::any_of(requests.begin(), requests.end(),
                           [](const ServiceTest::RecordedRequest& request) { return request.error.empty(); });
    }

    // Named in the stop's line as not sent or not confirmed.
    bool Named(const std::string& what) const
    {
        const std::vector<std::string> lines = run->StopLines();
        EXPECT_LE(lines.size(), 1u) << Syslog();
        for (const std::string& line : lines) {
            for (const std::string& item : E2e::StopItems(line)) {
                if (item.rfind(what, 0) == 0 &&
                    (item.find(" not sent", what.size()) != std::string::npos ||
                     item.find(" not confirmed", what.size()) != std::string::npos))
                    return true;
            }
        }
        return false;
    }

    // A ps first on PATH that records its call, waits for `delay` and lists as the real one does.
    void PutSlowPsFirst(const std::string& delay)
    {
        std::filesystem::create_directories(run->Work() + "/bin");
        E2e::WriteFile(run->Work() + "/bin/ps", "#!/bin/sh\necho \"ps $*\" >> " + run->Work() + "/calls\nsleep " +
                                                    delay + "\nexec /usr/bin/ps \"$@\"\n");
        ASSERT_EQ(::chmod((run->Work() + "/bin/ps").c_str(), 0755), 0);
    }

    bool InPs() const
    {
        const std::vector<std::string> calls = run->Calls();
        return std::any_of(calls.begin(), calls.end(), [](const std::string& call) { return call.rfind("ps ", 0) == 0; });
    }

    void ExpectOrderlyEnd()
    {
        EXPECT_EQ(run->WaitForExit(90s), 0);
        EXPECT_TRUE(run->WaitLogged("debug vexholm: Application finished")) << Syslog();
        for (const std::string& line : run->SyslogLines()) {
            EXPECT_EQ(line.find("still running"), std::string::npos) << line;
            if (line.find("vexholm: Stopping: ") != std::string::npos)
                std::printf("note: %s\n", line.c_str());
        }
    }

    std::string Syslog() const { return E2e::ReadFile(run->Work() + "/syslog"); }

    std::unique_ptr<DaemonRun> run;
};

// One reply asks for the process list (its ps takes a second), the drives, the users and a folder,
// and then stops the daemon: each answer reaches the service or is named, and the daemon ends in
// order.
TEST_F(AskedAtTheStop, AReplyWithFourDataCommandsAndAStopDeliversOrNamesEach)
{
    run = std::make_unique<DaemonRun>(kQuickPasses);
    PutSlowPsFirst("1");
    run->WriteConfig("Lab");
    run->StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return !run->RequestsFor("RegisterOnline").empty(); })) << Syslog();
    run->SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [{"Command": "GET_PROCESSES"},
        {"Command": "GET_HARDDRIVES"}, {"Command": "GET_LOGGEDINUSERS"},
        {"Command": "GET_FOLDER_CONTENT", "Arguments": "/usr/bin"},
        {"Command": "STOP_MONITORING_SERVICE"}]})");
    ExpectOrderlyEnd();
    for (const char* operation : {"SetProcesses", "SetHardDrives", "SetLoggedInUsers", "SetFolderContent"}) {
        const bool delivered = Delivered(operation);
        std::printf("%s: %s\n", operation, delivered ? "delivered" : "named");
        EXPECT_TRUE(delivered || Named(operation)) << operation << "\n" << Syslog();
    }
}

struct SlowPs {
    const char* name;
    const char* delay;  // before it lists; none: far past the stop's grace, when it can only be named
};

void PrintTo(const SlowPs& ps, std::ostream* out)
{
    *out << ps.name;
}

class ProcessListAtTheStop : public AskedAtTheStop, public testing::WithParamInterface<SlowPs> { };

// SIGINT while the process list's ps runs: a list made within the stop's grace reaches the service
// or is named; one whose ps outlasts the grace is named, and its ps is ended.
TEST_P(ProcessListAtTheStop, IsDeliveredOrNamed)
{
    const SlowPs ps = GetParam();
    const std::string delay = ps.delay ? ps.delay : Support::UniqueSleepSeconds();
    run = std::make_unique<DaemonRun>(kQuickPasses);
    PutSlowPsFirst(delay);
    run->WriteConfig("Lab");
    run->StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return !run->RequestsFor("RegisterOnline").empty(); })) << Syslog();
    run->SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [{"Command": "GET_PROCESSES"}]})");
    ASSERT_TRUE(WaitUntil([&] { return InPs(); }, 120s)) << Syslog();
    ASSERT_EQ(::kill(run->CommandPid(), SIGINT), 0);
    ExpectOrderlyEnd();
    if (!ps.delay) {
        EXPECT_FALSE(Delivered("SetProcesses"));
        EXPECT_TRUE(Named("SetProcesses")) << Syslog();
        EXPECT_FALSE(Support::CommandRuns("sleep " + delay));
    } else {
        EXPECT_TRUE(Delivered("SetProcesses") || Named("SetProcesses")) << Syslog();
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, ProcessListAtTheStop,
                         testing::Values(SlowPs{"WithinTheGrace", "1"}, SlowPs{"PastTheGrace", nullptr}),
                         [](const testing::TestParamInfo<SlowPs>& info) { return std::string(info.param.name); });

// SIGINT while an ad-hoc script and a task's script run: the stop ends both, and the result of
// each reaches the service or is named.
TEST_F(AskedAtTheStop, TheResultsOfScriptsTheStopEndsAreDeliveredOrNamed)
{
    const std::string adHocSleep = Support::UniqueSleepSeconds();
    const std::string taskSleep = Support::UniqueSleepSeconds();
    const std::string replies = R"("replies": {
        "GetAutomationAdHocScriptData": [{"result": {"UUID": "u-1", "Name": "Script", "CategoryId": 0,
            "Contents": {"Text": "sleep )" + adHocSleep + R"(", "State": "Enabled"}, "Sequence": 0,
            "VariablesApplied": false, "AccountId": 5, "MaximumOutputInBytes": 1000}}],
        "GetAutomationTaskData": [{"result": {"Id": 7, "Name": "Task", "Scripts": {"AutomationScriptData": [
            {"UUID": "s1", "Name": "n", "CategoryId": 0, "Contents": {"Text": "sleep )" + taskSleep + R"(",
             "State": "Enabled"}, "Sequence": 1, "VariablesApplied": false}]},
            "MaximumOutputInBytes": 1000, "ContinueOnError": false, "IsError": false}}]})";
    run = std::make_unique<DaemonRun>(R"({"intervals": {"min": 1, "max": 2}, )" + replies + "}");
    run->WriteConfig("Lab");
    run->StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return !run->RequestsFor("RegisterOnline").empty(); })) << Syslog();
    run->SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [
        {"Command": "EXECUTE_AUTOMATION_AD_HOC_SCRIPT", "Arguments": ")" +
                   E2e::List({"5", "u-1", "e-1", "638000000000000000", "x"}) + R"("},
        {"Command": "EXECUTE_AUTOMATION_TASK", "Arguments": ")" + E2e::List({"7", "1"}) + R"("}], )" + replies + "}");
    ASSERT_TRUE(WaitUntil([&] { return Support::CommandRuns("sleep " + adHocSleep) &&
                                       Support::CommandRuns("sleep " + taskSleep); }, 120s))
        << Syslog();
    ASSERT_EQ(::kill(run->CommandPid(), SIGINT), 0);
    ExpectOrderlyEnd();
    EXPECT_TRUE(Delivered("SetAutomationAdHocExecutionResult") || Named("SetAutomationAdHocExecutionResult") ||
                Named("result of automation ad-hoc execution (uuid=u-1, executionId=e-1)"))
        << Syslog();
    EXPECT_TRUE(Delivered("SetAutomationTaskProgress") || Named("SetAutomationTaskProgress") ||
                Named("progress of script s1"))
        << Syslog();
}

class RunsWithTheStop : public AskedAtTheStop, public testing::WithParamInterface<StopKind> { };

// A reply asks for an ad-hoc script, a task and a file's tail, then stops the daemon, then asks for
// another script, task and file: each asked before the stop is delivered or named by its ids or path
// (a run whose fetch the stop cut among them), each after it is named as not run; no cut of the
// stop's is logged as an error, and "Application finished" comes after the one stop line.
TEST_P(RunsWithTheStop, EachIsDeliveredOrNamed)
{
    const StopKind stop = GetParam();
    const std::string replies = R"("replies": {
        "GetAutomationAdHocScriptData": [{"result": {"UUID": "u-1", "Name": "Script", "CategoryId": 0,
            "Contents": {"Text": "echo ran", "State": "Enabled"}, "Sequence": 0,
            "VariablesApplied": false, "AccountId": 5, "MaximumOutputInBytes": 1000}}],
        "GetAutomationTaskData": [{"result": {"Id": 7, "Name": "Task", "Scripts": {"AutomationScriptData": [
            {"UUID": "s1", "Name": "n", "CategoryId": 0, "Contents": {"Text": "echo ran", "State": "Enabled"},
             "Sequence": 1, "VariablesApplied": false}]},
            "MaximumOutputInBytes": 1000, "ContinueOnError": false, "IsError": false}}]})";
    run = std::make_unique<DaemonRun>(R"({"intervals": {"min": 1, "max": 2}, )" + replies + "}");
    run->WriteConfig("Lab");
    run->StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return !run->RequestsFor("RegisterOnline").empty(); })) << Syslog();
    const auto adHoc = [](const std::string& executionId) {
        return R"({"Command": "EXECUTE_AUTOMATION_AD_HOC_SCRIPT", "Arguments": ")" +
            E2e::List({"5", "u-1", executionId, "638000000000000000", "x"}) + R"("})";
    };
    const auto task = [](const std::string& id, const std::string& executionId) {
        return R"({"Command": "EXECUTE_AUTOMATION_TASK", "Arguments": ")" + E2e::List({id, executionId}) + R"("})";
    };
    run->SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [)" + adHoc("e-1") + ", " + task("7", "1") +
                   R"(, {"Command": "GET_FILE_TAIL", "Arguments": "/etc/passwd"}, )" + stop.command + ", " +
                   adHoc("e-2") + ", " + task("8", "2") +
                   R"(, {"Command": "GET_FILE_CONTENT", "Arguments": "/etc/passwd"}], )" + replies + "}");
    ExpectOrderlyEnd();
    ExpectOneStopLineThenTheEnd(*run);
    const std::vector<std::string> items = ItemsOfTheStop(*run);
    const auto named = [&](const std::string& what) {
        return std::any_of(items.begin(), items.end(),
                           [&](const std::string& item) { return item.find(what) != std::string::npos; });
    };
    const bool script = DeliveredCount(*run, "SetAutomationAdHocExecutionResult",
                                       [](const auto& request) { return request.Value("value/Id") == "e-1"; }) > 0;
    const bool progress = DeliveredCount(*run, "SetAutomationTaskProgress", [](const auto& request) {
                              return request.Value("progress/TaskSerial/TaskId") == "7";
                          }) > 0;
    const bool tail = DeliveredCount(*run, "SetFileTail") > 0;
    std::printf("%s: script %s, task %s, tail %s\n", stop.name, script ? "delivered" : "named",
                progress ? "delivered" : "named", tail ? "delivered" : "named");
    EXPECT_TRUE(script || named("automation ad-hoc execution (uuid=u-1, executionId=e-1)")) << Syslog();
    EXPECT_TRUE(progress || named("automation task (TaskId: 7, TaskExecutionId: 1)") ||
                named("progress of script s1 (TaskId: 7, TaskExecutionId: 1)"))
        << Syslog();
    EXPECT_TRUE(tail || named("SetFileTail of /etc/passwd")) << Syslog();
    EXPECT_NE(
        std::find(items.begin(), items.end(),
                  "3 commands received as the daemon stopped were not run: automation ad-hoc execution (uuid=u-1, "
                  "executionId=e-2), automation task (TaskId: 8, TaskExecutionId: 2), GET_FILE_CONTENT /etc/passwd"),
        items.end())
        << Syslog();
    EXPECT_EQ(DeliveredCount(*run, "SetFileContent"), 0u);
    for (const std::string& line : run->SyslogLines()) {
        for (const char* error : {"err vexholm: getAutomationTaskData", "err vexholm: Failed to send automation",
                                  "err vexholm: Could not start"})
            EXPECT_NE(line.rfind(error, 0), 0u) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, RunsWithTheStop,
                         testing::Values(StopKind{"STOP_MONITORING_SERVICE", 0,
                                                  R"({"Command": "STOP_MONITORING_SERVICE"})"},
                                         StopKind{"Command21", 0, R"({"Command": "21"})"}),
                         [](const testing::TestParamInfo<StopKind>& info) { return std::string(info.param.name); });

// A file's content is being read, slowly (a FUSE file answering 512 bytes a read at 8 KiB a
// second: 20 KiB in about 2.5 s), when SIGINT comes: the read goes on within the stop's grace, and
// the content reaches the service or is named; the daemon ends in order.
class ViewUnderWay : public E2e::HungPaths { };

TEST_F(ViewUnderWay, AFileContentViewUnderWayAtTheStopIsDeliveredOrNamed)
{
    Support::FuseFiles* files = Mount("slow");
    if (!files)
        GTEST_SKIP() << "no FUSE here";
    ASSERT_TRUE(files->Release());
    files->SetReadRate(8192);
    files->SetReadPiece(512);
    Start();
    const std::string path = files->Path("big/notes.log");
    const std::size_t before = files->Answered();
    run->SetScript(E2e::ViewScript({E2e::ViewCommand("GET_FILE_CONTENT", path)}));
    // Its lookups, its open and a few reads answered: the read is under way.
    ASSERT_TRUE(WaitUntil([&] { return files->Answered() >= before + 8; }, 120s))
        << E2e::ReadFile(run->Work() + "/syslog");
    ASSERT_EQ(::kill(run->CommandPid(), SIGINT), 0);
    EXPECT_TRUE(run->WaitStopLogged());
    EXPECT_EQ(run->WaitForExit(), 0);
    const bool delivered = !E2e::FileAnswers(*run, "SetFileContent", path).empty();
    std::printf("the content was %s\n", delivered ? "delivered" : "named");
    if (delivered) {
        EXPECT_EQ(E2e::Decoded(E2e::FileAnswers(*run, "SetFileContent", path).at(0), "fileContent/Content").size(),
                  20480u + 1);
    } else {
        const std::vector<std::string> items = ItemsOfTheStop(*run);
        EXPECT_TRUE(std::any_of(items.begin(), items.end(), [&](const std::string& item) {
            return item.rfind("SetFileContent of " + path + " not ", 0) == 0;
        })) << E2e::ReadFile(run->Work() + "/syslog");
    }
    for (const std::string& line : run->SyslogLines())
        EXPECT_EQ(line.find("Can't read the"), std::string::npos) << line;
}

}  // namespace
