// The real daemon answers the interactive remote actions: terminal sessions, file and folder
// views, assets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "daemon_run.h"
#include "platform/codecs.h"
#include "support/child_process.h"
#include "support/markers.h"

namespace {

using E2e::DaemonRun;
using E2e::WaitUntil;
using namespace std::chrono_literals;


using RemoteActionsEndToEnd = E2e::RootTest;

TEST_F(RemoteActionsEndToEnd, FileAndFolderViewsAnswerWithTheBytesAndTheListing)
{
    DaemonRun run(E2e::kFastScript);
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return !run.RequestsFor("RegisterOnline").empty(); }));

    std::filesystem::create_directories(run.InsidePath("/var/vexholm/views/sub"));
    E2e::WriteFile(run.InsidePath("/var/vexholm/views/note.txt"), "hello views\n");
    run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [
        {"Command": "GET_FILE_CONTENT", "Arguments": "/var/vexholm/views/note.txt"},
        {"Command": "GET_FOLDER_CONTENT", "Arguments": "/var/vexholm/views"},
        {"Command": "GET_ASSETS"}]})");

    ASSERT_TRUE(WaitUntil([&] {
        return !run.RequestsFor("SetFileContent").empty() && !run.RequestsFor("SetFolderContent").empty();
    }));
    const ServiceTest::RecordedRequest content = run.RequestsFor("SetFileContent").at(0);
    std::string bytes;
    ASSERT_TRUE(Util::Base64Decode(bytes, content.Value("fileContent/Content").value_or("")));
    EXPECT_EQ(bytes, std::string("hello views\n", 13));
    const ServiceTest::RecordedRequest folder = run.RequestsFor("SetFolderContent").at(0);
    EXPECT_EQ(folder.Values("folderContents/Items/FolderItem/Name"), (std::vector<std::string>{"sub", "note.txt"}));
    EXPECT_EQ(folder.Values("folderContents/Items/FolderItem/Path"),
              (std::vector<std::string>{"/var/vexholm/views/sub", "/var/vexholm/views/note.txt"}));
    EXPECT_EQ(content.error, "");
    EXPECT_EQ(folder.error, "");

    // The assets view of the reporting object.
    ASSERT_TRUE(WaitUntil([&] { return !run.RequestsFor("SetAssets").empty(); }));
    const ServiceTest::RecordedRequest assets = run.RequestsFor("SetAssets").at(0);
    EXPECT_FALSE(assets.Values("assets/Items/AssetItem/Name").empty());
    EXPECT_EQ(assets.error, "");
    E2e::StopWith(run, SIGINT);
}

// A name that is not text is listed escaped and opens again by its listed path; a FIFO whose
// writer waits for a reader, and a link to it, are never opened (the writer would wake).
TEST_F(RemoteActionsEndToEnd, ListedNamesOpenAgainAndFifosAreNeverOpened)
{
    DaemonRun run(E2e::kFastScript);
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return !run.RequestsFor("RegisterOnline").empty(); }));

    const std::string names = run.InsidePath("/var/vexholm/names");
    std::filesystem::create_directories(names);
    E2e::WriteFile(names + "/ff\xffname", "the 0xFF one");
    E2e::WriteFile(names + "/ffname", "the plain one");
    ASSERT_EQ(0, mkfifo((names + "/fifo").c_str(), 0600));
    ASSERT_EQ(0, symlink("/var/vexholm/names/fifo", (names + "/link").c_str()));
    const pid_t writer = fork();
    ASSERT_LE(0, writer);
    if (writer == 0) {
        open((names + "/fifo").c_str(), O_WRONLY);  // returns once a reader opened the FIFO
        _exit(0);
    }
    // S while the writer sleeps, never again once woken.
    ASSERT_TRUE(WaitUntil([&] { return Support::ProcessState(writer) == 'S'; }, 30s));

    run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [
        {"Command": "GET_FILE_CONTENT", "Arguments": "/var/vexholm/names/fifo"},
        {"Command": "GET_FILE_TAIL", "Arguments": "/var/vexholm/names/link"},
        {"Command": "GET_FOLDER_CONTENT", "Arguments": "/var/vexholm/names"}]})");
    EXPECT_TRUE(run.WaitLogged("debug vexholm: Can't read the /var/vexholm/names/fifo file"));
    EXPECT_TRUE(run.WaitLogged("debug vexholm: Can't read the /var/vexholm/names/link file"));
    EXPECT_EQ(Support::ProcessState(writer), 'S') << "the FIFO's writer was woken";
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);

    ASSERT_TRUE(WaitUntil([&] { return !run.RequestsFor("SetFolderContent").empty(); }, 30s));
    const ServiceTest::RecordedRequest folder = run.RequestsFor("SetFolderContent").at(0);
    EXPECT_EQ(folder.error, "");
    EXPECT_EQ(folder.Values("folderContents/Items/FolderItem/Name"),
              (std::vector<std::string>{"ff\\xFFname", "ffname", "fifo", "link"}));
    const std::string listed = folder.Values("folderContents/Items/FolderItem/Path").at(0);
    EXPECT_EQ(listed, "/var/vexholm/names/ff\\xFFname");

    std::string json;  // the listed path as a JSON string
    for (const char c : listed)
        json += c == '\\' ? std::string("\\\\") : std::string(1, c);
    run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [
        {"Command": "GET_FILE_CONTENT", "Arguments": ")" + json + R"("}]})");
    ASSERT_TRUE(WaitUntil([&] { return !run.RequestsFor("SetFileContent").empty(); }, 30s));
    const ServiceTest::RecordedRequest content = run.RequestsFor("SetFileContent").at(0);
    std::string bytes;
    ASSERT_TRUE(Util::Base64Decode(bytes, content.Value("fileContent/Content").value_or("")));
    EXPECT_EQ(bytes, std::string("the 0xFF one", 13));
    EXPECT_EQ(content.Value("fileContent/FileItem/Path"), listed);
    EXPECT_TRUE(run.RequestsFor("SetFileTail").empty());
    E2e::StopWith(run, SIGINT);
}

TEST_F(RemoteActionsEndToEnd, TerminalCommandsRunAShellUntilItIsClosed)
{
    const std::string marker = "sleep " + Support::UniqueSleepSeconds();
    DaemonRun run(R"({"intervals": {"min": 1, "max": 2}, "commands": [
        {"Command": "GET_COMMANDPROMPTSTATE", "MobileDeviceIdentifier": "phone-e2e"},
        {"Command": "RUN_COMMAND", "MobileDeviceIdentifier": "phone-e2e", "Arguments": "echo $((6*7)); )" +
                  marker + R"("}]})");
    run.WriteConfig("Lab");
    run.StartForeground();

    ASSERT_TRUE(WaitUntil([&] {
        for (const ServiceTest::RecordedRequest& request : run.RequestsFor("SetTerminalState")) {
            if (request.Value("state/LastOutput").value_or("").find("42\n") != std::string::npos)
                return true;
        }
        return false;
    }));
    const ServiceTest::RecordedRequest state = run.RequestsFor("SetTerminalState").at(0);
    EXPECT_EQ(state.Value("state/InstanceIdentifier"), "phone-e2e");
    EXPECT_EQ(state.error, "");
    EXPECT_TRUE(WaitUntil([&] { return Support::CommandRuns(marker); }));

    run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [
        {"Command": "STOP_COMMANDPROMPT", "MobileDeviceIdentifier": "phone-e2e"}]})");
    EXPECT_TRUE(run.WaitLogged("debug vexholm: Terminal phone-e2e ended"));
    // The group was signalled; its last member may take a moment to go.
    EXPECT_TRUE(WaitUntil([&] { return !Support::CommandRuns(marker); }));
    E2e::StopWith(run, SIGINT);
}

// A terminal's jobs under job control (`set -m`) lead groups of their own in the shell's session,
// one of them ignoring SIGTERM: they end with the terminal's Close and with each way the daemon
// ends. The namespace is kept past the daemon's end, so what it left would still run there.
enum class TerminalEnd { Close, Sigterm, StopCommand };

class TerminalJobs : public RemoteActionsEndToEnd, public ::testing::WithParamInterface<TerminalEnd> { };

TEST_P(TerminalJobs, EndWithTheirTerminal)
{
    const std::string jobs = Support::UniqueSleepSeconds();
    const std::string shell = Support::UniqueSleepSeconds();
    DaemonRun run(E2e::kFastScript);
    if (GetParam() != TerminalEnd::Close)
        run.AddHarnessOption("--keep-namespace");
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return !run.RequestsFor("RegisterOnline").empty(); }));

    run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [
        {"Command": "RUN_COMMAND", "MobileDeviceIdentifier": "phone-jobs", "Arguments":
         "set -m; (trap '' TERM; sleep )" +
                  jobs + R"() & sleep )" + jobs + " & sleep " + shell + R"("}]})");
    ASSERT_TRUE(WaitUntil([&] { return Support::SleepCount(jobs) == 2 && Support::SleepCount(shell) == 1; }))
        << Support::SleepCount(jobs) << " " << Support::SleepCount(shell);

    switch (GetParam()) {
    case TerminalEnd::Close:
        run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [
            {"Command": "STOP_COMMANDPROMPT", "MobileDeviceIdentifier": "phone-jobs"}]})");
        EXPECT_TRUE(run.WaitLogged("debug vexholm: Terminal phone-jobs ended"));
        break;
    case TerminalEnd::Sigterm:
        ASSERT_EQ(0, kill(run.CommandPid(), SIGTERM));
        EXPECT_EQ(run.WaitForCommandExit(), 0);
        break;
    case TerminalEnd::StopCommand:
        run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [{"Command": "STOP_MONITORING_SERVICE"}]})");
        EXPECT_EQ(run.WaitForCommandExit(), 0);
        break;
    }
    // SIGKILL is delivered at once, the exit of a killed process takes a moment.
    EXPECT_TRUE(WaitUntil([&] { return Support::SleepCount(jobs) == 0 && Support::SleepCount(shell) == 0; }))
        << Support::SleepCount(jobs) << " " << Support::SleepCount(shell);
    if (GetParam() == TerminalEnd::Close)
        E2e::StopWith(run, SIGINT);
}

INSTANTIATE_TEST_SUITE_P(Ways, TerminalJobs,
                         ::testing::Values(TerminalEnd::Close, TerminalEnd::Sigterm, TerminalEnd::StopCommand),
                         [](const ::testing::TestParamInfo<TerminalEnd>& info) {
                             switch (info.param) {
                             case TerminalEnd::Close:
                                 return "Close";
                             case TerminalEnd::Sigterm:
                                 return "Sigterm";
                             case TerminalEnd::StopCommand:
                                 return "StopCommand";
                             }
                             return "?";
                         });

// The backup-agent installation is not part of this build: the command does nothing.
TEST_F(RemoteActionsEndToEnd, BackupAgentInstallCommandDoesNothingInThisBuild)
{
    DaemonRun run(E2e::kFastScript);
    run.WriteConfig("Lab");
    run.StartForeground();
    ASSERT_TRUE(WaitUntil([&] { return !run.RequestsFor("RegisterOnline").empty(); }));

    const std::size_t before = run.RequestsFor("RegisterOnline").size();
    run.SetScript(R"({"intervals": {"min": 1, "max": 2}, "commands": [
        {"Command": "INSTALL_MERROW_BACKUP_AGENT",
         "Arguments": "39.https://127.0.0.1:1/MerrowLinuxAgent.sh1.78.10.0.0.15.SER-1"}]})");
    ASSERT_TRUE(run.WaitLogged("debug vexholm: Received 1 command(s)."));
    ASSERT_TRUE(WaitUntil([&] { return run.RequestsFor("RegisterOnline").size() >= before + 3; }));

    EXPECT_TRUE(run.RequestsFor("SetInstallMerrowBackupAgentTaskStatus").empty());
    for (const auto& entry : std::filesystem::directory_iterator(run.InsidePath("/tmp"))) {
        const std::string name = entry.path().filename().string();
        EXPECT_NE(name, "MerrowLinuxAgent.sh");
        EXPECT_NE(name.rfind("vexholm-agent-", 0), 0u) << name;
    }
    E2e::StopWith(run, SIGINT);
}

}  // namespace
