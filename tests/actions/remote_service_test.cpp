// File and folder views against the fake management service.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "actions/file_views.h"
#include "actions/terminal.h"
#include "actions/wake_and_assets.h"
#include "platform/background_threads.h"
#include "platform/bounded_call.h"
#include "platform/codecs.h"
#include "platform/file_system_allowance.h"
#include "platform/live_groups.h"
#include "platform/mount_gates.h"
#include "platform/process.h"
#include "platform/scope_guard.h"
#include "platform/stop_token.h"
#include "platform/strings.h"
#include "support/child_process.h"
#include "support/exchange_support.h"
#include "support/fuse_files.h"
#include "support/log_capture.h"
#include "support/markers.h"
#include "support/stop_line_capture.h"
#include "support/wait.h"

namespace ServiceTest {
namespace {

class RemoteActionsTest : public ExchangeTest {
protected:
    Actions::Environment Environment()
    {
        Actions::Environment environment;
        environment.connect = [this] { return Connect(); };
        environment.computerIdentifier = [] { return std::string(kComputer); };
        environment.processes = [] { return std::make_unique<Util::ProcessFactory>(); };
        return environment;
    }

    std::string Decoded(const RecordedRequest& request, const std::string& field)
    {
        std::string bytes;
        EXPECT_TRUE(Util::Base64Decode(bytes, request.Value(field).value_or("")));
        return bytes;
    }
};

TEST_F(RemoteActionsTest, FileContentAndTailCarryTheEndOfTheFile)
{
    const std::string small(100, 's');
    std::string large(50000, 'l');
    large.replace(50000 - 20480, 5, "START");
    Support::WriteText(dir->File("small.txt"), small);
    Support::WriteText(dir->File("large.log"), large);
    Support::WriteText(dir->File("mid.log"), std::string(3000, 'm'));

    Actions::get_file_content_thread(Environment(), dir->File("small.txt"));
    Actions::get_file_content_thread(Environment(), dir->File("large.log"));
    Actions::get_file_tail_thread(Environment(), dir->File("mid.log"));

    const std::vector<RecordedRequest> contents = fake->RequestsFor("SetFileContent");
    ASSERT_EQ(contents.size(), 2u);
    EXPECT_EQ(Decoded(contents[0], "fileContent/Content"), small + std::string(1, '\0'));
    EXPECT_EQ(contents[0].Value("fileContent/FileItem/Name"), "small.txt");
    EXPECT_EQ(contents[0].Value("fileContent/FileItem/Path"), dir->File("small.txt"));
    EXPECT_EQ(contents[0].Value("fileContent/FileItem/Type"), "FILE");
    EXPECT_EQ(contents[0].Value("fileContent/FileItem/FileType"), "TEXT");
    EXPECT_EQ(contents[0].Value("fileContent/FileItem/PreviewEnabled"), "true");
    EXPECT_EQ(Decoded(contents[1], "fileContent/Content"), large.substr(50000 - 20480) + std::string(1, '\0'));
    EXPECT_EQ(contents[0].Value("computerIdentifier"), kComputer);

    const RecordedRequest tail = OnlyRequest("SetFileTail");
    EXPECT_EQ(Decoded(tail, "fileTail/Tail"), std::string(2048, 'm') + std::string(1, '\0'));
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Tail output for file " + dir->File("mid.log") + " : 2048 bytes"));
    ExpectRequestsChecked();
}

TEST_F(RemoteActionsTest, UnreadableFilesGetNoAnswerAndBlockNothing)
{
    ASSERT_EQ(::mkfifo(dir->File("fifo").c_str(), 0600), 0);
    Support::WriteText(dir->File("after.txt"), "after");
    const auto start = std::chrono::steady_clock::now();
    Actions::get_file_content_thread(Environment(), dir->File("fifo"));
    Actions::get_file_content_thread(Environment(), std::string("/dev/zero"));
    Actions::get_file_tail_thread(Environment(), dir->File("missing"));
    Actions::get_file_tail_thread(Environment(), std::nullopt);
    Actions::get_file_content_thread(Environment(), dir->File("after.txt"));
    // Opening the FIFO for reading would wait for ever for a writer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Can't read the " + dir->File("fifo") + " file"));
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Can't read the /dev/zero file"));
    EXPECT_TRUE(fake->RequestsFor("SetFileTail").empty());
    EXPECT_EQ(Decoded(OnlyRequest("SetFileContent"), "fileContent/Content"), std::string("after", 6));
}

// Files of a kind that is regular on a file system that stalls: whatever the file does, the view
// is refused within the bound. Once a call into the mount has stalled, every later view of it is
// refused at once, on no new thread, and logged once; views of other mounts are answered.
class StallingFilesTest : public RemoteActionsTest {
protected:
    void SetUp() override
    {
        RemoteActionsTest::SetUp();
        files = std::make_unique<Support::FuseFiles>(dir->File("fuse"));
        const std::string error = files->Mount();
        if (!error.empty())
            GTEST_SKIP() << "no FUSE here: " << error;
    }

    void TearDown() override
    {
        // The connection aborted, every read still waiting on it returns, and every child left
        // stuck on it ends and is reaped: nothing is left to the tests after this one.
        files.reset();
        EXPECT_TRUE(Support::WaitUntil([] { return Util::BoundedCallThreads() == 0; }));
        EXPECT_TRUE(Support::WaitUntil([] {
            Util::ReapLeftChildren();
            return Util::LiveGroups::LeftCount() == 0;
        }));
        RemoteActionsTest::TearDown();
    }

    std::string Stalled() const
    {
        return "The file system at " + dir->File("fuse") + " does not answer; it is asked nothing more until it does";
    }
    int Count(int priority, const std::string& text) const
    {
        int count = 0;
        for (const Support::LogLine& line : Support::LoggedLines())
            count += line.priority == priority && line.text == text;
        return count;
    }

    // The calls stranded on a file system that does not answer (`held` of them reached its server,
    // the others wait in the kernel behind them): at least one, at most as many as enter a file
    // system at once, each holding its thread and nothing more.
    static void ExpectStranded(std::size_t held)
    {
        EXPECT_GE(held, 1u);
        EXPECT_GE(Util::BoundedCallThreads(), held);
        EXPECT_LE(Util::BoundedCallThreads(), Util::kFileSystemAllowance.callsAtOnce);
    }

    std::unique_ptr<Support::FuseFiles> files;
};

TEST_F(StallingFilesTest, EachIsRefusedWithinTheBoundAndLaterViewsAreAnswered)
{
    using std::chrono::milliseconds;
    // A bound of a day: only what the file or its mount did can refuse it, never the bound.
    const milliseconds day = std::chrono::hours(24);
    const struct {
        const char* name;
        milliseconds bound;
        std::optional<std::string> read;
    } cases[] = {
        {"plain", day, std::string(Support::FuseFiles::kPlainText)},
        {"empty-now", day, std::nullopt},
        {"silent", milliseconds(200), std::nullopt},
        // The mount's calls are stuck (the read of `silent`, the open too where it came before the
        // stall): refused once they stall.
        {"no-open", day, std::nullopt},
        {"plain", day, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Actions::ReadFileWindow(files->Path(c.name), Actions::kFileContentWindow, c.bound), c.read) << c.name;
    EXPECT_TRUE(
        Support::Logged(LOG_WARNING, "Reading " + files->Path("silent") + " did not end within 200 ms; refused"));
    // The read that never answers holds its thread, and nothing else asks the mount.
    EXPECT_EQ(files->UnansweredReads(), 1u);
    const std::size_t held = files->HeldRequests();
    ExpectStranded(held);

    // The commands, with the daemon's bound: both refused at once, the view after them answered.
    Support::WriteText(dir->File("after.txt"), "after");
    Actions::get_file_content_thread(Environment(), files->Path("silent"));
    Actions::get_file_tail_thread(Environment(), files->Path("no-open"));
    Actions::get_file_content_thread(Environment(), dir->File("after.txt"));
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Can't read the " + files->Path("silent") + " file"));
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Can't read the " + files->Path("no-open") + " file"));
    EXPECT_EQ(Count(LOG_WARNING, Stalled()), 1);
    EXPECT_TRUE(fake->RequestsFor("SetFileTail").empty());
    EXPECT_EQ(Decoded(OnlyRequest("SetFileContent"), "fileContent/Content"), std::string("after", 6));
    EXPECT_EQ(files->HeldRequests(), held);
    ExpectStranded(held);
    ExpectRequestsChecked();

    // Answered, the mount is read again.
    ASSERT_TRUE(files->Release());
    ASSERT_TRUE(Support::WaitUntil([] { return Util::BoundedCallThreads() == 0; }));
    EXPECT_EQ(Actions::ReadFileWindow(files->Path("silent"), Actions::kFileContentWindow),
              std::string(Support::FuseFiles::kPlainText));
    EXPECT_TRUE(Support::Logged(LOG_INFO, "The file system at " + dir->File("fuse") + " answers again"));
}

TEST_F(StallingFilesTest, AStopEndsTheWaitForAFileThatNeverAnswers)
{
    Util::StopToken stop;
    ASSERT_TRUE(stop.Start());
    Actions::Environment environment = Environment();
    environment.stop = &stop;
    auto read = std::async(std::launch::async, [&] {
        return Actions::ReadFileWindow(files->Path("silent"), Actions::kFileContentWindow, std::chrono::hours(24),
                                       stop.Event());
    });
    // Should the test fail, nothing waits on the file system for the future to end.
    const auto unmount = Util::MakeScopeGuard([this] { files->Unmount(); });
    ASSERT_TRUE(Support::WaitUntil([&] { return files->HeldRequests() == 1; }));
    stop.Request();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(read.get(), std::nullopt);

    // Once the stop's grace is over (this stop has none), no view starts a read and no listing goes
    // out: each is named in the stop's line by its path.
    const std::string healthy = dir->File("healthy");
    ASSERT_EQ(::mkdir(healthy.c_str(), 0755), 0);
    Support::WriteText(healthy + "/a.txt", "words\n");
    Support::FlushStopLine();
    Actions::get_file_content_thread(environment, healthy + "/a.txt");
    Actions::get_file_tail_thread(environment, healthy + "/a.txt");
    Actions::get_folder_content_thread(environment, healthy);
    EXPECT_EQ(
        Support::FlushStopLine(),
        (std::vector<std::string>{"SetFileContent of " + healthy + "/a.txt not sent: the stop ended its collection",
                                  "SetFileTail of " + healthy + "/a.txt not sent: the stop ended its collection",
                                  "SetFolderContent of " + healthy + " not sent: the stop ended its collection"}));
    EXPECT_FALSE(Support::Logged(LOG_DEBUG, "Can't read the " + healthy + "/a.txt file"));
    EXPECT_TRUE(fake->RequestsFor("SetFileContent").empty());
    EXPECT_TRUE(fake->RequestsFor("SetFileTail").empty());
    EXPECT_TRUE(fake->RequestsFor("SetFolderContent").empty());
    EXPECT_EQ(Util::BoundedCallThreads(), 1u);
}

// A view carries an answer: a stop lets its read start and go on until the stop's grace ends, and
// the answer goes; a read that the grace's end cuts sends nothing and is named by its path.
TEST_F(StallingFilesTest, AViewReadsOnWithinTheStopsGrace)
{
    // 512 bytes a read at 4 KiB a second: the tail's 2 KiB take half a second, the content's 20 KiB
    // five seconds.
    files->SetReadRate(4096);
    files->SetReadPiece(512);
    const std::string slow = files->Path("big/notes.log");
    const struct {
        const char* what;
        std::chrono::milliseconds grace;
        bool tail;
        bool sent;
    } cases[] = {
        {"a tail within a grace of ten minutes", std::chrono::minutes(10), true, true},
        {"a content past a grace of a third of a second", std::chrono::milliseconds(300), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Support::FlushStopLine();
        Util::StopToken stop(c.grace);
        ASSERT_TRUE(stop.Start());
        Actions::Environment environment = Environment();
        environment.stop = &stop;
        stop.Request();
        if (c.tail)
            Actions::get_file_tail_thread(environment, slow);
        else
            Actions::get_file_content_thread(environment, slow);
        const char* operation = c.tail ? "SetFileTail" : "SetFileContent";
        if (c.sent) {
            EXPECT_EQ(Decoded(OnlyRequest(operation), "fileTail/Tail").size(), Actions::kFileTailWindow + 1);
            EXPECT_EQ(Support::FlushStopLine(), std::vector<std::string>{});
        } else {
            EXPECT_TRUE(fake->RequestsFor(operation).empty());
            EXPECT_EQ(Support::FlushStopLine(),
                      std::vector<std::string>{std::string(operation) + " of " + slow +
                                               " not sent: the stop ended its collection"});
        }
    }
}

// Listings of a folder whose entries are never read, more than one file system's views that run at
// once: the first ones' reads strand their threads, the others wait their turn until they stall and
// are then answered as a folder that cannot be read, without a thread of their own; a listing of
// another mount meanwhile is answered in full, a view of the stalled mount not at all. Once the
// folder answers, it lists again.
TEST_F(StallingFilesTest, ListingsOfAHungFolderStrandOneThreadAndHoldUpNoOtherMount)
{
    const std::string healthy = dir->File("healthy");
    ASSERT_EQ(::mkdir(healthy.c_str(), 0755), 0);
    Support::WriteText(healthy + "/a.txt", "words\n");
    constexpr std::size_t kListings = Util::kFileSystemAllowance.viewsAtMost + 4;
    std::vector<std::future<void>> listings;
    const auto unmount = Util::MakeScopeGuard([this] { files->Unmount(); });
    for (std::size_t i = 0; i < kListings; ++i) {
        listings.push_back(std::async(
            std::launch::async, [this] { Actions::get_folder_content_thread(Environment(), files->Path("hung")); }));
    }
    ASSERT_TRUE(Support::WaitUntil([&] { return files->HeldRequests() == 1; }));
    Actions::get_folder_content_thread(Environment(), healthy);
    Actions::get_file_tail_thread(Environment(), files->Path("plain"));
    for (auto& listing : listings)
        ASSERT_EQ(listing.wait_for(std::chrono::seconds(60)), std::future_status::ready);

    std::size_t hung = 0;
    for (const RecordedRequest& folder : fake->RequestsFor("SetFolderContent")) {
        if (folder.Value("folderContents/Current/Path") == healthy) {
            EXPECT_EQ(folder.Values("folderContents/Items/FolderItem/Name"), std::vector<std::string>{"a.txt"});
            EXPECT_EQ(folder.Values("folderContents/Items/FolderItem/PreviewEnabled"),
                      std::vector<std::string>{"true"});
            continue;
        }
        ++hung;
        EXPECT_FALSE(folder.Has("folderContents/Items/FolderItem"));
    }
    EXPECT_EQ(hung, kListings);
    EXPECT_TRUE(fake->RequestsFor("SetFileTail").empty());
    EXPECT_EQ(Count(LOG_WARNING, Stalled()), 1);
    ExpectStranded(files->HeldRequests());

    // Released, the stranded read ends; the folder lists its entry, found to be text.
    ASSERT_TRUE(files->Release());
    ASSERT_TRUE(Support::WaitUntil([] { return Util::BoundedCallThreads() == 0; }));
    Actions::get_folder_content_thread(Environment(), files->Path("hung"));
    const RecordedRequest after = fake->RequestsFor("SetFolderContent").back();
    EXPECT_EQ(after.Values("folderContents/Items/FolderItem/Name"), std::vector<std::string>{"note"});
    EXPECT_EQ(after.Values("folderContents/Items/FolderItem/PreviewEnabled"), std::vector<std::string>{"true"});
    ExpectRequestsChecked();
}

// Whether the process maps libmagic's database now.
bool FileTypesLoaded()
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("magic.mgc") != std::string::npos)
            return true;
    }
    return false;
}

// A file whose read never answers stops the typing of its folder's files at its stall: the folder
// is listed with the types found before it, logged once as cut, and the mount is marked: a later
// listing there is answered at once as a folder that cannot be read. The stranded read keeps no
// file types loaded. A listing of another mount finds its types, and none stay loaded after it.
TEST_F(StallingFilesTest, AFileThatNeverAnswersEndsTheTypingAtItsStall)
{
    auto listing = std::async(std::launch::async, [&] { return Actions::ListFolder(files->Path("stuck")); });
    if (listing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        files->Unmount();
        FAIL() << "the listing waits for the stuck read";
    }
    const std::optional<std::vector<Core::FolderItem>> items = listing.get();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ(items->at(0).name, "note");
    EXPECT_EQ(items->at(0).fileType, Core::FileType::Text);
    EXPECT_EQ(items->at(1).name, "silent");
    EXPECT_EQ(items->at(1).fileType, Core::FileType::Unknown);
    EXPECT_EQ(files->UnansweredReads(), 1u);
    EXPECT_EQ(Count(LOG_WARNING,
                    "Typing the files of " + files->Path("stuck") +
                        " cut with 1 of them left untyped: its file system stopped answering"),
              1);
    EXPECT_FALSE(FileTypesLoaded());
    EXPECT_TRUE(Util::MountStalled(Util::MountTable::Read().MountAt(dir->File("fuse"))->id));
    EXPECT_FALSE(Actions::ListFolder(files->Path("stuck")));

    const std::string healthy = dir->File("healthy");
    ASSERT_EQ(::mkdir(healthy.c_str(), 0755), 0);
    Support::WriteText(healthy + "/a.txt", "words\n");
    Actions::get_folder_content_thread(Environment(), healthy);
    const RecordedRequest answer = OnlyRequest("SetFolderContent");
    EXPECT_EQ(answer.Values("folderContents/Items/FolderItem/PreviewEnabled"), std::vector<std::string>{"true"});
    EXPECT_FALSE(FileTypesLoaded());
    EXPECT_EQ(Util::BoundedCallThreads(), 1u);
}

// The types a listing of big/ sent, by name.
std::map<std::string, Core::FileType> TypesOf(const std::vector<Core::FolderItem>& items)
{
    std::map<std::string, Core::FileType> types;
    for (const Core::FolderItem& item : items)
        types[item.name] = item.fileType;
    return types;
}

// A file whose reads fail at once, again and again, makes no progress: its typing is given up at the
// stall limit and the files after it are typed, one line telling how many were left untyped and
// why; its content is refused with a line. Its file system answers, and is not marked.
TEST_F(StallingFilesTest, AFileWhoseReadsKeepFailingIsGivenUpAsOneThatMakesNoProgress)
{
    files->InterruptReadsOf("notes.log");
    const std::string folder = files->Path("big");
    auto listing = std::async(std::launch::async, [&] { return Actions::ListFolder(folder); });
    if (listing.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        files->Unmount();
        FAIL() << "the listing retries without end";
    }
    const std::optional<std::vector<Core::FolderItem>> items = listing.get();
    ASSERT_TRUE(items);
    using Core::FileType;
    EXPECT_EQ(TypesOf(*items),
              (std::map<std::string, FileType>{{"notes.log", FileType::Unknown},
                                               {"run.sh", FileType::Text},
                                               {"data.bin", FileType::Unknown}}));
    const std::string failing = "whose reads failed again and again for 2000 ms";
    EXPECT_EQ(Count(LOG_WARNING, "Typing the files of " + folder + " left 1 of them untyped: 1 " + failing), 1);

    const std::string path = files->Path("big/notes.log");
    auto content =
        std::async(std::launch::async, [&] { return Actions::ReadFileWindow(path, Actions::kFileContentWindow); });
    ASSERT_EQ(content.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(content.get(), std::nullopt);
    EXPECT_EQ(Count(LOG_WARNING, "Reading " + path + " refused: its reads failed again and again for 2000 ms"), 1);
    EXPECT_FALSE(Util::MountStalled(Util::MountTable::Read().MountAt(dir->File("fuse"))->id));
    EXPECT_EQ(Actions::ReadFileWindow(files->Path("plain"), Actions::kFileContentWindow),
              std::string(Support::FuseFiles::kPlainText));
}

// A file is typed by its name, as what the name leads to when it is typed: text files are typed
// as text though their inode numbers change at each lookup, and a name that has become a folder
// since the listing read it is sent untyped and counted.
TEST_F(StallingFilesTest, AFileIsTypedByItsName)
{
    files->RenumberNodes();
    struct stat first { };
    struct stat second { };
    ASSERT_EQ(::stat(files->Path("big/notes.log").c_str(), &first), 0);
    ASSERT_EQ(::stat(files->Path("big/notes.log").c_str(), &second), 0);
    ASSERT_NE(first.st_ino, second.st_ino) << "a fresh inode number at each lookup";

    using Core::FileType;
    const std::string folder = files->Path("big");
    std::optional<std::vector<Core::FolderItem>> items = Actions::ListFolder(folder);
    ASSERT_TRUE(items);
    EXPECT_EQ(TypesOf(*items),
              (std::map<std::string, FileType>{{"notes.log", FileType::Text},
                                               {"run.sh", FileType::Text},
                                               {"data.bin", FileType::Unknown}}));
    for (const Support::LogLine& line : Support::LoggedLines())
        EXPECT_EQ(line.text.find("Typing the files of"), std::string::npos) << line.text;

    files->ChangeKindOf("run.sh");
    items = Actions::ListFolder(folder);
    ASSERT_TRUE(items);
    EXPECT_EQ(TypesOf(*items),
              (std::map<std::string, FileType>{{"notes.log", FileType::Text},
                                               {"run.sh", FileType::Unknown},
                                               {"data.bin", FileType::Unknown}}));
    EXPECT_EQ(
        Count(LOG_WARNING, "Typing the files of " + folder + " left 1 of them untyped: 1 no longer a regular file"), 1);
}

// A view placed by its path as written moves on, before any call there, to the file system its path
// leads to (through a link, through /proc/self/root) or ends on (a folder reached through
// /proc/self/root), and goes on there from where it was; a view that stays on its place is answered
// at once. One that cannot move is refused with a line, its folder listed empty.
TEST_F(StallingFilesTest, AViewMovesOnToTheFileSystemItsPathLeadsTo)
{
    const std::string link = dir->File("nas");
    ASSERT_EQ(::symlink(files->Path("stuck").c_str(), link.c_str()), 0);
    const std::string folder = dir->File("here");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    Support::WriteText(folder + "/a.txt", "words\n");
    const std::string plain = "/proc/self/root" + files->Path("plain");
    const std::string here = "/proc/self/root" + folder;
    // The file system of the work folder, on the way from /proc/self/root to the share.
    const std::string own = Util::MountTable::Read().MountOf(dir->Path()).point;
    const std::string share = dir->File("fuse");
    // Where each view moved, and the rest of it, to run once the view's body has returned, as on
    // the views' lane.
    std::vector<std::string> moves;
    std::deque<std::pair<std::string, std::function<void()>>> rests;
    Actions::Environment environment = Environment();
    environment.moveView = [&](const Util::Mount& to, std::function<void()> rest) {
        moves.push_back(to.point);
        rests.emplace_back(to.point, std::move(rest));
        return true;
    };
    // The rests that move to the file system, or all; those that move to the share kept while it
    // holds every request.
    const auto runRests = [&](bool all) {
        std::deque<std::pair<std::string, std::function<void()>>> kept;
        while (!rests.empty()) {
            auto rest = std::move(rests.front());
            rests.pop_front();
            if (all || rest.first != share)
                rest.second();
            else
                kept.push_back(std::move(rest));
        }
        rests = std::move(kept);
    };
    files->HoldEverything();
    Actions::get_folder_content_thread(environment, link);
    Actions::get_file_content_thread(environment, plain);
    Actions::get_folder_content_thread(environment, here);
    Actions::get_file_tail_thread(environment, std::string("/proc/version"));
    runRests(false);
    EXPECT_EQ(files->HeldRequests(), 0u);
    EXPECT_TRUE(fake->RequestsFor("SetFileContent").empty());
    EXPECT_EQ(fake->RequestsFor("SetFileTail").size(), 1u);
    ASSERT_TRUE(files->Release());
    runRests(true);
    // Past /proc/self/root a crossing is known once the kernel made it: a stage of its own each.
    if (own == "/")
        EXPECT_EQ(moves, (std::vector<std::string>{share, share, "/"}));
    else
        EXPECT_EQ(moves, (std::vector<std::string>{share, own, own, share}));
    const std::vector<RecordedRequest> folders = fake->RequestsFor("SetFolderContent");
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].Value("folderContents/Current/Path"), here);
    EXPECT_EQ(folders[0].Values("folderContents/Items/FolderItem/Name"), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(folders[1].Value("folderContents/Current/Path"), link);
    EXPECT_EQ(folders[1].Values("folderContents/Items/FolderItem/Name"), (std::vector<std::string>{"note", "silent"}));
    const std::vector<RecordedRequest> contents = fake->RequestsFor("SetFileContent");
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_EQ(Decoded(contents[0], "fileContent/Content"), std::string(Support::FuseFiles::kPlainText) + '\0');

    environment.moveView = [](const Util::Mount&, std::function<void()>) { return false; };
    Actions::get_folder_content_thread(environment, link);
    ASSERT_EQ(fake->RequestsFor("SetFolderContent").size(), 3u);
    EXPECT_FALSE(fake->RequestsFor("SetFolderContent")[2].Has("folderContents/Items/FolderItem"));
    EXPECT_EQ(Count(LOG_WARNING,
                    "Reading " + link + " refused: its path leads into other file systems more than " +
                        std::to_string(Util::BackgroundThreads::kMaxViewMoves) + " times"),
              1);
}

// A listing cut short, at a call that stalls after a few entries or past its bound on a file system
// that answers slowly, sends the entries read so far, in order, and logs once how far it got.
TEST_F(StallingFilesTest, AListingCutShortSendsTheEntriesReadSoFar)
{
    const std::string folder = files->Path("many");
    const struct {
        const char* why;
        std::function<void()> slow;
        std::chrono::milliseconds bound;
    } cases[] = {
        {"its file system stopped answering", [this] { files->HoldEverythingAfter(16); },
         Actions::kFolderListingTimeLimit},
        {"it did not end within 5 s", [this] { files->SetRequestDelay(std::chrono::milliseconds(250)); },
         std::chrono::seconds(5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        c.slow();
        const std::optional<std::vector<Core::FolderItem>> items = Actions::ListFolder(folder, c.bound);
        ASSERT_TRUE(items);
        ASSERT_GE(items->size(), 1u);
        EXPECT_LT(items->size(), Support::FuseFiles::kManyFolders);
        for (std::size_t i = 0; i < items->size(); ++i)
            EXPECT_EQ(items->at(i).name, Support::FuseFiles::ManyFolder(i));
        EXPECT_EQ(Count(LOG_WARNING,
                        "Listing " + folder + " cut after " + std::to_string(items->size()) + " entries: " + c.why),
                  1);
        ASSERT_TRUE(files->Release());
        files->SetRequestDelay(std::chrono::milliseconds(0));
        ASSERT_TRUE(Support::WaitUntil([] { return Util::BoundedCallThreads() == 0; }));
    }
}

// A healthy folder whose entries are the mount point of a file system that has just died and links
// into it is listed in full from its first listing, those entries without the status that could
// not be read; the dead mount keeps a few threads and is marked, the folder's own mount is not, and a
// second listing is answered at once alike.
TEST_F(StallingFilesTest, EntriesOnADeadMountCostOnlyTheirOwnStatus)
{
    const std::string folder = dir->File("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    Support::WriteText(folder + "/a.txt", "words\n");
    Support::FuseFiles dead(folder + "/mounted");
    ASSERT_EQ(dead.Mount(), "");
    const auto unmount = Util::MakeScopeGuard([&] { dead.Unmount(); });
    ASSERT_EQ(::symlink(dead.Path("plain").c_str(), (folder + "/to-dead").c_str()), 0);
    ASSERT_EQ(::symlink((folder + "/mounted").c_str(), (folder + "/to-dead-folder").c_str()), 0);
    dead.HoldEverything();

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        auto listing = std::async(std::launch::async, [&] { return Actions::ListFolder(folder); });
        ASSERT_EQ(listing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const std::optional<std::vector<Core::FolderItem>> items = listing.get();
        ASSERT_TRUE(items);
        std::map<std::string, Core::FolderItem> byName;
        for (const Core::FolderItem& item : *items)
            byName[item.name] = item;
        ASSERT_EQ(byName.size(), 4u);
        EXPECT_EQ(byName["a.txt"].fileType, Core::FileType::Text);
        EXPECT_TRUE(byName["a.txt"].modified);
        EXPECT_EQ(byName["mounted"].type, Core::FolderItemType::Folder);
        for (const char* name : {"mounted", "to-dead", "to-dead-folder"})
            EXPECT_FALSE(byName[name].modified) << name;
    }
    const Util::MountTable table = Util::MountTable::Read();
    EXPECT_TRUE(Util::MountStalled(table.MountAt(folder + "/mounted")->id));
    EXPECT_FALSE(Util::MountStalled(table.MountOf(folder).id));
    ExpectStranded(dead.HeldRequests());

    // Answered, the entries have their status again.
    ASSERT_TRUE(dead.Release());
    ASSERT_TRUE(Support::WaitUntil([] { return Util::BoundedCallThreads() == 0; }));
    const std::optional<std::vector<Core::FolderItem>> items = Actions::ListFolder(folder);
    ASSERT_TRUE(items);
    for (const Core::FolderItem& item : *items)
        EXPECT_TRUE(item.modified) << item.name;
}

TEST_F(RemoteActionsTest, FolderListing)
{
    const std::string root = dir->File("root");
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/zeta").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/context").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((root + "/zeta").c_str(), (root + "/link").c_str()), 0);
    Support::WriteText(root + "/b.txt", "words\n");
    Support::WriteText(root + "/a.bin", std::string(64, '\x01'));
    Support::WriteText(root + "/x;touch PWNED", "words\n");
    Support::WriteText(root + "/name\xff.txt", "words\n");
    Support::WriteText(root + "/context/program", std::string(64, '\x02'));

    Actions::get_folder_content_thread(Environment(), root + "/");
    Actions::get_folder_content_thread(Environment(), root + "/context\\");
    Actions::get_folder_content_thread(Environment(), dir->File("missing"));

    const std::vector<RecordedRequest> folders = fake->RequestsFor("SetFolderContent");
    ASSERT_EQ(folders.size(), 3u);
    const RecordedRequest& listing = folders[0];
    EXPECT_EQ(listing.error, "");
    EXPECT_EQ(listing.Value("folderContents/Current/Name"), root + "/");
    EXPECT_EQ(listing.Value("folderContents/Current/Type"), "FOLDER");
    EXPECT_EQ(listing.Values("folderContents/Items/FolderItem/Name"),
              (std::vector<std::string>{"context", "link", "zeta", "a.bin", "b.txt", "name\\xFF.txt", "x;touch PWNED"}));
    EXPECT_EQ(listing.Values("folderContents/Items/FolderItem/Type"),
              (std::vector<std::string>{"FOLDER", "FOLDER", "FOLDER", "FILE", "FILE", "FILE", "FILE"}));
    EXPECT_EQ(listing.Values("folderContents/Items/FolderItem/PreviewEnabled"),
              (std::vector<std::string>{"false", "false", "false", "false", "true", "true", "true"}));
    EXPECT_EQ(listing.Values("folderContents/Items/FolderItem/Path")[4], root + "/b.txt");
    EXPECT_EQ(listing.Values("folderContents/Items/FolderItem/Modified").size(), 7u);
    EXPECT_NE(::access((root + "/PWNED").c_str(), F_OK), 0);
    EXPECT_NE(::access("PWNED", F_OK), 0);

    EXPECT_EQ(folders[1].Values("folderContents/Items/FolderItem/Path"),
              (std::vector<std::string>{root + "/context/program"}));
    EXPECT_EQ(folders[1].Values("folderContents/Items/FolderItem/PreviewEnabled"),
              (std::vector<std::string>{"false"}));
    EXPECT_FALSE(folders[2].Has("folderContents/Items/FolderItem"));
    EXPECT_EQ(folders[2].Value("folderContents/Current/Path"), dir->File("missing"));
    ExpectRequestsChecked();
}

// A name that is not text is listed with its bytes escaped, never merged into another name, and
// its listed path opens that entry again, also where a name looks like an escape itself.
TEST_F(RemoteActionsTest, ListedPathsLeadBackToTheirOwnEntries)
{
    const std::string root = dir->File("names");
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/dir\xfe").c_str(), 0755), 0);
    Support::WriteText(root + "/ff\xffname", "the 0xFF one");
    Support::WriteText(root + "/ffname", "the plain one");
    Support::WriteText(root + "/a\\xFFb", "a backslash");
    Support::WriteText(root + "/dir\xfe/inner", "inside");

    Actions::get_folder_content_thread(Environment(), root);
    const RecordedRequest listing = OnlyRequest("SetFolderContent");
    EXPECT_EQ(listing.error, "");
    EXPECT_EQ(listing.Values("folderContents/Items/FolderItem/Name"),
              (std::vector<std::string>{"dir\\xFE", "a\\x5CxFFb", "ff\\xFFname", "ffname"}));
    const std::vector<std::string> paths = listing.Values("folderContents/Items/FolderItem/Path");
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[2], root + "/ff\\xFFname");

    Actions::get_file_content_thread(Environment(), paths[2]);
    Actions::get_file_content_thread(Environment(), paths[3]);
    Actions::get_file_content_thread(Environment(), paths[1]);
    const std::vector<RecordedRequest> contents = fake->RequestsFor("SetFileContent");
    ASSERT_EQ(contents.size(), 3u);
    EXPECT_EQ(Decoded(contents[0], "fileContent/Content"), std::string("the 0xFF one", 13));
    EXPECT_EQ(contents[0].Value("fileContent/FileItem/Path"), paths[2]);
    EXPECT_EQ(contents[0].Value("fileContent/FileItem/Name"), "ff\\xFFname");
    EXPECT_EQ(Decoded(contents[1], "fileContent/Content"), std::string("the plain one", 14));
    EXPECT_EQ(Decoded(contents[2], "fileContent/Content"), std::string("a backslash", 12));

    // The listed folder lists again, and its entries open as well.
    Actions::get_folder_content_thread(Environment(), paths[0]);
    const RecordedRequest inner = fake->RequestsFor("SetFolderContent").at(1);
    EXPECT_EQ(inner.Value("folderContents/Current/Path"), paths[0]);
    EXPECT_EQ(inner.Values("folderContents/Items/FolderItem/Path"), std::vector<std::string>{paths[0] + "/inner"});
    Actions::get_file_tail_thread(Environment(), paths[0] + "/inner");
    EXPECT_EQ(Decoded(OnlyRequest("SetFileTail"), "fileTail/Tail"), std::string("inside", 7));
    ExpectRequestsChecked();
}

TEST_F(RemoteActionsTest, AssetsGoOutInRowOrder)
{
    const Actions::AssetRowsSource rows = [] {
        return std::optional<std::vector<Actions::AssetRow>>({{"Hardware", "CPU", "Cortex-A7"},
                                                              {"Hardware", "Memory", "1 GB"},
                                                              {"Software", "Kernel", "6.1\xff"}});
    };
    Actions::get_assets_thread(Environment(), rows);
    const RecordedRequest assets = OnlyRequest("SetAssets");
    EXPECT_EQ(assets.Values("assets/Items/AssetItem/Name"), (std::vector<std::string>{"CPU", "Memory", "Kernel"}));
    EXPECT_EQ(assets.Values("assets/Items/AssetItem/Category"),
              (std::vector<std::string>{"Hardware", "Hardware", "Software"}));
    EXPECT_EQ(assets.Values("assets/Items/AssetItem/Value"), (std::vector<std::string>{"Cortex-A7", "1 GB", "6.1"}));
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Gathering assets..."));

    Actions::get_assets_thread(Environment(), [] { return std::optional<std::vector<Actions::AssetRow>>(); });
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Failed to get asset items: No reporting"));
    Actions::get_assets_thread(Environment(), nullptr);
    Actions::get_assets_thread(Environment(), [] { return std::optional<std::vector<Actions::AssetRow>>(std::in_place); });
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Failed to get asset items"));
    EXPECT_EQ(fake->RequestsFor("SetAssets").size(), 1u);

    fake->SetScript(R"({"replies": {"SetAssets": [{"http": 500}]}})");
    Actions::get_assets_thread(Environment(), rows);
    EXPECT_TRUE(Support::Logged(LOG_WARNING, "Failed to report statistics."));
    ExpectRequestsChecked();
}

class TerminalTest : public RemoteActionsTest {
protected:
    // The shells get a home of their own: they read none of this machine's start-up files, which
    // may take seconds and a lock that other shells wait for.
    void SetUp() override
    {
        RemoteActionsTest::SetUp();
        ::signal(SIGPIPE, SIG_IGN);
        const char* home = ::getenv("HOME");
        savedHome_ = home ? std::optional<std::string>(home) : std::nullopt;
        const std::string own = dir->File("home");
        ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
        ::setenv("HOME", own.c_str(), 1);
    }

    void TearDown() override
    {
        if (savedHome_)
            ::setenv("HOME", savedHome_->c_str(), 1);
        else
            ::unsetenv("HOME");
        RemoteActionsTest::TearDown();
    }

    Actions::TerminalOptions FastOptions()
    {
        Actions::TerminalOptions options;
        options.firstInterval = std::chrono::milliseconds(100);
        options.interval = std::chrono::milliseconds(200);
        options.closeGrace = std::chrono::milliseconds(500);
        return options;
    }

    // Everything reported for the session so far, in order.
    std::string Output(const std::string& id) const
    {
        std::string text;
        for (const RecordedRequest& request : fake->RequestsFor("SetTerminalState")) {
            if (request.Value("state/InstanceIdentifier") == id)
                text += request.Value("state/LastOutput").value_or("");
        }
        return text;
    }

    bool WaitForOutput(const std::string& id, const std::string& part, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Output(id).find(part) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Waits until the process runs, or is gone; false after the limit.
    static bool WaitUntilRuns(const std::string& commandLine, bool runs = true)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Support::CommandRuns(commandLine) != runs) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    static bool WaitUntilGone(const std::string& commandLine) { return WaitUntilRuns(commandLine, false); }

private:
    std::optional<std::string> savedHome_;
};

TEST_F(TerminalTest, RunCommandStartsAShellAndReportsItsOutput)
{
    Actions::Terminal terminal(Environment(), FastOptions());
    terminal.RunCommand("phone-1", kComputer, "echo $((6*7))");
    ASSERT_TRUE(WaitForOutput("phone-1", "42\n"));
    terminal.Open("phone-1", kComputer);  // the open session stays as it is
    terminal.RunCommand("phone-1", kComputer, "head -c 200000 /dev/zero | tr '\\0' a; echo done-$?");
    ASSERT_TRUE(WaitForOutput("phone-1", "done-0"));
    const std::string output = Output("phone-1");
    const std::size_t end = output.find("done-0");
    ASSERT_GE(end, 200000u);
    EXPECT_EQ(output.substr(end - 200000, 200000), std::string(200000, 'a'));
    EXPECT_NE(output[end - 200001], 'a');
    const RecordedRequest first = fake->RequestsFor("SetTerminalState").at(0);
    EXPECT_EQ(first.Value("computerIdentifier"), kComputer);
    EXPECT_EQ(first.Value("state/IsBusy"), "false");
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Start new terminal: phone-1"));
    ExpectRequestsChecked();
}

TEST_F(TerminalTest, ShellGetsNoDescriptorOfTheDaemon)
{
    // Without close-on-exec, as a library's socket is while it connects; a number no shell uses.
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    const int inheritable = ::fcntl(opened, F_DUPFD, 200);
    ::close(opened);
    ASSERT_GE(inheritable, 200);
    Actions::Terminal terminal(Environment(), FastOptions());
    terminal.RunCommand("phone-9", kComputer, "ls /proc/$$/fd | sed 's/^/fd:/'; echo listed-$((6*7))");
    const bool listed = WaitForOutput("phone-9", "listed-42");
    ::close(inheritable);
    ASSERT_TRUE(listed);
    const std::string output = Output("phone-9");
    EXPECT_NE(output.find("fd:2\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("fd:" + std::to_string(inheritable) + "\n"), std::string::npos) << output;
}

// Also the jobs that job control (`set -m`) starts in groups of their own, one that ignores
// SIGTERM among them.
TEST_F(TerminalTest, CloseEndsTheShellAndWhatItRuns)
{
    const std::string closed = "sleep " + Support::UniqueSleepSeconds();
    const std::string closedJob = "sleep " + Support::UniqueSleepSeconds();
    const std::string open = "sleep " + Support::UniqueSleepSeconds();
    const std::string openJob = "sleep " + Support::UniqueSleepSeconds();
    {
        Actions::Terminal terminal(Environment(), FastOptions());
        terminal.RunCommand("phone-2", kComputer, "set -m; (trap '' TERM; " + closedJob + ") & " + closed);
        terminal.RunCommand("phone-3", kComputer, "set -m; " + openJob + " & " + open);
        for (const std::string& command : {closed, closedJob, open, openJob})
            ASSERT_TRUE(WaitUntilRuns(command)) << command;
        terminal.Close("phone-2");
        terminal.Close("unknown");
        EXPECT_TRUE(WaitUntilGone(closed));
        EXPECT_TRUE(WaitUntilGone(closedJob));
        EXPECT_TRUE(Support::CommandRuns(open));
        EXPECT_TRUE(Support::CommandRuns(openJob));
    }
    // The destructor ends the session that was still open (the signal is on its way when it returns).
    EXPECT_TRUE(WaitUntilGone(open));
    EXPECT_TRUE(WaitUntilGone(openJob));
}

TEST_F(TerminalTest, RunCommandNeverWaitsForABusyShell)
{
    Actions::Terminal terminal(Environment(), FastOptions());
    const std::string busy = "sleep " + Support::UniqueSleepSeconds();
    terminal.RunCommand("phone-4", kComputer, busy);
    ASSERT_TRUE(WaitUntilRuns(busy));
    const std::string line = "# " + std::string(1000, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i)  // far more than the pipe holds
        terminal.RunCommand("phone-4", kComputer, line);
    // A write that waited would wait for the 600 s sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    // The line names the session and the size; what was typed may be a password.
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Could not write command of 1003 bytes to terminal phone-4"));
    for (const Support::LogLine& logged : Support::LoggedLines()) {
        if (logged.priority != LOG_DEBUG) {
            EXPECT_EQ(logged.text.find("xxxx"), std::string::npos) << logged.text;
        }
    }
    terminal.Close("phone-4");
    EXPECT_TRUE(WaitUntilGone(busy));
}

// A shell stuck in the kernel past its SIGKILL (here in a read that its file system never
// answers) holds up no close and no reader: it is left, its group listed among the left children
// and no longer among the live groups, and a later run reaps it once it has ended.
TEST_F(TerminalTest, AShellThatDoesNotEndIsLeftAndReapedLater)
{
    Support::FuseFiles files(dir->File("fuse"));
    if (const std::string error = files.Mount(); !error.empty())
        GTEST_SKIP() << "no FUSE here: " << error;
    ASSERT_EQ(Util::LiveGroups::LeftCount(), 0u);
    pid_t shell = 0;
    {
        Actions::Terminal terminal(Environment(), FastOptions());
        terminal.RunCommand("phone-6", kComputer, "echo shell-$((6*7))-$$-; exec cat " + files.Path("silent"));
        // The shell's own line, not the echo of what was typed.
        const std::regex printed("shell-42-([0-9]+)-");
        ASSERT_TRUE(Support::WaitUntil([&] {
            const std::string output = Output("phone-6");
            std::smatch match;
            if (std::regex_search(output, match, printed))
                shell = static_cast<pid_t>(std::stol(match[1]));
            return shell != 0;
        }));
        ASSERT_TRUE(Support::WaitUntil([&] { return files.HeldRequests() == 1; }));
        terminal.Close("phone-6");
        EXPECT_TRUE(Support::WaitUntil([&] {
            return Support::Logged(LOG_WARNING, "Program " + Util::GetTerminalShell() +
                                                    " did not end within 2000 ms of its SIGKILL; left to be reaped later");
        }));
    }
    EXPECT_FALSE(Support::Logged(LOG_WARNING, "1 terminal session(s) and 0 report(s) still ending"));
    EXPECT_EQ(Support::ProcessState(shell), 'D');
    EXPECT_EQ(Util::LiveGroups::Count(), 0u);
    EXPECT_EQ(Util::LiveGroups::LeftCount(), 1u);

    ASSERT_TRUE(files.Release());
    EXPECT_TRUE(Support::WaitUntil([&] { return Support::ProcessState(shell) == 'Z'; }));
    const std::unique_ptr<Util::IProcess> later = Util::ProcessFactory().CreateProcess("/bin/true", std::vector<std::string>{});
    ASSERT_TRUE(later);
    EXPECT_EQ(later->GetExitCode(), 0);
    EXPECT_EQ(Support::ProcessState(shell), '?');
    EXPECT_EQ(Util::LiveGroups::LeftCount(), 0u);
}

// Output that the cleaning removes entirely (an escape, bytes that are not text) is still a
// report, with empty output.
TEST_F(TerminalTest, ABurstThatCleansToNothingIsReportedEmpty)
{
    const std::string gate = dir->File("gate");
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    Actions::Terminal terminal(Environment(), FastOptions());
    terminal.RunCommand("phone-5", kComputer, "PS1=; PS2=; echo $((40+2))-ready");
    ASSERT_TRUE(WaitForOutput("phone-5", "42-ready\n"));
    // The shell echoes the line it reads; the output comes once the test opens the gate.
    const std::string line = "read -r _ < " + gate + "; printf '\\033[1m\\001\\377'";
    terminal.RunCommand("phone-5", kComputer, line);
    ASSERT_TRUE(WaitForOutput("phone-5", line + "\n"));
    const std::size_t before = fake->RequestsFor("SetTerminalState").size();
    {
        std::ofstream open(gate);
        open << "\n";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fake->RequestsFor("SetTerminalState").size() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<RecordedRequest> states = fake->RequestsFor("SetTerminalState");
    ASSERT_GT(states.size(), before);
    EXPECT_EQ(states[before].Value("state/InstanceIdentifier"), "phone-5");
    EXPECT_EQ(states[before].Value("state/LastOutput").value_or("absent"), "");
    ExpectRequestsChecked();
}

}  // namespace
}  // namespace ServiceTest
