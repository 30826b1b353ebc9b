// The real daemon's views of file systems that answer, however slowly, or stop answering partway:
// a folder of big files on a FUSE file system read at 1 MB/s, on one answering each request in
// 0.4 s, and on the root disk throttled to 1 MB/s by the block I/O controller, is listed with the
// types `file -i` gives and nothing is taken for dead; a burst of 24 listings of big folders is
// answered as each folder alone, also on a quarter of a CPU; a mount that appears over an entry
// during a listing is charged for that entry alone; 60 listings stranded in typing reads keep
// their pieces only, 192 listings of big files at once their bytes only, and a stop ends them at
// once; ninety shares stopping partway through eight listings each keep the daemon's descriptors
// well below a limit of 1024. Slow work on a share (listings, trickling content views, slow `stat`)
// holds neither the views of other file systems, nor small views of the share, nor the share's
// place in the drive list, nor the names of the programs run from it; a big listing of a throttled
// root disk holds no small view of it. A mount hidden under a later one, also one at the same
// point, is left out of the drive list.
// These tests may wait long on a loaded machine: their own deadlines decide, but an answer the
// daemon gave up on fails them at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "actions/typing_buffers.h"
#include "daemon_run.h"
#include "platform/file_system_allowance.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/fuse_files.h"
#include "support/sandbox.h"
#include "view_runs.h"

namespace {

using E2e::Entries;
using E2e::FileAnswers;
using E2e::FolderAnswers;
using E2e::LastSeq;
using E2e::StalledLine;
using E2e::TimesLogged;
using E2e::Took;
using E2e::ViewCommand;
using E2e::ViewScript;
using E2e::WaitUntil;
using ServiceTest::RecordedRequest;
using Support::FuseFiles;
using namespace std::chrono_literals;

// How long a test here may wait for the daemon's answers; the namespace and the service live a
// little longer.
constexpr std::chrono::seconds kPatience = 40min;

// What `file -b -i` says of each file (name and bytes), written to a folder of their own: whether
// it names a text type. Empty where `file` is missing.
std::map<std::string, bool> FileSaysText(const std::vector<std::pair<std::string, std::string>>& files)
{
    std::map<std::string, bool> text;
    if (::access("/usr/bin/file", X_OK) != 0)
        return text;
    Support::TempFolder copies;
    for (const auto& [name, bytes] : files) {
        const std::string path = copies.Write(name, bytes);
        const std::string said = Support::RunTool("/usr/bin/file", {"-b", "-i", "--", path}).output;
        text[name] = said.find("text/") != std::string::npos;
    }
    return text;
}

std::vector<std::pair<std::string, std::string>> BigFiles()
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& name : FuseFiles::BigFiles())
        files.emplace_back(name, FuseFiles::BigContent(name));
    return files;
}

// The previews a listing of the big files gives where each is typed as `file -i` types it, in the
// order the listing sends them (by name). Asked of `file` once per test program, before any test
// share serves: while this program forks, its shares' servers wait (the kernel copies the
// program's memory map locked, and a server thread that touches its memory waits for it), and on
// a loaded machine a fork can take seconds, so that a share of the test would seem silent to the
// daemon, as a share far away never is for such a reason.
const std::vector<std::string>& BigPreviews()
{
    static const std::vector<std::string> previews = [] {
        std::vector<std::string> said;
        for (const auto& [name, isText] : FileSaysText(BigFiles()))
            said.push_back(isText ? "true" : "false");
        return said;
    }();
    return previews;
}

std::vector<std::string> BigNames()
{
    std::vector<std::string> names = FuseFiles::BigFiles();
    std::sort(names.begin(), names.end());
    return names;
}

// A field of /proc/PID/status in kB (VmRSS, VmHWM).
long StatusKb(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Lines the daemon logged that hold the text.
std::vector<std::string> LinesWith(const E2e::DaemonRun& run, const std::string& text)
{
    std::vector<std::string> found;
    for (const std::string& line : run.SyslogLines()) {
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    }
    return found;
}

// The lines of listings cut short ("Listing … cut after", "Typing the files of … cut with"); an
// exchange that a stop cuts logs a line of its own, which is not one of them.
std::size_t ListingCuts(const E2e::DaemonRun& run)
{
    return LinesWith(run, " cut after ").size() + LinesWith(run, " cut with ").size();
}

// A program run by path with its arguments (its command line names the path), ended and reaped
// with the test.
class RunningProgram {
public:
    RunningProgram(const std::string& path, const std::vector<std::string>& arguments) : path_(path)
    {
        std::vector<std::string> words{path};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~RunningProgram()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) { }
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t Pid() const { return pid_; }
    // Whether the program runs now: the process's command line starts with its path.
    bool Runs() const
    {
        if (pid_ <= 0)
            return false;
        const std::string line = E2e::ReadFile("/proc/" + std::to_string(pid_) + "/cmdline");
        return line.compare(0, path_.size() + 1, path_ + std::string(1, '\0')) == 0;
    }

private:
    std::string path_;
    pid_t pid_ = -1;
};

// A control group of the test's own (cgroup v1, or v2 where the controller is enabled for
// children of the root), which the daemon is moved into; removed once the daemon has ended.
class ControlGroup {
public:
    // Under the v1 controller, else the v2 one; empty when made, else why not.
    std::string Make(const std::string& v1Controller, const std::string& v2Controller)
    {
        const std::string name = "vexholm-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++made_);
        const std::string v1 = "/sys/fs/cgroup/" + v1Controller;
        if (::access((v1 + "/cgroup.procs").c_str(), F_OK) == 0) {
            parent_ = v1;
        } else if (E2e::ReadFile("/sys/fs/cgroup/cgroup.subtree_control").find(v2Controller) != std::string::npos) {
            parent_ = "/sys/fs/cgroup";
            v2_ = true;
        } else {
            return "no " + v1Controller + " controller here";
        }
        path_ = parent_ + "/" + name;
        if (::mkdir(path_.c_str(), 0755) != 0) {
            const std::string error = Support::Errno(("mkdir " + path_).c_str());
            path_.clear();
            return error;
        }
        return {};
    }
    ~ControlGroup()
    {
        if (path_.empty())
            return;
        // What is left in it (a daemon that did not end) goes back to the parent first.
        std::ifstream procs(path_ + "/cgroup.procs");
        for (std::string pid; std::getline(procs, pid);)
            Write(parent_ + "/cgroup.procs", pid);
        WaitUntil([&] { return ::rmdir(path_.c_str()) == 0 || errno == ENOENT; }, 30s);
    }
    bool V2() const { return v2_; }
    bool Write(const std::string& file, const std::string& value) const
    {
        std::ofstream out(file.front() == '/' ? file : path_ + "/" + file);
        out << value;
        return static_cast<bool>(out.flush());
    }
    bool Enter(pid_t pid) const { return Write("cgroup.procs", std::to_string(pid)); }
    // Holds its processes' reads of the disk ("major:minor") to that pace; whether the controller
    // took it.
    bool LimitReads(const std::string& disk, std::uint64_t bytesPerSecond) const
    {
        const std::string rate = std::to_string(bytesPerSecond);
        return v2_ ? Write("io.max", disk + " rbps=" + rate)
                   : Write("blkio.throttle.read_bps_device", disk + " " + rate);
    }
    // The bytes its processes have read from the disk ("major:minor").
    std::uint64_t BytesRead(const std::string& disk) const
    {
        std::istringstream lines(E2e::ReadFile(path_ + (v2_ ? "/io.stat" : "/blkio.throttle.io_service_bytes")));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(disk + " ", 0) != 0)
                continue;
            if (v2_) {
                const std::size_t at = line.find("rbytes=");
                return at == std::string::npos ? 0 : std::stoull(line.substr(at + 7));
            }
            if (line.find(" Read ") != std::string::npos)
                return std::stoull(line.substr(line.rfind(' ') + 1));
        }
        return 0;
    }

private:
    static inline int made_ = 0;
    std::string path_;
    std::string parent_;
    bool v2_ = false;
};

// The whole disk under the file system of the path ("major:minor"), as the block I/O controller
// names it; empty where the path is on no block device.
std::string DiskOf(const std::string& path)
{
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0 || major(status.st_dev) == 0)
        return {};
    std::string device = std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev));
    const std::string sys = "/sys/dev/block/" + device;
    if (::access(sys.c_str(), F_OK) != 0)
        return {};
    // A partition: its disk is the folder above it.
    if (::access((sys + "/partition").c_str(), F_OK) == 0) {
        std::error_code error;
        const std::filesystem::path disk = std::filesystem::canonical(sys, error).parent_path();
        std::string text;
        std::ifstream(disk / "dev") >> text;
        device = text;
    }
    return device;
}

// Drops the files from the page cache, so that they are read from the disk again.
void Uncache(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& files)
{
    for (const auto& file : files) {
        const int fd = ::open((folder + "/" + file.first).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::fsync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

class SlowViews : public E2e::HungPaths {
protected:
    SlowViews() : E2e::HungPaths(kPatience + 5min), previews(BigPreviews()) { }

    // The big files listed, each typed as `file -i` types it.
    void ExpectListedWithTheirTypes(const RecordedRequest& listing)
    {
        EXPECT_EQ(listing.Values("folderContents/Items/FolderItem/Name"), BigNames());
        if (!previews.empty()) {
            // A file left untyped is told in the daemon's log, with why.
            EXPECT_EQ(listing.Values("folderContents/Items/FolderItem/PreviewEnabled"), previews)
                << ::testing::PrintToString(LinesWith(*run, "Typing the files of ")) << "\n"
                << ::testing::PrintToString(LinesWith(*run, " does not answer"));
        }
    }
    // Two listings of `big` on the share, then a small folder and a small file of the same share in
    // one reply: the small views are answered whole before either big listing. The time the small
    // views took, and the number of the last request before the reply.
    std::pair<double, int> ExpectSmallViewsFirst(FuseFiles& share, const std::string& big)
    {
        const std::string small = share.Path("stuck");
        const std::string file = share.Path("plain");
        const int after = LastSeq(*run);
        run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", big), ViewCommand("GET_FOLDER_CONTENT", big),
                                   ViewCommand("GET_FOLDER_CONTENT", small), ViewCommand("GET_FILE_CONTENT", file)},
                                  "", ++round));
        const auto answered = [&] {
            return !FolderAnswers(*run, small).empty() && !FileAnswers(*run, "SetFileContent", file).empty();
        };
        EXPECT_TRUE(WaitUntil([&] { return answered() || !FolderAnswers(*run, big).empty(); }, kPatience))
            << E2e::ReadFile(run->Work() + "/syslog");
        EXPECT_TRUE(FolderAnswers(*run, big).empty()) << "a big listing was answered first";
        if (!answered()) {
            ADD_FAILURE() << "the small views were not answered\n" << E2e::ReadFile(run->Work() + "/syslog");
            return {0, after};
        }
        EXPECT_EQ(Entries(FolderAnswers(*run, small).at(0)),
                  (std::vector<std::string>{"note FILE true", "silent FILE true"}));
        EXPECT_EQ(E2e::Decoded(FileAnswers(*run, "SetFileContent", file).at(0), "fileContent/Content"),
                  std::string(FuseFiles::kPlainText) + std::string(1, '\0'));
        std::vector<RecordedRequest> smallAnswers = FolderAnswers(*run, small);
        smallAnswers.push_back(FileAnswers(*run, "SetFileContent", file).at(0));
        return {Took(*run, after, smallAnswers).count(), after};
    }
    void ExpectNothingTakenForDead()
    {
        for (const char* text : {" does not answer", " cut ", "did not end", "refused"})
            EXPECT_TRUE(LinesWith(*run, text).empty()) << E2e::ReadFile(run->Work() + "/syslog");
    }
    std::vector<std::string> Drives()
    {
        const std::size_t asked = run->RequestsFor("SetHardDrives").size();
        run->SetScript(ViewScript({R"({"Command": "GET_HARDDRIVES"})"}, "", ++round));
        EXPECT_TRUE(run->WaitForAnswers([&] { return run->RequestsFor("SetHardDrives").size() > asked; }, kPatience));
        const std::vector<RecordedRequest> lists = run->RequestsFor("SetHardDrives");
        return lists.empty() ? std::vector<std::string>{} : lists.back().Values("hardDrives/Drives/HardDrive/Name");
    }

    int round = 0;
    const std::vector<std::string>& previews;
};

// A folder of 8 MiB files on a FUSE file system read at 1 MB/s, and on one that answers each
// request in 0.4 s: listed with the types `file -i` gives them, the tail of one sent whole; no call
// is taken for a dead one, and the mount stays in the drive list.
class SlowFuse : public SlowViews, public ::testing::WithParamInterface<const char*> { };

TEST_P(SlowFuse, AFolderOfBigFilesIsListedWithItsTypes)
{
    const bool readRate = std::string(GetParam()) == "1 MB/s";
    FuseFiles* slow = Mount("slow");
    if (!slow)
        GTEST_SKIP() << "no FUSE here";
    ASSERT_TRUE(slow->Release());
    if (readRate)
        slow->SetReadRate(1000 * 1000);
    else
        slow->SetRequestDelay(400ms);
    Start();
    run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", slow->Path("big"))}, "", ++round));
    ASSERT_TRUE(run->WaitForAnswers([&] { return !FolderAnswers(*run, slow->Path("big")).empty(); }, kPatience))
        << E2e::ReadFile(run->Work() + "/syslog");
    ExpectListedWithTheirTypes(FolderAnswers(*run, slow->Path("big")).at(0));
    // A file's tail, read at that pace (its lookups and its open each a request of their own).
    {
        const std::string file = slow->Path("big/notes.log");
        run->SetScript(ViewScript({ViewCommand("GET_FILE_TAIL", file)}, "", ++round));
        ASSERT_TRUE(run->WaitForAnswers([&] { return !FileAnswers(*run, "SetFileTail", file).empty(); }, kPatience));
        const std::string content = FuseFiles::BigContent("notes.log");
        EXPECT_EQ(E2e::Decoded(FileAnswers(*run, "SetFileTail", file).at(0), "fileTail/Tail"),
                  content.substr(content.size() - 2048) + std::string(1, '\0'));
    }
    const std::vector<std::string> drives = Drives();
    EXPECT_NE(std::find(drives.begin(), drives.end(), "/"), drives.end());
    EXPECT_NE(std::find(drives.begin(), drives.end(), run->Work() + "/slow"), drives.end());
    ExpectNothingTakenForDead();
    E2e::StopOrderly(*run);
}

// A share whose inode numbers change at each lookup, and whose reads of one file fail at once with
// EINTR: its folder is listed with the other files typed by their names, the failing one sent as of
// unknown type with one line, and that file's content gets no answer but a line; a healthy file's
// content asked beside it is answered, and the share stays in the drive list.
TEST_F(SlowViews, AShareThatRenumbersItsNodesAndFailsItsReadsIsTypedByName)
{
    FuseFiles* share = Mount("share");
    if (!share)
        GTEST_SKIP() << "no FUSE here";
    ASSERT_TRUE(share->Release());
    share->RenumberNodes();
    share->InterruptReadsOf("notes.log");
    Start();
    const std::string folder = share->Path("big");
    const std::string failing = share->Path("big/notes.log");
    const std::string words = healthy + "/a.txt";
    run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", folder), ViewCommand("GET_FILE_CONTENT", failing),
                               ViewCommand("GET_FILE_CONTENT", words)},
                              "", ++round));
    const std::string refused =
        "warning vexholm: Reading " + failing + " refused: its reads failed again and again for 2000 ms";
    ASSERT_TRUE(WaitUntil(
        [&] {
            return !FolderAnswers(*run, folder).empty() && !FileAnswers(*run, "SetFileContent", words).empty() &&
                TimesLogged(*run, refused) == 1;
        },
        kPatience))
        << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_EQ(Entries(FolderAnswers(*run, folder).at(0)),
              (std::vector<std::string>{"data.bin FILE false", "notes.log FILE false", "run.sh FILE true"}));
    EXPECT_EQ(TimesLogged(*run,
                          "warning vexholm: Typing the files of " + folder +
                              " left 1 of them untyped: 1 whose reads failed again and again for 2000 ms"),
              1u);
    EXPECT_TRUE(FileAnswers(*run, "SetFileContent", failing).empty());
    const std::vector<std::string> drives = Drives();
    EXPECT_NE(std::find(drives.begin(), drives.end(), run->Work() + "/share"), drives.end());
    EXPECT_TRUE(LinesWith(*run, " does not answer").empty()) << E2e::ReadFile(run->Work() + "/syslog");
    E2e::StopOrderly(*run);
}

INSTANTIATE_TEST_SUITE_P(SlowViews, SlowFuse, ::testing::Values("1 MB/s", "0.4 s a request"), [](const auto& info) {
    return std::string(info.param)[0] == '1' ? "ReadAt1MBps" : "Request400ms";
});

// A share that answers one request at a time, each 0.4 s after the one before, with 4 listings of
// its folder of 40 folders at once, a listing of a small folder and a file's content in the same
// reply: every listing is sent whole, the file with its text, and the share is never taken for a
// dead one, however long the requests wait behind each other.
TEST_F(SlowViews, ListingsOfAShareThatAnswersOneRequestAtATimeAreSentWhole)
{
    FuseFiles* serial = Mount("serial");
    if (!serial)
        GTEST_SKIP() << "no FUSE here";
    ASSERT_TRUE(serial->Release());
    serial->SetRequestDelay(400ms);
    Start();
    const std::string many = serial->Path("many");
    const std::string small = serial->Path("stuck");
    const std::string file = serial->Path("plain");
    std::vector<std::string> commands(4, ViewCommand("GET_FOLDER_CONTENT", many));
    commands.push_back(ViewCommand("GET_FOLDER_CONTENT", small));
    commands.push_back(ViewCommand("GET_FILE_CONTENT", file));
    run->SetScript(ViewScript(commands, "", ++round));
    ASSERT_TRUE(run->WaitForAnswers(
        [&] {
            return FolderAnswers(*run, many).size() == 4 && !FolderAnswers(*run, small).empty() &&
                !FileAnswers(*run, "SetFileContent", file).empty();
        },
        kPatience))
        << E2e::ReadFile(run->Work() + "/syslog");
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < FuseFiles::kManyFolders; ++i)
        folders.push_back(FuseFiles::ManyFolder(i));
    for (const RecordedRequest& listing : FolderAnswers(*run, many)) {
        std::vector<std::string> names = listing.Values("folderContents/Items/FolderItem/Name");
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, folders);
    }
    EXPECT_EQ(Entries(FolderAnswers(*run, small).at(0)),
              (std::vector<std::string>{"note FILE true", "silent FILE true"}));
    EXPECT_EQ(E2e::Decoded(FileAnswers(*run, "SetFileContent", file).at(0), "fileContent/Content"),
              std::string(FuseFiles::kPlainText) + std::string(1, '\0'));
    ExpectNothingTakenForDead();
    E2e::StopOrderly(*run);
}

// The same on the root disk, the daemon's reads of it throttled to 1 MB/s by the block I/O
// controller: the folder is listed with its types, and / stays in the drive list. A SIGINT while 60
// listings of it wait and read then ends the daemon in order, the listings under way given the
// stop's grace, without a line per listing.
TEST_F(SlowViews, AFolderOfBigFilesOnAThrottledRootDiskIsListedWithItsTypes)
{
    const std::string disk = DiskOf(run->Work());
    if (disk.empty())
        GTEST_SKIP() << "the work folder is on no block device";
    ControlGroup throttle;
    if (const std::string error = throttle.Make("blkio", "io"); !error.empty())
        GTEST_SKIP() << error;
    const std::string folder = run->Work() + "/big";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    for (const auto& [name, bytes] : BigFiles())
        E2e::WriteFile(folder + "/" + name, bytes);
    Uncache(folder, BigFiles());
    Start();
    if (!throttle.LimitReads(disk, 1000 * 1000) || !throttle.Enter(run->CommandPid()))
        GTEST_SKIP() << "the block I/O controller cannot throttle " << disk;
    const auto start = std::chrono::steady_clock::now();
    run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", folder)}, "", ++round));
    ASSERT_TRUE(run->WaitForAnswers([&] { return !FolderAnswers(*run, folder).empty(); }, kPatience))
        << E2e::ReadFile(run->Work() + "/syslog");
    std::printf("the folder of %zu files of 8 MiB on the throttled disk listed in %.1f s\n", BigNames().size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ExpectListedWithTheirTypes(FolderAnswers(*run, folder).at(0));
    const std::vector<std::string> drives = Drives();
    EXPECT_NE(std::find(drives.begin(), drives.end(), "/"), drives.end());
    ExpectNothingTakenForDead();

    Uncache(folder, BigFiles());
    const std::uint64_t read = throttle.BytesRead(disk);
    run->SetScript(ViewScript(std::vector<std::string>(60, ViewCommand("GET_FOLDER_CONTENT", folder)), "", ++round));
    ASSERT_TRUE(WaitUntil([&] { return throttle.BytesRead(disk) >= read + (4u << 20); }, kPatience));
    const std::size_t cut = ListingCuts(*run);
    const auto stop = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(run->CommandPid(), SIGINT), 0);
    EXPECT_TRUE(run->WaitStopLogged());
    std::printf("\"Application finished\" %.2f s after the SIGINT, during 60 listings of the folder\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count());
    EXPECT_EQ(run->WaitForExit(), 0);
    EXPECT_EQ(ListingCuts(*run), cut) << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_TRUE(LinesWith(*run, "Probing the files").empty());
    EXPECT_TRUE(LinesWith(*run, "still running").empty());
}

// The root disk, the daemon's reads of it throttled to 1 MB/s: while a listing types a folder of
// 9 MiB logs (most of a minute at that pace), a listing of /etc and of a small folder of the disk,
// asked after it, are answered before it ends; it then sends every log typed as text.
TEST_F(SlowViews, SmallViewsOfAThrottledRootDiskAreAnsweredWhileABigListingOfItRuns)
{
    const std::string disk = DiskOf(run->Work());
    if (disk.empty())
        GTEST_SKIP() << "the work folder is on no block device";
    ControlGroup throttle;
    if (const std::string error = throttle.Make("blkio", "io"); !error.empty())
        GTEST_SKIP() << error;
    const std::string logs = run->Work() + "/logs";
    ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
    const std::string line = "Dec 16 23:00:00 host app[4242]: a line of the log, with a few words on it\n";
    std::string log;
    while (log.size() < (9u << 20))
        log += line;
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* name : {"app.log", "audit.log", "kern.log", "mail.log"}) {
        files.emplace_back(name, log);
        E2e::WriteFile(logs + "/" + name, log);
    }
    Uncache(logs, files);
    // What /etc holds is read from the page cache: the test's own reads put it there.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/etc", error)) {
        if (entry.is_regular_file(error) && !entry.is_symlink(error))
            (void)E2e::ReadFile(entry.path().string());
    }
    Start();
    if (!throttle.LimitReads(disk, 1000 * 1000) || !throttle.Enter(run->CommandPid()))
        GTEST_SKIP() << "the block I/O controller cannot throttle " << disk;
    const int after = LastSeq(*run);
    run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", logs), ViewCommand("GET_FOLDER_CONTENT", "/etc"),
                               ViewCommand("GET_FOLDER_CONTENT", healthy)},
                              "", ++round));
    const auto answered = [&] { return !FolderAnswers(*run, "/etc").empty() && !FolderAnswers(*run, healthy).empty(); };
    ASSERT_TRUE(WaitUntil([&] { return answered() || !FolderAnswers(*run, logs).empty(); }, kPatience))
        << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_TRUE(FolderAnswers(*run, logs).empty()) << "the listing of the logs was answered first";
    ASSERT_TRUE(answered()) << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_FALSE(FolderAnswers(*run, "/etc").at(0).Values("folderContents/Items/FolderItem/Name").empty());
    EXPECT_EQ(Entries(FolderAnswers(*run, healthy).at(0)), std::vector<std::string>{"a.txt FILE true"});
    std::vector<RecordedRequest> smallAnswers = FolderAnswers(*run, healthy);
    smallAnswers.push_back(FolderAnswers(*run, "/etc").at(0));
    const double smallTook = Took(*run, after, smallAnswers).count();

    ASSERT_TRUE(run->WaitForAnswers([&] { return !FolderAnswers(*run, logs).empty(); }, kPatience))
        << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_EQ(Entries(FolderAnswers(*run, logs).at(0)),
              (std::vector<std::string>{"app.log FILE true", "audit.log FILE true", "kern.log FILE true",
                                        "mail.log FILE true"}));
    std::printf("a root disk at 1 MB/s: /etc and a small folder answered after %.2f s, the listing of 4 logs of "
                "9 MiB after %.2f s\n",
                smallTook, Took(*run, after, FolderAnswers(*run, logs)).count());
    ExpectNothingTakenForDead();
}

// A mount whose point a later mount hides (a bind of the root disk at run/netns under a run mounted
// anew over it, as a private /run over /run/netns): the drive list leaves it out, and names the
// mount over it and one mounted under that. Of two shares mounted one over the other at one point,
// the point is named once.
TEST_F(SlowViews, AMountHiddenUnderALaterOneIsLeftOutOfTheDriveList)
{
    const std::string point = run->Work() + "/run";
    ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
    // Everything mounted at the point goes with the test, the mounts under it too.
    struct Detach {
        const std::string& point;
        ~Detach()
        {
            while (::umount2(point.c_str(), MNT_DETACH) == 0) { }
        }
    } detach{point};
    ASSERT_EQ(::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m"), 0) << Support::Errno("mount tmpfs");
    const std::string hidden = point + "/netns";
    ASSERT_EQ(::mkdir(hidden.c_str(), 0755), 0);
    ASSERT_EQ(::mount(healthy.c_str(), hidden.c_str(), nullptr, MS_BIND, nullptr), 0) << Support::Errno("bind");
    FuseFiles* over = Mount("run");
    if (!over)
        GTEST_SKIP() << "no FUSE here";
    ASSERT_TRUE(over->Release());
    const std::string under = over->Path("stuck");
    ASSERT_EQ(::mount(healthy.c_str(), under.c_str(), nullptr, MS_BIND, nullptr), 0) << Support::Errno("bind");
    const std::string stacked = run->Work() + "/stacked";
    for (int i = 0; i < 2; ++i) {
        FuseFiles* share = Mount("stacked");
        ASSERT_TRUE(share);
        ASSERT_TRUE(share->Release());
    }
    Start();
    const std::vector<std::string> drives = Drives();
    const auto named = [&](const std::string& name) { return std::count(drives.begin(), drives.end(), name); };
    for (const std::string& listed : {std::string("/"), point, under, stacked})
        EXPECT_EQ(named(listed), 1) << listed << ": " << ::testing::PrintToString(drives);
    EXPECT_EQ(named(hidden), 0) << ::testing::PrintToString(drives);
}

// A healthy machine's burst: 24 listings of 8 big folders of / (a folder of 20,000 entries and
// /usr/share/man/man1 among them) and 3 file views in one reply, on the whole machine or with the
// daemon held to a quarter of a CPU: each listing is answered with the same entries and types as
// its folder listed alone, nothing cut. The time of the burst, and its ratio to the 24 listed one
// after another (each folder's own listing, thrice), are printed.
class Burst : public SlowViews, public ::testing::WithParamInterface<bool> { };

TEST_P(Burst, ABurstOfBigFoldersIsAnsweredAsEachAlone)
{
    const bool quarter = GetParam();
    ControlGroup cpu;
    if (quarter) {
        if (const std::string error = cpu.Make("cpu", "cpu"); !error.empty())
            GTEST_SKIP() << error;
    }
    const std::string own = run->Work() + "/twenty-thousand";
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    Support::FillWithKindsOfFiles(own, 20000);
    std::vector<std::string> folders{own};
    for (const char* folder : {"/usr/bin", "/usr/lib/x86_64-linux-gnu", "/etc", "/usr/include", "/usr/sbin",
                               "/etc/ssl/certs", "/usr/share/man/man1"}) {
        std::error_code error;
        if (std::filesystem::is_directory(folder, error))
            folders.push_back(folder);
    }
    Start();
    // One after another: each folder in a reply of its own, once the one before was answered.
    std::map<std::string, std::vector<std::string>> alone;
    std::chrono::duration<double> oneByOne{0};
    for (const std::string& folder : folders) {
        const int after = LastSeq(*run);
        run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", folder)}, "", ++round));
        ASSERT_TRUE(run->WaitForAnswers([&] { return !FolderAnswers(*run, folder).empty(); }, kPatience)) << folder;
        const RecordedRequest answer = FolderAnswers(*run, folder).back();
        oneByOne += Took(*run, after, {answer});
        alone[folder] = Entries(answer);
    }
    EXPECT_EQ(alone[own].size(), 20000u);
    // The 24 listings take each folder in turn: as long as each folder's own listing times 24/8.
    oneByOne *= 24.0 / static_cast<double>(folders.size());

    if (quarter) {
        ASSERT_TRUE(cpu.Write(cpu.V2() ? "cpu.max" : "cpu.cfs_quota_us", cpu.V2() ? "25000 100000" : "25000"));
        if (!cpu.V2()) {
            ASSERT_TRUE(cpu.Write("cpu.cfs_period_us", "100000"));
        }
        ASSERT_TRUE(cpu.Enter(run->CommandPid()));
    }
    std::vector<std::string> commands;
    for (int i = 0; i < 24; ++i)
        commands.push_back(ViewCommand("GET_FOLDER_CONTENT", folders[i % folders.size()]));
    const std::string file = healthy + "/a.txt";
    commands.push_back(ViewCommand("GET_FILE_CONTENT", file));
    commands.push_back(ViewCommand("GET_FILE_TAIL", file));
    commands.push_back(ViewCommand("GET_FILE_CONTENT", "/etc/hostname"));
    const std::size_t listed = run->RequestsFor("SetFolderContent").size();
    const int after = LastSeq(*run);
    run->SetScript(ViewScript(commands, "", ++round));
    // Every answer, however slowly the test's service takes them in. A registration that the
    // service, busy reading two dozen big answers on a loaded machine, left unanswered past its
    // time is made again at the next pass and fails nothing here; an answer the service refused
    // (its body ended early: the daemon gave up sending it) fails the test at once.
    const auto refusedAnswer = [&] {
        for (const RecordedRequest& request : run->Requests()) {
            if (request.seq > after && !request.error.empty() && request.action.find("Register") == std::string::npos)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            return (run->RequestsFor("SetFolderContent").size() == listed + 24 &&
                    !FileAnswers(*run, "SetFileTail", file).empty() &&
                    run->RequestsFor("SetFileContent").size() == 2) ||
                refusedAnswer();
        },
        kPatience))
        << E2e::ReadFile(run->Work() + "/syslog");
    ASSERT_FALSE(refusedAnswer()) << E2e::ReadFile(run->Work() + "/syslog");
    std::vector<RecordedRequest> burst;
    for (const RecordedRequest& request : run->Requests()) {
        if (request.seq > after &&
            (request.operation == "SetFolderContent" || request.operation == "SetFileContent" ||
             request.operation == "SetFileTail"))
            burst.push_back(request);
    }
    for (const RecordedRequest& answer : burst) {
        if (answer.operation == "SetFolderContent") {
            const std::string folder = answer.Value("folderContents/Current/Path").value_or("");
            EXPECT_EQ(Entries(answer), alone[folder]) << folder;
        }
    }
    EXPECT_EQ(E2e::Decoded(FileAnswers(*run, "SetFileTail", file).at(0), "fileTail/Tail"),
              E2e::kWords + std::string(1, '\0'));
    for (const char* text : {" cut ", " does not answer", "did not end"})
        EXPECT_TRUE(LinesWith(*run, text).empty()) << text;
    const std::chrono::duration<double> together = Took(*run, after, burst);
    std::printf("24 listings of %zu folders one after another: %.2f s; in one reply with 3 file views%s: %.2f s; "
                "ratio %.2f\n",
                folders.size(), oneByOne.count(), quarter ? " on a quarter of a CPU" : "", together.count(),
                together.count() / oneByOne.count());
    E2e::StopOrderly(*run);
}

INSTANTIATE_TEST_SUITE_P(SlowViews, Burst, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnAQuarterOfACpu" : "OnTheWholeMachine"; });

// A folder of a slow file system listed while a file system that does not answer is mounted over
// one of its entries, after the listing began: the folder is listed in full, that entry without its
// status, and only the mount over it is taken for dead; the folder's own file system is not.
TEST_F(SlowViews, AMountAppearingOverAnEntryIsChargedForThatEntryAlone)
{
    FuseFiles* slow = Mount("slow");
    if (!slow)
        GTEST_SKIP() << "no FUSE here";
    ASSERT_TRUE(slow->Release());
    slow->SetRequestDelay(250ms);
    Start();
    const std::string folder = slow->Path("many");
    const std::string last = FuseFiles::ManyFolder(FuseFiles::kManyFolders - 1);
    run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", folder)}, "", ++round));
    // The listing has read the mount table and looks its entries up: the dead one is mounted now,
    // well before the listing reaches the last entry.
    ASSERT_TRUE(WaitUntil([&] { return slow->ManyLookups() >= 1; }, kPatience));
    mounts.push_back(std::make_unique<FuseFiles>(folder + "/" + last));
    FuseFiles& dead = *mounts.back();
    dead.HoldEverything();
    ASSERT_EQ(dead.Mount(run->CommandPid()), "");
    ASSERT_TRUE(run->WaitForAnswers([&] { return !FolderAnswers(*run, folder).empty(); }, kPatience))
        << E2e::ReadFile(run->Work() + "/syslog");
    const RecordedRequest listing = FolderAnswers(*run, folder).at(0);
    const std::vector<std::string> names = listing.Values("folderContents/Items/FolderItem/Name");
    const std::vector<std::string> times = listing.Values("folderContents/Items/FolderItem/Modified");
    ASSERT_EQ(names.size(), FuseFiles::kManyFolders);
    ASSERT_EQ(times.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i], FuseFiles::ManyFolder(i));
        EXPECT_EQ(times[i] == "(nil)", names[i] == last) << names[i] << " mounted over before the listing reached it";
    }
    ASSERT_TRUE(WaitUntil([&] { return TimesLogged(*run, StalledLine(folder + "/" + last)) == 1; }))
        << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_EQ(TimesLogged(*run, StalledLine(run->Work() + "/slow")), 0u);
    EXPECT_TRUE(LinesWith(*run, " cut ").empty());
    // The kernel lets the daemon's threads go only once the dead mount's calls are answered.
    ReleaseAll();
    E2e::StopOrderly(*run);
}

// Listings of folders whose big files stop answering partway through their reads, one folder on
// each of 60 mounts, and then listings of big files at once on 192 mounts that answer, as many as
// views run at once: the stranded listings are answered with their entries, each logging once that
// its typing was cut, and keep their piece alone (60 add at most 64 MB to the daemon); the 192,
// typing together, add no more than the typing buffers all file systems may map and 100 MB. A
// SIGINT then ends the daemon at once, without a line per listing.
TEST_F(SlowViews, StrandedTypingHoldsItsPieceAloneAndAStopEndsItAtOnce)
{
    constexpr int kStranded = 60;
    // The views that run at once: those the file systems share, and one first view of each of 128 more.
    constexpr int kAtOnce = 192;
    for (int i = 0; i < kStranded + kAtOnce; ++i) {
        FuseFiles* files = Mount("m" + std::to_string(i));
        if (!files)
            GTEST_SKIP() << "no FUSE here";
        ASSERT_TRUE(files->Release());
        if (i < kStranded)
            files->HoldReadsFrom(6u << 20);
        else
            files->SetReadRate(16 * 1000 * 1000);
    }
    Start();
    // Idle: a pass or two after the start.
    ASSERT_TRUE(WaitUntil([&] { return run->RequestsFor("RegisterOnline").size() >= 3; }, kPatience));
    const pid_t daemon = run->CommandPid();
    const long idle = StatusKb(daemon, "VmRSS");

    std::vector<std::string> commands;
    for (int i = 0; i < kStranded; ++i)
        commands.push_back(ViewCommand("GET_FOLDER_CONTENT", mounts[i]->Path("big")));
    run->SetScript(ViewScript(commands, "", ++round));
    ASSERT_TRUE(run->WaitForAnswers(
        [&] { return run->RequestsFor("SetFolderContent").size() == static_cast<std::size_t>(kStranded); }, kPatience))
        << E2e::ReadFile(run->Work() + "/syslog");
    // Each listing holds one thread in a read the file system keeps; one whose typing a machine too
    // busy to answer in time cut before that read (its file system taken for dead a while) ends its
    // thread once its slow read returns.
    const auto strandedMounts = [&] {
        return static_cast<int>(std::count_if(mounts.begin(), mounts.begin() + kStranded,
                                              [](const auto& files) { return files->HeldRequests() > 0; }));
    };
    ASSERT_TRUE(WaitUntil([&] { return E2e::FileSystemThreads(daemon) == strandedMounts(); }, kPatience))
        << E2e::FileSystemThreads(daemon) << " threads, " << strandedMounts() << " listings stranded";
    ASSERT_GT(strandedMounts(), 0);
    if (strandedMounts() < kStranded)
        std::printf("note: %d of the %d listings are stranded\n", strandedMounts(), kStranded);
    const long stranded = StatusKb(daemon, "VmRSS");
    for (int i = 0; i < kStranded; ++i) {
        const std::string folder = mounts[i]->Path("big");
        const std::vector<RecordedRequest> answers = FolderAnswers(*run, folder);
        ASSERT_EQ(answers.size(), 1u) << folder;
        EXPECT_EQ(answers[0].Values("folderContents/Items/FolderItem/Name"), BigNames());
        EXPECT_EQ(LinesWith(*run, "Typing the files of " + folder + " cut with ").size(), 1u) << folder;
    }

    // The peak counts from here (the kernel resets it to what is resident now).
    std::ofstream("/proc/" + std::to_string(daemon) + "/clear_refs") << "5";
    const long before = StatusKb(daemon, "VmRSS");
    commands.clear();
    for (int i = kStranded; i < kStranded + kAtOnce; ++i)
        commands.push_back(ViewCommand("GET_FOLDER_CONTENT", mounts[i]->Path("big")));
    run->SetScript(ViewScript(commands, "", ++round));
    ASSERT_TRUE(run->WaitForAnswers(
        [&] { return run->RequestsFor("SetFolderContent").size() == static_cast<std::size_t>(kStranded + kAtOnce); },
        kPatience))
        << E2e::ReadFile(run->Work() + "/syslog");
    const long peak = StatusKb(daemon, "VmHWM");
    for (int i = kStranded; i < kStranded + kAtOnce; ++i)
        ExpectListedWithTheirTypes(FolderAnswers(*run, mounts[i]->Path("big")).at(0));
    std::printf("resident: %ld kB idle, %ld kB with %d listings stranded in typing reads; %d listings of big files "
                "at once: at most %ld kB more\n",
                idle, stranded, strandedMounts(), kAtOnce, peak - before);
    EXPECT_LE(stranded - idle, 64 * 1000);
    // Each file system maps its own typing buffers, all of them together at most
    // kSharedAllowance.typingBuffers of libmagic's bytes max (7 MiB here) and a read piece each;
    // beside them the listings hold little.
    constexpr long kTypingBufferKb = ((7l << 20) + (256l << 10)) / 1000;
    EXPECT_LE(peak - before, static_cast<long>(Util::kSharedAllowance.typingBuffers) * kTypingBufferKb + 100 * 1000);

    const std::size_t cutLines = ListingCuts(*run);
    const auto stop = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(daemon, SIGINT), 0);
    EXPECT_TRUE(run->WaitStopLogged());
    std::printf("\"Application finished\" %.2f s after the SIGINT\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count());
    EXPECT_EQ(ListingCuts(*run), cutLines) << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_TRUE(LinesWith(*run, "Probing the files").empty());
    EXPECT_TRUE(LinesWith(*run, "still running").empty());
    // The kernel lets the process go once the calls it waits on are answered.
    ReleaseAll();
    EXPECT_EQ(run->WaitForExit(), 0);
}

// The descriptors the daemon holds, as /proc shows them.
std::size_t OpenDescriptors(pid_t daemon)
{
    std::size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// Ninety shares whose big files stop answering partway through their reads, eight listings of each
// (as many shares at a time as the views take), with the daemon's descriptor limit set to 1024 after
// its start: each listing is answered with what it found, the daemon holds well below the limit,
// registrations go on, and the drive list and views of healthy paths are answered in full; no file
// is sent as of unknown type for want of a descriptor.
TEST_F(SlowViews, NinetySharesHungMidReadKeepTheDescriptorsBelowTheLimit)
{
    constexpr int kShares = 90;
    constexpr int kListingsEach = 8;
    constexpr int kSharesAtOnce = 32;
    for (int i = 0; i < kShares; ++i) {
        FuseFiles* files = Mount("s" + std::to_string(i));
        if (!files)
            GTEST_SKIP() << "no FUSE here";
        ASSERT_TRUE(files->Release());
        files->HoldReadsFrom(1u << 20);
    }
    Start();
    const pid_t daemon = run->CommandPid();
    const rlimit limit{1024, 1024};
    ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, &limit, nullptr), 0) << Support::Errno("prlimit");
    const std::size_t idle = OpenDescriptors(daemon);
    const long idleKb = StatusKb(daemon, "VmRSS");
    const auto start = std::chrono::steady_clock::now();
    std::size_t asked = 0;
    for (int first = 0; first < kShares; first += kSharesAtOnce) {
        std::vector<std::string> commands;
        for (int i = first; i < std::min(kShares, first + kSharesAtOnce); ++i) {
            for (int listing = 0; listing < kListingsEach; ++listing)
                commands.push_back(ViewCommand("GET_FOLDER_CONTENT", mounts[i]->Path("big")));
        }
        asked += commands.size();
        run->SetScript(ViewScript(commands, "", ++round));
        ASSERT_TRUE(
            run->WaitForAnswers([&] { return run->RequestsFor("SetFolderContent").size() == asked; }, kPatience))
            << run->RequestsFor("SetFolderContent").size() << " of " << asked << " listings answered\n"
            << E2e::ReadFile(run->Work() + "/syslog");
    }
    const std::size_t held = OpenDescriptors(daemon);
    std::printf("%d shares hung with %d listings each: all answered after %.1f s; the daemon holds %zu descriptors "
                "(%zu before), %d threads waiting on file systems and %ld kB resident (%ld kB before)\n",
                kShares, kListingsEach, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                held, idle, E2e::FileSystemThreads(daemon), StatusKb(daemon, "VmRSS"), idleKb);
    EXPECT_LT(held, 1024u * 3 / 4);

    const std::size_t registered = run->RequestsFor("RegisterOnline").size();
    const std::string file = healthy + "/a.txt";
    run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", healthy), ViewCommand("GET_FOLDER_CONTENT", "/etc"),
                               ViewCommand("GET_FILE_CONTENT", file)},
                              "", ++round));
    ASSERT_TRUE(run->WaitForAnswers(
        [&] {
            return !FolderAnswers(*run, healthy).empty() && !FolderAnswers(*run, "/etc").empty() &&
                !FileAnswers(*run, "SetFileContent", file).empty();
        },
        kPatience))
        << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_EQ(Entries(FolderAnswers(*run, healthy).at(0)), std::vector<std::string>{"a.txt FILE true"});
    EXPECT_GT(FolderAnswers(*run, "/etc").at(0).Values("folderContents/Items/FolderItem/Name").size(), 10u);
    EXPECT_EQ(E2e::Decoded(FileAnswers(*run, "SetFileContent", file).at(0), "fileContent/Content"),
              E2e::kWords + std::string(1, '\0'));
    // The shares stopped answering a view's call: they are left out.
    const std::vector<std::string> drives = Drives();
    EXPECT_NE(std::find(drives.begin(), drives.end(), "/"), drives.end()) << ::testing::PrintToString(drives);
    EXPECT_TRUE(WaitUntil([&] { return run->RequestsFor("RegisterOnline").size() >= registered + 2; }, kPatience));
    for (const char* text : {"no longer a regular file", "getaddrinfo", "Too many open files"})
        EXPECT_TRUE(LinesWith(*run, text).empty()) << text << "\n" << E2e::ReadFile(run->Work() + "/syslog");
    ReleaseAll();
    E2e::StopOrderly(*run);
}

// Slow listings of a share's folder of 8 MiB files (typed at 1 MB/s, or with each request answered
// 0.4 s or 1 s after the one before: minutes of work together), as many as a file system has view
// slots or more, and then views of other file systems in the same reply: a healthy folder, /etc
// and a healthy file are answered while the slow listings still run, not after them.
struct SlowWork {
    int listings;
    std::uint64_t readRate;  // bytes a second, 0: at once
    std::chrono::milliseconds requestDelay;
    const char* name;
};

void PrintTo(const SlowWork& work, std::ostream* out)
{
    *out << work.name;
}

class SlowListings : public SlowViews, public ::testing::WithParamInterface<SlowWork> { };

TEST_P(SlowListings, ViewsOfOtherFileSystemsAreAnsweredWhileTheyRun)
{
    const SlowWork work = GetParam();
    FuseFiles* slow = Mount("slow");
    if (!slow)
        GTEST_SKIP() << "no FUSE here";
    ASSERT_TRUE(slow->Release());
    slow->SetReadRate(work.readRate);
    slow->SetRequestDelay(work.requestDelay);
    Start();
    const std::string big = slow->Path("big");
    const std::string file = healthy + "/a.txt";
    std::vector<std::string> commands(static_cast<std::size_t>(work.listings), ViewCommand("GET_FOLDER_CONTENT", big));
    for (const std::string& folder : {healthy, std::string("/etc")})
        commands.push_back(ViewCommand("GET_FOLDER_CONTENT", folder));
    commands.push_back(ViewCommand("GET_FILE_CONTENT", file));
    const int after = LastSeq(*run);
    run->SetScript(ViewScript(commands, "", ++round));
    const auto answered = [&] {
        return !FolderAnswers(*run, healthy).empty() && !FolderAnswers(*run, "/etc").empty() &&
            !FileAnswers(*run, "SetFileContent", file).empty();
    };
    ASSERT_TRUE(WaitUntil([&] { return answered() || !FolderAnswers(*run, big).empty(); }, kPatience))
        << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_TRUE(FolderAnswers(*run, big).empty()) << "a slow listing was answered first";
    ASSERT_TRUE(answered()) << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_EQ(FolderAnswers(*run, healthy).at(0).Values("folderContents/Items/FolderItem/Name"),
              std::vector<std::string>{"a.txt"});
    EXPECT_EQ(E2e::Decoded(FileAnswers(*run, "SetFileContent", file).at(0), "fileContent/Content"),
              E2e::kWords + std::string(1, '\0'));
    std::vector<RecordedRequest> healthyAnswers = FolderAnswers(*run, healthy);
    healthyAnswers.push_back(FolderAnswers(*run, "/etc").at(0));
    healthyAnswers.push_back(FileAnswers(*run, "SetFileContent", file).at(0));
    std::printf("%s: the views of other file systems answered after %.2f s\n", work.name,
                Took(*run, after, healthyAnswers).count());
    for (const char* text : {" does not answer", "dropped"})
        EXPECT_TRUE(LinesWith(*run, text).empty()) << text;
}

INSTANTIATE_TEST_SUITE_P(SlowViews, SlowListings,
                         ::testing::Values(SlowWork{9, 1000 * 1000, 0ms, "9Listings"},
                                           SlowWork{40, 1000 * 1000, 0ms, "40Listings"},
                                           SlowWork{8, 0, 400ms, "8ListingsAt400msARequest"},
                                           SlowWork{8, 0, 1000ms, "8ListingsAt1sARequest"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Slow shares typing big files (read at 512 kB/s: most of a minute for each file), one listing of
// each, 8 shares or 56; once each has begun, a folder of six 8 MiB logs on the work folder's disk
// and the big folder of a healthy share, in one reply: both are answered whole, every file typed as
// `file -i` types it, before any slow listing ends. Each file system types from buffers of its own,
// so the slow shares' typings keep none of theirs waiting.
class TypingCrowd : public SlowViews, public ::testing::WithParamInterface<int> { };

TEST_P(TypingCrowd, BigListingsOfHealthyFileSystemsAreTypedWholeBesideSlowSharesTyping)
{
    const int slowShares = GetParam();
    std::vector<FuseFiles*> slow;
    for (int i = 0; i < slowShares; ++i) {
        FuseFiles* files = Mount("slow" + std::to_string(i));
        if (!files)
            GTEST_SKIP() << "no FUSE here";
        ASSERT_TRUE(files->Release());
        files->SetReadRate(512 * 1000);
        slow.push_back(files);
    }
    FuseFiles* share = Mount("healthy-share");
    ASSERT_NE(share, nullptr);
    ASSERT_TRUE(share->Release());
    const std::string logs = run->Work() + "/logs";
    ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
    std::vector<std::string> logEntries;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "app" + std::to_string(i) + ".log";
        E2e::WriteFile(logs + "/" + name, FuseFiles::BigContent("notes.log"));
        logEntries.push_back(name + " FILE true");
    }
    Start();

    std::vector<std::string> commands;
    std::vector<std::size_t> before;
    for (FuseFiles* files : slow) {
        commands.push_back(ViewCommand("GET_FOLDER_CONTENT", files->Path("big")));
        before.push_back(files->Answered());
    }
    run->SetScript(ViewScript(commands, "", ++round));
    // Begun: each listing has read its folder and asked for its files' first bytes.
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (std::size_t i = 0; i < slow.size(); ++i) {
                if (slow[i]->Answered() < before[i] + 12)
                    return false;
            }
            return true;
        },
        kPatience));
    const std::string big = share->Path("big");
    const int after = LastSeq(*run);
    run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", logs), ViewCommand("GET_FOLDER_CONTENT", big)}, "",
                              ++round));
    const auto slowAnswered = [&] {
        return std::any_of(slow.begin(), slow.end(),
                           [&](FuseFiles* files) { return !FolderAnswers(*run, files->Path("big")).empty(); });
    };
    const auto answered = [&] { return !FolderAnswers(*run, logs).empty() && !FolderAnswers(*run, big).empty(); };
    ASSERT_TRUE(WaitUntil([&] { return answered() || slowAnswered(); }, kPatience))
        << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_FALSE(slowAnswered()) << "a slow listing was answered first";
    ASSERT_TRUE(answered()) << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_EQ(Entries(FolderAnswers(*run, logs).at(0)), logEntries);
    ExpectListedWithTheirTypes(FolderAnswers(*run, big).at(0));
    std::printf("beside %d slow shares typing, the logs and the healthy share's big files answered after %.2f s\n",
                slowShares, Took(*run, after, {FolderAnswers(*run, logs).at(0), FolderAnswers(*run, big).at(0)}).count());
    ExpectNothingTakenForDead();
}

INSTANTIATE_TEST_SUITE_P(SlowViews, TypingCrowd, ::testing::Values(8, 56),
                         [](const auto& info) { return std::to_string(info.param) + "SlowShares"; });

// On the share itself: while two listings of its big files run (minutes at 1 MB/s), a small folder
// of it and a small file of it, asked after them, are answered before either ends.
TEST_F(SlowViews, SmallViewsOfAShareAreAnsweredWhileABigListingOfItRuns)
{
    FuseFiles* slow = Mount("slow");
    if (!slow)
        GTEST_SKIP() << "no FUSE here";
    ASSERT_TRUE(slow->Release());
    slow->SetReadRate(1000 * 1000);
    Start();
    const double took = ExpectSmallViewsFirst(*slow, slow->Path("big")).first;
    if (HasFailure())
        return;
    std::printf("while two big listings of the share run, its small folder and file answered after %.2f s\n", took);
    EXPECT_TRUE(LinesWith(*run, " does not answer").empty());
}

// Sixteen content views of a file of a share that trickles (short reads, each answered well within
// the stall limit, the views together most of a minute), then views of other file systems in the
// same reply: a folder of the work folder's file system, /etc and a file's content there are
// answered before any slow view is; the slow views are then each answered with the file's last
// bytes, nothing taken for dead.
TEST_F(SlowViews, ViewsOfOtherFileSystemsAreAnsweredWhileSlowContentViewsRun)
{
    constexpr std::size_t kSlowViews = 16;
    FuseFiles* slow = Mount("slow");
    if (!slow)
        GTEST_SKIP() << "no FUSE here";
    ASSERT_TRUE(slow->Release());
    // 512 bytes a read, 16 reads a second: each view's window of 20 KB takes 40 reads.
    slow->SetReadPiece(512);
    slow->SetReadRate(8 * 1024);
    Start();
    const std::string trickling = slow->Path("big/notes.log");
    const std::string file = healthy + "/a.txt";
    std::vector<std::string> commands(kSlowViews, ViewCommand("GET_FILE_CONTENT", trickling));
    for (const std::string& folder : {healthy, std::string("/etc")})
        commands.push_back(ViewCommand("GET_FOLDER_CONTENT", folder));
    commands.push_back(ViewCommand("GET_FILE_CONTENT", file));
    const int after = LastSeq(*run);
    run->SetScript(ViewScript(commands, "", ++round));
    const auto slowAnswers = [&] { return FileAnswers(*run, "SetFileContent", trickling); };
    const auto answered = [&] {
        return !FolderAnswers(*run, healthy).empty() && !FolderAnswers(*run, "/etc").empty() &&
            !FileAnswers(*run, "SetFileContent", file).empty();
    };
    ASSERT_TRUE(WaitUntil([&] { return answered() || !slowAnswers().empty(); }, kPatience))
        << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_TRUE(slowAnswers().empty()) << "a slow content view was answered first";
    ASSERT_TRUE(answered()) << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_EQ(FolderAnswers(*run, healthy).at(0).Values("folderContents/Items/FolderItem/Name"),
              std::vector<std::string>{"a.txt"});
    EXPECT_EQ(E2e::Decoded(FileAnswers(*run, "SetFileContent", file).at(0), "fileContent/Content"),
              E2e::kWords + std::string(1, '\0'));
    std::vector<RecordedRequest> healthyAnswers = FolderAnswers(*run, healthy);
    healthyAnswers.push_back(FolderAnswers(*run, "/etc").at(0));
    healthyAnswers.push_back(FileAnswers(*run, "SetFileContent", file).at(0));
    const double healthyTook = Took(*run, after, healthyAnswers).count();

    ASSERT_TRUE(run->WaitForAnswers([&] { return slowAnswers().size() == kSlowViews; }, kPatience))
        << E2e::ReadFile(run->Work() + "/syslog");
    const std::string content = FuseFiles::BigContent("notes.log");
    // A content view sends the file's last 20 KB.
    const std::string window = content.substr(content.size() - 20480) + std::string(1, '\0');
    for (const RecordedRequest& answer : slowAnswers())
        EXPECT_EQ(E2e::Decoded(answer, "fileContent/Content"), window);
    std::printf("%zu slow content views of a share: the views of other file systems answered after %.2f s, the "
                "slow ones after %.2f s\n",
                kSlowViews, healthyTook, Took(*run, after, slowAnswers()).count());
    ExpectNothingTakenForDead();
}

// A share busy with slow work of its own: trickling listings of its big files (8, and 40: more than
// a file system has turns), 8 listings of them on a far share answering each request 0.4 s after it
// came (many at once), or 16 content views of a file that trickles. A small folder and a small file
// of the share, asked in the same reply after the slow work, and again while it runs, are answered
// before it ends; the times they take alone on the same share, and beside the slow work, are
// printed.
struct BusyShare {
    const char* name;
    int listings;
    int contentViews;
    std::uint64_t readRate;  // bytes a second, 0: at once
    std::uint32_t readPiece;  // 0: as many as asked
    std::chrono::milliseconds requestLatency;
};

void PrintTo(const BusyShare& busy, std::ostream* out)
{
    *out << busy.name;
}

class BusyShares : public SlowViews, public ::testing::WithParamInterface<BusyShare> {
protected:
    // The small folder and the small file of the share, asked after `before` in one reply: the time
    // from the reply to their answers, checked whole; none when they were not answered, or when
    // `first` (what must not come before them) came first.
    std::optional<double> SmallViews(FuseFiles& share, std::vector<std::string> before,
                                     const std::function<bool()>& first)
    {
        const std::string small = share.Path("stuck");
        const std::string file = share.Path("plain");
        const std::size_t folders = FolderAnswers(*run, small).size();
        const std::size_t files = FileAnswers(*run, "SetFileContent", file).size();
        const int after = LastSeq(*run);
        before.push_back(ViewCommand("GET_FOLDER_CONTENT", small));
        before.push_back(ViewCommand("GET_FILE_CONTENT", file));
        run->SetScript(ViewScript(before, "", ++round));
        const auto answered = [&] {
            return FolderAnswers(*run, small).size() > folders &&
                FileAnswers(*run, "SetFileContent", file).size() > files;
        };
        EXPECT_TRUE(WaitUntil([&] { return answered() || first(); }, kPatience))
            << E2e::ReadFile(run->Work() + "/syslog");
        EXPECT_FALSE(first()) << "slow work was answered before the small views";
        if (!answered())
            return std::nullopt;
        const RecordedRequest listing = FolderAnswers(*run, small).back();
        const RecordedRequest content = FileAnswers(*run, "SetFileContent", file).back();
        EXPECT_EQ(Entries(listing), (std::vector<std::string>{"note FILE true", "silent FILE true"}));
        EXPECT_EQ(E2e::Decoded(content, "fileContent/Content"),
                  std::string(FuseFiles::kPlainText) + std::string(1, '\0'));
        return Took(*run, after, {listing, content}).count();
    }
};

TEST_P(BusyShares, SmallViewsOfTheShareAreAnsweredWhileItsSlowWorkRuns)
{
    const BusyShare busy = GetParam();
    FuseFiles* share = Mount("busy");
    if (!share)
        GTEST_SKIP() << "no FUSE here";
    ASSERT_TRUE(share->Release());
    share->SetReadRate(busy.readRate);
    share->SetReadPiece(busy.readPiece);
    share->SetRequestLatency(busy.requestLatency);
    Start();
    const std::optional<double> alone = SmallViews(*share, {}, [] { return false; });
    ASSERT_TRUE(alone) << E2e::ReadFile(run->Work() + "/syslog");

    const std::string big = share->Path("big");
    const std::string trickling = share->Path("big/notes.log");
    std::vector<std::string> slow(static_cast<std::size_t>(busy.listings), ViewCommand("GET_FOLDER_CONTENT", big));
    for (int i = 0; i < busy.contentViews; ++i)
        slow.push_back(ViewCommand("GET_FILE_CONTENT", trickling));
    // The slow work ended: every slow view answered.
    const auto ended = [&] {
        const std::size_t answered =
            FolderAnswers(*run, big).size() + FileAnswers(*run, "SetFileContent", trickling).size();
        return answered >= slow.size();
    };
    const std::size_t answered = share->Answered();
    const std::optional<double> together = SmallViews(*share, slow, ended);
    ASSERT_TRUE(together) << E2e::ReadFile(run->Work() + "/syslog");
    // Asked again while the slow work runs, well begun (a hundred requests answered since it was
    // asked).
    ASSERT_TRUE(WaitUntil([&] { return share->Answered() > answered + 100 || ended(); }, kPatience));
    const std::optional<double> beside = SmallViews(*share, {}, ended);
    ASSERT_TRUE(beside) << E2e::ReadFile(run->Work() + "/syslog");
    std::printf("%s: the share's small folder and file answered after %.2f s alone, %.2f s asked with them, "
                "%.2f s asked while they run\n",
                busy.name, *alone, *together, *beside);
    for (const char* text : {" does not answer", "dropped"})
        EXPECT_TRUE(LinesWith(*run, text).empty()) << E2e::ReadFile(run->Work() + "/syslog");
}

INSTANTIATE_TEST_SUITE_P(SlowViews, BusyShares,
                         ::testing::Values(BusyShare{"8TricklingListings", 8, 0, 1000 * 1000, 0, 0ms},
                                           BusyShare{"40TricklingListings", 40, 0, 1000 * 1000, 0, 0ms},
                                           BusyShare{"8ListingsOfAFarShareAt400msARequest", 8, 0, 0, 0, 400ms},
                                           BusyShare{"16TricklingContentViews", 0, 16, 8 * 1024, 512, 0ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// A big listing of a share that answers each call 0.3 s after it came (its folder of 40 folders, a
// lookup each), asked beside a steady stream of small views of the same share (7 at a time, each
// answered one asked anew): the big listing is answered while the stream still runs, and the small
// views are answered meanwhile. Its time alone and beside the stream are printed.
TEST_F(SlowViews, ABigListingBesideAStreamOfSmallViewsOfItsShareIsNotStarved)
{
    constexpr std::size_t kAtOnce = 7;
    // The stream ends after so many small views, whatever the big listing does.
    constexpr std::size_t kStream = 600;
    FuseFiles* share = Mount("busy");
    if (!share)
        GTEST_SKIP() << "no FUSE here";
    ASSERT_TRUE(share->Release());
    share->SetRequestLatency(300ms);
    Start();
    const std::string many = share->Path("many");
    const std::string small = share->Path("stuck");
    const std::string file = share->Path("plain");
    const auto bigAnswers = [&] { return FolderAnswers(*run, many).size(); };
    const auto smallAnswers = [&] {
        return FolderAnswers(*run, small).size() + FileAnswers(*run, "SetFileContent", file).size();
    };
    const auto smallView = [&](std::size_t i) {
        return i % 2 == 0 ? ViewCommand("GET_FOLDER_CONTENT", small) : ViewCommand("GET_FILE_CONTENT", file);
    };

    int after = LastSeq(*run);
    run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", many)}, "", ++round));
    ASSERT_TRUE(run->WaitForAnswers([&] { return bigAnswers() == 1; }, kPatience));
    const double alone = Took(*run, after, FolderAnswers(*run, many)).count();

    after = LastSeq(*run);
    std::vector<std::string> first{ViewCommand("GET_FOLDER_CONTENT", many)};
    for (std::size_t i = 0; i < kAtOnce; ++i)
        first.push_back(smallView(i));
    run->SetScript(ViewScript(first, "", ++round));
    std::size_t asked = kAtOnce;
    std::size_t answeredBefore = 0;
    // Each small view answered is asked anew, until the big listing is answered or the stream ends.
    while (bigAnswers() < 2 && asked < kStream) {
        const std::size_t done = smallAnswers();
        ASSERT_TRUE(WaitUntil([&] { return bigAnswers() == 2 || smallAnswers() > done; }, kPatience))
            << E2e::ReadFile(run->Work() + "/syslog");
        if (bigAnswers() == 2)
            break;
        std::vector<std::string> more;
        for (std::size_t i = done; i < smallAnswers() && asked < kStream; ++i)
            more.push_back(smallView(asked++));
        answeredBefore = smallAnswers();
        run->SetScript(ViewScript(more, "", ++round));
    }
    ASSERT_EQ(bigAnswers(), 2u) << "the big listing was not answered while " << asked
                                << " small views of its share were asked\n"
                                << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_GT(answeredBefore, kAtOnce) << "the small views waited for the big listing";
    EXPECT_EQ(FolderAnswers(*run, many).back().Values("folderContents/Items/FolderItem/Name").size(),
              FuseFiles::kManyFolders);
    const double beside = Took(*run, after, {FolderAnswers(*run, many).back()}).count();
    std::printf("a big listing of a share at 0.3 s a call: %.2f s alone, %.2f s beside a stream of small views "
                "(ratio %.2f; %zu small views answered meanwhile)\n",
                alone, beside, beside / alone, answeredBefore);
    ExpectNothingTakenForDead();
}

// A share whose lookups and status calls each take 0.9 s, busy with two listings of its folder of
// 40 folders (a lookup each): a small folder of it and a small file of it, asked after them, are
// answered before either listing ends.
TEST_F(SlowViews, SmallViewsOfAShareWithSlowStatusAreAnsweredWhileBigListingsOfItRun)
{
    FuseFiles* slow = Mount("slow");
    if (!slow)
        GTEST_SKIP() << "no FUSE here";
    ASSERT_TRUE(slow->Release());
    slow->SetStatusDelay(900ms);
    Start();
    const std::string many = slow->Path("many");
    const auto [smallTook, after] = ExpectSmallViewsFirst(*slow, many);
    if (HasFailure())
        return;

    // The big listings, whole.
    ASSERT_TRUE(run->WaitForAnswers([&] { return FolderAnswers(*run, many).size() == 2; }, kPatience))
        << E2e::ReadFile(run->Work() + "/syslog");
    for (const RecordedRequest& listing : FolderAnswers(*run, many))
        EXPECT_EQ(listing.Values("folderContents/Items/FolderItem/Name").size(), FuseFiles::kManyFolders);
    std::printf("a share at 0.9 s a status: its small folder and file answered after %.2f s, its two big listings "
                "after %.2f s\n",
                smallTook, Took(*run, after, FolderAnswers(*run, many)).count());
    ExpectNothingTakenForDead();
}

// A share answering each call 1.5 s after it came, busy with two listings of its folder of 40
// folders, and a program run from it: the drive list and the process list asked after the listings
// are answered before either listing ends; the drive list names the share beside /, and the process
// list names the program with its folder on the share.
TEST_F(SlowViews, AShareBusyWithSlowListingsStaysInTheDriveListAndItsProgramsAreNamed)
{
    FuseFiles* slow = Mount("slow");
    if (!slow)
        GTEST_SKIP() << "no FUSE here";
    ASSERT_TRUE(slow->Release());
    // A copy of sleep, started while the share answers at once.
    slow->ServeProgram(E2e::ReadFile("/bin/sleep"));
    const std::string program = slow->Path("program");
    const RunningProgram sleeper(program, {"3600"});
    ASSERT_TRUE(WaitUntil([&] { return sleeper.Runs(); }, kPatience)) << "the copy of sleep did not start";
    slow->SetRequestLatency(1500ms);
    Start();
    const std::string many = slow->Path("many");
    const std::size_t drivesBefore = run->RequestsFor("SetHardDrives").size();
    const std::size_t processesBefore = run->RequestsFor("SetProcesses").size();
    const int after = LastSeq(*run);
    run->SetScript(ViewScript({ViewCommand("GET_FOLDER_CONTENT", many), ViewCommand("GET_FOLDER_CONTENT", many),
                               R"({"Command": "GET_HARDDRIVES"})", R"({"Command": "GET_PROCESSES"})"},
                              "", ++round));
    const auto listed = [&] {
        return run->RequestsFor("SetHardDrives").size() > drivesBefore &&
            run->RequestsFor("SetProcesses").size() > processesBefore;
    };
    ASSERT_TRUE(WaitUntil([&] { return listed() || !FolderAnswers(*run, many).empty(); }, kPatience))
        << E2e::ReadFile(run->Work() + "/syslog");
    EXPECT_TRUE(FolderAnswers(*run, many).empty()) << "a slow listing was answered first";
    ASSERT_TRUE(listed()) << E2e::ReadFile(run->Work() + "/syslog");

    const RecordedRequest drives = run->RequestsFor("SetHardDrives").back();
    const std::vector<std::string> names = drives.Values("hardDrives/Drives/HardDrive/Name");
    EXPECT_NE(std::find(names.begin(), names.end(), "/"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), run->Work() + "/slow"), names.end());

    const RecordedRequest processes = run->RequestsFor("SetProcesses").back();
    const std::string field = "processes/Processes/RunningProcess/";
    const std::vector<std::string> ids = processes.Values(field + "Id");
    const std::vector<std::string> files = processes.Values(field + "FileName");
    const std::vector<std::string> folders = processes.Values(field + "FilePath");
    ASSERT_EQ(files.size(), ids.size());
    ASSERT_EQ(folders.size(), ids.size());
    const auto own = std::find(ids.begin(), ids.end(), std::to_string(sleeper.Pid()));
    ASSERT_NE(own, ids.end()) << "the program is not in the process list";
    EXPECT_EQ(files[own - ids.begin()], "program");
    EXPECT_EQ(folders[own - ids.begin()], run->Work() + "/slow/");
    std::printf("a share at 1.5 s a call busy with two listings: the drive list answered after %.2f s, the process "
                "list after %.2f s\n",
                Took(*run, after, {drives}).count(), Took(*run, after, {processes}).count());
    EXPECT_TRUE(LinesWith(*run, " does not answer").empty()) << E2e::ReadFile(run->Work() + "/syslog");
}

}  // namespace
