// The real daemon against file systems that never answer, as dead network mounts or stuck FUSE
// servers behave: FUSE file systems served by this test, whose held requests wait until it
// releases them. A burst of views of healthy paths is answered in full; listings and views of
// hung paths hold up no other command and no view of a healthy path, and each dead mount keeps one
// thread; size queries that hang leave the drive list and the disk alerts of the other mounts
// whole; a folder holding a hung file is listed at the probe's bound; once the file systems answer,
// everything is answered again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon_run.h"
#include "platform/codecs.h"
#include "support/child_process.h"
#include "support/fuse_files.h"
#include "support/markers.h"
#include "support/sandbox.h"

namespace {

using E2e::DaemonRun;
using E2e::WaitUntil;
using ServiceTest::RecordedRequest;
using namespace std::chrono_literals;

const std::string kWords = "words\n";

std::string ViewCommand(const std::string& name, const std::string& arguments)
{
    return R"({"Command": ")" + name + R"(", "Arguments": )" + E2e::Json(arguments) + "}";
}

// A service script: quick passes, the commands and, with a sleeper, an ad-hoc script "u-long"
// that sleeps. The service queues a script's commands when its text changes: a script of the same
// commands again takes another round.
std::string ViewScript(const std::vector<std::string>& commands, const std::string& sleeper = "", int round = 0)
{
    std::string list;
    for (const std::string& command : commands)
        list += (list.empty() ? "" : ", ") + command;
    std::string replies;
    if (!sleeper.empty()) {
        replies = R"(, "replies": {"GetAutomationAdHocScriptData": [{"result": {"UUID": "u-long", "Name": "Script",
            "CategoryId": 0, "Contents": {"Text": "sleep )" +
            sleeper + R"(", "State": "Enabled"}, "Sequence": 0, "VariablesApplied": false, "AccountId": 5,
            "MaximumOutputInBytes": 1000}}]})";
    }
    return R"({"intervals": {"min": 1, "max": 2}, "round": )" + std::to_string(round) + R"(, "commands": [)" + list +
        "]" + replies + "}";
}

// The daemon's answers for the folder, in the order they came.
std::vector<RecordedRequest> FolderAnswers(const DaemonRun& run, const std::string& folder)
{
    std::vector<RecordedRequest> listings;
    for (const RecordedRequest& request : run.RequestsFor("SetFolderContent")) {
        if (request.Value("folderContents/Current/Path") == folder)
            listings.push_back(request);
    }
    return listings;
}

// The daemon's answers of one kind (SetFileContent, SetFileTail) for the file.
std::vector<RecordedRequest> FileAnswers(const DaemonRun& run, const std::string& operation, const std::string& file)
{
    std::vector<RecordedRequest> answers;
    for (const RecordedRequest& request : run.RequestsFor(operation)) {
        const std::string field = operation == "SetFileTail" ? "fileTail" : "fileContent";
        if (request.Value(field + "/FileItem/Path") == file)
            answers.push_back(request);
    }
    return answers;
}

std::string Decoded(const RecordedRequest& request, const std::string& field)
{
    std::string bytes;
    EXPECT_TRUE(Util::Base64Decode(bytes, request.Value(field).value_or("")));
    return bytes;
}

// The daemon's threads named so, as /proc shows them.
int ThreadsNamed(pid_t daemon, const std::vector<std::string>& names)
{
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/task", error)) {
        const std::string name = E2e::ReadFile(task.path().string() + "/comm");
        count += std::find(names.begin(), names.end(), name.substr(0, name.size() - 1)) != names.end();
    }
    return count;
}

// The daemon's threads that wait on the file system for a view or a listing.
int FileSystemThreads(pid_t daemon)
{
    return ThreadsNamed(daemon, {"folder-read", "file-read", "entry-read"});
}

// The children of the process that run the program, by the name the kernel keeps.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name)
{
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = E2e::ReadFile(entry.path().string() + "/stat");
        const std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || stat.substr(open + 1, close - open - 1) != name)
            continue;
        // After the name: the state, then the parent's id.
        if (std::atoi(stat.c_str() + close + 4) == parent)
            children.push_back(std::stoi(id));
    }
    return children;
}

// How often exactly this line was logged.
std::size_t TimesLogged(const DaemonRun& run, const std::string& line)
{
    const std::vector<std::string> lines = run.SyslogLines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::string StalledLine(const std::string& mount)
{
    return "warning vexholm: The file system at " + mount + " does not answer; it is asked nothing more until it does";
}

// A daemon with FUSE mounts of the test's own, made before it starts (its namespace copies the
// test's private mount table), and a healthy folder holding a text file.
class HungPaths : public E2e::RootTest {
protected:
    void SetUp() override
    {
        E2e::RootTest::SetUp();
        if (IsSkipped())
            return;
        // A private copy of the mount table, which the daemon's namespace copies in turn.
        if (const std::string error = Support::PrivateMounts(); !error.empty())
            GTEST_SKIP() << error;
        run = std::make_unique<DaemonRun>(E2e::kFastScript);
        healthy = run->Work() + "/healthy";
        ASSERT_EQ(::mkdir(healthy.c_str(), 0755), 0);
        E2e::WriteFile(healthy + "/a.txt", kWords);
    }

    void TearDown() override
    {
        // The connections aborted, nothing of the daemon waits on a file system as it is ended.
        mounts.clear();
        run.reset();
    }

    // Mounts a FUSE file system at Work()/<name>; skips the test where FUSE is missing.
    Support::FuseFiles* Mount(const std::string& name)
    {
        mounts.push_back(std::make_unique<Support::FuseFiles>(run->Work() + "/" + name));
        if (const std::string error = mounts.back()->Mount(); !error.empty()) {
            mounts.pop_back();
            return nullptr;
        }
        return mounts.back().get();
    }

    void Start(const std::string& config = "")
    {
        run->WriteConfig("Lab", config);
        run->StartForeground();
        ASSERT_TRUE(WaitUntil([&] { return !run->RequestsFor("RegisterOnline").empty(); }));
    }

    void ReleaseAll()
    {
        for (const auto& files : mounts)
            ASSERT_TRUE(files->Release());
    }

    std::unique_ptr<DaemonRun> run;
    std::vector<std::unique_ptr<Support::FuseFiles>> mounts;
    std::string healthy;
};

// One reply of 12 listings and 3 file views of a healthy machine: each is answered in full, its
// entries with their types, each file with its text.
TEST_F(HungPaths, ABurstOfViewsOfHealthyPathsIsAnsweredInFull)
{
    Start();
    std::vector<std::string> commands;
    for (int i = 0; i < 12; ++i) {
        const std::string folder = run->Work() + "/folder" + std::to_string(i);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((folder + "/sub").c_str(), 0755), 0);
        E2e::WriteFile(folder + "/a.txt", kWords);
        E2e::WriteFile(folder + "/b.bin", std::string(64, '\x01'));
        commands.push_back(ViewCommand("GET_FOLDER_CONTENT", folder));
    }
    const std::string file = healthy + "/a.txt";
    commands.push_back(ViewCommand("GET_FILE_CONTENT", file));
    commands.push_back(ViewCommand("GET_FILE_TAIL", file));
    commands.push_back(ViewCommand("GET_FILE_CONTENT", file));
    run->SetScript(ViewScript(commands));

    ASSERT_TRUE(WaitUntil([&] {
        return run->RequestsFor("SetFolderContent").size() >= 12 &&
            FileAnswers(*run, "SetFileContent", file).size() >= 2 && !FileAnswers(*run, "SetFileTail", file).empty();
    })) << E2e::ReadFile(run->Work() + "/syslog");
    for (int i = 0; i < 12; ++i) {
        const std::string folder = run->Work() + "/folder" + std::to_string(i);
        const std::vector<RecordedRequest> answers = FolderAnswers(*run, folder);
        ASSERT_EQ(answers.size(), 1u) << folder;
        EXPECT_EQ(answers[0].Values("folderContents/Items/FolderItem/Name"),
                  (std::vector<std::string>{"sub", "a.txt", "b.bin"}));
        EXPECT_EQ(answers[0].Values("folderContents/Items/FolderItem/PreviewEnabled"),
                  (std::vector<std::string>{"false", "true", "false"}));
    }
    for (const RecordedRequest& answer : FileAnswers(*run, "SetFileContent", file))
        EXPECT_EQ(Decoded(answer, "fileContent/Content"), kWords + std::string(1, '\0'));
    EXPECT_EQ(Decoded(FileAnswers(*run, "SetFileTail", file).at(0), "fileTail/Tail"), kWords + std::string(1, '\0'));
    E2e::StopOrderly(*run);
}

// 17 listings of a hung folder and 20 views of hung files in one reply, then a process list, a
// stop of a running script and a listing of a healthy folder: the three are answered, the
// listings answered as folders that cannot be read, the views not at all, and one thread waits
// on the file system, logged once. Once the file system answers, the folder, the file and the
// healthy folder are answered in full.
TEST_F(HungPaths, HungFoldersAndFilesHoldUpNoOtherCommand)
{
    Support::FuseFiles* files = Mount("fuse");
    if (!files)
        GTEST_SKIP() << "no FUSE here";
    Start();
    const std::string sleeper = Support::UniqueSleepSeconds();
    const std::string execute = ViewCommand("EXECUTE_AUTOMATION_AD_HOC_SCRIPT",
                                            E2e::List({"5", "u-long", "e-long", "638000000000000000", "x"}));
    run->SetScript(ViewScript({execute}, sleeper));
    ASSERT_TRUE(WaitUntil([&] { return Support::SleepCount(sleeper) == 1; }));

    std::vector<std::string> commands;
    for (int i = 0; i < 17; ++i)
        commands.push_back(ViewCommand("GET_FOLDER_CONTENT", files->Path("hung")));
    for (int i = 0; i < 20; ++i)
        commands.push_back(i % 2 ? ViewCommand("GET_FILE_CONTENT", files->Path("silent"))
                                 : ViewCommand("GET_FILE_TAIL", files->Path("no-open")));
    commands.push_back(R"({"Command": "GET_PROCESSES"})");
    commands.push_back(ViewCommand("STOP_AUTOMATION_AD_HOC_EXECUTION", E2e::List({"u-long", "638000000100000000"})));
    commands.push_back(ViewCommand("GET_FOLDER_CONTENT", healthy));
    run->SetScript(ViewScript(commands, sleeper));

    ASSERT_TRUE(WaitUntil(
        [&] {
            return FolderAnswers(*run, files->Path("hung")).size() == 17 && !run->RequestsFor("SetProcesses").empty() &&
                !run->RequestsFor("SetAutomationAdHocExecutionResult").empty() && !FolderAnswers(*run, healthy).empty();
        },
        90s));
    EXPECT_EQ(run->RequestsFor("SetAutomationAdHocExecutionResult").at(0).Value("value/State"), "Stopped");
    for (const RecordedRequest& listing : FolderAnswers(*run, files->Path("hung")))
        EXPECT_FALSE(listing.Has("folderContents/Items/FolderItem"));
    EXPECT_EQ(FolderAnswers(*run, healthy).at(0).Values("folderContents/Items/FolderItem/Name"),
              std::vector<std::string>{"a.txt"});
    // The 20 views have been taken: none waits for a thread or the file system.
    ASSERT_TRUE(WaitUntil([&] {
        return TimesLogged(*run, StalledLine(run->Work() + "/fuse")) == 1 && FileSystemThreads(run->CommandPid()) == 1;
    }));
    EXPECT_TRUE(run->RequestsFor("SetFileContent").empty());
    EXPECT_TRUE(run->RequestsFor("SetFileTail").empty());
    EXPECT_EQ(files->HeldRequests(), 1u);

    ASSERT_TRUE(files->Release());
    ASSERT_TRUE(WaitUntil([&] { return FileSystemThreads(run->CommandPid()) == 0; }));
    run->SetScript(
        ViewScript({ViewCommand("GET_FOLDER_CONTENT", files->Path("hung")),
                    ViewCommand("GET_FILE_CONTENT", files->Path("silent")), ViewCommand("GET_FOLDER_CONTENT", healthy)},
                   sleeper));
    ASSERT_TRUE(WaitUntil([&] {
        return FolderAnswers(*run, files->Path("hung")).size() == 18 && FolderAnswers(*run, healthy).size() == 2 &&
            !run->RequestsFor("SetFileContent").empty();
    }));
    const RecordedRequest released = FolderAnswers(*run, files->Path("hung")).back();
    EXPECT_EQ(released.Values("folderContents/Items/FolderItem/Name"), std::vector<std::string>{"note"});
    EXPECT_EQ(released.Values("folderContents/Items/FolderItem/PreviewEnabled"), std::vector<std::string>{"true"});
    EXPECT_EQ(Decoded(run->RequestsFor("SetFileContent").at(0), "fileContent/Content"),
              std::string(Support::FuseFiles::kPlainText) + std::string(1, '\0'));
    E2e::StopOrderly(*run);
    EXPECT_EQ(Support::SleepCount(sleeper), 0);
}

// 30 listings of hung folders spread over 1, 8 or 12 dead mounts, then a listing, a file content
// and a file tail of a healthy folder: all answered, the healthy ones in full, while each dead
// mount keeps one thread and no more. Once the mounts answer, they are listed again.
class DeadMounts : public HungPaths, public ::testing::WithParamInterface<int> { };

TEST_P(DeadMounts, ListingsOfHungFoldersHoldUpNoHealthyView)
{
    const int dead = GetParam();
    for (int i = 0; i < dead; ++i) {
        if (!Mount("dead" + std::to_string(i)))
            GTEST_SKIP() << "no FUSE here";
    }
    Start();
    std::vector<std::string> commands;
    for (int i = 0; i < 30; ++i)
        commands.push_back(ViewCommand("GET_FOLDER_CONTENT", mounts[i % dead]->Path("hung")));
    const std::string file = healthy + "/a.txt";
    commands.push_back(ViewCommand("GET_FOLDER_CONTENT", healthy));
    commands.push_back(ViewCommand("GET_FILE_CONTENT", file));
    commands.push_back(ViewCommand("GET_FILE_TAIL", file));
    run->SetScript(ViewScript(commands));

    const auto hungAnswers = [&] {
        std::size_t count = 0;
        for (const auto& files : mounts)
            count += FolderAnswers(*run, files->Path("hung")).size();
        return count;
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            return hungAnswers() == 30 && !FolderAnswers(*run, healthy).empty() &&
                !FileAnswers(*run, "SetFileContent", file).empty() && !FileAnswers(*run, "SetFileTail", file).empty();
        },
        120s))
        << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_EQ(FolderAnswers(*run, healthy).at(0).Values("folderContents/Items/FolderItem/PreviewEnabled"),
              std::vector<std::string>{"true"});
    EXPECT_EQ(Decoded(FileAnswers(*run, "SetFileContent", file).at(0), "fileContent/Content"),
              kWords + std::string(1, '\0'));
    EXPECT_EQ(Decoded(FileAnswers(*run, "SetFileTail", file).at(0), "fileTail/Tail"), kWords + std::string(1, '\0'));
    for (const auto& files : mounts) {
        for (const RecordedRequest& listing : FolderAnswers(*run, files->Path("hung")))
            EXPECT_FALSE(listing.Has("folderContents/Items/FolderItem"));
    }
    // One thread stays on each dead mount, each mount logged once.
    ASSERT_TRUE(WaitUntil([&] { return FileSystemThreads(run->CommandPid()) == dead; }))
        << FileSystemThreads(run->CommandPid());
    for (int i = 0; i < dead; ++i)
        EXPECT_EQ(TimesLogged(*run, StalledLine(run->Work() + "/dead" + std::to_string(i))), 1u) << i;

    const std::size_t before = FolderAnswers(*run, mounts[0]->Path("hung")).size();
    ReleaseAll();
    ASSERT_TRUE(WaitUntil([&] { return FileSystemThreads(run->CommandPid()) == 0; }));
    run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", mounts[0]->Path("hung"))}));
    ASSERT_TRUE(WaitUntil([&] { return FolderAnswers(*run, mounts[0]->Path("hung")).size() == before + 1; }));
    EXPECT_EQ(FolderAnswers(*run, mounts[0]->Path("hung")).back().Values("folderContents/Items/FolderItem/Name"),
              std::vector<std::string>{"note"});
    E2e::StopOrderly(*run);
}

INSTANTIATE_TEST_SUITE_P(HungPaths, DeadMounts, ::testing::Values(1, 8, 12));

// 8, 12 or 40 mounts whose size query hangs, and after them one that answers: every drive list
// holds the root and that mount with its figures, the disk alert of that mount comes, and the
// threads that ask stay one per dead mount and a few. Once the queries are answered, the mounts
// are listed again.
class DeadSizeQueries : public HungPaths, public ::testing::WithParamInterface<int> { };

TEST_P(DeadSizeQueries, TheDriveListAndTheDiskAlertsKeepTheOtherMounts)
{
    const int dead = GetParam();
    for (int i = 0; i < dead; ++i) {
        if (!Mount("dead" + std::to_string(i)))
            GTEST_SKIP() << "no FUSE here";
    }
    Support::FuseFiles* answering = Mount("answering");
    if (!answering)
        GTEST_SKIP() << "no FUSE here";
    ASSERT_TRUE(answering->Release());
    const std::string answeringPath = run->Work() + "/answering";
    // A quarter of it is free: below the half the alert asks for.
    Start("    <Notifications>\n        <LowHDDSpace>\n            <Hdd Enabled=\"true\" Path=\"" + answeringPath +
          "\" Percentage=\"50\"/>\n        </LowHDDSpace>\n    </Notifications>\n");
    run->SetScript(ViewScript({R"({"Command": "GET_HARDDRIVES"})"}));

    const std::string alert = "LOW_HDD_FREE_SPACE_0_" + answeringPath + "_50";
    const auto alerted = [&] {
        for (const RecordedRequest& request : run->RequestsFor("SendNotification")) {
            if (request.Value("notification/Identifier") == alert)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(WaitUntil([&] { return !run->RequestsFor("SetHardDrives").empty() && alerted(); }, 120s))
        << E2e::ReadFile(run->Work() + "/syslog");
    const RecordedRequest list = run->RequestsFor("SetHardDrives").at(0);
    const std::vector<std::string> names = list.Values("hardDrives/Drives/HardDrive/Name");
    EXPECT_NE(std::find(names.begin(), names.end(), "/"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), answeringPath), names.end());
    for (int i = 0; i < dead; ++i) {
        const std::string path = run->Work() + "/dead" + std::to_string(i);
        EXPECT_EQ(std::find(names.begin(), names.end(), path), names.end()) << path;
        EXPECT_LE(mounts[i]->HeldSizeQueries(), 1u) << path;
    }
    EXPECT_LE(ThreadsNamed(run->CommandPid(), {"statvfs"}), dead + 8);

    // Once the queries are answered, a later list holds the mounts again: the lists are asked for
    // until one does.
    ReleaseAll();
    const std::string last = run->Work() + "/dead" + std::to_string(dead - 1);
    std::size_t asked = run->RequestsFor("SetHardDrives").size();
    std::vector<std::string> listed;
    int round = 1;
    run->SetScript(ViewScript({R"({"Command": "GET_HARDDRIVES"})"}, "", round));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<RecordedRequest> sent = run->RequestsFor("SetHardDrives");
            if (sent.size() == asked)
                return false;
            listed = sent.back().Values("hardDrives/Drives/HardDrive/Name");
            if (std::find(listed.begin(), listed.end(), last) != listed.end())
                return true;
            asked = sent.size();
            run->SetScript(ViewScript({R"({"Command": "GET_HARDDRIVES"})"}, "", ++round));
            return false;
        },
        120s))
        << testing::PrintToString(listed) << E2e::ReadFile(run->Work() + "/syslog");
    E2e::StopOrderly(*run);
}

INSTANTIATE_TEST_SUITE_P(HungPaths, DeadSizeQueries, ::testing::Values(8, 12, 40));

// A folder that holds a file whose read never answers: the probe's `file` is killed at the
// probe's bound and left, never waited for, and the folder is listed with its files of unknown
// type; a healthy folder listed after it is answered first. The mount is then asked nothing more:
// a listing there is answered at once as one that cannot be read. Once the read is answered, the
// left process ends, is reaped, and the folder is listed with its types.
TEST_F(HungPaths, AFolderHoldingAHungFileIsListedAndHoldsUpNoListing)
{
    Support::FuseFiles* files = Mount("fuse");
    if (!files)
        GTEST_SKIP() << "no FUSE here";
    Start();
    run->SetScript(ViewScript(
        {ViewCommand("GET_FOLDER_CONTENT", files->Path("stuck")), ViewCommand("GET_FOLDER_CONTENT", healthy)}));
    // The probe's bound is a minute.
    ASSERT_TRUE(WaitUntil(
        [&] { return !FolderAnswers(*run, files->Path("stuck")).empty() && !FolderAnswers(*run, healthy).empty(); },
        180s));
    const RecordedRequest stuck = FolderAnswers(*run, files->Path("stuck")).at(0);
    const RecordedRequest listed = FolderAnswers(*run, healthy).at(0);
    EXPECT_LT(listed.seq, stuck.seq);
    EXPECT_EQ(listed.Values("folderContents/Items/FolderItem/PreviewEnabled"), std::vector<std::string>{"true"});
    EXPECT_EQ(stuck.Values("folderContents/Items/FolderItem/Name"), (std::vector<std::string>{"note", "silent"}));
    EXPECT_EQ(stuck.Values("folderContents/Items/FolderItem/PreviewEnabled"),
              (std::vector<std::string>{"false", "false"}));
    const std::vector<std::string> lines = run->SyslogLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("did not end within 2000 ms of its SIGKILL; left to be reaped later") != std::string::npos;
    }));
    const std::vector<pid_t> left = ChildrenNamed(run->CommandPid(), "file");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(Support::ProcessState(left[0]), 'D');

    run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", files->Path("stuck"))}));
    ASSERT_TRUE(WaitUntil([&] { return FolderAnswers(*run, files->Path("stuck")).size() == 2; }));
    EXPECT_FALSE(FolderAnswers(*run, files->Path("stuck")).back().Has("folderContents/Items/FolderItem"));
    EXPECT_EQ(ChildrenNamed(run->CommandPid(), "file").size(), 1u);

    ASSERT_TRUE(files->Release());
    ASSERT_TRUE(WaitUntil([&] { return Support::ProcessState(left[0]) == 'Z'; }));
    run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", files->Path("stuck"))}, "", 1));
    ASSERT_TRUE(WaitUntil([&] { return FolderAnswers(*run, files->Path("stuck")).size() == 3; }));
    EXPECT_EQ(FolderAnswers(*run, files->Path("stuck")).back().Values("folderContents/Items/FolderItem/PreviewEnabled"),
              (std::vector<std::string>{"true", "true"}));
    EXPECT_TRUE(ChildrenNamed(run->CommandPid(), "file").empty());
    E2e::StopOrderly(*run);
}

}  // namespace
