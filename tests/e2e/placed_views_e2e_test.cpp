// The real daemon's views, each placed on the file system its calls go to: slow listings of a share
// reached through a link on the work folder's file system, or through /proc/self/root, hold no view
// of the file systems they pass (/etc and a small folder of that file system, /proc/version's
// content); one trickling listing on each of 32, then 128, then 200 file systems holds no view of
// another (the daemon's threads printed at the peak and once the listings ended), nor do 8 slow
// listings on each of 4 shares; given 168 each, more than the views' slots and waiting line hold,
// only views of those shares are dropped, each logged with its share's mount point. 48 and 16
// trickling listings of two shares hold no view of a third with 2 of its own, nor the small views of
// the share with 48; 48 listings of a folder holding 4 slow mounts, under a limit of 1024
// descriptors, are each answered whole. Each test asserts what is answered while the slow work
// still runs, and prints how long it took.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon_run.h"
#include "platform/background_threads.h"
#include "platform/mount_gates.h"
#include "support/fuse_files.h"
#include "support/sandbox.h"
#include "view_runs.h"

namespace {

using E2e::FileAnswers;
using E2e::FolderAnswers;
using E2e::LastSeq;
using E2e::ViewCommand;
using E2e::ViewScript;
using E2e::WaitUntil;
using ServiceTest::RecordedRequest;
using Support::FuseFiles;
using namespace std::chrono_literals;

// How long a test here may wait for the daemon's answers.
constexpr std::chrono::seconds kPlacedPatience = 40min;

// The lines the daemon logged that hold the text.
std::vector<std::string> LoggedWith(const E2e::DaemonRun& run, const std::string& text)
{
    std::vector<std::string> found;
    for (const std::string& line : run.SyslogLines()) {
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    }
    return found;
}

// The process's threads, as /proc/PID/status counts them; -1 where it cannot be read.
long DaemonThreads(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0)
            return std::stol(line.substr(8));
    }
    return -1;
}

// Where the share is mounted.
std::string MountPoint(const FuseFiles& share)
{
    const std::string inside = share.Path("");
    return inside.substr(0, inside.size() - 1);
}

// A share whose reads of big/ trickle: 512 bytes a read, four reads a second, each answered well
// within the stall limit. Typing its files takes hours.
void Trickle(FuseFiles& share)
{
    share.SetReadPiece(512);
    share.SetReadRate(2048);
}

// Views of healthy file systems asked after slow ones in one reply: folders to list and files whose
// content is asked.
struct HealthyViews {
    std::vector<std::string> folders;
    std::vector<std::string> files;
};

class PlacedViews : public E2e::HungPaths {
protected:
    PlacedViews() : E2e::HungPaths(kPlacedPatience + 5min) { }

    void TearDown() override
    {
        if (!tmpfs.empty())
            ::umount2(tmpfs.c_str(), MNT_DETACH);
        HungPaths::TearDown();
    }

    // A tmpfs of the test's at Work()/tmpfs holding f.txt, made before the daemon starts.
    void MountTmpfs()
    {
        const std::string point = run->Work() + "/tmpfs";
        ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
        ASSERT_EQ(::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m"), 0) << Support::Errno("mount tmpfs");
        tmpfs = point;
        E2e::WriteFile(tmpfs + "/f.txt", E2e::kWords);
    }

    // Shares mounted at Work()/s0, s1..., each trickling; none where FUSE is missing.
    std::vector<FuseFiles*> TricklingShares(int count)
    {
        std::vector<FuseFiles*> shares;
        for (int i = 0; i < count; ++i) {
            FuseFiles* share = Mount("s" + std::to_string(i));
            if (!share || !share->Release())
                return {};
            Trickle(*share);
            shares.push_back(share);
        }
        return shares;
    }

    // One reply lists each slow folder (once for each time it is named), then asks the healthy views:
    // these are answered, each in full, while no slow listing has been; the seconds from the reply to
    // the last healthy answer.
    double AnsweredWhileTheSlowOnesRun(const std::vector<std::string>& slow, const HealthyViews& healthy)
    {
        std::vector<std::string> commands;
        for (const std::string& folder : slow)
            commands.push_back(ViewCommand("GET_FOLDER_CONTENT", folder));
        for (const std::string& folder : healthy.folders)
            commands.push_back(ViewCommand("GET_FOLDER_CONTENT", folder));
        for (const std::string& file : healthy.files)
            commands.push_back(ViewCommand("GET_FILE_CONTENT", file));
        const std::set<std::string> slowFolders(slow.begin(), slow.end());
        const int after = LastSeq(*run);
        const auto since = [after](std::vector<RecordedRequest> answers) {
            std::vector<RecordedRequest> later;
            for (RecordedRequest& answer : answers) {
                if (answer.seq > after)
                    later.push_back(std::move(answer));
            }
            return later;
        };
        const auto slowAnswered = [&] {
            for (const RecordedRequest& answer : since(run->RequestsFor("SetFolderContent"))) {
                if (slowFolders.count(answer.Value("folderContents/Current/Path").value_or("")) != 0)
                    return true;
            }
            return false;
        };
        const auto healthyAnswers = [&] {
            std::vector<RecordedRequest> answers;
            for (const std::string& folder : healthy.folders) {
                const std::vector<RecordedRequest> listed = since(FolderAnswers(*run, folder));
                if (listed.empty())
                    return std::vector<RecordedRequest>{};
                answers.push_back(listed.front());
            }
            for (const std::string& file : healthy.files) {
                const std::vector<RecordedRequest> read = since(FileAnswers(*run, "SetFileContent", file));
                if (read.empty())
                    return std::vector<RecordedRequest>{};
                answers.push_back(read.front());
            }
            return answers;
        };
        const std::size_t expected = healthy.folders.size() + healthy.files.size();
        run->SetScript(ViewScript(commands, "", ++round));
        EXPECT_TRUE(WaitUntil([&] { return healthyAnswers().size() == expected || slowAnswered(); }, kPlacedPatience))
            << E2e::ReadFile(run->Work() + "/syslog");
        EXPECT_FALSE(slowAnswered()) << "a slow listing was answered first";
        const std::vector<RecordedRequest> answers = healthyAnswers();
        if (answers.size() != expected) {
            ADD_FAILURE() << "the healthy views were not answered\n" << E2e::ReadFile(run->Work() + "/syslog");
            return 0;
        }
        for (std::size_t i = 0; i < healthy.folders.size(); ++i) {
            EXPECT_FALSE(answers[i].Values("folderContents/Items/FolderItem/Name").empty()) << healthy.folders[i];
        }
        for (std::size_t i = 0; i < healthy.files.size(); ++i) {
            EXPECT_GT(E2e::Decoded(answers[healthy.folders.size() + i], "fileContent/Content").size(), 1u)
                << healthy.files[i];
        }
        return E2e::Took(*run, after, answers).count();
    }

    std::string tmpfs;
    int round = 0;
};

// Eight slow listings of a share's big files (trickling, or each request answered 0.4 s after the
// one before), asked through a link in the work folder, and then eight more through
// /proc/self/root: each reply's listings of /etc and of a small folder of the work folder's file
// system, and the content of /proc/version, are answered while the slow listings still run.
class PlacedDetour : public PlacedViews, public ::testing::WithParamInterface<bool> { };

TEST_P(PlacedDetour, SlowListingsReachedThroughALinkOrProcSelfRootHoldNoViewOfWhatTheyPass)
{
    const bool trickling = GetParam();
    FuseFiles* share = Mount("slow");
    if (!share)
        GTEST_SKIP() << "no FUSE here";
    ASSERT_TRUE(share->Release());
    if (trickling)
        Trickle(*share);
    else
        share->SetRequestDelay(400ms);
    const std::string link = run->Work() + "/nas";
    ASSERT_EQ(::symlink(MountPoint(*share).c_str(), link.c_str()), 0);
    Start();
    const std::string linkPlace = Util::MountTable::Read().MountOf(run->Work()).point;
    const HealthyViews healthyViews{{"/etc", healthy}, {"/proc/version"}};
    const char* kind = trickling ? "trickling" : "at 0.4 s a request";
    const double throughLink = AnsweredWhileTheSlowOnesRun(std::vector<std::string>(8, link + "/big"), healthyViews);
    std::printf("8 listings %s through a link on %s: /etc, a small folder there and /proc/version answered after "
                "%.2f s\n",
                kind, linkPlace.c_str(), throughLink);
    const double throughProc =
        AnsweredWhileTheSlowOnesRun(std::vector<std::string>(8, "/proc/self/root" + share->Path("big")), healthyViews);
    std::printf("8 more through /proc/self/root: the same answered after %.2f s\n", throughProc);
    for (const char* text : {" does not answer", "dropped", " refused"})
        EXPECT_TRUE(LoggedWith(*run, text).empty()) << text;
}

INSTANTIATE_TEST_SUITE_P(PlacedViews, PlacedDetour, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Trickling" : "At400msARequest"; });

// One trickling listing on each of 32 file systems, then on each of 96 more, then 72 more: each time a
// listing of /etc, of a tmpfs folder and the content of a tmpfs file are answered while they run. Once the shares
// go away (every listing then ends, answered with what it found), the daemon's threads go back.
TEST_F(PlacedViews, OneSlowListingOnEachOfManyFileSystemsHoldsNoViewOfAnother)
{
    MountTmpfs();
    const std::vector<FuseFiles*> shares = TricklingShares(200);
    if (shares.empty())
        GTEST_SKIP() << "no FUSE here";
    Start();
    const pid_t daemon = run->CommandPid();
    const long idle = DaemonThreads(daemon);
    const HealthyViews healthyViews{{"/etc", tmpfs}, {tmpfs + "/f.txt"}};
    std::vector<std::string> slow;
    for (const std::size_t count : {32u, 128u, 200u}) {
        std::vector<std::string> more;
        for (std::size_t i = slow.size(); i < count; ++i)
            more.push_back(shares[i]->Path("big"));
        slow.insert(slow.end(), more.begin(), more.end());
        const double took = AnsweredWhileTheSlowOnesRun(more, healthyViews);
        std::printf("a trickling listing on each of %zu file systems: /etc, a tmpfs folder and file answered after "
                    "%.2f s; the daemon runs %ld threads\n",
                    count, took, DaemonThreads(daemon));
    }
    const long peak = DaemonThreads(daemon);
    for (FuseFiles* share : shares)
        share->Unmount();
    const auto listed = [&] {
        for (const std::string& folder : slow) {
            if (FolderAnswers(*run, folder).empty())
                return false;
        }
        return true;
    };
    EXPECT_TRUE(WaitUntil(listed, kPlacedPatience)) << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_TRUE(
        WaitUntil([&] { return E2e::FileSystemThreads(daemon) == 0 && E2e::ThreadsNamed(daemon, {"view"}) == 0; },
                  kPlacedPatience));
    std::printf("the daemon's threads: %ld idle, %ld with 200 trickling listings, %ld once they ended\n", idle, peak,
                DaemonThreads(daemon));
    EXPECT_TRUE(LoggedWith(*run, "dropped").empty());
}

// Four shares answering each request 0.4 s after the one before, each given 8 listings of its big
// files, and then 160 more each (more than the views' slots and their waiting line hold together): each time a listing
// of /etc, of a tmpfs folder and the content of a tmpfs file, asked after them, are answered while the slow listings
// run, and every view dropped is one of a share, logged with that share's mount point.
TEST_F(PlacedViews, SlowSharesTogetherHoldNoViewOfAnotherAndLoseOnlyTheirOwnPastTheWaitingLine)
{
    MountTmpfs();
    std::vector<FuseFiles*> shares;
    for (int i = 0; i < 4; ++i) {
        FuseFiles* share = Mount("s" + std::to_string(i));
        if (!share)
            GTEST_SKIP() << "no FUSE here";
        ASSERT_TRUE(share->Release());
        share->SetRequestDelay(400ms);
        shares.push_back(share);
    }
    Start();
    const HealthyViews healthyViews{{"/etc", tmpfs}, {tmpfs + "/f.txt"}};
    int listed = 0;
    for (const int listings : {8, 160}) {
        std::vector<std::string> slow;
        for (FuseFiles* share : shares) {
            for (int i = 0; i < listings; ++i)
                slow.push_back(share->Path("big"));
        }
        listed += listings;
        const double took = AnsweredWhileTheSlowOnesRun(slow, healthyViews);
        std::printf("4 shares at 0.4 s a request, %d listings of big files asked of each: /etc, a tmpfs folder and "
                    "file answered after %.2f s\n",
                    listed, took);
    }
    const std::vector<std::string> dropped = LoggedWith(*run, "view dropped");
    std::printf("%zu views dropped\n", dropped.size());
    for (const std::string& line : dropped) {
        bool ofAShare = false;
        for (FuseFiles* share : shares)
            ofAShare = ofAShare || line.find("file system at " + MountPoint(*share) + " waiting") != std::string::npos;
        EXPECT_TRUE(ofAShare) << line;
    }
}

// Three trickling shares given 48, 16 and 2 listings of their big files, then the third's small
// folder and file, /etc and a tmpfs folder: these are answered, whole, while no slow listing has
// been. Then the small folder and file of the share with 48 slow listings are answered while those
// run: its views wait for none of its slow ones.
TEST_F(PlacedViews, TwoCrowdedSharesHoldNoViewOfAThirdNorTheirOwnSmallViews)
{
    MountTmpfs();
    const std::vector<FuseFiles*> shares = TricklingShares(3);
    if (shares.empty())
        GTEST_SKIP() << "no FUSE here";
    Start();
    std::vector<std::string> slow;
    for (const auto& [share, listings] : {std::pair{shares[0], 48}, {shares[1], 16}, {shares[2], 2}}) {
        for (int i = 0; i < listings; ++i)
            slow.push_back(share->Path("big"));
    }
    const std::vector<std::string> small{"note FILE true", "silent FILE true"};
    const double third = AnsweredWhileTheSlowOnesRun(
        slow, {{shares[2]->Path("stuck"), "/etc", tmpfs}, {shares[2]->Path("plain"), tmpfs + "/f.txt"}});
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(E2e::Entries(FolderAnswers(*run, shares[2]->Path("stuck")).at(0)), small);
    EXPECT_EQ(E2e::Decoded(FileAnswers(*run, "SetFileContent", shares[2]->Path("plain")).at(0), "fileContent/Content"),
              std::string(FuseFiles::kPlainText) + std::string(1, '\0'));
    std::printf("48, 16 and 2 trickling listings of three shares: the third's small folder and file, /etc and a "
                "tmpfs folder and file answered after %.2f s\n",
                third);

    const std::string crowded = shares[0]->Path("stuck");
    const std::string crowdedFile = shares[0]->Path("plain");
    const int after = LastSeq(*run);
    run->SetScript(ViewScript(
        {ViewCommand("GET_FOLDER_CONTENT", crowded), ViewCommand("GET_FILE_CONTENT", crowdedFile)}, "", ++round));
    ASSERT_TRUE(WaitUntil(
        [&] {
            return !FolderAnswers(*run, crowded).empty() && !FileAnswers(*run, "SetFileContent", crowdedFile).empty();
        },
        kPlacedPatience))
        << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_TRUE(FolderAnswers(*run, shares[0]->Path("big")).empty()) << "a slow listing ended first";
    EXPECT_EQ(E2e::Entries(FolderAnswers(*run, crowded).at(0)), small);
    std::printf("the small folder and file of the share with 48 trickling listings answered after %.2f s\n",
                E2e::Took(*run, after,
                          {FolderAnswers(*run, crowded).at(0), FileAnswers(*run, "SetFileContent", crowdedFile).at(0)})
                    .count());
    for (const char* text : {" does not answer", "dropped", " refused"})
        EXPECT_TRUE(LoggedWith(*run, text).empty()) << text;
}

// A folder holding four mounts whose lookups and status are answered a second after they came: 48
// listings of it at once, with the daemon's descriptor limit at 1024, then /etc and a tmpfs folder
// and file. Every listing is answered whole (the four mounts as folders, none cut), the healthy
// views too, and nothing fails for want of a descriptor.
TEST_F(PlacedViews, ListingsOfAFolderOverSlowMountsAreAnsweredWholeUnderALowDescriptorLimit)
{
    constexpr int kListings = 48;
    MountTmpfs();
    ASSERT_EQ(::mkdir((run->Work() + "/holder").c_str(), 0755), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
        names.push_back("m" + std::to_string(i));
        FuseFiles* share = Mount("holder/" + names.back());
        if (!share)
            GTEST_SKIP() << "no FUSE here";
        ASSERT_TRUE(share->Release());
        share->SetStatusDelay(1000ms);
    }
    Start();
    const rlimit limit{1024, 1024};
    ASSERT_EQ(::prlimit(run->CommandPid(), RLIMIT_NOFILE, &limit, nullptr), 0) << Support::Errno("prlimit");
    const std::string holder = run->Work() + "/holder";
    const int after = LastSeq(*run);
    std::vector<std::string> commands(kListings, ViewCommand("GET_FOLDER_CONTENT", holder));
    for (const std::string& folder : {std::string("/etc"), tmpfs})
        commands.push_back(ViewCommand("GET_FOLDER_CONTENT", folder));
    commands.push_back(ViewCommand("GET_FILE_CONTENT", tmpfs + "/f.txt"));
    run->SetScript(ViewScript(commands, "", ++round));
    const auto answered = [&] {
        return FolderAnswers(*run, holder).size() == kListings && !FolderAnswers(*run, "/etc").empty() &&
            !FolderAnswers(*run, tmpfs).empty() && !FileAnswers(*run, "SetFileContent", tmpfs + "/f.txt").empty();
    };
    ASSERT_TRUE(WaitUntil(answered, kPlacedPatience))
        << FolderAnswers(*run, holder).size() << " of " << kListings << " listings answered\n"
        << E2e::ReadFile(run->Work() + "/syslog");
    for (const RecordedRequest& listing : FolderAnswers(*run, holder))
        EXPECT_EQ(listing.Values("folderContents/Items/FolderItem/Name"), names);
    EXPECT_GT(FolderAnswers(*run, "/etc").at(0).Values("folderContents/Items/FolderItem/Name").size(), 10u);
    EXPECT_EQ(E2e::Decoded(FileAnswers(*run, "SetFileContent", tmpfs + "/f.txt").at(0), "fileContent/Content"),
              E2e::kWords + std::string(1, '\0'));
    std::printf("%d listings of a folder over 4 slow mounts under a limit of 1024 descriptors: all answered after "
                "%.2f s\n",
                kListings, E2e::Took(*run, after, FolderAnswers(*run, holder)).count());
    for (const char* text : {"Too many open files", " cut ", " does not answer", "dropped"})
        EXPECT_TRUE(LoggedWith(*run, text).empty()) << text << "\n" << E2e::ReadFile(run->Work() + "/syslog");
}

// The process's status field in kB, as /proc/PID/status gives it; -1 where it cannot be read.
long StatusFieldKb(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// With its address space limited to 1.5 GiB after its start, the daemon is given one trickling
// listing on each of 128 shares, more views than half of that space holds: at most that many run
// at once, the others wait their turn; registrations go on, and nothing of the daemon's own fails
// for want of room. Once the shares go away every listing is answered.
TEST_F(PlacedViews, ViewsLeaveTheDaemonRoomUnderAnAddressSpaceLimit)
{
    constexpr std::size_t kShares = 128;
    constexpr std::uint64_t kSpace = std::uint64_t{3} << 29;
    if (Util::kSanitizedBuild)
        GTEST_SKIP() << "a sanitizer needs more address space than the limit leaves";
    const std::vector<FuseFiles*> shares = TricklingShares(static_cast<int>(kShares));
    if (shares.empty())
        GTEST_SKIP() << "no FUSE here";
    Start();
    const pid_t daemon = run->CommandPid();
    const long idleKb = StatusFieldKb(daemon, "VmSize");
    if (idleKb < 0 || static_cast<std::uint64_t>(idleKb) * 1024 > kSpace / 4)
        GTEST_SKIP() << "the idle daemon takes " << idleKb << " kB of address space";
    const rlimit limit{static_cast<rlim_t>(kSpace), static_cast<rlim_t>(kSpace)};
    ASSERT_EQ(::prlimit(daemon, RLIMIT_AS, &limit, nullptr), 0) << Support::Errno("prlimit");
    const int allowed = static_cast<int>(kSpace / 2 / Util::BackgroundThreads::kViewAddressSpace);
    std::vector<std::string> commands;
    for (FuseFiles* share : shares)
        commands.push_back(ViewCommand("GET_FOLDER_CONTENT", share->Path("big")));
    const std::size_t registered = run->RequestsFor("RegisterOnline").size();
    run->SetScript(ViewScript(commands, "", ++round));
    ASSERT_TRUE(WaitUntil([&] { return E2e::ThreadsNamed(daemon, {"view"}) == allowed; }, kPlacedPatience))
        << E2e::ThreadsNamed(daemon, {"view"}) << " views run\n"
        << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_TRUE(
        WaitUntil([&] { return run->RequestsFor("RegisterOnline").size() >= registered + 3; }, kPlacedPatience));
    EXPECT_EQ(E2e::ThreadsNamed(daemon, {"view"}), allowed);
    std::printf("%zu trickling listings under an address space limit of 1.5 GiB: %d run at once; the daemon takes "
                "%ld kB of address space (%ld kB idle)\n",
                kShares, allowed, StatusFieldKb(daemon, "VmSize"), idleKb);
    for (FuseFiles* share : shares)
        share->Unmount();
    EXPECT_TRUE(WaitUntil([&] { return run->RequestsFor("SetFolderContent").size() >= kShares; }, kPlacedPatience))
        << E2e::ReadFile(run->Work() + "/syslog");
    for (const char* text : {"Could not start a thread", "bad_alloc", "Error while registering", "dropped"})
        EXPECT_TRUE(LoggedWith(*run, text).empty()) << text << "\n" << E2e::ReadFile(run->Work() + "/syslog");
}

}  // namespace
