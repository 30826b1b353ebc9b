// The self-update end to end: the agent installed into the namespace with cmake --install, a
// CHECK_FOR_UPDATES command, a package holding the built updater, and the updater taking over:
// it stops the daemon, copies the staged tree and starts the daemon again; and packages that
// cannot install, which cost one try each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "daemon_run.h"
#include "support/files.h"
#include "support/open_hold.h"
#include "version.h"

namespace {

using E2e::DaemonRun;
using E2e::WaitUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kPayload[] = "/etc/vexholm-payload/payload.txt";
constexpr char kPayloadLink[] = "/etc/vexholm-payload/current";
constexpr char kPayloadFolder[] = "/etc/vexholm-payload/.vexholm-update.link";
constexpr char kStagedUnit[] = "[Unit]\nDescription=Updated agent unit\n[Service]\nExecStart=/usr/sbin/vexholm --no-daemonize\n";

mode_t ModeOf(const std::string& path)
{
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class UpdateEndToEnd : public E2e::RootTest {
protected:
    void SetUp() override
    {
        E2e::RootTest::SetUp();
        if (IsSkipped())
            return;
        if (!fs::exists("/usr/lib/systemd") && !fs::exists("/lib/systemd"))
            GTEST_SKIP() << "the updater takes the systemd road only where systemd is installed";
    }

    // The package: the built updater, a unit file and a payload with a link to it and a folder of
    // the name the copy once made its links through, by tar and gzip; its MD5 by md5sum. Its "./"
    // entry has the mode 0777: the staging folder keeps its own, which the updater checks.
    static std::string MakePackage(const std::string& work)
    {
        const std::string tree = work + "/tree";
        fs::create_directories(tree + "/usr/sbin");
        ::chmod(tree.c_str(), 0777);
        fs::create_directories(tree + "/etc/systemd/system");
        fs::create_directories(tree + fs::path(kPayload).parent_path().string());
        fs::copy_file(VEXHOLM_UPDATER_PROGRAM, tree + "/usr/sbin/vexholm-update");
        ::chmod((tree + "/usr/sbin/vexholm-update").c_str(), 0755);
        E2e::WriteFile(tree + "/etc/systemd/system/vexholm.service", kStagedUnit);
        E2e::WriteFile(tree + kPayload, "payload\n");
        ::chmod((tree + kPayload).c_str(), 0640);
        fs::create_symlink("payload.txt", tree + kPayloadLink);
        fs::create_directories(tree + kPayloadFolder);
        E2e::WriteFile(tree + kPayloadFolder + "/kept", "the package's own\n");
        return E2e::PackedUpdate(tree, work + "/lupdate.tar.gz");
    }

    // Starts the installed agent with the update offered; waits for the updater's restart calls.
    static void RunUpdate(DaemonRun& run, bool toolsFail)
    {
        const std::string md5 = MakePackage(run.Work());
        run.WriteConfig("Lab", "    <AutoUpdate>false</AutoUpdate>\n");
        const std::string host = E2e::ServiceAddress(run);
        run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [{"Command": "CHECK_FOR_UPDATES"}],
            "update": {"ComputerType": 2, "CurrentVersion": "2024041802", "UpdateUrl": "https://)" +
                      host + R"(/lupdate.tar.gz", "UpdateMD5": ")" + md5 + R"("},
            "files": {"/lupdate.tar.gz": ")" + run.Work() + R"(/lupdate.tar.gz"}})");
        if (toolsFail) {
            E2e::WriteFile(run.Work() + "/systemctl-exit", "1\n");
            E2e::WriteFile(run.Work() + "/service-exit", "1\n");
        }
        run.AddHarnessOption("--overlay-sbin");
        run.AddHarnessOption("--service-standin");
        run.AddHarnessOption("--keep-namespace");
        // Installed as on a computer, then started as its unit starts it.
        run.Start({"sh", "-c",
                   "cmake --install " + Support::ShellQuoted(VEXHOLM_BUILD_DIR) +
                       " >/dev/null && exec /usr/sbin/vexholm --no-daemonize"});
        ASSERT_EQ(0, run.WaitForCommandExit(90s));
        const std::string restart = toolsFail ? "service vexholm start" : "systemctl restart vexholm";
        ASSERT_TRUE(WaitUntil([&] { return Contains(run.Calls(), restart); }, 60s));
    }
};

TEST_F(UpdateEndToEnd, UpdaterReplacesTheAgentAndRestartsIt)
{
    DaemonRun run("{}");
    RunUpdate(run, false);

    const std::vector<ServiceTest::RecordedRequest> checks = run.RequestsFor("CheckForUpdate");
    ASSERT_EQ(1u, checks.size());
    EXPECT_EQ("2", checks[0].Value("info/ComputerType"));
    EXPECT_EQ(Version::kBuildNumberText, checks[0].Value("info/CurrentVersion"));
    EXPECT_EQ("ARM", checks[0].Value("info/AgentArchitecture"));
    EXPECT_EQ("LINUX", checks[0].Value("info/AgentOS"));
    EXPECT_EQ(1u, run.RequestsFor("GET").size());

    const std::string banner = std::string("info vexholm-update: Started Vexholm Updater version ") +
        Version::kVersionText + " (" + Version::kBuildNumberText + ")";
    const std::vector<std::string> lines = {banner,
                                            "info vexholm-update: Patch agent service file",
                                            "info vexholm-update: Stopping systemd service",
                                            "info vexholm-update: Copy to directory /var/vexholm/update",
                                            "info vexholm-update: Enabling services and reloading systemd",
                                            "info vexholm-update: Restart the daemons via systemd"};
    for (const std::string& line : lines)
        EXPECT_TRUE(run.WaitLogged(line)) << line;
    EXPECT_TRUE(run.Logged("debug vexholm: Update md5 verified"));

    const std::vector<std::string> calls = run.Calls();
    const auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
    EXPECT_LT(at("systemctl daemon-reload"), at("systemctl stop vexholm"));
    EXPECT_LT(at("systemctl stop vexholm"), at("systemctl restart vexholm"));
    EXPECT_LT(at("systemctl restart vexholm"), static_cast<long>(calls.size()));

    const std::string dropIn = run.NamespacePath("/etc/systemd/system/vexholm.service.d/override.conf");
    EXPECT_EQ("[Service]\nKillMode=process\n", E2e::ReadFile(dropIn));
    EXPECT_EQ(0644u, ModeOf(dropIn));
    EXPECT_EQ(kStagedUnit, E2e::ReadFile(run.NamespacePath("/etc/systemd/system/vexholm.service")));
    EXPECT_EQ(0644u, ModeOf(run.NamespacePath("/etc/systemd/system/vexholm.service")));
    EXPECT_EQ("payload\n", E2e::ReadFile(run.NamespacePath(kPayload)));
    EXPECT_EQ(0640u, ModeOf(run.NamespacePath(kPayload)));
    std::error_code error;
    EXPECT_EQ("payload.txt", fs::read_symlink(run.NamespacePath(kPayloadLink), error).string());
    EXPECT_EQ("the package's own\n", E2e::ReadFile(run.NamespacePath(std::string(kPayloadFolder) + "/kept")));
    const std::string updater = run.NamespacePath("/usr/sbin/vexholm-update");
    EXPECT_EQ(E2e::ReadFile(VEXHOLM_UPDATER_PROGRAM), E2e::ReadFile(updater));
    EXPECT_EQ(0755u, ModeOf(updater));
}

TEST_F(UpdateEndToEnd, WithoutSystemctlAndServiceTheDaemonCommandStartsTheAgent)
{
    DaemonRun run("{}");
    RunUpdate(run, true);
    EXPECT_TRUE(run.WaitLogged("err vexholm-update: Start the daemon service via /usr/sbin/vexholmd"));
    // The daemon that the updater started asks for the server information and registers again.
    const auto registeredAgain = [&] {
        const std::vector<ServiceTest::RecordedRequest> infos = run.RequestsFor("GetServerInfoForAccount");
        if (infos.size() < 2)
            return false;
        for (const ServiceTest::RecordedRequest& request : run.Requests()) {
            if (request.seq > infos[1].seq &&
                (request.operation == "RegisterLinuxComputer" || request.operation == "RegisterOnline"))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(WaitUntil(registeredAgain));
    EXPECT_EQ(1u, run.RequestsFor("CheckForUpdate").size());
}

// AutoUpdate on and packages whose copy always fails (a file where they hold a folder); the updater
// starts the agent again after each failed copy. A package is tried once: the agent it starts
// passes it over with one line and registers every pass. The service's command tries it again,
// and a new package is tried by the agent's check at start.
TEST_F(UpdateEndToEnd, PackageThatCannotInstallIsTriedOnceAndTheAgentWorks)
{
    DaemonRun run("{}");
    const auto blocked = [&](const std::string& name, const std::string& payload) {
        const std::string tree = run.Work() + "/tree-" + name;
        fs::create_directories(tree + "/usr/sbin");
        fs::create_directories(tree + "/etc/vexholm-e2e-blocked");
        fs::copy_file(VEXHOLM_UPDATER_PROGRAM, tree + "/usr/sbin/vexholm-update");
        ::chmod((tree + "/usr/sbin/vexholm-update").c_str(), 0755);
        E2e::WriteFile(tree + "/etc/vexholm-e2e-blocked/payload", payload);
        return E2e::PackedUpdate(tree, run.Work() + "/" + name + ".tar.gz");
    };
    const std::string first = blocked("first", "first\n");
    const std::string second = blocked("second", "second\n");
    run.WriteConfig("Lab", "    <AutoUpdate>true</AutoUpdate>\n");
    const std::string address = E2e::ServiceAddress(run);
    const auto offer = [&](const std::string& version, const std::string& name, const std::string& md5) {
        return R"({"ComputerType": 2, "CurrentVersion": ")" + version + R"(", "UpdateUrl": "https://)" + address + "/" +
            name + R"(.tar.gz", "UpdateMD5": ")" + md5 + R"("})";
    };
    const std::string files = R"("intervals": {"min": 1, "max": 2}, "files": {"/first.tar.gz": ")" + run.Work() +
        R"(/first.tar.gz", "/second.tar.gz": ")" + run.Work() + R"(/second.tar.gz"})";
    run.SetScript("{" + files + R"(, "update": )" + offer("2024041802", "first", first) + "}");
    E2e::WriteFile(run.Work() + "/setup",
                   "echo 'a file where the packages hold a folder' > /etc/vexholm-e2e-blocked\n");
    // The agents the updater starts run on in the namespace, started by the daemon command.
    E2e::WriteFile(run.Work() + "/systemctl-exit", "1\n");
    E2e::WriteFile(run.Work() + "/service-exit", "1\n");
    run.AddHarnessOption("--overlay-sbin");
    run.AddHarnessOption("--service-standin");
    run.AddHarnessOption("--keep-namespace");
    run.Start({"sh", "-c",
               "cmake --install " + Support::ShellQuoted(VEXHOLM_BUILD_DIR) +
                   " >/dev/null && exec /usr/sbin/vexholm --no-daemonize"});

    const auto count = [&](const std::string& prefix) {
        std::size_t lines = 0;
        for (const std::string& line : run.SyslogLines())
            lines += line.rfind(prefix, 0) == 0;
        return lines;
    };
    const auto downloads = [&] {
        std::vector<std::string> paths;
        for (const ServiceTest::RecordedRequest& request : run.RequestsFor("GET"))
            paths.push_back(request.path);
        return paths;
    };
    // The agent works: it registers pass after pass.
    const auto registersOn = [&] {
        const std::size_t registrations = run.RequestsFor("RegisterOnline").size();
        return WaitUntil([&] { return run.RequestsFor("RegisterOnline").size() >= registrations + 3; });
    };
    const std::string updaterRuns = "info vexholm-update: Started Vexholm Updater";
    const std::string copyFailed = "err vexholm-update: Error while copying update -102";
    const std::string skipFirst =
        "warning vexholm: Skipping the update to version 2024041802 (MD5 " + first + "): it failed at ";
    const std::string skipSecond =
        "warning vexholm: Skipping the update to version 2024041803 (MD5 " + second + "): it failed at ";

    ASSERT_TRUE(WaitUntil([&] { return count(skipFirst) == 1; }, 150s)) << E2e::ReadFile(run.Work() + "/syslog");
    EXPECT_TRUE(run.Logged("err vexholm: The update to version 2024041802 (MD5 " + first +
                           ") was not installed: Error while copying update -102"));
    EXPECT_TRUE(registersOn());
    EXPECT_EQ(downloads(), (std::vector<std::string>{"/first.tar.gz"}));
    EXPECT_EQ(run.RequestsFor("CheckForUpdate").size(), 2u);
    EXPECT_EQ(count(updaterRuns), 1u);
    EXPECT_EQ(count(copyFailed), 1u);
    EXPECT_EQ(count(skipFirst), 1u);

    // The command tries the same package; the agent started after it is offered a new one.
    const std::string replies = "[{\"result\": " + offer("2024041802", "first", first) +
        "}, {\"result\": " + offer("2024041803", "second", second) + "}]";
    run.SetScript("{" + files + R"(, "commands": [{"Command": "CHECK_FOR_UPDATES"}], "replies": {"CheckForUpdate": )" +
                  replies + "}}");
    ASSERT_TRUE(WaitUntil([&] { return count(skipSecond) == 1; }, 150s)) << E2e::ReadFile(run.Work() + "/syslog");
    EXPECT_TRUE(registersOn());
    EXPECT_EQ(downloads(), (std::vector<std::string>{"/first.tar.gz", "/first.tar.gz", "/second.tar.gz"}));
    EXPECT_EQ(run.RequestsFor("CheckForUpdate").size(), 5u);
    EXPECT_EQ(count(updaterRuns), 3u);
    EXPECT_EQ(count(copyFailed), 3u);
    EXPECT_EQ(count(skipFirst), 1u);
    EXPECT_EQ(count(skipSecond), 1u);
    EXPECT_FALSE(fs::exists(run.NamespacePath("/etc/vexholm-e2e-blocked/payload")));
}

// A daemon started while the updater copies finds the instance lock taken and ends at once,
// leaving the staged tree alone. The copy is held meanwhile at the open of one staged file, as a
// slow disk would hold it, with the files before it in the copy's order installed; let go, it
// installs the whole tree and leaves its result for the agent it starts.
TEST_F(UpdateEndToEnd, DaemonStartedDuringTheCopyLeavesTheStagedTreeAlone)
{
    DaemonRun run("{}");
    const std::string tree = run.Work() + "/tree";
    const std::string many = "/etc/vexholm-e2e-many";
    constexpr int kFiles = 200;
    const auto name = [](int i) {
        char text[16];
        std::snprintf(text, sizeof text, "/file%03d", i);
        return std::string(text);
    };
    fs::create_directories(tree + "/usr/sbin");
    fs::create_directories(tree + many);
    fs::copy_file(VEXHOLM_UPDATER_PROGRAM, tree + "/usr/sbin/vexholm-update");
    ::chmod((tree + "/usr/sbin/vexholm-update").c_str(), 0755);
    for (int i = 0; i < kFiles; ++i)
        E2e::WriteFile(tree + many + name(i), name(i) + "\n");
    const std::string package = run.Work() + "/lupdate.tar.gz";
    const std::string md5 = E2e::PackedUpdate(tree, package);
    run.WriteConfig("Lab", "    <AutoUpdate>false</AutoUpdate>\n");
    run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [{"Command": "CHECK_FOR_UPDATES"}],
        "update": {"ComputerType": 2, "CurrentVersion": "2024041802", "UpdateUrl": "https://)" +
                  E2e::ServiceAddress(run) + R"(/lupdate.tar.gz", "UpdateMD5": ")" + md5 + R"("},
        "files": {"/lupdate.tar.gz": ")" +
                  package + R"("}})");
    run.AddHarnessOption("--overlay-sbin");
    run.AddHarnessOption("--keep-namespace");
    // The agent is installed and started once the hold is in place on the namespace's /var/vexholm.
    const std::string go = run.Work() + "/go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    run.Start({"sh", "-c",
               "read line < " + Support::ShellQuoted(go) + " && cmake --install " + Support::ShellQuoted(VEXHOLM_BUILD_DIR) +
                   " >/dev/null && exec /usr/sbin/vexholm --no-daemonize"});
    run.CommandPid();
    const std::string held = name(kFiles / 2);
    Support::OpenHold hold(run.NamespacePath("/var/vexholm"), "/update" + many + held, "vexholm-update");
    if (const std::string error = hold.Start(); !error.empty())
        GTEST_SKIP() << error;
    int starter = -1;
    ASSERT_TRUE(WaitUntil([&] { return (starter = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
    EXPECT_EQ(::write(starter, "go\n", 3), 3);
    ::close(starter);
    const pid_t updater = hold.WaitHeld(std::chrono::seconds(120));
    ASSERT_NE(updater, 0) << E2e::ReadFile(run.Work() + "/syslog");

    const auto count = [](const std::string& folder) {
        std::error_code error;
        return std::distance(fs::directory_iterator(folder, error), fs::directory_iterator());
    };
    const std::string staged = run.NamespacePath("/var/vexholm/update" + many);
    EXPECT_EQ(count(run.NamespacePath(many)), kFiles / 2);
    EXPECT_EQ(1, run.RunInside({E2e::DaemonProgram(), "--no-daemonize"}));
    EXPECT_TRUE(run.WaitHeldLockLogged(updater, "vexholm-update"))
        << E2e::ReadFile(run.Work() + "/syslog");
    EXPECT_EQ(count(staged), kFiles);
    EXPECT_TRUE(fs::exists(run.NamespacePath("/var/vexholm/update/usr/sbin")));
    hold.Release();

    ASSERT_TRUE(WaitUntil([&] { return Contains(run.Calls(), "systemctl restart vexholm"); }))
        << E2e::ReadFile(run.Work() + "/syslog");
    EXPECT_FALSE(run.Logged("err vexholm-update: Error while copying update -106"));
    EXPECT_EQ("0\n", E2e::ReadFile(run.NamespacePath("/var/vexholm/update-result")));
    EXPECT_EQ(count(run.NamespacePath(many)), kFiles);
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(name(i) + "\n", E2e::ReadFile(run.NamespacePath(many + name(i)))) << name(i);
}

// A user (uid 1234, no privileges) has entries in a sticky folder everyone may write to, into which
// the package writes: a folder of theirs planted where the copy once made its link's temporary
// name, or one they make as the copy would start (held then at the open of its first staged file).
// Either way the update is refused before its first write, with its line and -105: the files the
// package replaces before that folder stay as they were, and the daemon is started again.
TEST_F(UpdateEndToEnd, UsersEntriesInAStickyDestinationFolderRefuseTheUpdateBeforeItsFirstWrite)
{
    const std::string user = "setpriv --reuid=1234 --regid=1234 --clear-groups ";
    const std::string kept = "/etc/vexholm-e2e-kept/kept";
    const std::string tool = "/usr/sbin/vexholm-e2e-tool";
    const std::string drop = "/var/vexholm-e2e-drop";
    struct Case {
        const char* name;
        std::string staged;  // what the package holds in the sticky folder
        std::string planted;  // made by the user before the update; empty: none
        std::string made;  // made by the user when the copy would start; empty: none
    };
    const Case cases[] = {
        {"the link's temporary name planted", "link", "/.vexholm-update.link", ""},
        {"an entry made as the copy starts", "file", "", "/file"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        DaemonRun run("{}");
        const std::string tree = run.Work() + "/tree";
        fs::create_directories(tree + "/usr/sbin");
        fs::copy_file(VEXHOLM_UPDATER_PROGRAM, tree + "/usr/sbin/vexholm-update");
        ::chmod((tree + "/usr/sbin/vexholm-update").c_str(), 0755);
        E2e::WriteFile(tree + tool, "new tool\n");
        fs::create_directories(tree + fs::path(kept).parent_path().string());
        E2e::WriteFile(tree + kept, "new kept\n");
        fs::create_directories(tree + drop);
        if (test.staged == "link")
            fs::create_symlink("../../etc/vexholm-e2e-kept/kept", tree + drop + "/current");
        else
            E2e::WriteFile(tree + drop + "/file", "new file\n");
        const std::string package = run.Work() + "/lupdate.tar.gz";
        const std::string md5 = E2e::PackedUpdate(tree, package);
        run.WriteConfig("Lab", "    <AutoUpdate>false</AutoUpdate>\n");
        run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [{"Command": "CHECK_FOR_UPDATES"}],
            "update": {"ComputerType": 2, "CurrentVersion": "2024041802", "UpdateUrl": "https://)" +
                      E2e::ServiceAddress(run) + R"(/lupdate.tar.gz", "UpdateMD5": ")" + md5 + R"("},
            "files": {"/lupdate.tar.gz": ")" +
                      package + R"("}})");
        // Installed before: a file of the user's and a program of root's, which the package replaces
        // before it reaches the sticky folder.
        std::string setup = "set -e\nmkdir -m 0755 /etc/vexholm-e2e-kept\nprintf 'old kept\\n' > " + kept +
            "\nchown 1234:1234 " + kept + "\nchmod 0640 " + kept + "\nprintf 'old tool\\n' > " + tool +
            "\nchmod 0750 " + tool + "\nmkdir -m 1777 " + drop + "\n";
        if (!test.planted.empty())
            setup += user + "mkdir " + drop + test.planted + "\n";
        E2e::WriteFile(run.Work() + "/setup", setup);
        run.AddHarnessOption("--overlay-sbin");
        run.AddHarnessOption("--keep-namespace");
        // Installed and started once the hold is in place on the namespace's /var/vexholm.
        const std::string go = run.Work() + "/go";
        ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
        run.Start({"sh", "-c",
                   "read line < " + Support::ShellQuoted(go) + " && cmake --install " +
                       Support::ShellQuoted(VEXHOLM_BUILD_DIR) +
                       " >/dev/null && exec /usr/sbin/vexholm --no-daemonize"});
        run.CommandPid();
        Support::OpenHold hold(run.NamespacePath("/var/vexholm"), "/update" + kept, "vexholm-update");
        if (const std::string error = hold.Start(); !error.empty())
            GTEST_SKIP() << error;
        const std::vector<std::string> installed = {kept, tool};
        std::vector<struct stat> before;
        for (const std::string& path : installed)
            before.push_back(Support::StatOf(run.NamespacePath(path)));
        const std::string plantedListing = Support::Listing(run.NamespacePath(drop));
        int starter = -1;
        ASSERT_TRUE(WaitUntil([&] { return (starter = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
        EXPECT_EQ(::write(starter, "go\n", 3), 3);
        ::close(starter);

        const std::string copyFailed = "err vexholm-update: Error while copying update ";
        const auto ended = [&] {
            for (const std::string& line : run.SyslogLines()) {
                if (line.rfind(copyFailed, 0) == 0)
                    return true;
            }
            return false;
        };
        ASSERT_TRUE(WaitUntil([&] { return ended() || hold.WaitHeld(0s) != 0; }, 150s))
            << E2e::ReadFile(run.Work() + "/syslog");
        const bool copyStarted = hold.WaitHeld(0s) != 0;
        EXPECT_FALSE(copyStarted) << "the copy opened its first staged file";
        if (copyStarted && !test.made.empty()) {
            EXPECT_EQ(0, run.RunInside({"sh", "-c", user + "mkdir " + drop + test.made}));
        }
        hold.Release();
        ASSERT_TRUE(WaitUntil([&] { return Contains(run.Calls(), "systemctl restart vexholm"); }))
            << E2e::ReadFile(run.Work() + "/syslog");

        EXPECT_TRUE(run.Logged("err vexholm-update: Destination folder " + drop + " refused: writable by others"))
            << E2e::ReadFile(run.Work() + "/syslog");
        EXPECT_TRUE(run.Logged(copyFailed + "-105"));
        EXPECT_EQ("-105\n", E2e::ReadFile(run.NamespacePath("/var/vexholm/update-result")));
        for (std::size_t i = 0; i < installed.size(); ++i) {
            const std::string path = run.NamespacePath(installed[i]);
            const struct stat now = Support::StatOf(path);
            EXPECT_TRUE(Support::Unchanged(path, before[i])) << installed[i];
            EXPECT_EQ(before[i].st_mode, now.st_mode) << installed[i];
            EXPECT_EQ(before[i].st_uid, now.st_uid) << installed[i];
            EXPECT_EQ(before[i].st_gid, now.st_gid) << installed[i];
        }
        EXPECT_EQ("old kept\n", E2e::ReadFile(run.NamespacePath(kept)));
        EXPECT_EQ("old tool\n", E2e::ReadFile(run.NamespacePath(tool)));
        EXPECT_EQ(plantedListing, Support::Listing(run.NamespacePath(drop)));
    }
}

using UpdateStaging = E2e::RootTest;

// Only the instance that holds the lock clears the staging folder: a second one leaves a staged
// update alone.
TEST_F(UpdateStaging, SecondInstanceLeavesTheStagingFolderAlone)
{
    DaemonRun run(R"({"intervals": {"min": 1, "max": 2}})");
    run.WriteConfig("Lab", "    <AutoUpdate>false</AutoUpdate>\n");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return !run.RequestsFor("RegisterLinuxComputer").empty(); }));
    const std::string staged = run.InsidePath("/var/vexholm/update/usr/sbin/vexholm-update");
    fs::create_directories(fs::path(staged).parent_path());
    E2e::WriteFile(staged, "staged");

    EXPECT_EQ(1, run.RunInside({E2e::DaemonProgram(), "--no-daemonize"}));
    EXPECT_EQ("staged", E2e::ReadFile(staged));
    E2e::StopWith(run, SIGINT);
}

// The disk fills while the package is unpacked: the update fails, the staging folder goes, and
// nothing is installed or run; the daemon runs on.
TEST_F(UpdateStaging, FullDiskFailsTheUpdateAndInstallsNothing)
{
    DaemonRun run("{}");
    const std::string tree = run.Work() + "/tree";
    const std::string marker = "/var/vexholm-e2e-updater-ran";
    const std::string stub = "#!/bin/sh\ntouch " + marker + "\n";
    fs::create_directories(tree + "/usr/sbin");
    fs::create_directories(tree + "/usr/lib/vexholm-e2e");
    E2e::WriteFile(tree + "/usr/sbin/vexholm-update", stub);
    ::chmod((tree + "/usr/sbin/vexholm-update").c_str(), 0755);
    E2e::WriteFile(tree + "/usr/lib/vexholm-e2e/big", std::string(8 << 20, '\0'));
    const std::string package = run.Work() + "/lupdate.tar.gz";
    ASSERT_EQ(
        0,
        std::system(("tar -C " + Support::ShellQuoted(tree) + " -cf - . | gzip > " + Support::ShellQuoted(package)).c_str()));
    ASSERT_EQ(
        0,
        std::system(("md5sum " + Support::ShellQuoted(package) + " | cut -c1-32 > " + Support::ShellQuoted(run.Work() + "/md5"))
                        .c_str()));
    std::string md5 = E2e::ReadFile(run.Work() + "/md5");
    md5.erase(md5.find_last_not_of('\n') + 1);

    run.WriteConfig("Lab", "    <AutoUpdate>false</AutoUpdate>\n");
    std::string config = E2e::ReadFile(run.Work() + "/config.xml");
    const std::size_t start = config.find("CustomServerAddress=\"") + 21;
    const std::string host = config.substr(start, config.find('"', start) - start);
    run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [{"Command": "CHECK_FOR_UPDATES"}],
        "update": {"ComputerType": 2, "CurrentVersion": "2024041802", "UpdateUrl": "https://)" +
                  host + R"(/lupdate.tar.gz", "UpdateMD5": ")" + md5 + R"("},
        "files": {"/lupdate.tar.gz": ")" + package + R"("}})");
    // A small file system for the daemon's folder, the staging folder below it.
    E2e::WriteFile(run.Work() + "/setup", "mount -t tmpfs -o size=2m,mode=0755 tmpfs /var/vexholm\n");
    run.AddHarnessOption("--overlay-sbin");
    run.StartForeground();

    ASSERT_TRUE(run.WaitLogged("err vexholm: Write failed")) << E2e::ReadFile(run.Work() + "/syslog");
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(run.InsidePath("/var/vexholm/update")); }, 30s));
    const std::size_t checks = run.RequestsFor("RegisterOnline").size();
    ASSERT_TRUE(WaitUntil([&] { return run.RequestsFor("RegisterOnline").size() > checks; }));
    EXPECT_FALSE(run.Logged("debug vexholm: Update unarchived"));
    EXPECT_FALSE(run.Logged("debug vexholm: Updated updater"));
    EXPECT_NE(stub, E2e::ReadFile(run.InsidePath("/usr/sbin/vexholm-update")));
    EXPECT_FALSE(fs::exists(run.InsidePath(marker)));
    E2e::StopWith(run, SIGINT);
}

}  // namespace
