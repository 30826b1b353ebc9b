// Updates that must not loop, end to end: the agent installed into the namespace with cmake
// --install, AutoUpdate on, a service that offers packages at every check, and the real updater,
// which starts the agent again after its copy. Whatever the agent database or the service does, a
// package costs at most one download and one updater run, and the agent registers pass after pass.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon_run.h"
#include "support/files.h"

namespace {

using E2e::DaemonRun;
using E2e::WaitUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kLoopUpdaterRuns[] = "info vexholm-update: Started Vexholm Updater";
constexpr char kLoopVersion[] = "2024041802";

class UpdateLoops : public E2e::RootTest {
protected:
    void SetUp() override
    {
        E2e::RootTest::SetUp();
        if (IsSkipped())
            return;
        if (!fs::exists("/usr/lib/systemd") && !fs::exists("/lib/systemd"))
            GTEST_SKIP() << "the updater takes the systemd road only where systemd is installed";
        run.WriteConfig("Lab", "    <AutoUpdate>true</AutoUpdate>\n");
        // The agents the updater starts run on in the namespace, started by the daemon command.
        E2e::WriteFile(run.Work() + "/systemctl-exit", "1\n");
        E2e::WriteFile(run.Work() + "/service-exit", "1\n");
        run.AddHarnessOption("--overlay-sbin");
        run.AddHarnessOption("--service-standin");
        run.AddHarnessOption("--keep-namespace");
    }

    // A package of the built updater and a payload at the path given; its MD5. A file where the
    // payload's folder goes fails its copy.
    std::string Package(const std::string& name, const std::string& payload)
    {
        const std::string tree = run.Work() + "/tree-" + name;
        fs::create_directories(tree + "/usr/sbin");
        fs::create_directories(tree + fs::path(payload).parent_path().string());
        fs::copy_file(VEXHOLM_UPDATER_PROGRAM, tree + "/usr/sbin/vexholm-update");
        ::chmod((tree + "/usr/sbin/vexholm-update").c_str(), 0755);
        E2e::WriteFile(tree + payload, name + "\n");
        return E2e::PackedUpdate(tree, run.Work() + "/" + name + ".tar.gz");
    }

    // The CheckForUpdate result that offers the package.
    std::string Offer(const std::string& version, const std::string& name, const std::string& md5)
    {
        return R"({"ComputerType": 2, "CurrentVersion": ")" + version + R"(", "UpdateUrl": "https://)" +
            E2e::ServiceAddress(run) + "/" + name + R"(.tar.gz", "UpdateMD5": ")" + md5 + R"("})";
    }

    // Quick passes and the packages served by name.
    std::string Served(const std::vector<std::string>& names)
    {
        std::string files;
        for (const std::string& name : names)
            files += (files.empty() ? "\"/" : ", \"/") + name + ".tar.gz\": \"" + run.Work() + "/" + name + ".tar.gz\"";
        return R"("intervals": {"min": 1, "max": 2}, "files": {)" + files + "}";
    }

    // Installed as on a computer, then started as its unit starts it, `starts` times in turn: each
    // start writes its process id to daemon.pid.
    void StartInstalled(int starts = 1)
    {
        const std::string start =
            "sh -c 'echo $$ > " + run.Work() + "/daemon.pid && exec /usr/sbin/vexholm --no-daemonize'";
        run.Start({"sh", "-c",
                   "cmake --install " + Support::ShellQuoted(VEXHOLM_BUILD_DIR) + " >/dev/null && for start in $(seq " +
                       std::to_string(starts) + "); do " + start + "; done"});
    }

    std::size_t LinesStarting(const std::string& prefix) const
    {
        std::size_t lines = 0;
        for (const std::string& line : run.SyslogLines())
            lines += line.rfind(prefix, 0) == 0;
        return lines;
    }

    std::vector<std::string> Downloads() const
    {
        std::vector<std::string> paths;
        for (const ServiceTest::RecordedRequest& request : run.RequestsFor("GET"))
            paths.push_back(request.path);
        return paths;
    }

    // The agent works: it registers pass after pass, here ten more times. An agent stopped and
    // started by a loop of updates registers hardly ever.
    bool RegistersOn() const
    {
        const std::size_t registrations = run.RequestsFor("RegisterOnline").size();
        return WaitUntil([&] { return run.RequestsFor("RegisterOnline").size() >= registrations + 10; }, 120s);
    }

    std::string Syslog() const { return E2e::ReadFile(run.Work() + "/syslog"); }

    DaemonRun run{"{}"};
};

// How the agent database is spoiled before the agent starts, and the reason the agent gives.
struct SpoiledDatabase {
    const char* name;
    std::string setup;
    std::string why;
};

std::ostream& operator<<(std::ostream& out, const SpoiledDatabase& spoiled)
{
    return out << spoiled.name;
}

class UpdateLoopsSpoiledDatabase : public UpdateLoops, public ::testing::WithParamInterface<SpoiledDatabase> { };

// With an agent database that cannot keep the outcome of a try, the package offered at every
// check is never downloaded: the check of each start says why in one error line, and the agent
// registers. Two starts in turn.
TEST_P(UpdateLoopsSpoiledDatabase, PackageIsNotDownloadedAtAnyStart)
{
    const std::string md5 = Package("good", "/etc/vexholm-e2e-loops/payload");
    run.SetScript("{" + Served({"good"}) + R"(, "update": )" + Offer(kLoopVersion, "good", md5) + "}");
    E2e::WriteFile(run.Work() + "/setup", GetParam().setup);
    StartInstalled(2);

    const std::string refused = std::string("err vexholm: The update to version ") + kLoopVersion + " (MD5 " + md5 +
        ") is not installed: the agent database cannot keep its outcome: " + GetParam().why;
    for (std::size_t start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(WaitUntil([&] { return LinesStarting(refused) == start; }, 120s)) << Syslog();
        EXPECT_TRUE(RegistersOn());
        const pid_t daemon = std::stoi(E2e::ReadFile(run.Work() + "/daemon.pid"));
        ASSERT_EQ(0, ::kill(daemon, SIGINT));
        ASSERT_TRUE(WaitUntil([&] { return LinesStarting("debug vexholm: Application finished") == start; }))
            << Syslog();
    }
    EXPECT_EQ(0, run.WaitForCommandExit());
    EXPECT_EQ(run.RequestsFor("CheckForUpdate").size(), 2u);
    EXPECT_TRUE(Downloads().empty());
    EXPECT_EQ(LinesStarting(kLoopUpdaterRuns), 0u);
    EXPECT_FALSE(fs::exists(run.NamespacePath("/etc/vexholm-e2e-loops")));
}

INSTANTIATE_TEST_SUITE_P(
    Databases, UpdateLoopsSpoiledDatabase,
    ::testing::Values(SpoiledDatabase{"Damaged", "yes 'not a database' | head -c 16384 > /etc/vexholm/agent.db\n",
                                      "file is not a database"},
                      // An agent database of an earlier start, and no room left beside it.
                      SpoiledDatabase{"Full",
                                      "sqlite3 /etc/vexholm/agent.db 'CREATE TABLE settings (name TEXT, value TEXT)'\n"
                                      "dd if=/dev/zero of=/etc/vexholm/filler bs=64k 2>/dev/null || true\n",
                                      "database or disk is full"},
                      SpoiledDatabase{"ReadOnly",
                                      "sqlite3 /etc/vexholm/agent.db 'CREATE TABLE settings (name TEXT, value TEXT)'\n"
                                      "mount -o remount,ro /etc/vexholm\n",
                                      "attempt to write a readonly database"}),
    [](const ::testing::TestParamInfo<SpoiledDatabase>& info) { return std::string(info.param.name); });

// A service that goes on offering the package just installed: the agent the updater started passes
// it over with one line and registers; one download, one updater run.
TEST_F(UpdateLoops, PackageJustInstalledIsNotInstalledAgain)
{
    const std::string md5 = Package("good", "/etc/vexholm-e2e-loops/payload");
    run.SetScript("{" + Served({"good"}) + R"(, "update": )" + Offer(kLoopVersion, "good", md5) + "}");
    StartInstalled();

    const std::string skipped = std::string("warning vexholm: Skipping the update to version ") + kLoopVersion +
        " (MD5 " + md5 + "): it was installed at ";
    ASSERT_TRUE(WaitUntil([&] { return LinesStarting(skipped) == 1; }, 150s)) << Syslog();
    EXPECT_TRUE(RegistersOn());
    EXPECT_EQ(Downloads(), (std::vector<std::string>{"/good.tar.gz"}));
    EXPECT_EQ(LinesStarting(kLoopUpdaterRuns), 1u);
    EXPECT_EQ(run.RequestsFor("CheckForUpdate").size(), 2u);
    EXPECT_EQ(LinesStarting(skipped), 1u);
    EXPECT_EQ("good\n", E2e::ReadFile(run.NamespacePath("/etc/vexholm-e2e-loops/payload")));
}

// Two packages whose copy fails (a file where they hold a folder), offered in turn at every check:
// each is tried once, and the agent started after the second passes the first over and registers.
TEST_F(UpdateLoops, TwoFailingPackagesOfferedInTurnAreEachTriedOnce)
{
    const std::string first = Package("first", "/etc/vexholm-e2e-blocked/payload");
    const std::string second = Package("second", "/etc/vexholm-e2e-blocked/payload");
    std::string replies;
    for (int turn = 0; turn < 8; ++turn) {
        replies += replies.empty() ? "[" : ", ";
        replies += R"({"result": )" +
            (turn % 2 == 0 ? Offer("2024041802", "first", first) : Offer("2024041803", "second", second)) + "}";
    }
    run.SetScript("{" + Served({"first", "second"}) + R"(, "replies": {"CheckForUpdate": )" + replies + "]}}");
    E2e::WriteFile(run.Work() + "/setup",
                   "echo 'a file where the packages hold a folder' > /etc/vexholm-e2e-blocked\n");
    StartInstalled();

    const std::string skipFirst =
        "warning vexholm: Skipping the update to version 2024041802 (MD5 " + first + "): it failed at ";
    ASSERT_TRUE(WaitUntil([&] { return LinesStarting(skipFirst) == 1; }, 150s)) << Syslog();
    EXPECT_TRUE(RegistersOn());
    EXPECT_EQ(Downloads(), (std::vector<std::string>{"/first.tar.gz", "/second.tar.gz"}));
    EXPECT_EQ(LinesStarting(kLoopUpdaterRuns), 2u);
    EXPECT_EQ(LinesStarting("err vexholm-update: Error while copying update "), 2u);
    EXPECT_EQ(run.RequestsFor("CheckForUpdate").size(), 3u);
    EXPECT_EQ(LinesStarting(skipFirst), 1u);
    EXPECT_EQ(LinesStarting("warning vexholm: Skipping the update"), 1u);
}

}  // namespace
