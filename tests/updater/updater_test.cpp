// The updater library in temporary folders: a root of the test's own, recorded commands and
// signals, and no real sleeps. Mount-namespace cases (a full or read-only file system) are
// skipped where the process cannot make one.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance_lock.h"
#include "platform/scope_guard.h"
#include "platform/unique_fd.h"
#include "platform/update_bounds.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/open_hold.h"
#include "support/sandbox.h"
#include "updater/updater.h"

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
        host.resultFile = folder / "update-result";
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
        host.instanceLockFile = folder / "vexholm.id";
    }

    // The updater's run after it detached, with the instance lock it took before.
    int Update()
    {
        return Updater::RunUpdate(host, "/usr/sbin/vexholm", 4711, Util::TakeInstanceLock(host.instanceLockFile));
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

// A folder link a user planted in a folder every user may write (as /var/tmp) is never reached:
// nothing is written below such a folder. Once the folder is root's alone, the user's link is
// still not followed, though it leads inside the root; the daemon is started again after each
// refused copy. Root's link is used where it leads.
TEST_F(UpdaterTest, FolderLinkAUserPlantedIsNotFollowed)
{
    fs::create_directories(root + "/var/tmp");
    ASSERT_EQ(::chmod((root + "/var/tmp").c_str(), 01777), 0);
    fs::create_directories(root + "/etc/cron.d");
    const std::string link = root + "/var/tmp/vexholm-cache";
    fs::create_symlink("../../etc/cron.d", link);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    Write(staged + "/var/tmp/vexholm-cache/job", "job");

    EXPECT_EQ(Update(), 1);
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Destination folder " + root + "/var/tmp refused: writable by others"));
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Error while copying update -105"));
    EXPECT_TRUE(fs::is_empty(root + "/etc/cron.d"));
    EXPECT_EQ(calls, (std::vector<std::string>{"service vexholm start"}));

    ASSERT_EQ(::chmod((root + "/var/tmp").c_str(), 0755), 0);
    calls.clear();
    EXPECT_EQ(Update(), 1);
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Not following the symbolic link " + link));
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Error while copying update -102"));
    EXPECT_TRUE(fs::is_empty(root + "/etc/cron.d"));
    EXPECT_EQ(calls, (std::vector<std::string>{"service vexholm start"}));

    // The same link, root's, is used where it leads.
    ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
    EXPECT_EQ(Update(), 0);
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
        const int result = Update();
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
// only a link. A tree past the bound is refused with a log line before anything is written; the
// update fails.
TEST_F(UpdaterTest, TreePastTheWriteBoundIsRefusedBeforeTheCopy)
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
    EXPECT_EQ(Update(), 1);
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Error while copying update -103"));
    std::uintmax_t written = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_symlink() && entry.is_regular_file())
            written += entry.file_size();
    }
    EXPECT_EQ(written, 0u);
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
    ASSERT_EQ(::mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, "size=64k,mode=0755"), 0);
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

// The copy's result is left for the daemon it starts, failed or not.
TEST_F(UpdaterTest, FailedCopyStillRestartsTheDaemon)
{
    Write(staged + "/usr/sbin/tool", "new");
    Write(root + "/usr", "not a folder");
    EXPECT_EQ(Update(), 1);
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Error while copying update -102"));
    EXPECT_EQ(calls, (std::vector<std::string>{"service vexholm start"}));
    EXPECT_EQ(Read(host.resultFile), "-102\n");
    EXPECT_EQ(ModeOf(host.resultFile), 0600u);

    calls.clear();
    fs::remove(root + "/usr");
    EXPECT_EQ(Update(), 0);
    EXPECT_EQ(Read(root + "/usr/sbin/tool"), "new");
    EXPECT_EQ(Read(host.resultFile), "0\n");
}

constexpr uid_t kUser = 1234;

bool GiveTo(const std::string& path, uid_t user, gid_t group, mode_t mode)
{
    return ::lchown(path.c_str(), user, group) == 0 && ::chmod(path.c_str(), mode) == 0;
}

// Files of the tree, recursively, whose content is the text.
std::vector<std::string> FilesHolding(const std::string& tree, const std::string& text)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        if (!entry.is_symlink() && entry.is_regular_file() && Read(entry.path()) == text)
            found.push_back(entry.path());
    }
    return found;
}

// Every entry of the tree with its kind and mode, owner, and bytes or link target.
std::map<std::string, std::string> Snapshot(const std::string& tree)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        std::string what = std::to_string(status.st_mode) + " " + std::to_string(status.st_uid) + ":" +
            std::to_string(status.st_gid) + " ";
        if (S_ISREG(status.st_mode))
            what += Read(entry.path());
        else if (S_ISLNK(status.st_mode))
            what += fs::read_symlink(entry.path()).string();
        entries[entry.path()] = what;
    }
    return entries;
}

// Installed files that the staged tree replaces, before "opt/vendor" in the copy's order (a file
// of another owner, a setuid program), and a new one after it.
void StageOverInstalled(const std::string& root, const std::string& staged)
{
    Write(root + "/etc/vexholm/kept", "old kept", 0600);
    ASSERT_EQ(::chown((root + "/etc/vexholm/kept").c_str(), kUser, 4321), 0);
    Write(staged + "/etc/vexholm/kept", "new kept");
    Write(root + "/opt/aaa/helper", "old helper", 0755);
    ASSERT_EQ(::chmod((root + "/opt/aaa/helper").c_str(), 04755), 0);
    Write(staged + "/opt/aaa/helper", "new helper");
    Write(staged + "/usr/bin/newtool", "new tool");
}

// A destination folder in which a user could make or change an entry is not written into: owned
// by the user, or writable by others or another group, sticky or not (an entry a user makes there
// could take a name the copy writes); root's group's is. A folder on the way to it through root's
// link may be sticky: nobody but root can change root's entries there. The whole tree is checked
// first: a refusal changes no installed file, also those the copy would have replaced before it
// reached the refused folder, and the daemon is started again.
TEST_F(UpdaterTest, DestinationFolderAUserCouldChangeIsRefused)
{
    struct Case {
        const char* name;
        std::function<bool(const std::string& folder)> prepare;  // of root/opt/vendor, made 0755
        std::string fault;  // empty: copied
    };
    const std::string shared = root + "/opt/vendor";
    const std::string elsewhere = root + "/srv/vendor";
    const std::vector<Case> cases = {
        {"root's", [](const std::string&) { return true; }, ""},
        {"writable by root's group", [](const std::string& f) { return GiveTo(f, 0, 0, 0775); }, ""},
        {"sticky, writable by everyone", [](const std::string& f) { return GiveTo(f, 0, 0, 01777); },
         "writable by others"},
        {"sticky, writable by the user's group", [](const std::string& f) { return GiveTo(f, 0, kUser, 01775); },
         "writable by group 1234"},
        {"owned by the user", [](const std::string& f) { return GiveTo(f, kUser, kUser, 0755); }, "owned by user 1234"},
        {"writable by everyone", [](const std::string& f) { return GiveTo(f, 0, 0, 0777); }, "writable by others"},
        {"writable by the user's group", [](const std::string& f) { return GiveTo(f, 0, kUser, 0775); },
         "writable by group 1234"},
        {"writable through an ACL", [](const std::string& f) { return GrantWriteThroughAcl(f, kUser); },
         "writable through its ACL"},
        // A link of root's is followed only while every folder on its way is root's alone.
        {"root's link through a folder everyone may write",
         [&](const std::string& f) {
             fs::create_directories(elsewhere);
             fs::remove(f);
             fs::create_directory_symlink("../srv/vendor", f);
             return GiveTo(root + "/srv", 0, 0, 0777);
         },
         root + "/srv writable by others"},
        {"root's link through a sticky folder everyone may write",
         [&](const std::string& f) {
             fs::create_directories(elsewhere);
             fs::remove(f);
             fs::create_directory_symlink("../srv/vendor", f);
             return GiveTo(root + "/srv", 0, 0, 01777);
         },
         ""},
        {"root's link to a sticky folder everyone may write",
         [&](const std::string& f) {
             fs::create_directories(elsewhere);
             fs::remove(f);
             fs::create_directory_symlink("../srv/vendor", f);
             return GiveTo(elsewhere, 0, 0, 01777);
         },
         "writable by others"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(root);
        fs::remove_all(staged);
        StageOverInstalled(root, staged);
        Write(staged + "/opt/vendor/tool", "tool");
        fs::create_directories(shared);
        ::chmod(shared.c_str(), 0755);
        calls.clear();
        Support::ClearLog();
        if (!test.prepare(shared)) {
            std::cout << test.name << ": cannot be made on this file system\n";
            continue;
        }
        const std::map<std::string, std::string> installed = Snapshot(root);
        const int result = Update();
        EXPECT_EQ(calls, (std::vector<std::string>{"service vexholm start"}));
        if (test.fault.empty()) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(Read(shared + "/tool"), "tool");
            EXPECT_EQ(Read(root + "/etc/vexholm/kept"), "new kept");
            EXPECT_EQ(Read(root + "/usr/bin/newtool"), "new tool");
            continue;
        }
        EXPECT_EQ(result, 1);
        EXPECT_TRUE(Support::Logged(LOG_ERR, "Destination folder " + shared + " refused: " + test.fault));
        EXPECT_TRUE(Support::Logged(LOG_ERR, "Error while copying update -105"));
        EXPECT_EQ(Read(host.resultFile), "-105\n");
        EXPECT_EQ(Snapshot(root), installed);
    }
}

// The copy makes each link under a temporary name beside it, which may be taken already: by an
// entry of the package, by one of root's in the destination folder, or by a user's entry (a file,
// a folder or a link) in a sticky folder everyone may write to. The package's entry is installed
// as its own, root's stays as it was, and the tree is copied whole; the sticky folder is refused
// before the first write.
TEST_F(UpdaterTest, TakenTemporaryLinkNameNeverFailsTheCopyAfterItsFirstWrite)
{
    const std::string vendor = root + "/opt/vendor";
    const std::string taken = "/opt/vendor/.vexholm-update.link";
    const std::pair<const char*, std::function<void(const std::string&)>> kinds[] = {
        {"file", [](const std::string& path) { Write(path, "taken"); }},
        {"folder", [](const std::string& path) { Write(path + "/inside", "taken"); }},
        {"link", [](const std::string& path) { fs::create_symlink("elsewhere", path); }},
    };
    // The entry's kind and what it holds.
    const auto entry = [](const std::string& path) {
        std::error_code error;
        if (fs::is_symlink(path, error))
            return "link " + fs::read_symlink(path, error).string();
        if (fs::is_directory(path, error))
            return "folder " + Read(path + "/inside");
        return Exists(path) ? "file " + Read(path) : std::string("none");
    };
    struct Place {
        const char* name;
        std::function<std::string()> prepare;  // where the taken name is
        bool refused;
    };
    const std::vector<Place> places = {
        {"in the package", [&] { return staged + taken; }, false},
        {"root's, in the destination", [&] { return root + taken; }, false},
        {"a user's, in a sticky destination",
         [&] {
             EXPECT_TRUE(GiveTo(vendor, 0, 0, 01777));
             return root + taken;
         },
         true},
    };
    for (const Place& place : places) {
        for (const auto& [kind, make] : kinds) {
            SCOPED_TRACE(std::string(place.name) + ", " + kind);
            fs::remove_all(root);
            fs::remove_all(staged);
            StageOverInstalled(root, staged);
            Write(staged + "/opt/vendor/tool", "tool");
            fs::create_symlink("tool", staged + "/opt/vendor/alias");
            fs::create_directories(vendor);
            const std::string path = place.prepare();
            make(path);
            if (place.refused) {
                ASSERT_EQ(::lchown(path.c_str(), kUser, kUser), 0);
                if (std::string(kind) == "folder") {
                    ASSERT_EQ(::lchown((path + "/inside").c_str(), kUser, kUser), 0);
                }
            }
            const std::string before = entry(path);
            const std::map<std::string, std::string> installed = Snapshot(root);
            calls.clear();
            Support::ClearLog();

            const int result = Update();
            EXPECT_EQ(calls, (std::vector<std::string>{"service vexholm start"}));
            if (place.refused) {
                EXPECT_EQ(result, 1);
                EXPECT_TRUE(Support::Logged(LOG_ERR, "Destination folder " + vendor + " refused: writable by others"));
                EXPECT_EQ(Read(host.resultFile), "-105\n");
                EXPECT_EQ(Snapshot(root), installed);
                continue;
            }
            EXPECT_EQ(result, 0);
            EXPECT_EQ(entry(root + taken), before);
            EXPECT_EQ(entry(vendor + "/alias"), "link tool");
            EXPECT_EQ(Read(vendor + "/tool"), "tool");
            EXPECT_EQ(Read(root + "/etc/vexholm/kept"), "new kept");
            EXPECT_EQ(Read(root + "/usr/bin/newtool"), "new tool");
            for (const auto& made : fs::directory_iterator(vendor)) {
                EXPECT_EQ(made.path().filename().string().rfind(".vexholm-update.link.", 0), std::string::npos)
                    << made.path();
            }
        }
    }
}

// Whatever refuses the tree, it is refused before the first file is written: a file where a
// folder goes, a folder where a file goes, a user's link where a folder goes, more bytes than
// the bound. Each comes after installed files the copy replaces; none of them changes.
TEST_F(UpdaterTest, RefusedTreeChangesNoInstalledFile)
{
    const std::string vendor = root + "/opt/vendor";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        int refused;
    };
    const std::vector<Case> cases = {
        {"a file where a folder goes",
         [&] {
             Write(vendor, "a file");
             Write(staged + "/opt/vendor/tool", "tool");
         },
         Updater::kNotAFolder},
        {"a folder where a file goes",
         [&] {
             fs::create_directories(vendor + "/tool");
             Write(staged + "/opt/vendor/tool", "tool");
         },
         Updater::kDestinationUnwritable},
        {"a folder where a link goes",
         [&] {
             fs::create_directories(vendor + "/alias");
             fs::create_directories(staged + "/opt/vendor");
             fs::create_symlink("tool", staged + "/opt/vendor/alias");
         },
         Updater::kDestinationUnwritable},
        {"a user's link where a folder goes",
         [&] {
             fs::create_directories(root + "/srv");
             fs::create_directory_symlink("../srv", vendor);
             ASSERT_EQ(::lchown(vendor.c_str(), kUser, kUser), 0);
             Write(staged + "/opt/vendor/tool", "tool");
         },
         Updater::kNotAFolder},
        {"past the byte bound",
         [&] {
             host.maxCopyBytes = 64;
             Write(staged + "/opt/vendor/big", std::string(64, 'x'));
         },
         Updater::kCopyBoundPassed},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(root);
        fs::remove_all(staged);
        fs::create_directories(root);
        host.maxCopyBytes = Util::kMaxUpdateTreeBytes;
        StageOverInstalled(root, staged);
        test.prepare();
        calls.clear();
        Support::ClearLog();
        const std::map<std::string, std::string> installed = Snapshot(root);

        EXPECT_EQ(Update(), 1);
        EXPECT_TRUE(Support::Logged(LOG_ERR, "Error while copying update " + std::to_string(test.refused)));
        EXPECT_EQ(Read(host.resultFile), std::to_string(test.refused) + "\n");
        EXPECT_EQ(calls, (std::vector<std::string>{"service vexholm start"}));
        EXPECT_EQ(Snapshot(root), installed);
    }
}

// The instance lock is held from before the daemon is stopped until it is started again, which
// takes it; without the lock nothing is copied.
TEST_F(UpdaterTest, InstanceLockIsHeldUntilTheDaemonIsStartedAgain)
{
    const auto lockFree = [this] { return Util::TakeInstanceLock(host.instanceLockFile).Get() >= 0; };
    std::vector<std::string> seen;  // each stop probe and command, and whether the lock was free then
    host.signal = [&, signal = host.signal](pid_t process, int number) {
        seen.push_back(std::string("probe, lock free: ") + (lockFree() ? "yes" : "no"));
        return signal(process, number);
    };
    host.run = [&, run = host.run](const std::vector<std::string>& command) {
        seen.push_back(command.front() + ", lock free: " + (lockFree() ? "yes" : "no"));
        return run(command);
    };
    Write(staged + "/etc/payload", "payload");
    EXPECT_EQ(Update(), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"probe, lock free: no", "service, lock free: yes"}));
    EXPECT_EQ(Read(root + "/etc/payload"), "payload");
    EXPECT_TRUE(lockFree());

    fs::remove_all(root);
    fs::create_directories(root);
    calls.clear();
    EXPECT_EQ(Updater::RunUpdate(host, "/usr/sbin/vexholm", 4711, Util::UniqueFd()), 1);
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Error while copying update -107"));
    EXPECT_EQ(Read(host.resultFile), "-107\n");
    EXPECT_FALSE(Exists(root + "/etc"));
    EXPECT_EQ(calls, (std::vector<std::string>{"service vexholm start"}));
}

// The copy is held at the open of a staged file, as a slow disk would hold it, while the staged
// tree changes: an entry that vanished or is no longer the one the check found fails the copy with
// its own error, never 0, and the daemon is started again. Meanwhile the instance lock stays held,
// so a daemon started then ends without clearing the staging folder.
TEST_F(UpdaterTest, StagedTreeChangingUnderTheCopyFailsIt)
{
    if (!PrivateMounts())
        GTEST_SKIP() << "needs a private mount namespace";
    const std::string disk = folder / "staging-disk";
    fs::create_directories(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m,mode=0755"), 0);
    const auto unmount = Util::MakeScopeGuard([&disk] { ::umount2(disk.c_str(), MNT_DETACH); });
    host.updateFolder = disk + "/update";
    const std::string update = host.updateFolder;
    struct Case {
        const char* name;
        std::function<void()> change;  // while the copy is held at b/file5
        int result;
    };
    const std::vector<Case> cases = {
        {"nothing changes", [] {}, Updater::kCopyDone},
        {"a later folder removed", [&] { fs::remove_all(update + "/c"); }, Updater::kStagedEntryUnreadable},
        {"the folder being copied removed", [&] { fs::remove_all(update + "/b"); }, Updater::kStagedEntryUnreadable},
        {"a later file removed", [&] { fs::remove(update + "/b/file7"); }, Updater::kStagedEntryUnreadable},
        {"a later file replaced",
         [&] {
             fs::remove(update + "/c/file0");
             Write(update + "/c/file0", "other");
         },
         Updater::kStagedEntryUnreadable},
        {"a later folder replaced by a file",
         [&] {
             fs::remove_all(update + "/c");
             Write(update + "/c", "a file");
         },
         Updater::kStagedEntryUnreadable},
    };
    const auto content = [](const std::string& part, int i) { return part + std::to_string(i); };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(root);
        fs::create_directories(root);
        fs::remove_all(update);
        for (const std::string part : {"a", "b", "c"}) {
            for (int i = 0; i < 10; ++i)
                Write(update + "/" + part + "/file" + std::to_string(i), content(part, i));
        }
        ::chmod(update.c_str(), 0750);
        calls.clear();
        Support::ClearLog();
        Support::OpenHold hold(disk, "/update/b/file5");
        if (const std::string error = hold.Start(); !error.empty())
            GTEST_SKIP() << error;

        int result = 1;
        std::thread copy([&] { result = Update(); });
        EXPECT_NE(hold.WaitHeld(), 0);
        errno = 0;
        EXPECT_LT(Util::TakeInstanceLock(host.instanceLockFile).Get(), 0);
        EXPECT_EQ(errno, EWOULDBLOCK);
        EXPECT_EQ(Read(root + "/a/file9"), "a9");
        EXPECT_FALSE(Exists(root + "/c"));
        test.change();
        hold.Release();
        copy.join();

        EXPECT_EQ(result, test.result == Updater::kCopyDone ? 0 : 1);
        EXPECT_EQ(Read(host.resultFile), std::to_string(test.result) + "\n");
        EXPECT_EQ(calls, (std::vector<std::string>{"service vexholm start"}));
        if (test.result != Updater::kCopyDone) {
            EXPECT_TRUE(Support::Logged(LOG_ERR, "Error while copying update " + std::to_string(test.result)));
            continue;
        }
        for (const std::string part : {"a", "b", "c"}) {
            for (int i = 0; i < 10; ++i)
                EXPECT_EQ(Read(root + "/" + part + "/file" + std::to_string(i)), content(part, i));
        }
    }
}

// The staging folder is copied only while nobody but root can change what its path names: a
// parent a user may write to refuses it, unless the parent is sticky.
TEST_F(UpdaterTest, StagingFolderWhosePathAUserCouldChangeIsNotCopied)
{
    const std::string parent = folder / "var";
    host.updateFolder = parent + "/update";
    struct Case {
        const char* name;
        gid_t group;
        mode_t mode;
        std::string fault;  // empty: copied
    };
    const std::vector<Case> cases = {
        {"parent 0755 root", 0, 0755, ""},
        {"parent 1777 root", 0, 01777, ""},
        {"parent 0777 root", 0, 0777, parent + " writable by others"},
        {"parent 0775 root:1234", kUser, 0775, parent + " writable by group 1234"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(root);
        fs::create_directories(root);
        fs::remove_all(parent);
        Write(host.updateFolder + "/etc/payload", "payload");
        ::chmod(host.updateFolder.c_str(), 0750);
        ASSERT_TRUE(GiveTo(parent, 0, test.group, test.mode));
        Support::ClearLog();
        const int result = Update();
        if (test.fault.empty()) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(Read(root + "/etc/payload"), "payload");
            continue;
        }
        EXPECT_EQ(result, 1);
        EXPECT_TRUE(Support::Logged(LOG_ERR, "Update folder " + host.updateFolder + " refused: " + test.fault));
        EXPECT_EQ(Read(host.resultFile), "-104\n");
        EXPECT_FALSE(Exists(root + "/etc"));
    }
}

// renameat2's flag that swaps two names at once.
constexpr unsigned kRenameExchange = 2;

// A process of the user's (uid and gid 1234) that waits for the first of the events in a folder
// it watches (inotify), then renames (renameat2 with the flags given: kRenameExchange swaps two
// names at once, 0 moves an entry to a free name) and reports the rename's errno, 0 when it
// renamed. Killed when it is dropped.
class UserSwap {
public:
    UserSwap(const std::string& watched, std::uint32_t events, const std::string& from, const std::string& to,
             unsigned flags)
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        std::fflush(nullptr);
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ends[0]);
            const auto say = [&](const char* text) { (void)!::write(ends[1], text, std::strlen(text)); };
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
                ::setresuid(kUser, kUser, kUser) != 0) {
                say("no-user");
                ::_exit(1);
            }
            const int watch = ::inotify_init1(IN_CLOEXEC);
            if (watch < 0 || ::inotify_add_watch(watch, watched.c_str(), events) < 0) {
                say("no-watch");
                ::_exit(1);
            }
            say("ready;");
            alignas(inotify_event) char buffer[4096];
            while (::read(watch, buffer, sizeof buffer) <= 0) { }
            const long swapped = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
            say((std::to_string(swapped == 0 ? 0 : errno) + "\n").c_str());
            ::_exit(0);
        }
        ::close(ends[1]);
        if (child_ < 0)
            ::close(ends[0]);
        else
            output_ = ends[0];
    }
    ~UserSwap()
    {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        if (output_ >= 0)
            ::close(output_);
    }
    UserSwap(const UserSwap&) = delete;
    UserSwap& operator=(const UserSwap&) = delete;

    // What it wrote so far, waiting up to the limit for more when `until` is not in it yet.
    std::string Said(const std::string& until, std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (output_ >= 0 && said_.find(until) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[64];
            const ssize_t got = ::read(output_, buffer, sizeof buffer);
            if (got <= 0)
                break;
            said_.append(buffer, static_cast<std::size_t>(got));
        }
        return said_;
    }
    // The swap's errno once it tried, waiting up to the limit; none while it waits for an event.
    std::optional<int> Swap(std::chrono::milliseconds limit)
    {
        const std::string text = Said("\n", limit);
        const std::size_t start = text.find("ready;");
        if (start == std::string::npos || text.find('\n') == std::string::npos)
            return std::nullopt;
        return std::stoi(text.substr(start + 6));
    }

private:
    pid_t child_ = -1;
    int output_ = -1;
    std::string said_;
};

// A user swaps the staged tree for a tree of theirs, or a destination folder for a link out of the
// root, at the first file event in the destination folder; or makes an entry where the copy writes
// a file later, at its first file event elsewhere. Where a folder lets the user do so, the copy is
// refused before it writes anything; where a sticky folder on the way keeps root's entries in
// place, the swap fails and the copy installs what root staged. Nothing of the user's tree is
// installed and nothing is written outside the root.
TEST_F(UpdaterTest, UserSwappingAtTheFirstFileEventChangesNothing)
{
    // The user reaches the folders the test makes, whatever the umask the test was started with.
    const mode_t savedMask = ::umask(022);
    const auto restore = Util::MakeScopeGuard([savedMask] { ::umask(savedMask); });
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
    const std::string parent = folder / "var";
    const std::string outside = folder / "outside";
    const std::string vendor = root + "/opt/vendor";
    const std::string cache = root + "/var/tmp/cache";
    const auto stage = [&](const std::string& tree, const std::string& where, const std::string& text) {
        for (int i = 0; i < 20; ++i)
            Write(tree + where + "/file" + std::to_string(i), text);
    };
    const auto giveTree = [](const std::string& tree) {
        bool given = GiveTo(tree, kUser, kUser, 0755);
        for (const auto& entry : fs::recursive_directory_iterator(tree))
            given = given && ::lchown(entry.path().c_str(), kUser, kUser) == 0;
        return given;
    };
    struct SwapNames {
        std::string watched;
        std::uint32_t events;
        std::string from, to;
        unsigned flags = kRenameExchange;
    };
    struct Case {
        const char* name;
        std::function<SwapNames()> prepare;
        int refused;  // the copy's error; 0: copied
        std::string installed;  // the folder the staged files land in when copied
    };
    // The staged tree in a parent of the mode given, the user's own tree beside it.
    const auto stagedIn = [&](gid_t group, mode_t mode) {
        return [&, group, mode] {
            host.updateFolder = parent + "/update";
            stage(host.updateFolder, "/opt/vendor", "staged");
            ::chmod(host.updateFolder.c_str(), 0750);
            stage(parent + "/theirs", "/opt/vendor", "theirs");
            EXPECT_TRUE(giveTree(parent + "/theirs"));
            fs::create_directories(vendor);
            EXPECT_TRUE(GiveTo(parent, 0, group, mode));
            // At the first file the copy makes in the destination.
            return SwapNames{vendor, IN_CREATE, host.updateFolder, parent + "/theirs"};
        };
    };
    // A destination folder owned as given in a sticky /var/tmp, the user's link out of the root beside
    // it; the staged tree reaches it as /var/tmp/cache, or through root's link /opt/cache.
    const auto cacheOwnedBy = [&](uid_t user, bool throughLink) {
        return [&, user, throughLink] {
            stage(staged, throughLink ? "/opt/cache" : "/var/tmp/cache", "staged");
            fs::create_directories(cache);
            if (throughLink) {
                fs::create_directories(root + "/opt");
                fs::create_directory_symlink("../var/tmp/cache", root + "/opt/cache");
            }
            EXPECT_TRUE(GiveTo(root + "/var/tmp", 0, 0, 01777));
            EXPECT_TRUE(GiveTo(cache, user, user, 0755));
            fs::create_directory_symlink(outside, cache + "-link");
            EXPECT_EQ(::lchown((cache + "-link").c_str(), kUser, kUser), 0);
            // Once the first file is in place, so that the files after it would follow the link.
            return SwapNames{cache, IN_MOVED_TO, cache, cache + "-link"};
        };
    };
    // A sticky destination folder of root's that everyone may write to, where the user moves a folder
    // of theirs to the name of the last staged file as soon as the copy makes its first file, in
    // /opt/vendor, which comes first.
    const auto entryInStickyFolder = [&] {
        const std::string shared = root + "/var/shared";
        stage(staged, "/opt/vendor", "staged");
        stage(staged, "/var/shared", "staged");
        fs::create_directories(vendor);
        fs::create_directories(shared + "/mine");
        EXPECT_TRUE(GiveTo(shared, 0, 0, 01777));
        EXPECT_TRUE(GiveTo(shared + "/mine", kUser, kUser, 0755));
        return SwapNames{vendor, IN_CREATE, shared + "/mine", shared + "/file9", 0};
    };
    const std::vector<Case> cases = {
        {"staged tree, parent 0777 root", stagedIn(0, 0777), Updater::kStagingFolderRefused, ""},
        {"staged tree, parent 0775 root:1234", stagedIn(kUser, 0775), Updater::kStagingFolderRefused, ""},
        {"staged tree, parent 1777 root", stagedIn(0, 01777), 0, vendor},
        {"destination folder of the user's", cacheOwnedBy(kUser, false), Updater::kDestinationFolderRefused, ""},
        {"destination folder of root's in a sticky folder", cacheOwnedBy(0, false), Updater::kDestinationFolderRefused,
         ""},
        {"destination folder of root's in a sticky folder, through root's link", cacheOwnedBy(0, true), 0, cache},
        {"an entry the user makes in a sticky destination folder", entryInStickyFolder,
         Updater::kDestinationFolderRefused, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        host.updateFolder = staged;
        fs::remove_all(root);
        fs::remove_all(staged);
        fs::remove_all(parent);
        fs::remove_all(outside);
        fs::create_directories(root);
        fs::create_directories(staged);
        fs::create_directories(outside);
        ::chmod(outside.c_str(), 0700);
        Support::ClearLog();
        const SwapNames swap = test.prepare();
        UserSwap user(swap.watched, swap.events, swap.from, swap.to, swap.flags);
        ASSERT_NE(user.Said("ready;").find("ready;"), std::string::npos) << user.Said("");

        const int result = Update();
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_TRUE(FilesHolding(root, "theirs").empty());
        if (test.refused != 0) {
            EXPECT_EQ(result, 1);
            EXPECT_TRUE(Support::Logged(LOG_ERR, "Error while copying update " + std::to_string(test.refused)));
            EXPECT_TRUE(FilesHolding(root, "staged").empty());
            // Refused before the copy touched the folder the user watches.
            EXPECT_FALSE(user.Swap(std::chrono::milliseconds(0)));
            continue;
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(FilesHolding(test.installed, "staged").size(), 20u);
        // The user tried at the first event, and the sticky folder kept root's entry in place.
        EXPECT_EQ(user.Swap(std::chrono::seconds(60)), EPERM);
    }
}

}  // namespace
