#include "collectors/service_list.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "support/collector_fakes.h"
#include "support/fakes.h"

namespace {

using Data::InitSystem;
using Data::ServiceState;
using Data::Services;
using Listing = std::vector<std::pair<std::string, ServiceState>>;

Listing Simplify(const std::optional<std::vector<Data::ServiceData>>& services) {
    Listing listing;
    for (const auto& service : services.value_or(std::vector<Data::ServiceData>{})) {
        EXPECT_EQ(service.displayName, service.name);
        EXPECT_FALSE(service.missed);
        listing.emplace_back(service.name, service.state);
    }
    return listing;
}

class ServiceListTest : public ::testing::Test {
protected:
    void SetRunningSystemd() {
        std::lock_guard lock(factory.files->mutex);
        factory.files->directories["/run/systemd/system"] = true;
    }
    Fake::UtilFactory factory;
    Fake::ProcessFactory processes{factory.processes};
};

TEST_F(ServiceListTest, BackendIsTheRunningInitSystem) {
    struct Case {
        bool systemdRunning;
        std::vector<std::string> tools;
        int probeExit;
        std::string probeOutput;
        InitSystem expected;
    };
    const std::vector<Case> cases{
        {true, {"systemctl", "initctl", "service"}, 1, "", InitSystem::SYSTEMD},
        // systemctl installed, but systemd is not the init (as on this machine): the service tool decides.
        {false, {"systemctl", "service"}, 1, "Usage: service < option > | --status-all | [ service_name [ command | --full-restart ] ]\n",
         InitSystem::SYSVINIT},
        {false, {"systemctl", "initctl", "service"}, 0, "", InitSystem::UPSTART},
        {true, {"initctl"}, 0, "", InitSystem::UPSTART},  // no systemctl to list with
        {false, {"service"}, 0, "/etc/rc.d/sshd\n/usr/local/etc/rc.d/nginx\n", InitSystem::BSD},
        {false, {"service"}, 0, "", InitSystem::SYSVINIT},
        {false, {}, 0, "", InitSystem::NONE},
    };
    for (const auto& c : cases) {
        Fake::UtilFactory fresh;
        Fake::ProcessFactory tools(fresh.processes);
        if (c.systemdRunning) fresh.files->directories["/run/systemd/system"] = true;
        for (const auto& tool : c.tools) tools.AddExecutable(tool, "/usr/sbin/" + tool);
        tools.Expect("/usr/sbin/service -e", c.probeExit, c.probeOutput);
        Services services(fresh);
        EXPECT_EQ(services.GetInitSystem(), c.expected) << static_cast<int>(c.expected);
        if (c.expected == InitSystem::NONE) {
            EXPECT_EQ(services.GetServices(), std::nullopt);
        }
    }
}

TEST_F(ServiceListTest, SystemdUnitFilesByEnablement) {
    SetRunningSystemd();
    processes.AddExecutable("systemctl", "/usr/bin/systemctl");
    processes.Expect("/usr/bin/systemctl list-unit-files -t service -a", 0,
                     "UNIT FILE                              STATE           PRESET\n"
                     "ssh.service                            enabled         enabled\n"
                     "cron.service                           static          -\n"
                     "pppd-dns.service                       indirect        enabled\n"
                     "rescue.service                         masked          disabled\n"
                     "console-getty.service                  disabled        disabled\n"
                     "run-me.service                         enabled-runtime enabled\n"
                     "getty@.service                         alias           -\n"
                     "ssh.service                            disabled        enabled\n"
                     "my.service.d.service                   generated       -\n"
                     "\n"
                     "9 unit files listed.\n");
    processes.Expect("/usr/bin/systemctl list-unit-files -t service -a", 1, "Failed to connect to bus\n");  // the second run
    Services services(factory);
    EXPECT_EQ(Simplify(services.GetServices()), (Listing{{"ssh.service", ServiceState::Running},
                                                         {"pppd-dns.service", ServiceState::Stopped},
                                                         {"rescue.service", ServiceState::Stopped},
                                                         {"console-getty.service", ServiceState::Stopped},
                                                         {"run-me.service", ServiceState::Running},
                                                         {"getty@.service", ServiceState::Stopped},
                                                         {"my.service.d.service", ServiceState::Stopped}}));
    EXPECT_EQ(processes.Commands().back(), "/usr/bin/systemctl list-unit-files -t service -a");

    EXPECT_EQ(services.GetServices(), std::nullopt);
}

TEST_F(ServiceListTest, ServiceNamesAreValidUtf8) {
    SetRunningSystemd();
    processes.AddExecutable("systemctl", "/usr/bin/systemctl");
    processes.Expect("/usr/bin/systemctl list-unit-files -t service -a", 0,
                     "caf\xE9-\xC3\xA9.service                enabled         enabled\n");
    Services services(factory);
    EXPECT_EQ(Simplify(services.GetServices()), (Listing{{"caf-\xC3\xA9.service", ServiceState::Running}}));
}

TEST_F(ServiceListTest, UpstartJobs) {
    processes.AddExecutable("initctl", "/sbin/initctl");
    processes.Expect("/sbin/initctl list", 0,
                     "ssh start/running, process 812\n"
                     "rc stop/waiting\n"
                     "network-interface (eth0) start/running\n"
                     "tty1 start/spawned, process 1001\n"
                     "plymouth stop/pre-stop\n"
                     "mountall start/stranger\n"
                     "garbage\n"
                     "ssh stop/waiting\n");
    Services services(factory);
    EXPECT_EQ(services.GetInitSystem(), InitSystem::UPSTART);
    EXPECT_EQ(Simplify(services.GetServices()), (Listing{{"ssh", ServiceState::Running},
                                                         {"rc", ServiceState::Stopped},
                                                         {"network-interface (eth0)", ServiceState::Running},
                                                         {"tty1", ServiceState::StartPending},
                                                         {"plymouth", ServiceState::StopPending},
                                                         {"mountall", ServiceState::Stopped}}));
}

TEST_F(ServiceListTest, SysvScripts) {
    processes.AddExecutable("service", "/usr/sbin/service");
    processes.Expect("/usr/sbin/service -e", 1, "-e: unrecognized service\n");
    processes.Expect("/usr/sbin/service --status-all", 0,
                     " [ + ]  ssh\n"
                     " [ - ]  procps\n"
                     " [ ? ]  hwclock.sh\n"
                     " [ * ]  odd\n"
                     "[+] compact\n"
                     "no brackets here\n");
    Services services(factory);
    EXPECT_EQ(services.GetInitSystem(), InitSystem::SYSVINIT);
    EXPECT_EQ(Simplify(services.GetServices()), (Listing{{"ssh", ServiceState::Running},
                                                         {"procps", ServiceState::Stopped},
                                                         {"odd", ServiceState::Stopped},
                                                         {"compact", ServiceState::Running}}));
}

TEST_F(ServiceListTest, BsdScriptsAskedOneByOne) {
    processes.AddExecutable("service", "/usr/sbin/service");
    processes.Expect("/usr/sbin/service -e", 0,
                     "/etc/rc.d/sshd\n/etc/rc.d/cron\n/usr/local/etc/rc.d/nginx\n/etc/rc.d/gone\nnot a script\n/etc/rc.d/sshd\n");
    processes.Expect("/usr/sbin/service sshd status", 0, "sshd is running as pid 700.\n");
    processes.Expect("/usr/sbin/service cron status", 1, "cron is not running.\n");
    processes.Expect("/usr/sbin/service nginx status", 1, "nginx: cannot tell\n");
    processes.ExpectStartFailure("/usr/sbin/service gone status");
    Services services(factory);
    EXPECT_EQ(services.GetInitSystem(), InitSystem::BSD);
    EXPECT_EQ(Simplify(services.GetServices()), (Listing{{"sshd", ServiceState::Running},
                                                         {"cron", ServiceState::Stopped},
                                                         {"nginx", ServiceState::StartPending},
                                                         {"gone", ServiceState::StartPending}}));
    const auto commands = processes.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "/usr/sbin/service sshd status"), 1);
}

// systemctl's own listing, read here word by word and filtered as the service list must.
Listing ExpectedSystemdListing(const std::string& output) {
    Listing listing;
    std::set<std::string> seen;
    for (const auto& line : Util::Split(output, '\n')) {
        std::istringstream words(line);
        std::string name, state;
        if (!(words >> name >> state) || !Util::EndsWith(name, ".service") || state == "static" || !seen.insert(name).second) continue;
        listing.emplace_back(name, state == "enabled" || state == "enabled-runtime" ? ServiceState::Running : ServiceState::Stopped);
    }
    return listing;
}

// The real tools, with the marker of a running systemd taken from an in-memory file system.
class MarkedSystemdFactory : public Util::IUtilFactory {
public:
    std::shared_ptr<Fake::FileSystem::State> files = std::make_shared<Fake::FileSystem::State>();
    std::unique_ptr<Util::IFileSystem> CreateFileSystem() noexcept override { return std::make_unique<Fake::FileSystem>(files); }
    std::unique_ptr<Util::IPackageManager> CreatePackageManager() noexcept override { return nullptr; }
    std::unique_ptr<Util::IProcessFactory> CreateProcessFactory() noexcept override { return real.CreateProcessFactory(); }
    std::unique_ptr<Util::ISystemApiWrapper> CreateSystemApiWrapper() noexcept override { return real.CreateSystemApiWrapper(); }
    std::unique_ptr<Util::ITimer> CreateTimer() noexcept override { return real.CreateTimer(); }

private:
    Util::UtilFactory real;
};

TEST(ServiceListReal, SystemdListingMatchesSystemctl) {
    if (!CollectorTest::Shell("command -v systemctl")) GTEST_SKIP() << "no systemctl here";
    MarkedSystemdFactory factory;
    factory.files->directories["/run/systemd/system"] = true;
    Services services(factory);
    ASSERT_EQ(services.GetInitSystem(), InitSystem::SYSTEMD);
    const auto output = CollectorTest::Shell("systemctl list-unit-files -t service -a");
    if (!output) {
        EXPECT_EQ(services.GetServices(), std::nullopt);
        return;
    }
    const auto expected = ExpectedSystemdListing(*output);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(Simplify(services.GetServices()), expected);
}

TEST(ServiceListReal, HostAsItIs) {
    Util::UtilFactory real;
    Services services(real);
    if (CollectorTest::Shell("test -d /run/systemd/system")) {
        EXPECT_EQ(services.GetInitSystem(), InitSystem::SYSTEMD);
        return;
    }
    if (CollectorTest::Shell("command -v initctl") || !CollectorTest::Shell("command -v service"))
        GTEST_SKIP() << "no SysV service tool here";
    ASSERT_EQ(services.GetInitSystem(), InitSystem::SYSVINIT);  // although systemctl may be installed
    const auto output = CollectorTest::Shell("service --status-all 2>&1");
    ASSERT_TRUE(output);
    Listing expected;
    for (const auto& line : Util::Split(*output, '\n')) {
        std::istringstream words(line);
        std::string open, mark, close, name;
        if (!(words >> open >> mark >> close >> name) || open != "[" || close != "]" || mark == "?") continue;
        expected.emplace_back(name, mark == "+" ? ServiceState::Running : ServiceState::Stopped);
    }
    EXPECT_EQ(Simplify(services.GetServices()), expected);
}

}  // namespace
