// The updater library in temporary folders: a root of the test's own, recorded commands and
// signals, and no real sleeps. Mount-namespace cases (a full or read-only file system) are
// skipped where the process cannot make one.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/files.h"
#include "updater/updater.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using Support::TempFolder;

constexpr char kDropIn[] = "[Service]\nKillMode=process\n";

void Write(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

std::string Read(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

mode_t ModeOf(const std::string& path)
{
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

bool Exists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> Lines(int priority)
{
    std::vector<std::string> lines;
    for (const Support::LogLine& line : Support::LoggedLines()) {
        if (line.priority == priority)
            lines.push_back(line.text);
    }
    return lines;
}

// Gives the user write through an access ACL, as "setfacl -m u:USER:rwx" does; false where the
// file system keeps no ACLs.
bool GrantWriteThroughAcl(const std::string& path, uid_t user)
{
    std::string value;
    const auto put = [&value](std::uint32_t number, int bytes) {
        for (int i = 0; i < bytes; ++i)
            value += static_cast<char>(number >> (8 * i) & 0xff);
    };
    put(2, 4);  // the version; then tag, permissions and id of each entry, sorted by tag
    const std::uint32_t none = ~0u;
    const std::uint32_t entries[][3] = {{0x01, 7, none},
                                        {0x02, 7, user},
                                        {0x04, 7, none},
                                        {0x10, 7, none},
                                        {0x20, 5, none}};
    for (const auto& [tag, permissions, id] : entries) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    }
    return ::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

// A private mount namespace for this process, so that tmpfs mounts stay the test's.
bool PrivateMounts()
{
    static const bool made = Support::PrivateMounts().empty();
    return made;
}

// A host whose root and update folder are temporary folders, with every effect recorded.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Support::ClearLog();
        root = folder / "root";
        staged = folder / "update";
        fs::create_directories(root);
        fs::create_directories(staged);
        host.root = root;
        host.updateFolder = staged;
        host.systemdInstalled = [this] { return systemd; };
        host.run = [this](const std::vector<std::string>& command) {
            std::string text;
            for (const std::string& part : command)
                text += (text.empty() ? "" : " ") + part;
            calls.push_back(text);
            for (const auto& [prefix, status] : statuses) {
                if (text.rfind(prefix, 0) == 0)
                    return status;
            }
            return 0;
        };
        host.signal = [this](pid_t process, int signal) {
            signals.push_back(signal);
            EXPECT_EQ(process, 4711);
            return signal == 0 && static_cast<int>(signals.size()) >= goneAtProbe ? ESRCH : 0;
        };
        host.sleepOneSecond = [this] { ++sleeps; };
    }

    TempFolder folder;
    std::string root;
    std::string staged;
    Updater::Host host;
    bool systemd = false;
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, int>> statuses;  // command prefix, exit status
    std::vector<int> signals;
    int goneAtProbe = 1;
    int sleeps = 0;
};

TEST(UpdaterArguments, ProcessIdMustBeAWholeNumberAboveOne)
{
    EXPECT_EQ(Updater::ParseProcessId("4711"), 4711);
    EXPECT_EQ(Updater::ParseProcessId("2"), 2);
    for (const char* text : {"12a", "", "0", "1", "-1", "-4711", "99999999999", "4711 ", "0x10"})
        EXPECT_FALSE(Updater::ParseProcessId(text)) << "'" << text << "'";
    EXPECT_FALSE(Updater::ParseProcessId(nullptr));
}

// The real program, with arguments it refuses before it opens the log or signals anything.
TEST(UpdaterArguments, ProgramRefusesBadCommandLines)
{
    const auto status = [](std::vector<std::string> arguments) {
        std::string program = VEXHOLM_UPDATER_PROGRAM;
#ifdef VEXHOLM_UPDATER_EMULATOR
        std::vector<std::string> emulator;
        std::istringstream words(VEXHOLM_UPDATER_EMULATOR);
        for (std::string word; words >> word;)
            emulator.push_back(word);
        program = emulator.front();
        emulator.push_back(VEXHOLM_UPDATER_PROGRAM);
        arguments.erase(arguments.begin());
        arguments.insert(arguments.begin(), emulator.begin(), emulator.end());
#endif
        const pid_t child = ::fork();
        if (child == 0) {
            std::vector<char*> argv;
            for (std::string& argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execvp(program.c_str(), argv.data());
            ::_exit(127);
        }
        int result = 0;
        ::waitpid(child, &result, 0);
        return WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    };
    EXPECT_EQ(status({"vexholm-update"}), 254);
    EXPECT_EQ(status({"vexholm-update", "/usr/sbin/vexholm"}), 254);
    EXPECT_EQ(status({"vexholm-update", "/usr/sbin/vexholm", "4711", "more"}), 254);
    for (const char* pid : {"12a", "", "0", "1", "-1"})
        EXPECT_EQ(status({"vexholm-update", "/usr/sbin/vexholm", pid}), 253) << "'" << pid << "'";
}

TEST_F(UpdaterTest, CopiesTheTreeWithModesAndKeepsExistingFiles)
{
    Write(staged + "/usr/sbin/tool", "new tool", 0777);
    Write(staged + "/usr/sbin/private", "secret", 0640);
    Write(staged + "/etc/vexholm/kept", "new kept", 0666);
    ::chmod((staged + "/usr").c_str(), 0777);
    Write(root + "/etc/vexholm/kept", "old kept", 0600);
    ASSERT_EQ(::chown((root + "/etc/vexholm/kept").c_str(), 1234, 4321), 0);
    // A setuid and setgid program keeps both bits: its owner is restored before its mode.
    Write(staged + "/usr/sbin/helper", "new helper", 0755);
    Write(root + "/usr/sbin/helper", "old helper", 0755);
    ASSERT_EQ(::chown((root + "/usr/sbin/helper").c_str(), 1234, 4321), 0);
    ASSERT_EQ(::chmod((root + "/usr/sbin/helper").c_str(), 06755), 0);

    EXPECT_EQ(Updater::CopyUpdateTree(host, staged, ""), Updater::kCopyDone);
    EXPECT_EQ(Read(root + "/usr/sbin/tool"), "new tool");
    EXPECT_EQ(ModeOf(root + "/usr/sbin/tool"), 0755u);
    EXPECT_EQ(ModeOf(root + "/usr/sbin/private"), 0640u);
    EXPECT_EQ(ModeOf(root + "/usr"), 0755u);
    EXPECT_EQ(Read(root + "/etc/vexholm/kept"), "new kept");
    EXPECT_EQ(ModeOf(root + "/etc/vexholm/kept"), 0600u);
    struct stat status {};
    ::stat((root + "/etc/vexholm/kept").c_str(), &status);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 4321u);
    EXPECT_EQ(Read(root + "/usr/sbin/helper"), "new helper");
    EXPECT_EQ(ModeOf(root + "/usr/sbin/helper"), 06755u);
    ::stat((root + "/usr/sbin/helper").c_str(), &status);
    EXPECT_EQ(status.st_uid, 1234u);
    // No temporary file is left beside the targets.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        EXPECT_EQ(entry.path().filename().string().rfind(".vexholm-update.", 0), std::string::npos) << entry.path();
    }
}

TEST_F(UpdaterTest, DestinationThatIsNoFolderStopsTheCopy)
{
    Write(staged + "/usr/sbin/tool", "new");
    Write(root + "/usr", "a file where a folder belongs");
    EXPECT_EQ(Updater::CopyUpdateTree(host, staged, ""), Updater::kNotAFolder);
    EXPECT_EQ(Read(root + "/usr"), "a file where a folder belongs");
}

// Staged links arrive as the same links, wherever they point; nothing is ever written through
// one, neither by this copy nor by a later one.
TEST_F(UpdaterTest, SymbolicLinksAreCopiedAsLinksAndNeverFollowed)
{
    const std::string outside = folder / "outside";
    const std::string outsideFolder = folder / "outside-folder";
    Write(outside, "outside secret");
    fs::create_directories(outsideFolder);
    Write(staged + "/etc/real", "inside");
    fs::create_symlink(outside, staged + "/etc/escape");
    fs::create_symlink("../../outside", staged + "/etc/relative-escape");
    fs::create_symlink("real", staged + "/etc/alias");
    fs::create_symlink(outsideFolder, staged + "/etc/folder-escape");
    Write(root + "/etc/relative-escape", "replaced, not written through");

    EXPECT_EQ(Updater::CopyUpdateTree(host, staged, ""), Updater::kCopyDone);
    const std::pair<const char*, std::string> links[] = {{"escape", outside},
                                                         {"relative-escape", "../../outside"},
                                                         {"alias", "real"},
                                                         {"folder-escape", outsideFolder}};
    for (const auto& [name, target] : links) {
        ASSERT_TRUE(fs::is_symlink(root + "/etc/" + name)) << name;
        EXPECT_EQ(fs::read_symlink(root + "/etc/" + name).string(), target) << name;
    }
    EXPECT_EQ(Read(root + "/etc/real"), "inside");

    // Later updates stage a file, then a folder, where the links are: the file replaces its
    // link, the folder is not entered through its link.
    fs::remove_all(staged);
    Write(staged + "/etc/escape", "new file");
    EXPECT_EQ(Updater::CopyUpdateTree(host, staged, ""), Updater::kCopyDone);
    EXPECT_FALSE(fs::is_symlink(root + "/etc/escape"));
    EXPECT_EQ(Read(root + "/etc/escape"), "new file");
    EXPECT_EQ(Read(outside), "outside secret");

    fs::remove_all(staged);
    Write(staged + "/etc/folder-escape/through", "through");
    EXPECT_EQ(Updater::CopyUpdateTree(host, staged, ""), Updater::kNotAFolder);
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Not following the symbolic link " + root + "/etc/folder-escape"));
    EXPECT_TRUE(fs::is_empty(outsideFolder));
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        EXPECT_EQ(entry.path().filename().string().rfind(".vexholm-update.", 0), std::string::npos) << entry.path();
    }
}

// A folder of the root that is a link found there, as on merged-/usr systems, is used where it
// leads while that stays inside the root.
TEST_F(UpdaterTest, FolderLinkOfTheRootIsUsedInsideTheRoot)
{
    fs::create_directories(root + "/usr/sbin");
    fs::create_symlink("usr/sbin", root + "/sbin");
    Write(staged + "/sbin/tool", "tool");
    EXPECT_EQ(Updater::CopyUpdateTree(host, staged, ""), Updater::kCopyDone);
    EXPECT_EQ(Read(root + "/usr/sbin/tool"), "tool");
    EXPECT_TRUE(fs::is_symlink(root + "/sbin"));
}

// A folder link in a folder every user may write (as /var/tmp) is entered only when root owns it:
// one a user planted is not followed, though it leads inside the root, and the daemon is started
// again after the refused copy.
TEST_F(UpdaterTest, FolderLinkAUserPlantedIsNotFollowed)
{
    fs::create_directories(root + "/var/tmp");
    ASSERT_EQ(::chmod((root + "/var/tmp").c_str(), 01777), 0);
    fs::create_directories(root + "/etc/cron.d");
    const std::string link = root + "/var/tmp/vexholm-cache";
    fs::create_symlink("../../etc/cron.d", link);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    Write(staged + "/var/tmp/vexholm-cache/job", "job");

    EXPECT_EQ(Updater::RunUpdate(host, "/usr/sbin/vexholm", 4711), 1);
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Not following the symbolic link " + link));
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Error while copying update -102"));
    EXPECT_TRUE(fs::is_empty(root + "/etc/cron.d"));
    EXPECT_EQ(calls, (std::vector<std::string>{"service vexholm start"}));

    // The same link, root's, is used where it leads.
    ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
    EXPECT_EQ(Updater::RunUpdate(host, "/usr/sbin/vexholm", 4711), 0);
    EXPECT_EQ(Read(root + "/etc/cron.d/job"), "job");
    EXPECT_TRUE(fs::is_symlink(link));
}

// A staging folder that someone besides root may have changed since the unpack is not copied:
// the update fails with its line, nothing is installed, and the daemon is started again.
TEST_F(UpdaterTest, StagingFolderNotRootsAloneIsNotCopied)
{
    struct Case {
        const char* name;
        std::function<bool()> prepare;  // false: the case cannot be made here
        std::string fault;  // empty: the tree is copied
    };
    const std::string real = folder / "update-real";
    const std::vector<Case> cases = {
        {"root's, writable by root's group", [&] { return ::chmod(staged.c_str(), 0770) == 0; }, ""},
        {"another group may read",
         [&] { return ::chown(staged.c_str(), 0, 65534) == 0 && ::chmod(staged.c_str(), 0750) == 0; }, ""},
        {"writable by others", [&] { return ::chmod(staged.c_str(), 0777) == 0; }, "writable by others"},
        {"writable by another group",
         [&] { return ::chown(staged.c_str(), 0, 65534) == 0 && ::chmod(staged.c_str(), 0770) == 0; },
         "writable by group 65534"},
        {"owned by another user",
         [&] { return ::chown(staged.c_str(), 65534, 0) == 0 && ::chmod(staged.c_str(), 0700) == 0; },
         "owned by user 65534"},
        {"writable through an ACL", [&] { return GrantWriteThroughAcl(staged, 65534); }, "writable through its ACL"},
        {"a link to a folder of root's",
         [&] {
             fs::rename(staged, real);
             fs::create_symlink(real, staged);
             return true;
         },
         "not a folder"},
        {"gone", [&] { return fs::remove_all(staged) > 0; }, "No such file or directory"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(staged);
        fs::remove_all(real);
        fs::remove_all(root + "/etc");
        Write(staged + "/etc/payload", "payload");
        ::chmod(staged.c_str(), 0755);
        calls.clear();
        Support::ClearLog();
        if (!test.prepare()) {
            std::cout << test.name << ": cannot be made on this file system\n";
            continue;
        }
        const int result = Updater::RunUpdate(host, "/usr/sbin/vexholm", 4711);
        EXPECT_EQ(calls, (std::vector<std::string>{"service vexholm start"}));
        if (test.fault.empty()) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(Read(root + "/etc/payload"), "payload");
            continue;
        }
        EXPECT_EQ(result, 1);
        EXPECT_TRUE(Support::Logged(LOG_ERR, "Update folder " + staged + " refused: " + test.fault));
        EXPECT_TRUE(Support::Logged(LOG_ERR, "Error while copying update -104"));
        EXPECT_FALSE(Exists(root + "/etc"));
    }
}

// A file with many hard links and links to it: each name is a whole file to write, each link
// only a link. The copy stops before the bound with a log line; the update fails.
TEST_F(UpdaterTest, CopyStopsAtTheWriteBound)
{
    Write(staged + "/opt/big", std::string(4096, 'x'));
    for (int i = 0; i < 10; ++i)
        fs::create_symlink("big", staged + "/opt/link" + std::to_string(i));
    host.maxCopyBytes = 3 * 4096;
    EXPECT_EQ(Updater::CopyUpdateTree(host, staged, ""), Updater::kCopyDone);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(fs::is_symlink(root + "/opt/link" + std::to_string(i)));

    for (int i = 0; i < 5; ++i)
        fs::create_hard_link(staged + "/opt/big", staged + "/opt/hard" + std::to_string(i));
    fs::remove_all(root + "/opt");
    EXPECT_EQ(Updater::RunUpdate(host, "/usr/sbin/vexholm", 4711), 1);
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Error while copying update -103"));
    std::uintmax_t written = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_symlink() && entry.is_regular_file())
            written += entry.file_size();
    }
    EXPECT_EQ(written, host.maxCopyBytes);
    bool stopped = false;
    for (const std::string& line : Lines(LOG_ERR))
        stopped = stopped || line.find(": more than 12288 bytes to write") != std::string::npos;
    EXPECT_TRUE(stopped);
}

TEST_F(UpdaterTest, RunningProgramIsReplacedByRename)
{
    const std::string program = root + "/usr/bin/sleeper";
    fs::create_directories(root + "/usr/bin");
    fs::copy_file("/bin/sleep", program);
    ::chmod(program.c_str(), 0755);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(program.c_str(), "sleeper", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    // The child runs the program once its executable maps it.
    const std::string exe = "/proc/" + std::to_string(child) + "/exe";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code error;
    while (fs::read_symlink(exe, error).string() != program && std::chrono::steady_clock::now() < deadline)
        ::usleep(1000);
    ASSERT_EQ(fs::read_symlink(exe, error).string(), program);
    Write(staged + "/new-sleeper", "#!/bin/sh\nexit 0\n", 0755);

    const int result = Updater::CopyUpdateFile(staged + "/new-sleeper", program, 0755);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(result, Updater::kCopyDone);
    EXPECT_EQ(Read(program), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(ModeOf(program), 0755u);
}

TEST_F(UpdaterTest, FullFileSystemFailsAndKeepsTheOldFile)
{
    if (!PrivateMounts())
        GTEST_SKIP() << "needs a private mount namespace";
    const std::string small = folder / "small";
    fs::create_directories(small);
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0);
    Write(small + "/target", "old content");
    Write(staged + "/big", std::string(256 * 1024, 'x'));

    EXPECT_EQ(Updater::CopyUpdateFile(staged + "/big", small + "/target", 0644), Updater::kDestinationUnwritable);
    EXPECT_EQ(Read(small + "/target"), "old content");
    EXPECT_EQ(std::distance(fs::directory_iterator(small), fs::directory_iterator()), 1);
    ::umount(small.c_str());
}

TEST_F(UpdaterTest, UnreadableSourceAndUncreatableFolder)
{
    EXPECT_EQ(Updater::CopyUpdateFile(staged + "/missing", root + "/x", 0644), Updater::kSourceUnreadable);
    if (!PrivateMounts())
        GTEST_SKIP() << "needs a private mount namespace";
    const std::string readOnly = root + "/opt";
    fs::create_directories(readOnly);
    ASSERT_EQ(::mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0);
    Write(staged + "/opt/vendor/file", "x");
    EXPECT_EQ(Updater::CopyUpdateTree(host, staged, ""), Updater::kFolderNotCreated);
    ::umount(readOnly.c_str());
}

TEST_F(UpdaterTest, UnitFolderIsCopiedOnlyWithSystemd)
{
    Write(staged + "/etc/systemd/system/vexholm.service", "[Service]\n");
    Write(staged + "/etc/vexholm/payload", "payload");
    EXPECT_EQ(Updater::CopyUpdateTree(host, staged, ""), Updater::kCopyDone);
    EXPECT_FALSE(Exists(root + "/etc/systemd/system"));
    EXPECT_EQ(Read(root + "/etc/vexholm/payload"), "payload");
    EXPECT_TRUE(Support::Logged(LOG_INFO, "Systemd not installed. Skiping the " + staged + "/etc/systemd/system folder"));

    systemd = true;
    EXPECT_EQ(Updater::CopyUpdateTree(host, staged, ""), Updater::kCopyDone);
    EXPECT_EQ(Read(root + "/etc/systemd/system/vexholm.service"), "[Service]\n");
}

TEST_F(UpdaterTest, UnitPatchAddsAndRemovesOnlyItsOwnDropIn)
{
    const std::string unit = root + "/etc/systemd/system/vexholm.service";
    const std::string dropIn = unit + ".d/override.conf";
    struct Case {
        const char* name;
        const char* unitText;  // null: no unit file
        const char* dropInBefore;  // null: no drop-in
        const char* dropInAfter;   // null: no drop-in
        bool folderAfter;
        bool reload;
    };
    const Case cases[] = {
        {"no unit file", nullptr, nullptr, kDropIn, true, true},
        {"unit without the line", "[Service]\nExecStart=/usr/sbin/vexholm\n", nullptr, kDropIn, true, true},
        {"admin drop-in gets the lines", "[Service]\n", "[Service]\nNice=5", "[Service]\nNice=5\n[Service]\nKillMode=process\n",
         true, true},
        {"patched before", "[Service]\n", kDropIn, kDropIn, true, true},
        {"line in the unit removes ours", "[Service]\nKillMode=process\n", kDropIn, nullptr, false, false},
        {"line in the unit keeps the admin's", "[Service]\nKillMode=process\n", "[Service]\nNice=5\n",
         "[Service]\nNice=5\n", true, false},
        {"line in the unit, nothing to remove", "[Service]\nKillMode=process\n", nullptr, nullptr, false, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(root + "/etc");
        calls.clear();
        fs::create_directories(root + "/etc/systemd/system");
        if (test.unitText)
            Write(unit, test.unitText);
        if (test.dropInBefore)
            Write(dropIn, test.dropInBefore);
        Updater::PatchServiceUnit(host);
        if (test.dropInAfter) {
            EXPECT_EQ(Read(dropIn), test.dropInAfter);
            EXPECT_EQ(ModeOf(dropIn), 0644u);
        } else {
            EXPECT_FALSE(Exists(dropIn));
        }
        EXPECT_EQ(Exists(unit + ".d"), test.folderAfter);
        if (!test.dropInBefore && test.dropInAfter) {
            EXPECT_EQ(ModeOf(unit + ".d"), 0755u);
        }
        EXPECT_EQ(calls, test.reload ? std::vector<std::string>{"systemctl daemon-reload"} : std::vector<std::string>{});
    }
}

TEST_F(UpdaterTest, StopWaitsForTheDaemonToEnd)
{
    goneAtProbe = 3;
    Updater::StopDaemon(host, 4711);
    EXPECT_EQ(signals, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(sleeps, 2);
    EXPECT_TRUE(Support::Logged(LOG_INFO, "Killing daemon"));
    EXPECT_TRUE(calls.empty());

    signals.clear();
    sleeps = 0;
    goneAtProbe = 1000;
    systemd = true;
    Updater::StopDaemon(host, 4711);
    EXPECT_EQ(signals, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, SIGKILL}));
    EXPECT_EQ(sleeps, 10);
    EXPECT_EQ(calls, (std::vector<std::string>{"systemctl daemon-reload", "systemctl stop vexholm"}));
    EXPECT_TRUE(Support::Logged(LOG_INFO, "Stopping systemd service"));
}

TEST_F(UpdaterTest, StartLadderWithSystemd)
{
    systemd = true;
    EXPECT_EQ(Updater::StartDaemon(host, "/usr/sbin/vexholm"), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"systemctl enable vexholm-watcher", "systemctl enable vexholm",
                                               "systemctl daemon-reload", "systemctl restart vexholm-watcher",
                                               "systemctl restart vexholm"}));

    calls.clear();
    statuses = {{"systemctl restart vexholm", 5}, {"service", 1}};
    EXPECT_EQ(Updater::StartDaemon(host, "/opt/my agent/vexholm"), 0);
    EXPECT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[5], "service vexholm start");
    EXPECT_EQ(calls[6], "/opt/my agent/vexholm");
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Start the daemon service via /usr/sbin/vexholmd"));
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Failed to execute 'systemctl restart vexholm': error code 5"));
}

TEST_F(UpdaterTest, StartLadderGivesUpAfterFourRetries)
{
    statuses = {{"service", 1}, {"/usr/sbin/vexholm", 7}};
    EXPECT_EQ(Updater::StartDaemon(host, "/usr/sbin/vexholm"), 7);
    EXPECT_EQ(calls.size(), 10u);
    EXPECT_EQ(sleeps, 4);
    std::vector<std::string> expected;
    for (int retry = 1; retry <= 4; ++retry)
        expected.push_back("Could not start the daemon. Retry " + std::to_string(retry));
    expected.push_back("Could not start the daemon after 4 retries. Error code 7");
    std::vector<std::string> ladder;
    for (const std::string& line : Lines(LOG_ERR)) {
        if (line.rfind("Could not start the daemon", 0) == 0 && line.find("command") == std::string::npos)
            ladder.push_back(line);
    }
    EXPECT_EQ(ladder, expected);
}

TEST_F(UpdaterTest, FailedCopyStillRestartsTheDaemon)
{
    Write(staged + "/usr/sbin/tool", "new");
    Write(root + "/usr", "not a folder");
    EXPECT_EQ(Updater::RunUpdate(host, "/usr/sbin/vexholm", 4711), 1);
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Error while copying update -102"));
    EXPECT_EQ(calls, (std::vector<std::string>{"service vexholm start"}));

    calls.clear();
    fs::remove(root + "/usr");
    EXPECT_EQ(Updater::RunUpdate(host, "/usr/sbin/vexholm", 4711), 0);
    EXPECT_EQ(Read(root + "/usr/sbin/tool"), "new");
}

}  // namespace
