// File reading, listing, path cleaning, ordering and the typing against the real `file`, on
// temporary and system folders; no service.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "actions/file_typing.h"
#include "actions/file_views.h"
#include "platform/mount_gates.h"
#include "platform/strings.h"
#include "support/child_process.h"
#include "support/config_test_support.h"
#include "support/sandbox.h"

namespace Actions {
namespace {

std::string Pattern(std::size_t size)
{
    std::string text(size, 'x');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

TEST(FileWindow, TakesTheEndOfRegularFilesOnly)
{
    Support::TempFolder dir;
    struct Case {
        std::size_t size;
        std::size_t window;
        std::size_t expected;
    } cases[] = {{100, kFileContentWindow, 100},
                 {50000, kFileContentWindow, 20480},
                 {3000, kFileTailWindow, 2048},
                 {2048, kFileTailWindow, 2048},
                 {0, kFileTailWindow, 0}};
    for (const Case& c : cases) {
        const std::string text = Pattern(c.size);
        Support::WriteText(dir.File("f"), text);
        const std::optional<std::string> read = ReadFileWindow(dir.File("f"), c.window);
        ASSERT_TRUE(read) << c.size;
        EXPECT_EQ(*read, text.substr(c.size - c.expected)) << c.size;
    }

    Support::WriteText(dir.File("nul"), std::string("abc\0def", 7));
    EXPECT_EQ(ReadFileWindow(dir.File("nul"), kFileContentWindow), "abc");

    // Neither blocks: no writer on the FIFO, no end to /dev/zero (either would take for ever).
    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReadFileWindow(dir.File("fifo"), kFileContentWindow));
    EXPECT_FALSE(ReadFileWindow("/dev/zero", kFileContentWindow));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_FALSE(ReadFileWindow(dir.Path(), kFileContentWindow));
    EXPECT_FALSE(ReadFileWindow(dir.File("missing"), kFileContentWindow));
}

using Support::ProcessState;

// A FIFO with a writer waiting in open() for a reader: whatever opens it for reading, even for a
// moment, wakes the writer. Neither the FIFO nor a symbolic link to it may do that.
TEST(FileWindow, NeverOpensWhatIsNotARegularFile)
{
    Support::TempFolder dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(fifo.c_str(), dir.File("link").c_str()), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::open(fifo.c_str(), O_WRONLY);  // returns once a reader has opened the FIFO
        ::_exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ProcessState(writer) != 'S' && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ProcessState(writer), 'S') << "the writer waits in open()";

    EXPECT_FALSE(ReadFileWindow(fifo, kFileContentWindow));
    EXPECT_FALSE(ReadFileWindow(dir.File("link"), kFileTailWindow));

    // A wake-up makes the sleeper runnable before the waker's open() returns; it then ends.
    EXPECT_EQ(ProcessState(writer), 'S') << "the writer was woken";
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);

    // A symbolic link to a regular file is followed.
    Support::WriteText(dir.File("real"), "real text");
    ASSERT_EQ(::symlink(dir.File("real").c_str(), dir.File("to-real").c_str()), 0);
    EXPECT_EQ(ReadFileWindow(dir.File("to-real"), kFileTailWindow), "real text");
}

TEST(FolderPath, IsCleanedAsTheServiceWritesIt)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"/etc", "/etc"},
        {"/etc/", "/etc/"},
        {"/var/log\\", "/var/log"},
        {"\\/home\\/user", "home/user"},
        {"\\/var\\/log", "varlog"},
        {"/srv/data\\/x", "/srv/data/x"},
        {"\\", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(CleanFolderPath(in), out) << in;
}

// A view is placed by the file system of its path as written: "..", "." and a folder's service
// forms taken as a listing takes them, no link followed, no file system asked.
TEST(FolderPath, AViewIsPlacedByTheFileSystemOfItsPathAsWritten)
{
    const Util::MountTable table = Util::MountTable::Read();
    const Util::FileSystemKey proc = Util::FileSystemOf(table.MountOf("/proc"));
    const Util::FileSystemKey root = Util::FileSystemOf(table.MountOf("/"));
    ASSERT_NE(proc, root);
    const struct {
        const char* argument;
        bool folder;
        Util::FileSystemKey place;
    } cases[] = {
        {"/proc/self/status", false, proc}, {"/proc/../etc/hostname", false, root},
        {"/./proc//self", true, proc},      {"/proc\\", true, proc},
        {"proc/self", true, proc},          {"/..", true, root},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::FileSystemOf(ViewedMount(c.argument, c.folder)), c.place) << c.argument;
}

TEST(FolderItems, FoldersFirstThenByName)
{
    using Type = Core::FolderItemType;
    std::vector<Core::FolderItem> list(4);
    const std::string names[] = {"b", "a", "C", "d"};
    const Type types[] = {Type::File, Type::File, Type::Folder, Type::Folder};
    for (int i = 0; i < 4; ++i) {
        list[i].name = names[i];
        list[i].type = types[i];
    }
    std::sort(list.begin(), list.end(), compare_folder_items);
    std::vector<std::string> order;
    for (const Core::FolderItem& item : list)
        order.push_back(item.name);
    EXPECT_EQ(order, (std::vector<std::string>{"C", "d", "a", "b"}));
}

// What `file -b -i` says of each path, run directly in batches: whether it names a text type.
std::vector<bool> FileSaysText(const std::vector<std::string>& paths)
{
    std::vector<bool> text;
    for (std::size_t first = 0; first < paths.size(); first += 200) {
        std::vector<std::string> arguments{"-b", "-i", "--"};
        arguments.insert(arguments.end(), paths.begin() + first, paths.begin() + std::min(paths.size(), first + 200));
        std::istringstream lines(Support::RunTool("/usr/bin/file", arguments).output);
        for (std::string line; std::getline(lines, line);)
            text.push_back(line.find("text/") != std::string::npos);
    }
    return text;
}

// The reads of a file being typed ask for less where whole pieces come slowly, so that each call
// stays short, and for whole pieces again where the time is the request's rather than the bytes'
// or where the bytes come quickly again. Each case: the time each read takes for the bytes it asks,
// and the asks that follow.
TEST(TypingPace, ReadsAskForLessOnlyWhereTheBytesComeSlowly)
{
    using Actions::Views::TypingPace;
    using namespace std::chrono;
    constexpr std::size_t kPiece = Actions::kReadPiece;
    struct Case {
        const char* name;
        std::function<steady_clock::duration(std::size_t)> took;
        std::vector<std::size_t> asks;
    };
    const auto atRate = [](double bytesPerSecond) {
        return [=](std::size_t bytes) {
            return duration_cast<steady_clock::duration>(duration<double>(double(bytes) / bytesPerSecond));
        };
    };
    const std::vector<Case> cases{
        {"a disk", atRate(500e6), {kPiece, kPiece, kPiece, kPiece}},
        {"a share at 1 MB/s", atRate(1e6), {kPiece, kPiece / 2, kPiece / 4, kPiece / 8, kPiece / 8, kPiece / 8}},
        {"a share at 100 kB/s", atRate(100e3),
         {kPiece, kPiece / 2, kPiece / 4, kPiece / 8, kPiece / 16, TypingPace::kLeastReadPiece,
          TypingPace::kLeastReadPiece}},
        {"a far share: 0.4 s a request", [](std::size_t) { return milliseconds(400); },
         {kPiece, kPiece / 2, kPiece, kPiece, kPiece}},
        {"a share that gets fast", [](std::size_t bytes) { return bytes < kPiece ? 1ms : 300ms; },
         {kPiece, kPiece / 2, kPiece, kPiece / 2, kPiece}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TypingPace pace;
        std::vector<std::size_t> asks;
        for (std::size_t i = 0; i < test.asks.size(); ++i) {
            asks.push_back(pace.Next());
            pace.Took(pace.Next(), pace.Next(), test.took(pace.Next()));
        }
        EXPECT_EQ(asks, test.asks);
    }
    // A short read changes nothing.
    TypingPace pace;
    pace.Took(kPiece, 100, seconds(1));
    EXPECT_EQ(pace.Next(), kPiece);
}

// Each file of a listing is typed as `file -i` types it: a table of small files of every kind, and
// every file of a few system folders where the `file` command is installed. Links, folders, FIFOs
// and empty files are never text; nothing but regular files is opened.
TEST(FileTypes, AgreeWithFileOverEveryFileOfAFolder)
{
    if (::access("/usr/bin/file", X_OK) != 0)
        GTEST_SKIP() << "no `file` here";
    Support::TempFolder dir;
    const struct {
        const char* name;
        std::string bytes;
    } files[] = {
        {"empty", ""},
        {"notes.txt", "plain words\n"},
        {"script", "#!/bin/sh\necho hello\n"},
        {"page.html", "<!DOCTYPE html>\n<html><body>x</body></html>\n"},
        {"data.json", "{\"a\": [1, 2, 3]}\n"},
        {"program",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0",
                     16) +
             std::string(200, '\0')},
        {"blob", std::string(64, '\x01')},
        {"latin1", "caf\xe9 cr\xe8me\n"},
        {"utf8", "caf\xc3\xa9\n"},
        {"nul-late", std::string(5000, 'a') + std::string(1, '\0') + "b"},
        {"x;touch PWNED", "words\n"},
        {"bad\xff"
         "name",
         "words\n"},
    };
    for (const auto& file : files)
        Support::WriteText(dir.File(file.name), file.bytes);
    ASSERT_EQ(::symlink("notes.txt", dir.File("to-text").c_str()), 0);
    ASSERT_EQ(::symlink("missing", dir.File("broken").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.File("folder").c_str(), 0755), 0);

    std::vector<std::string> folders{
        dir.Path(),       "/etc", "/usr/bin", "/usr/include", "/usr/share/doc/file", "/usr/share/doc/bash",
        "/usr/share/misc"};
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        struct stat status { };
        if (::stat(folder.c_str(), &status) != 0)
            continue;
        const std::optional<std::vector<Core::FolderItem>> items = ListFolder(folder, std::chrono::seconds(60));
        ASSERT_TRUE(items);
        std::vector<std::string> paths;
        std::vector<bool> listed;
        for (const Core::FolderItem& item : *items) {
            if (item.type == Core::FolderItemType::Folder)
                continue;
            paths.push_back(Util::UnescapeName(item.path));
            listed.push_back(item.fileType == Core::FileType::Text);
            EXPECT_EQ(item.previewEnabled, listed.back()) << item.path;
        }
        const std::vector<bool> expected = FileSaysText(paths);
        ASSERT_EQ(expected.size(), paths.size());
        std::size_t text = 0;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            EXPECT_EQ(listed[i], expected[i]) << paths[i];
            text += listed[i];
        }
        if (folder == dir.Path()) {
            EXPECT_EQ(text, 7u) << "notes.txt, script, page.html, latin1, utf8, x;touch PWNED, bad\\xffname";
        }
    }
    EXPECT_NE(::access(dir.File("PWNED").c_str(), F_OK), 0);
}

// A listing's entries as the views have always given them: a link to a folder is a folder, a link to a file a file
// with its target's time, a broken link a file without one; folders and files with their times.
TEST(FolderListing, EntriesWithTheirKindsAndTimes)
{
    Support::TempFolder dir;
    ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0755), 0);
    Support::WriteText(dir.File("a.txt"), "words\n");
    ASSERT_EQ(::symlink("sub", dir.File("to-sub").c_str()), 0);
    ASSERT_EQ(::symlink("a.txt", dir.File("to-a").c_str()), 0);
    ASSERT_EQ(::symlink("missing", dir.File("broken").c_str()), 0);
    const struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.File("a.txt").c_str(), old, 0), 0);

    const std::optional<std::vector<Core::FolderItem>> items = ListFolder(dir.Path());
    ASSERT_TRUE(items);
    std::map<std::string, Core::FolderItem> byName;
    for (const Core::FolderItem& item : *items)
        byName[item.name] = item;
    ASSERT_EQ(byName.size(), 5u);
    using Type = Core::FolderItemType;
    EXPECT_EQ(byName["sub"].type, Type::Folder);
    EXPECT_EQ(byName["to-sub"].type, Type::Folder);
    EXPECT_EQ(byName["a.txt"].type, Type::File);
    EXPECT_EQ(byName["a.txt"].modified, 1000000);
    EXPECT_EQ(byName["a.txt"].fileType, Core::FileType::Text);
    EXPECT_EQ(byName["to-a"].type, Type::File);
    EXPECT_EQ(byName["to-a"].modified, 1000000);
    EXPECT_EQ(byName["to-a"].fileType, Core::FileType::Unknown) << "a link is typed as `file` types it";
    EXPECT_EQ(byName["broken"].type, Type::File);
    EXPECT_FALSE(byName["broken"].modified);
    EXPECT_EQ(byName["sub"].path, dir.File("sub"));
    EXPECT_FALSE(ListFolder(dir.File("a.txt")));
    EXPECT_FALSE(ListFolder(dir.File("missing")));
}

// Paths lead where the kernel leads them: a relative path counts from the working folder, the links
// of /proc (a process's cwd and root, the descriptor of a removed file) lead to what they name, also
// into another mount namespace.
TEST(FileWindow, PathsResolveAsTheKernelResolvesThem)
{
    Support::TempFolder dir;
    Support::WriteText(dir.File("here.txt"), "here\n");
    char* working = ::getcwd(nullptr, 0);
    const std::string before = working ? working : "/";
    ::free(working);
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
    EXPECT_EQ(ReadFileWindow("here.txt", kFileTailWindow), "here\n");
    EXPECT_EQ(ReadFileWindow("/proc/self/cwd/here.txt", kFileTailWindow), "here\n");
    const std::optional<std::vector<Core::FolderItem>> relative = ListFolder(".");
    ASSERT_EQ(::chdir(before.c_str()), 0);
    ASSERT_TRUE(relative);
    ASSERT_EQ(relative->size(), 1u);
    EXPECT_EQ(relative->at(0).name, "here.txt");
    EXPECT_EQ(relative->at(0).fileType, Core::FileType::Text);

    Support::WriteText(dir.File("removed.txt"), "still open\n");
    const int open = ::open(dir.File("removed.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(open, 0);
    ASSERT_EQ(::unlink(dir.File("removed.txt").c_str()), 0);
    EXPECT_EQ(ReadFileWindow("/proc/self/fd/" + std::to_string(open), kFileTailWindow), "still open\n");
    ::close(open);

    // A process in a mount namespace of its own, with a file system of its own over the folder.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const std::string folder = dir.File("over");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    Support::WriteText(folder + "/which.txt", "own namespace\n");
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        const bool made = Support::PrivateMounts().empty() &&
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, nullptr) == 0 &&
            (Support::WriteText(folder + "/which.txt", "other namespace\n"), true);
        (void)!::write(ready[1], made ? "y" : "n", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char made = 'n';
    (void)!::read(ready[0], &made, 1);
    ::close(ready[0]);
    const std::string root = "/proc/" + std::to_string(other) + "/root";
    const std::optional<std::string> there = ReadFileWindow(root + folder + "/which.txt", kFileTailWindow);
    const std::optional<std::vector<Core::FolderItem>> listed = ListFolder(root + folder);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    if (made != 'y')
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(there, "other namespace\n");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).fileType, Core::FileType::Text);
    EXPECT_EQ(ReadFileWindow(folder + "/which.txt", kFileTailWindow), "own namespace\n");
}

}  // namespace
}  // namespace Actions
