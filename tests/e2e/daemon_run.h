// One run of the real daemon in its own namespace (tests/e2e/vexholm-namespace) against the fake
// management service, and what it left: the syslog lines, the stand-in calls, the requests.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_service/fake_service.h"
#include "support/files.h"

namespace E2e {

// The name under which the test service is reached (mapped to 127.0.0.1 in the namespace).
inline constexpr char kServiceHost[] = "vexholm-e2e.test";

// A service script of quick passes: one to two seconds between them.
inline constexpr char kFastScript[] = R"({"intervals": {"min": 1, "max": 2}})";

// Items as the service lists a command's arguments: each as its length, a dot and its text.
std::string List(const std::vector<std::string>& items);
// A JSON string literal of the text (quotes and backslashes escaped).
std::string Json(const std::string& text);

// Waits until the condition holds, at most the time given; true when it held.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60));

class DaemonRun {
public:
    // How long a run may last at most: past it, what runs in its namespace is killed.
    static constexpr std::chrono::seconds kDefaultLimit{300};

    // A work folder, certificates and the fake service with the given script.
    explicit DaemonRun(const std::string& serviceScript, std::chrono::seconds limit = kDefaultLimit);
    // Kills whatever still runs and removes the work folder.
    ~DaemonRun();
    DaemonRun(const DaemonRun&) = delete;
    DaemonRun& operator=(const DaemonRun&) = delete;

    // config.xml with the service's address, debug on (or off), and the given elements inside <config>.
    void WriteConfig(const std::string& group, const std::string& extraElements = "", bool debug = true);
    // The fake service's own port, for a relay in front of it.
    std::uint16_t ServicePort() const { return service_->Port(); }
    // The config.xml written after this names the service's host at this port (a relay's).
    void ReachServiceThrough(std::uint16_t port) { servicePort_ = port; }
    // A file the daemon finds in /var/vexholm at start (path relative to it).
    void SeedVarFile(const std::string& relativePath, const std::string& bytes);
    // Starts the namespace with the command; arguments after the program. Returns once the namespace
    // has started the command (or ended before), at the latest after the run's limit.
    void Start(const std::vector<std::string>& command);
    // Starts "vexholm --no-daemonize".
    void StartForeground();
    // A harness option (--overlay-sbin, --service-standin, --keep-namespace) for the next Start.
    void AddHarnessOption(const std::string& option) { harnessOptions_.push_back(option); }

    // The command's process id, once the namespace has started it.
    pid_t CommandPid();
    // Waits for the namespace to end; its exit status (the command's), or none after the limit.
    std::optional<int> WaitForExit(std::chrono::seconds limit = std::chrono::seconds(60));
    // The command's exit status once it ended (the namespace may stay: --keep-namespace).
    std::optional<int> WaitForCommandExit(std::chrono::seconds limit = std::chrono::seconds(60));
    // A path as seen inside the namespace, also after the command ended (--keep-namespace).
    std::string NamespacePath(const std::string& path) const;
    // Runs a program inside the namespace of the command, once it started (also after it ended, with
    // --keep-namespace); its exit status.
    int RunInside(const std::vector<std::string>& command);

    std::vector<std::string> SyslogLines() const;
    bool Logged(const std::string& line) const;
    // Lines reach the capture asynchronously: waits up to 60 s for one to arrive.
    bool WaitLogged(const std::string& line) const;
    // Waits up to 60 s for the lines, each logged after the one before it.
    bool WaitLoggedInOrder(const std::vector<std::string>& lines) const;
    // Waits up to 60 s for a start refused by the held instance lock: the error line as tools that
    // read the agent's log match it, then the holder on a line of its own, "process PID (NAME) of
    // root's". Where the search for the holder ran past its bound (a machine loaded far beyond its
    // cores), its line says so instead, which is taken too and noted on standard error.
    bool WaitHeldLockLogged(pid_t holder, const std::string& name) const;
    // After a stop request: waits for the daemon's last line, "Application finished", or the
    // bounded wait's give-up when a background thread outlived it (a machine loaded far beyond
    // its cores); the give-up is noted on standard error.
    bool WaitStopLogged() const;
    // The stop's warning lines ("warning vexholm: Stopping: " and what the stop kept from its way),
    // in order: a stop logs one at most.
    std::vector<std::string> StopLines() const;
    // Waits up to 60 s for the stop's warning line to name the item: exactly one such line, with
    // the item among its items ("; " between them).
    ::testing::AssertionResult StopNamed(const std::string& item) const;
    // The same for an item `names` takes; `what` names it in the failure.
    ::testing::AssertionResult StopNamed(const std::function<bool(const std::string&)>& names,
                                         const std::string& what) const;
    // Waits up to the limit for the answers the condition looks for, and fails at once, naming
    // them, when an exchange fails meanwhile: a request the service refused as it came (a body
    // that ended early, when the daemon gave up sending it) or a connection error the daemon
    // logged. For tests in which no exchange may fail.
    ::testing::AssertionResult WaitForAnswers(const std::function<bool()>& answered, std::chrono::seconds limit);
    std::vector<std::string> Calls() const;
    // Replaces the fake service's script (which restarts its reply sequences and command queue).
    void SetScript(const std::string& json) { service_->SetScript(json); }
    std::vector<ServiceTest::RecordedRequest> Requests() const { return service_->Requests(); }
    std::vector<ServiceTest::RecordedRequest> RequestsFor(const std::string& operation) const
    {
        return service_->RequestsFor(operation);
    }
    // Operation names of the recorded requests, in order.
    std::vector<std::string> Operations() const;

    std::string Work() const { return work_; }
    // A path as the command sees it inside its namespace.
    std::string InsidePath(const std::string& path);

private:
    Support::TempFolder folder_;
    std::string work_ = folder_.Path();
    std::unique_ptr<ServiceTest::FakeService> service_;
    std::vector<std::string> harnessOptions_;
    std::uint16_t servicePort_ = 0;  // 0: the fake service's own
    std::chrono::seconds limit_;
    pid_t harness_ = -1;
    std::optional<int> exitStatus_;
};

// A UDP socket on the loopback for the syslog copies of notifications.
class SyslogReceiver {
public:
    SyslogReceiver();
    ~SyslogReceiver();
    SyslogReceiver(const SyslogReceiver&) = delete;
    SyslogReceiver& operator=(const SyslogReceiver&) = delete;
    int port() const { return port_; }
    // Waits for a datagram with exactly this text, at most the limit.
    bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));

private:
    int fd_ = -1;
    int port_ = 0;
};

// Base of the fixtures that start the daemon: its namespaces need root, so the test skips without it.
class RootTest : public ::testing::Test {
protected:
    void SetUp() override;
};

// The items of a stop's warning line (DaemonRun::StopLines), in order.
std::vector<std::string> StopItems(const std::string& line);

// Sends the signal to the daemon and expects it to end with 0 within the limit.
void StopWith(DaemonRun& run, int signal, std::chrono::seconds limit = std::chrono::seconds(60));
// SIGINT, the end with 0, and the daemon's last line (see WaitStopLogged).
void StopOrderly(DaemonRun& run);

std::string DaemonProgram();
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// The tree packed as an update package (tar and gzip) at the path given; its MD5.
std::string PackedUpdate(const std::string& tree, const std::string& package);
// The address of the fake service, as the run's config.xml names it.
std::string ServiceAddress(const DaemonRun& run);
// A TCP port on 127.0.0.1, free as this returns, for a program the test starts to listen on
// (Support::PortForAProgram).
int FreePort();

// A TCP port on 127.0.0.1 that stays closed while this lives: it is kept bound, never listened on,
// so a probe of it is refused and no other program is handed it (a port freed at once may be given
// to any program's next listener, and a watched port that opens changes what a test sees). A
// listener of the test's own that sets SO_REUSEADDR may still take it for a while.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int Number() const { return number_; }

private:
    int fd_ = -1;
    int number_ = 0;
};

}  // namespace E2e
