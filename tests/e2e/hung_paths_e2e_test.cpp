// The real daemon against file systems that never answer, as dead network mounts or stuck FUSE
// servers behave: FUSE file systems served by this test, whose held requests wait until it
// releases them. A burst of views of healthy paths is answered in full; listings and views of
// hung paths hold up no other command and no view of a healthy path, and each dead mount keeps one
// thread; size queries that hang leave the drive list and the disk alerts of the other mounts
// whole; a folder holding a hung file is listed at the probe's bound; once the file systems answer,
// everything is answered again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "daemon_run.h"
#include "platform/file_system_allowance.h"
#include "platform/mount_gates.h"
#include "platform/strings.h"
#include "support/child_process.h"
#include "support/fuse_files.h"
#include "support/markers.h"
#include "view_runs.h"

namespace {

using E2e::DaemonRun;
using E2e::Decoded;
using E2e::Entries;
using E2e::FileAnswers;
using E2e::FileSystemThreads;
using E2e::FolderAnswers;
using E2e::HungPaths;
using E2e::kWords;
using E2e::LastSeq;
using E2e::StalledLine;
using E2e::ThreadsNamed;
using E2e::TimesLogged;
using E2e::Took;
using E2e::ViewCommand;
using E2e::ViewScript;
using E2e::WaitUntil;
using ServiceTest::RecordedRequest;
using namespace std::chrono_literals;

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
// listings answered as folders that cannot be read, the views not at all, and a few threads wait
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
    // The 20 views have been taken: none waits for a thread or the file system, and only the calls
    // that had entered it when it stopped answering stay on it.
    ASSERT_TRUE(WaitUntil([&] {
        const int threads = FileSystemThreads(run->CommandPid());
        return TimesLogged(*run, StalledLine(run->Work() + "/fuse")) == 1 && threads >= 1 &&
            threads <= static_cast<int>(Util::kFileSystemAllowance.callsAtOnce);
    }));
    EXPECT_TRUE(run->RequestsFor("SetFileContent").empty());
    EXPECT_TRUE(run->RequestsFor("SetFileTail").empty());
    EXPECT_GE(files->HeldRequests(), 1u);
    EXPECT_LE(files->HeldRequests(), Util::kFileSystemAllowance.callsAtOnce);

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
    // A few threads at most stay on each dead mount (the calls that had entered it), each mount
    // logged once.
    ASSERT_TRUE(WaitUntil([&] {
        const int threads = FileSystemThreads(run->CommandPid());
        return threads >= dead && threads <= dead * static_cast<int>(Util::kFileSystemAllowance.callsAtOnce);
    })) << FileSystemThreads(run->CommandPid());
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

// 8 or 40 mounts whose size query hangs, or 100 whose every call hangs, and after them one that
// answers: every drive list holds the root and that mount with its figures, the disk alert of that
// mount comes, a healthy folder is listed in full and its file's content and tail are answered, and
// the threads that ask stay one per dead mount and a few. Once the queries are answered, the
// mounts are listed again.
class DeadSizeQueries : public HungPaths, public ::testing::WithParamInterface<int> { };

TEST_P(DeadSizeQueries, TheDriveListAndTheDiskAlertsKeepTheOtherMounts)
{
    const int dead = GetParam();
    for (int i = 0; i < dead; ++i) {
        Support::FuseFiles* files = Mount("dead" + std::to_string(i));
        if (!files)
            GTEST_SKIP() << "no FUSE here";
        if (dead >= 100)
            files->HoldEverything();
    }
    Support::FuseFiles* answering = Mount("answering");
    if (!answering)
        GTEST_SKIP() << "no FUSE here";
    ASSERT_TRUE(answering->Release());
    const std::string answeringPath = run->Work() + "/answering";
    // A quarter of it is free: below the half the alert asks for.
    Start("    <Notifications>\n        <LowHDDSpace>\n            <Hdd Enabled=\"true\" Path=\"" + answeringPath +
          "\" Percentage=\"50\"/>\n        </LowHDDSpace>\n    </Notifications>\n");
    const std::string file = healthy + "/a.txt";
    run->SetScript(ViewScript({R"({"Command": "GET_HARDDRIVES"})", ViewCommand("GET_FOLDER_CONTENT", healthy),
                               ViewCommand("GET_FILE_CONTENT", file), ViewCommand("GET_FILE_TAIL", file)}));

    const std::string alert = "LOW_HDD_FREE_SPACE_0_" + answeringPath + "_50";
    const auto alerted = [&] {
        for (const RecordedRequest& request : run->RequestsFor("SendNotification")) {
            if (request.Value("notification/Identifier") == alert)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            return !run->RequestsFor("SetHardDrives").empty() && alerted() && !FolderAnswers(*run, healthy).empty() &&
                !FileAnswers(*run, "SetFileContent", file).empty() && !FileAnswers(*run, "SetFileTail", file).empty();
        },
        120s))
        << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_EQ(FolderAnswers(*run, healthy).at(0).Values("folderContents/Items/FolderItem/PreviewEnabled"),
              std::vector<std::string>{"true"});
    EXPECT_EQ(Decoded(FileAnswers(*run, "SetFileContent", file).at(0), "fileContent/Content"),
              kWords + std::string(1, '\0'));
    EXPECT_EQ(Decoded(FileAnswers(*run, "SetFileTail", file).at(0), "fileTail/Tail"), kWords + std::string(1, '\0'));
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

INSTANTIATE_TEST_SUITE_P(HungPaths, DeadSizeQueries, ::testing::Values(8, 40, 100));

// Many dead file systems, or one dead share bind-mounted at 260 paths as a container host gives it
// to its containers: each dead file system is named once in the log and keeps one thread, while
// "/", a tmpfs folder and a healthy mount below it are listed in full, their files viewed, the drive
// list holds "/" and the healthy mount, and the healthy mount's disk alert is sent. The daemon's
// threads and resident memory with them are printed.
struct DeadFileSystems {
    int dead;  // file systems whose every call hangs
    int binds;  // further mounts of the first of them
};

void PrintTo(const DeadFileSystems& param, std::ostream* out)
{
    *out << param.dead << "-dead-" << param.binds << "-binds";
}

class ManyDeadFileSystems : public HungPaths, public ::testing::WithParamInterface<DeadFileSystems> { };

TEST_P(ManyDeadFileSystems, CostOnlyThemselvesOnce)
{
    const DeadFileSystems param = GetParam();
    for (int i = 0; i < param.dead; ++i) {
        if (!Mount("dead" + std::to_string(i)))
            GTEST_SKIP() << "no FUSE here";
    }
    for (int i = 0; i < param.binds; ++i) {
        const std::string bind = run->Work() + "/bind" + std::to_string(i);
        ASSERT_EQ(::mkdir(bind.c_str(), 0755), 0);
        ASSERT_EQ(::mount((run->Work() + "/dead0").c_str(), bind.c_str(), nullptr, MS_BIND, nullptr), 0) << bind;
    }
    for (const auto& files : mounts)
        files->HoldEverything();
    const std::string tmpfs = run->Work() + "/tmpfs";
    ASSERT_EQ(::mkdir(tmpfs.c_str(), 0755), 0);
    ASSERT_EQ(::mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, "size=1m"), 0);
    E2e::WriteFile(tmpfs + "/b.txt", kWords);
    const std::string answeringPath = tmpfs + "/answering";
    mounts.push_back(std::make_unique<Support::FuseFiles>(answeringPath));
    ASSERT_EQ(mounts.back()->Mount(), "");
    ASSERT_TRUE(mounts.back()->Release());
    // A quarter of it is free: below the half the alert asks for.
    Start("    <Notifications>\n        <LowHDDSpace>\n            <Hdd Enabled=\"true\" Path=\"" + answeringPath +
          "\" Percentage=\"50\"/>\n        </LowHDDSpace>\n    </Notifications>\n");

    const std::string rootFile = healthy + "/a.txt";
    const std::string tmpfsFile = tmpfs + "/b.txt";
    const std::string answeringFile = answeringPath + "/plain";
    const std::vector<std::string> folders{"/", tmpfs, answeringPath};
    std::vector<std::string> commands{R"({"Command": "GET_HARDDRIVES"})"};
    for (const std::string& folder : folders)
        commands.push_back(ViewCommand("GET_FOLDER_CONTENT", folder));
    for (const std::string& file : {rootFile, tmpfsFile, answeringFile})
        commands.push_back(ViewCommand("GET_FILE_CONTENT", file));
    run->SetScript(ViewScript(commands));

    const std::string alert = "LOW_HDD_FREE_SPACE_0_" + answeringPath + "_50";
    const auto alerted = [&] {
        for (const RecordedRequest& request : run->RequestsFor("SendNotification")) {
            if (request.Value("notification/Identifier") == alert)
                return true;
        }
        return false;
    };
    // Each dead file system is logged once it has been asked past the stall limit: the drive lists
    // of the alert checks ask them again.
    const std::string prefix = "warning vexholm: The file system at " + run->Work() + "/";
    const auto stalledLines = [&] {
        std::vector<std::string> lines;
        for (const std::string& line : run->SyslogLines()) {
            if (line.rfind(prefix, 0) == 0 && line.find(" does not answer") != std::string::npos)
                lines.push_back(line);
        }
        return lines;
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const std::string& folder : folders) {
                if (FolderAnswers(*run, folder).empty())
                    return false;
            }
            return !run->RequestsFor("SetHardDrives").empty() && run->RequestsFor("SetFileContent").size() == 3 &&
                alerted() && stalledLines().size() >= static_cast<std::size_t>(param.dead);
        },
        150s))
        << E2e::ReadFile(run->Work() + "/syslog");

    for (const std::string& folder : folders) {
        // As the daemon's namespace shows the folder.
        const std::string count = run->Work() + "/count";
        ASSERT_EQ(run->RunInside({"sh", "-c", "ls -A " + folder + " | wc -l > " + count}), 0);
        EXPECT_EQ(FolderAnswers(*run, folder).at(0).Values("folderContents/Items/FolderItem/Name").size(),
                  std::stoul(E2e::ReadFile(count)))
            << folder;
    }
    EXPECT_EQ(FolderAnswers(*run, tmpfs).at(0).Values("folderContents/Items/FolderItem/Name"),
              (std::vector<std::string>{"answering", "b.txt"}));
    EXPECT_EQ(Decoded(FileAnswers(*run, "SetFileContent", rootFile).at(0), "fileContent/Content"),
              kWords + std::string(1, '\0'));
    EXPECT_EQ(Decoded(FileAnswers(*run, "SetFileContent", tmpfsFile).at(0), "fileContent/Content"),
              kWords + std::string(1, '\0'));
    EXPECT_EQ(Decoded(FileAnswers(*run, "SetFileContent", answeringFile).at(0), "fileContent/Content"),
              std::string(Support::FuseFiles::kPlainText) + std::string(1, '\0'));
    const std::vector<std::string> drives =
        run->RequestsFor("SetHardDrives").at(0).Values("hardDrives/Drives/HardDrive/Name");
    EXPECT_NE(std::find(drives.begin(), drives.end(), "/"), drives.end());
    EXPECT_NE(std::find(drives.begin(), drives.end(), answeringPath), drives.end());
    for (const std::string& drive : drives)
        EXPECT_EQ(drive.find(run->Work() + "/dead"), std::string::npos) << drive;
    // Once each, one thread each.
    std::vector<std::string> lines = stalledLines();
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(param.dead));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(std::unique(lines.begin(), lines.end()), lines.end());
    for (const std::string& line : run->SyslogLines())
        EXPECT_EQ(line.find("The file system at / "), std::string::npos) << line;
    const int statThreads = ThreadsNamed(run->CommandPid(), {"statvfs"});
    EXPECT_LE(statThreads, param.dead + 8);
    const std::string status = E2e::ReadFile("/proc/" + std::to_string(run->CommandPid()) + "/status");
    const auto field = [&](const std::string& name) {
        const std::size_t at = status.find(name + ":");
        return at == std::string::npos
            ? std::string("?")
            : Util::Trim(status.substr(at + name.size() + 1, status.find('\n', at) - at - name.size() - 1));
    };
    std::printf("%d dead file systems, %d more mounts of one: %d statvfs threads, %s threads in all, %s resident, "
                "%s virtual\n",
                param.dead, param.binds, statThreads, field("Threads").c_str(), field("VmRSS").c_str(),
                field("VmSize").c_str());
    // The kernel lets the daemon's threads go only once the dead file systems' calls are answered.
    ReleaseAll();
    E2e::StopOrderly(*run);
}

INSTANTIATE_TEST_SUITE_P(HungPaths, ManyDeadFileSystems,
                         ::testing::Values(DeadFileSystems{200, 0}, DeadFileSystems{1, 260}));

// More dead shares than the stranded calls' bound: once the drive list has stranded a call on each
// of them it reaches, a tmpfs and a FUSE share mounted after, never asked before, are listed whole
// with their types and their files viewed, as is "/": no healthy folder is sent empty because
// others do not answer.
TEST_F(HungPaths, FileSystemsMountedBesideMoreDeadSharesThanTheBoundAreListedWhole)
{
    constexpr std::size_t kDead = Util::kSharedAllowance.strandedCalls + 8;
    for (std::size_t i = 0; i < kDead; ++i) {
        if (!Mount("dead" + std::to_string(i)))
            GTEST_SKIP() << "no FUSE here";
        mounts.back()->HoldEverything();
    }
    Start();
    const std::string prefix = "warning vexholm: The file system at " + run->Work() + "/dead";
    const auto stalled = [&] {
        std::size_t count = 0;
        for (const std::string& line : run->SyslogLines())
            count += line.rfind(prefix, 0) == 0 && line.find(" does not answer") != std::string::npos;
        return count;
    };
    // Drive lists, one after another, until a size query has been stranded on as many as the bound
    // (each list names those whose queries it waited for in vain).
    int round = 0;
    while (stalled() < Util::kSharedAllowance.strandedCalls && round < 60) {
        const std::size_t lists = run->RequestsFor("SetHardDrives").size();
        run->SetScript(ViewScript({R"({"Command": "GET_HARDDRIVES"})"}, "", ++round));
        ASSERT_TRUE(WaitUntil([&] { return run->RequestsFor("SetHardDrives").size() > lists; }))
            << E2e::ReadFile(run->Work() + "/syslog");
    }
    ASSERT_GE(stalled(), Util::kSharedAllowance.strandedCalls) << E2e::ReadFile(run->Work() + "/syslog");

    const std::string fresh = run->Work() + "/fresh";
    ASSERT_EQ(run->RunInside({"sh", "-c",
                              "mkdir " + fresh + " && mount -t tmpfs -o size=1m tmpfs " + fresh +
                                  " && for f in a b c d; do printf '" + std::string(kWords) + "' > " + fresh +
                                  "/$f.txt; done"}),
              0);
    mounts.push_back(std::make_unique<Support::FuseFiles>(run->Work() + "/answering"));
    ASSERT_EQ(mounts.back()->Mount(run->CommandPid()), "");
    ASSERT_TRUE(mounts.back()->Release());
    const std::string stuck = mounts.back()->Path("stuck");
    const std::string plain = mounts.back()->Path("plain");
    run->SetScript(
        ViewScript({ViewCommand("GET_FOLDER_CONTENT", fresh), ViewCommand("GET_FILE_CONTENT", fresh + "/c.txt"),
                    ViewCommand("GET_FOLDER_CONTENT", stuck), ViewCommand("GET_FILE_CONTENT", plain),
                    ViewCommand("GET_FOLDER_CONTENT", "/")},
                   "", ++round));
    ASSERT_TRUE(WaitUntil(
        [&] {
            return !FolderAnswers(*run, fresh).empty() && !FolderAnswers(*run, stuck).empty() &&
                !FolderAnswers(*run, "/").empty() && !FileAnswers(*run, "SetFileContent", fresh + "/c.txt").empty() &&
                !FileAnswers(*run, "SetFileContent", plain).empty();
        },
        120s))
        << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_EQ(Entries(FolderAnswers(*run, fresh).at(0)),
              (std::vector<std::string>{"a.txt FILE true", "b.txt FILE true", "c.txt FILE true", "d.txt FILE true"}));
    EXPECT_EQ(Entries(FolderAnswers(*run, stuck).at(0)),
              (std::vector<std::string>{"note FILE true", "silent FILE true"}));
    EXPECT_FALSE(FolderAnswers(*run, "/").at(0).Values("folderContents/Items/FolderItem/Name").empty());
    EXPECT_EQ(Decoded(FileAnswers(*run, "SetFileContent", fresh + "/c.txt").at(0), "fileContent/Content"),
              kWords + std::string(1, '\0'));
    EXPECT_EQ(Decoded(FileAnswers(*run, "SetFileContent", plain).at(0), "fileContent/Content"),
              std::string(Support::FuseFiles::kPlainText) + std::string(1, '\0'));
    // The bound was passed: those not known to answer were asked one call at a time.
    const std::vector<std::string> lines = run->SyslogLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(" calls into file systems are outstanding; file systems not known to answer are asked one "
                         "call at a time") != std::string::npos;
    })) << E2e::ReadFile(run->Work() + "/syslog");
    ReleaseAll();
    E2e::StopOrderly(*run);
}

// A folder that holds a file whose read never answers: the typing stops at that read's stall, and
// the folder is listed with the types found before it; no `file` runs. The mount is then asked
// nothing more: a listing there is answered at once as one that cannot be read, a healthy folder in
// full. Once the read is answered, the folder is listed with its types.
TEST_F(HungPaths, AFolderHoldingAHungFileIsListedAndHoldsUpNoListing)
{
    Support::FuseFiles* files = Mount("fuse");
    if (!files)
        GTEST_SKIP() << "no FUSE here";
    Start();
    run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", files->Path("stuck"))}));
    ASSERT_TRUE(WaitUntil([&] { return !FolderAnswers(*run, files->Path("stuck")).empty(); }));
    const RecordedRequest stuck = FolderAnswers(*run, files->Path("stuck")).at(0);
    EXPECT_EQ(stuck.Values("folderContents/Items/FolderItem/Name"), (std::vector<std::string>{"note", "silent"}));
    EXPECT_EQ(stuck.Values("folderContents/Items/FolderItem/PreviewEnabled"),
              (std::vector<std::string>{"true", "false"}));
    EXPECT_TRUE(ChildrenNamed(run->CommandPid(), "file").empty());
    EXPECT_EQ(files->UnansweredReads(), 1u);

    run->SetScript(ViewScript(
        {ViewCommand("GET_FOLDER_CONTENT", files->Path("stuck")), ViewCommand("GET_FOLDER_CONTENT", healthy)}, "", 1));
    ASSERT_TRUE(WaitUntil([&] {
        return FolderAnswers(*run, files->Path("stuck")).size() == 2 && !FolderAnswers(*run, healthy).empty();
    }));
    EXPECT_FALSE(FolderAnswers(*run, files->Path("stuck")).back().Has("folderContents/Items/FolderItem"));
    EXPECT_EQ(FolderAnswers(*run, healthy).at(0).Values("folderContents/Items/FolderItem/PreviewEnabled"),
              std::vector<std::string>{"true"});
    EXPECT_EQ(TimesLogged(*run, StalledLine(run->Work() + "/fuse")), 1u);

    ASSERT_TRUE(files->Release());
    ASSERT_TRUE(WaitUntil([&] { return FileSystemThreads(run->CommandPid()) == 0; }));
    run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", files->Path("stuck"))}, "", 2));
    ASSERT_TRUE(WaitUntil([&] { return FolderAnswers(*run, files->Path("stuck")).size() == 3; }));
    EXPECT_EQ(FolderAnswers(*run, files->Path("stuck")).back().Values("folderContents/Items/FolderItem/PreviewEnabled"),
              (std::vector<std::string>{"true", "true"}));
    E2e::StopOrderly(*run);
}

// 256 listings of one folder in one reply, queued behind the views' slots, drain at least as fast
// as one after another: the time of one alone and of the 256 are printed.
TEST_F(HungPaths, QueuedListingsOfOneFolderDrainAtTheirPace)
{
    const std::string folder = run->Work() + "/mixed";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    for (int i = 0; i < 40; ++i)
        E2e::WriteFile(folder + "/f" + std::to_string(i), i % 2 ? kWords : std::string(64, '\x01'));
    Start();
    int after = LastSeq(*run);
    run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", folder)}));
    ASSERT_TRUE(WaitUntil([&] { return !FolderAnswers(*run, folder).empty(); }));
    const std::vector<std::string> alone = Entries(FolderAnswers(*run, folder).at(0));
    const std::chrono::duration<double> one = Took(*run, after, FolderAnswers(*run, folder));

    after = LastSeq(*run);
    run->SetScript(ViewScript(std::vector<std::string>(256, ViewCommand("GET_FOLDER_CONTENT", folder)), "", 1));
    ASSERT_TRUE(WaitUntil([&] { return FolderAnswers(*run, folder).size() == 257; }, 240s));
    std::vector<RecordedRequest> drained = FolderAnswers(*run, folder);
    drained.erase(drained.begin());
    for (const RecordedRequest& answer : drained)
        EXPECT_EQ(Entries(answer), alone);
    const std::chrono::duration<double> all = Took(*run, after, drained);
    std::printf("one listing alone: %.3f s; 256 queued: %.2f s, %.1f a second (one after another: %.1f a second)\n",
                one.count(), all.count(), 256 / all.count(), 1 / one.count());
    E2e::StopOrderly(*run);
}

// A folder on / holding a link to a file of a mount that has just died, listed twice: it is listed
// in full both times, the link without its status, and only the dead mount is marked: / stays in
// the drive list, and / and /etc are listed in full.
TEST_F(HungPaths, ALinkOnTheRootIntoADeadMountCostsOnlyThatMount)
{
    Support::FuseFiles* dead = Mount("dead");
    if (!dead)
        GTEST_SKIP() << "no FUSE here";
    const std::string folder = run->Work() + "/links";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    E2e::WriteFile(folder + "/a.txt", kWords);
    ASSERT_EQ(::symlink(dead->Path("plain").c_str(), (folder + "/to-dead").c_str()), 0);
    Start();
    dead->HoldEverything();
    run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", folder), ViewCommand("GET_FOLDER_CONTENT", folder)}));
    ASSERT_TRUE(WaitUntil([&] { return FolderAnswers(*run, folder).size() == 2; }));
    for (const RecordedRequest& listing : FolderAnswers(*run, folder)) {
        EXPECT_EQ(listing.Values("folderContents/Items/FolderItem/Name"),
                  (std::vector<std::string>{"a.txt", "to-dead"}));
        EXPECT_EQ(listing.Values("folderContents/Items/FolderItem/PreviewEnabled"),
                  (std::vector<std::string>{"true", "false"}));
        const std::vector<std::string> times = listing.Values("folderContents/Items/FolderItem/Modified");
        ASSERT_EQ(times.size(), 2u);
        EXPECT_NE(times[0], "(nil)");
        EXPECT_EQ(times[1], "(nil)");
    }

    run->SetScript(ViewScript({R"({"Command": "GET_HARDDRIVES"})", ViewCommand("GET_FOLDER_CONTENT", "/etc"),
                               ViewCommand("GET_FOLDER_CONTENT", "/")},
                              "", 1));
    ASSERT_TRUE(WaitUntil([&] {
        return !run->RequestsFor("SetHardDrives").empty() && !FolderAnswers(*run, "/etc").empty() &&
            !FolderAnswers(*run, "/").empty();
    }));
    const std::vector<std::string> drives =
        run->RequestsFor("SetHardDrives").at(0).Values("hardDrives/Drives/HardDrive/Name");
    EXPECT_NE(std::find(drives.begin(), drives.end(), "/"), drives.end());
    for (const std::string& listed : {std::string("/etc"), std::string("/")}) {
        // As the daemon's namespace shows the folder.
        const std::string count = run->Work() + "/count";
        ASSERT_EQ(run->RunInside({"sh", "-c", "ls -A " + listed + " | wc -l > " + count}), 0);
        EXPECT_EQ(FolderAnswers(*run, listed).at(0).Values("folderContents/Items/FolderItem/Name").size(),
                  std::stoul(E2e::ReadFile(count)))
            << listed;
    }
    EXPECT_EQ(TimesLogged(*run, StalledLine(run->Work() + "/dead")), 1u);
    for (const std::string& line : run->SyslogLines())
        EXPECT_EQ(line.find("The file system at / "), std::string::npos) << line;
    // The kernel lets the daemon's threads go only once the dead mount's calls are answered.
    ReleaseAll();
    E2e::StopOrderly(*run);
}

// A dead mount lazily unmounted and a healthy one mounted at the same path: the new mount is listed
// and is in the drive list at once, while the old one's call stays stuck.
TEST_F(HungPaths, AMountThatReplacesADeadOneIsServedAtOnce)
{
    Support::FuseFiles* old = Mount("share");
    if (!old)
        GTEST_SKIP() << "no FUSE here";
    Start();
    const std::string share = run->Work() + "/share";
    old->HoldEverything();
    run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", share)}));
    ASSERT_TRUE(WaitUntil([&] { return TimesLogged(*run, StalledLine(share)) == 1; }))
        << E2e::ReadFile(run->Work() + "/syslog");
    ASSERT_TRUE(WaitUntil([&] { return !FolderAnswers(*run, share).empty(); }));

    old->Detach();
    mounts.push_back(std::make_unique<Support::FuseFiles>(share));
    ASSERT_EQ(mounts.back()->Mount(run->CommandPid()), "");
    ASSERT_TRUE(mounts.back()->Release());
    run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", share), R"({"Command": "GET_HARDDRIVES"})"}, "", 1));
    ASSERT_TRUE(WaitUntil(
        [&] { return FolderAnswers(*run, share).size() == 2 && !run->RequestsFor("SetHardDrives").empty(); }));
    EXPECT_EQ(FolderAnswers(*run, share).back().Values("folderContents/Items/FolderItem/Name"),
              (std::vector<std::string>{"big", "hung", "many", "stuck", "empty-now", "no-open", "plain", "silent"}));
    const std::vector<std::string> drives =
        run->RequestsFor("SetHardDrives").at(0).Values("hardDrives/Drives/HardDrive/Name");
    EXPECT_NE(std::find(drives.begin(), drives.end(), share), drives.end());
    EXPECT_GE(old->HeldRequests(), 1u) << "the old server's calls stay stuck";
    ASSERT_TRUE(old->Release());
    E2e::StopOrderly(*run);
}

// Every kind of stop during views of hung files and folders and of a folder holding a hung file
// ends the daemon in order: "Application finished" (SIGTERM ends it at once), status 0, no thread
// left behind, no line per file.
TEST_F(HungPaths, EveryStopEndsHungViewsInOrder)
{
    const struct {
        const char* what;
        int signal;  // 0: the command
        const char* command;  // as the service sends it
    } cases[] = {{"SIGINT", SIGINT, ""},
                 {"SIGTERM", SIGTERM, ""},
                 {"SIGUSR1", SIGUSR1, ""},
                 {"STOP_MONITORING_SERVICE", 0, R"({"Command": "STOP_MONITORING_SERVICE"})"},
                 {"command 21", 0, R"({"Command": "21"})"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!run) {
            run = std::make_unique<DaemonRun>(E2e::kFastScript);
            healthy = run->Work() + "/healthy";
            ASSERT_EQ(::mkdir(healthy.c_str(), 0755), 0);
        }
        Support::FuseFiles* files = Mount("fuse");
        if (!files)
            GTEST_SKIP() << "no FUSE here";
        Start();
        std::vector<std::string> views;
        for (int i = 0; i < 4; ++i) {
            views.push_back(ViewCommand("GET_FILE_CONTENT", files->Path("silent")));
            views.push_back(ViewCommand("GET_FOLDER_CONTENT", files->Path("hung")));
        }
        views.push_back(ViewCommand("GET_FOLDER_CONTENT", files->Path("stuck")));
        views.push_back(ViewCommand("GET_FOLDER_CONTENT", "/usr/bin"));
        run->SetScript(ViewScript(views));
        ASSERT_TRUE(WaitUntil([&] { return files->HeldRequests() >= 1; }));
        const auto start = std::chrono::steady_clock::now();
        if (c.signal != 0)
            ASSERT_EQ(::kill(run->CommandPid(), c.signal), 0);
        else
            run->SetScript(ViewScript({c.command}, "", 1));
        // SIGTERM ends the daemon at once, without its ordered end.
        if (c.signal != SIGTERM) {
            EXPECT_TRUE(run->WaitStopLogged());
            std::printf("%s: \"Application finished\" %.2f s after the stop\n", c.what,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        // The kernel lets the process go once the calls it waits on are answered.
        ReleaseAll();
        EXPECT_EQ(run->WaitForExit(), 0);
        for (const std::string& line : run->SyslogLines()) {
            EXPECT_EQ(line.find("still running"), std::string::npos) << line;
            EXPECT_EQ(line.find("Probing the files"), std::string::npos) << line;
        }
        mounts.clear();
        run.reset();
    }
}
}  // namespace
