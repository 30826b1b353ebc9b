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

#include "auto_update_test.h"
#include "daemon_run.h"
#include "support/files.h"

namespace {

using E2e::DaemonRun;
using E2e::WaitUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kLoopUpdaterRuns[] = "info vexholm-update: Started Vexholm Updater";
constexpr char kLoopVersion[] = "2024041802";

using UpdateLoops = E2e::AutoUpdateTest;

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

class UpdateLoopsSpoiledDatabase : public E2e::AutoUpdateTest,
                                   public ::testing::WithParamInterface<SpoiledDatabase> { };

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

// A service that offers the same package (its MD5 and address) under a new version string at every
// check: the agent the updater started knows it by its bytes, passes it over with one line and
// registers; one download, one updater run.
TEST_F(UpdateLoops, SamePackageUnderANewVersionAtEveryCheckIsDownloadedOnce)
{
    const std::string md5 = Package("good", "/etc/vexholm-e2e-loops/payload");
    std::string replies;
    for (int version = 2024041802; version < 2024041810; ++version)
        replies += (replies.empty() ? "[" : ", ") + std::string(R"({"result": )") +
            Offer(std::to_string(version), "good", md5) + "}";
    run.SetScript("{" + Served({"good"}) + R"(, "replies": {"CheckForUpdate": )" + replies + "]}}");
    StartInstalled();

    const std::string skipped =
        "warning vexholm: Skipping the update to version 2024041803 (MD5 " + md5 + "): it was installed at ";
    ASSERT_TRUE(WaitUntil([&] { return LinesStarting(skipped) == 1; }, 150s)) << Syslog();
    EXPECT_TRUE(RegistersOn());
    EXPECT_EQ(Downloads(), (std::vector<std::string>{"/good.tar.gz"}));
    EXPECT_EQ(LinesStarting(kLoopUpdaterRuns), 1u);
    EXPECT_EQ(run.RequestsFor("CheckForUpdate").size(), 2u);
    EXPECT_EQ(LinesStarting("warning vexholm: Skipping the update"), 1u);
    EXPECT_EQ("good\n", E2e::ReadFile(run.NamespacePath("/etc/vexholm-e2e-loops/payload")));
}

// A stop while the package downloads, held half-way by the service: SIGTERM (what a restart of the
// unit sends), SIGINT and SIGUSR1 each end the download and put back what was kept before, so that
// the next start downloads the package again; the fourth start, let through, installs it and the
// agent the updater started passes it over and registers.
TEST_F(UpdateLoops, StopDuringTheDownloadLetsTheNextStartDownloadAgain)
{
    const std::string md5 = Package("good", "/etc/vexholm-e2e-loops/payload");
    const std::string gate = run.Work() + "/gate";
    run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "files": {"/good.tar.gz": {"file": ")" + run.Work() +
                  R"(/good.tar.gz", "gate": ")" + gate + R"("}}, "update": )" + Offer(kLoopVersion, "good", md5) + "}");
    StartInstalled(4);

    const std::string abandoned = "warning vexholm: Update abandoned: the daemon is stopping";
    const int signals[] = {SIGTERM, SIGINT, SIGUSR1};
    for (std::size_t start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(WaitUntil([&] { return Downloads().size() == start; }, 120s)) << Syslog();
        const pid_t daemon = std::stoi(E2e::ReadFile(run.Work() + "/daemon.pid"));
        ASSERT_EQ(0, ::kill(daemon, signals[start - 1]));
        ASSERT_TRUE(WaitUntil([&] { return LinesStarting(abandoned) == start; })) << Syslog();
    }
    E2e::WriteFile(gate, "");
    const std::string skipped = std::string("warning vexholm: Skipping the update to version ") + kLoopVersion +
        " (MD5 " + md5 + "): it was installed at ";
    ASSERT_TRUE(WaitUntil([&] { return LinesStarting(skipped) == 1; }, 150s)) << Syslog();
    EXPECT_TRUE(RegistersOn());
    EXPECT_EQ(Downloads(), (std::vector<std::string>(4, "/good.tar.gz")));
    EXPECT_EQ(LinesStarting(abandoned), 3u);
    EXPECT_EQ(LinesStarting("warning vexholm: Skipping the update"), 1u);
    EXPECT_EQ(LinesStarting("warning vexholm: The update check did not end"), 0u);
    EXPECT_EQ(LinesStarting(kLoopUpdaterRuns), 1u);
    EXPECT_EQ("good\n", E2e::ReadFile(run.NamespacePath("/etc/vexholm-e2e-loops/payload")));
}

}  // namespace
