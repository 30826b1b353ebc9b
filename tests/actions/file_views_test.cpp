// File reading, path cleaning, ordering and the type probe with the real `file`, on temporary
// folders; no service.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "actions/file_views.h"
#include "platform/mount_gates.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/config_test_support.h"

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

TEST(TypeProbe, ReadsTheMimeTypeOfEachPathWithoutAShell)
{
    Support::TempFolder dir;
    ASSERT_EQ(::mkdir(dir.File("context").c_str(), 0755), 0);
    Support::WriteText(dir.File("context/program"), std::string("\x7f" "ELF\x01\x01\x01\0\0\0\0", 12) + std::string(200, '\0'));
    Support::WriteText(dir.File("notes.txt"), "plain words\n");
    Support::WriteText(dir.File("x;touch PWNED"), "words\n");
    Support::WriteText(dir.File("line\nbreak"), "words\n");
    Support::WriteText(dir.File("bad\xff" "name"), "words\n");
    Support::WriteText(dir.File("blob"), std::string(64, '\x01'));
    const std::vector<std::string> paths = {dir.File("context/program"), dir.File("notes.txt"),
                                            dir.File("x;touch PWNED"),   dir.File("line\nbreak"),
                                            dir.File("bad\xff" "name"),  dir.File("gone\ntext/plain"),
                                            dir.File("blob")};
    Util::ProcessFactory processes;
    const std::string mount = Util::MountTable::Read().MountOf(dir.Path());
    const std::vector<bool> text = ProbeTextFiles(&processes, paths, mount);
    EXPECT_EQ(text, (std::vector<bool>{false, true, true, true, true, false, false}));
    EXPECT_NE(::access(dir.File("PWNED").c_str(), F_OK), 0);
    EXPECT_NE(::access("PWNED", F_OK), 0);
    EXPECT_EQ(ProbeTextFiles(nullptr, paths, mount), std::vector<bool>(paths.size(), false));
}

}  // namespace
}  // namespace Actions
