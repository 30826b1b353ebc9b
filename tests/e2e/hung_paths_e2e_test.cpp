// The real daemon against a file system that never answers, as a dead network mount or a stuck
// FUSE server behaves: a FUSE file system served by this test, whose held requests wait until it
// releases them. Listings of a hung folder and views of hung files hold up no other command; a
// folder holding a hung file is listed at the probe's bound and holds up no other listing; once
// the file system answers, everything is answered again.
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

std::string ViewCommand(const std::string& name, const std::string& arguments)
{
    return R"({"Command": ")" + name + R"(", "Arguments": )" + E2e::Json(arguments) + "}";
}

// A service script: quick passes, the commands and, with a sleeper, an ad-hoc script "u-long"
// that sleeps.
std::string ViewScript(const std::vector<std::string>& commands, const std::string& sleeper = "")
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
    return R"({"intervals": {"min": 1, "max": 2}, "commands": [)" + list + "]" + replies + "}";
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

// The daemon's threads that wait on the file system for a view, a listing or a type probe.
int FileSystemThreads(pid_t daemon)
{
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/task", error)) {
        const std::string name = E2e::ReadFile(task.path().string() + "/comm");
        count += name == "folder-read\n" || name == "file-read\n" || name == "type-probe\n";
    }
    return count;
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
        files = std::make_unique<Support::FuseFiles>(run->Work() + "/fuse");
        if (const std::string error = files->Mount(); !error.empty())
            GTEST_SKIP() << "no FUSE here: " << error;
        healthy = run->Work() + "/healthy";
        ASSERT_EQ(::mkdir(healthy.c_str(), 0755), 0);
        E2e::WriteFile(healthy + "/a.txt", "words\n");
        run->WriteConfig("Lab");
        run->StartForeground();
        ASSERT_TRUE(WaitUntil([&] { return !run->RequestsFor("RegisterOnline").empty(); }));
    }

    void TearDown() override
    {
        // The connection aborted, nothing of the daemon waits on the file system as it is ended.
        files.reset();
        run.reset();
    }

    std::string Fuse(const std::string& name) const { return files->Path(name); }

    std::unique_ptr<DaemonRun> run;
    std::unique_ptr<Support::FuseFiles> files;
    std::string healthy;
};

// 17 listings of a hung folder and 20 views of hung files in one reply, then a process list, a
// stop of a running script and a listing of a healthy folder: the three are answered before any
// listing that waits out its bound, while 8 read threads at most wait on the file system; the
// other listings are refused at once (listed empty), the views get no answer. Once the file
// system answers, the folder, the file and the healthy folder are answered in full.
TEST_F(HungPaths, HungFoldersAndFilesHoldUpNoOtherCommand)
{
    const std::string sleeper = Support::UniqueSleepSeconds();
    const std::string execute = ViewCommand("EXECUTE_AUTOMATION_AD_HOC_SCRIPT",
                                            E2e::List({"5", "u-long", "e-long", "638000000000000000", "x"}));
    run->SetScript(ViewScript({execute}, sleeper));
    ASSERT_TRUE(WaitUntil([&] { return Support::SleepCount(sleeper) == 1; }));

    std::vector<std::string> commands;
    for (int i = 0; i < 17; ++i)
        commands.push_back(ViewCommand("GET_FOLDER_CONTENT", Fuse("hung")));
    for (int i = 0; i < 20; ++i)
        commands.push_back(i % 2 ? ViewCommand("GET_FILE_CONTENT", Fuse("silent"))
                                 : ViewCommand("GET_FILE_TAIL", Fuse("no-open")));
    commands.push_back(R"({"Command": "GET_PROCESSES"})");
    commands.push_back(ViewCommand("STOP_AUTOMATION_AD_HOC_EXECUTION", E2e::List({"u-long", "638000000100000000"})));
    commands.push_back(ViewCommand("GET_FOLDER_CONTENT", healthy));
    run->SetScript(ViewScript(commands, sleeper));

    ASSERT_TRUE(WaitUntil(
        [&] {
            return FolderAnswers(*run, Fuse("hung")).size() == 17 && !run->RequestsFor("SetProcesses").empty() &&
                !run->RequestsFor("SetAutomationAdHocExecutionResult").empty() && !FolderAnswers(*run, healthy).empty();
        },
        90s));
    const std::vector<RecordedRequest> hung = FolderAnswers(*run, Fuse("hung"));
    // 9 were refused at once; the 10th answer is the first of a listing that waited out its bound.
    const int boundPassed = hung[9].seq;
    const RecordedRequest processes = run->RequestsFor("SetProcesses").at(0);
    const RecordedRequest stopped = run->RequestsFor("SetAutomationAdHocExecutionResult").at(0);
    EXPECT_LT(processes.seq, boundPassed);
    EXPECT_LT(stopped.seq, boundPassed);
    EXPECT_LT(FolderAnswers(*run, healthy).at(0).seq, boundPassed);
    EXPECT_EQ(stopped.Value("value/State"), "Stopped");
    for (const RecordedRequest& listing : hung)
        EXPECT_FALSE(listing.Has("folderContents/Items/FolderItem"));
    EXPECT_TRUE(run->Logged("warning vexholm: Reading " + Fuse("hung") + " did not end within 10000 ms; refused"));
    EXPECT_TRUE(run->RequestsFor("SetFileContent").empty());
    EXPECT_TRUE(run->RequestsFor("SetFileTail").empty());
    EXPECT_EQ(FileSystemThreads(run->CommandPid()), 8);

    ASSERT_TRUE(files->Release());
    ASSERT_TRUE(WaitUntil([&] { return FileSystemThreads(run->CommandPid()) == 0; }));
    run->SetScript(
        ViewScript({ViewCommand("GET_FOLDER_CONTENT", Fuse("hung")), ViewCommand("GET_FILE_CONTENT", Fuse("silent")),
                    ViewCommand("GET_FOLDER_CONTENT", healthy)},
                   sleeper));
    ASSERT_TRUE(WaitUntil([&] {
        return FolderAnswers(*run, Fuse("hung")).size() == 18 && FolderAnswers(*run, healthy).size() == 2 &&
            !run->RequestsFor("SetFileContent").empty();
    }));
    const RecordedRequest released = FolderAnswers(*run, Fuse("hung")).back();
    EXPECT_EQ(released.Values("folderContents/Items/FolderItem/Name"), std::vector<std::string>{"note"});
    EXPECT_EQ(released.Values("folderContents/Items/FolderItem/PreviewEnabled"), std::vector<std::string>{"true"});
    EXPECT_EQ(FolderAnswers(*run, healthy).back().Values("folderContents/Items/FolderItem/Name"),
              std::vector<std::string>{"a.txt"});
    std::string bytes;
    ASSERT_TRUE(
        Util::Base64Decode(bytes, run->RequestsFor("SetFileContent").at(0).Value("fileContent/Content").value_or("")));
    EXPECT_EQ(bytes, std::string(Support::FuseFiles::kPlainText) + std::string(1, '\0'));
    E2e::StopWith(*run, SIGINT);
    EXPECT_EQ(Support::SleepCount(sleeper), 0);
}

// A folder that holds a file whose read never answers: the probe's `file` is killed at the
// probe's bound and left, never waited for, and the folder is listed with its files of unknown
// type; a healthy folder listed after it is answered first. Once the read is answered, the left
// process ends and the next run reaps it.
TEST_F(HungPaths, AFolderHoldingAHungFileIsListedAndHoldsUpNoListing)
{
    run->SetScript(
        ViewScript({ViewCommand("GET_FOLDER_CONTENT", Fuse("stuck")), ViewCommand("GET_FOLDER_CONTENT", healthy)}));
    // The probe's bound is a minute.
    ASSERT_TRUE(WaitUntil(
        [&] { return !FolderAnswers(*run, Fuse("stuck")).empty() && !FolderAnswers(*run, healthy).empty(); }, 180s));
    const RecordedRequest stuck = FolderAnswers(*run, Fuse("stuck")).at(0);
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

    ASSERT_TRUE(files->Release());
    ASSERT_TRUE(WaitUntil([&] { return Support::ProcessState(left[0]) == 'Z'; }));
    run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", Fuse("stuck"))}));
    ASSERT_TRUE(WaitUntil([&] { return FolderAnswers(*run, Fuse("stuck")).size() == 2; }));
    EXPECT_EQ(FolderAnswers(*run, Fuse("stuck")).back().Values("folderContents/Items/FolderItem/PreviewEnabled"),
              (std::vector<std::string>{"true", "true"}));
    EXPECT_TRUE(ChildrenNamed(run->CommandPid(), "file").empty());
    E2e::StopWith(*run, SIGINT);
}

}  // namespace
