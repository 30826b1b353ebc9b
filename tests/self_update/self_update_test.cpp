// The self-update against the fake management service, which also serves the package: real
// tar, gzip, md5sum and python3 make the packages; the updater is a stub script in the test's
// folder, the staging folder too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/configuration.h"
#include "config/device_identity.h"
#include "config/persistent_storage.h"
#include "platform/live_groups.h"
#include "platform/scope_guard.h"
#include "platform/stop_token.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"
#include "platform/util_factory.h"
#include "self_update/self_update.h"
#include "service/connection.h"
#include "support/child_process.h"
#include "support/exchange_support.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "version.h"

namespace {

namespace fs = std::filesystem;
using ServiceTest::kServiceHost;

constexpr char kDaemonPath[] = "/opt/vexholm agent/vexholm";

std::string Quoted(const std::string& text)
{
    return "'" + text + "'";
}

// Files written by this process stop at the limit (the write fails, as on a full disk).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        if (bytes == RLIM_INFINITY)
            return;
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, saved_.rlim_max};
        set_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
        EXPECT_TRUE(set_);
    }
    ~FileSizeLimit()
    {
        if (!set_)
            return;
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
    bool set_ = false;
};

// A gzip'ed tar written by python3's tarfile (pax format) from entries given as Python source:
// add(name, kind, data, link, mode=m, pax={...}) and, for a hard link that carries data,
// add(..., carried=n) with n bytes of it.
void MakeTar(const std::string& script, const std::string& package, const std::string& entries)
{
    Support::WriteText(script,
                       "import io, sys, tarfile\n"
                       "t = tarfile.open(sys.argv[1], 'w:gz')\n"
                       "def add(name, kind=tarfile.REGTYPE, data=b'', link='', carried=0, mode=0o755, pax={}):\n"
                       "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.pax_headers = dict(pax)\n"
                       "    if carried: i.pax_headers['size'] = str(carried); data = b'c' * carried\n"
                       "    i.size = len(data); i.mode = mode\n"
                       "    t.addfile(i, io.BytesIO(data) if data else None)\n" +
                           entries + "\nt.close()\n");
    ASSERT_EQ(std::system((std::string(VEXHOLM_PYTHON3) + " " + Quoted(script) + " " + Quoted(package)).c_str()), 0);
}

// Makes folder/into anew (mode 0750) and the package from the entries, and unpacks it from inside
// that folder as the daemon does; true when the unpack failed. The log holds its lines alone.
bool UnpackAnew(const Support::TempFolder& folder, const std::string& entries,
                const UnpackBounds& bounds = UnpackBounds())
{
    const std::string into = folder / "into";
    fs::remove_all(into);
    if (::mkdir(into.c_str(), 0750) != 0 || ::chmod(into.c_str(), 0750) != 0)
        return true;
    MakeTar(folder / "make.py", folder / "package.tar.gz", entries);
    Support::ClearLog();
    const fs::path cwd = fs::current_path();
    const auto back = Util::MakeScopeGuard([&] { fs::current_path(cwd); });
    fs::current_path(into);
    return extract_update_archive(folder / "package.tar.gz", bounds);
}

// The unpack on its own, into a folder of the test, with a bound of kilobytes: what a package
// costs is what the updater will write, name by name.
TEST(UpdateUnpack, LinksCountAsTheUpdaterWillCopyThem)
{
    const Support::TempFolder folder;
    const std::string into = folder / "into";
    struct Case {
        const char* name;
        std::string entries;
        bool fails;
    };
    const std::string file = "add('a', data=b'x' * 16384)\n";
    const std::vector<Case> cases = {
        {"hard links at their file's size", file + "for i in range(4): add('h%d' % i, tarfile.LNKTYPE, link='a')",
         true},
        {"hard links within the bound", file + "for i in range(2): add('h%d' % i, tarfile.LNKTYPE, link='a')", false},
        {"symbolic links and hard links past the bound",
         file +
             "for i in range(20): add('s%d' % i, tarfile.SYMTYPE, link='a')\n"
             "for i in range(4): add('h%d' % i, tarfile.LNKTYPE, link='a')",
         true},
        {"symbolic links cost nothing", file + "for i in range(20): add('s%d' % i, tarfile.SYMTYPE, link='a')", false},
        // The carried data lands in every name of the file: three names of 24 KiB.
        {"hard link carrying data past the bound",
         "add('a', data=b'x')\nadd('c', tarfile.LNKTYPE, link='a')\nadd('b', tarfile.LNKTYPE, link='a', carried=24576)",
         true},
        {"hard link carrying data within the bound",
         "add('a', data=b'x')\nadd('c', tarfile.LNKTYPE, link='a')\nadd('b', tarfile.LNKTYPE, link='a', carried=16384)",
         false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(UnpackAnew(folder, test.entries, UnpackBounds{65536, 100}), test.fails);
        EXPECT_EQ(Support::Logged(LOG_ERR, "Update archive unpacks to more than 65536 bytes"), test.fails);
        if (test.fails)
            continue;
        for (const auto& entry : fs::directory_iterator(into)) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(entry.is_symlink(), name[0] == 's') << name;
            if (!entry.is_symlink()) {
                EXPECT_EQ(entry.file_size(), 16384u) << name;
            }
        }
    }
}

bool HasAccessAcl(const std::string& path)
{
    return ::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

// The file's inode flags (chattr); 0 where the file system keeps none.
int InodeFlags(const std::string& path)
{
    const Util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    int flags = 0;
    return file.Get() >= 0 && ::ioctl(file.Get(), FS_IOC_GETFLAGS, &flags) == 0 ? flags : 0;
}

// Whether the folder's file system keeps the immutable flag (tmpfs may not): where it does not, a
// test shows only that no flag is restored.
bool ImmutableFlagKept(const std::string& folder)
{
    const std::string probe = folder + "/immutable-probe";
    Support::WriteText(probe, "");
    const Util::UniqueFd file(::open(probe.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    bool kept = false;
    if (file.Get() >= 0 && ::ioctl(file.Get(), FS_IOC_GETFLAGS, &flags) == 0) {
        int set = flags | FS_IMMUTABLE_FL;
        kept = ::ioctl(file.Get(), FS_IOC_SETFLAGS, &set) == 0;
        if (kept)
            ::ioctl(file.Get(), FS_IOC_SETFLAGS, &flags);
    }
    ::unlink(probe.c_str());
    return kept;
}

// Of what an entry carries only its mode lands on disk: no file flags, ACL or time, so nothing
// staged outlives the removal of the folder. Entries that name the folder itself ("./") leave it as
// it was made, whatever mode and ACL they carry.
TEST(UpdateUnpack, OnlyModesAreRestoredAndTheFolderKeepsItsOwn)
{
    const Support::TempFolder folder;
    const std::string into = folder / "into";
    if (!ImmutableFlagKept(folder.Path()))
        std::cout << "The immutable flag is not kept here: only its absence is shown\n";
    // Access ACLs that grant user 65534 write: one of the mode 0777, one of the mode 0750.
    EXPECT_FALSE(
        UnpackAnew(folder,
                   "everyone = {'SCHILY.acl.access': 'user::rwx,user:65534:rwx,group::rwx,mask::rwx,other::rwx'}\n"
                   "user = {'SCHILY.acl.access': 'user::rwx,user:65534:rwx,group::r-x,mask::rwx,other::---'}\n"
                   "add('.', tarfile.DIRTYPE, mode=0o777, pax=everyone)\n"
                   "add('././', tarfile.DIRTYPE, mode=0o777)\n"
                   "add('etc', tarfile.DIRTYPE, mode=0o750, pax=user)\n"
                   "add('etc/open', data=b'x', mode=0o750, pax=user)\n"
                   "add('etc/locked', data=b'x', mode=0o640, pax={'SCHILY.fflags': 'schg,sappnd,nodump'})"));

    const struct stat made = Support::StatOf(into);
    EXPECT_EQ(made.st_mode & 07777, 0750u);
    EXPECT_EQ(made.st_uid, 0u);
    EXPECT_FALSE(HasAccessAcl(into));
    EXPECT_EQ(Support::StatOf(into + "/etc").st_mode & 07777, 0750u);
    EXPECT_EQ(Support::StatOf(into + "/etc/open").st_mode & 07777, 0750u);
    EXPECT_EQ(Support::StatOf(into + "/etc/locked").st_mode & 07777, 0640u);
    for (const char* name : {"etc", "etc/open", "etc/locked"}) {
        EXPECT_FALSE(HasAccessAcl(into + "/" + name)) << name;
        EXPECT_NE(Support::StatOf(into + "/" + name).st_mtime, 0) << name;
    }
    EXPECT_EQ(InodeFlags(into + "/etc/locked") & (FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL), 0);
    std::error_code error;
    fs::remove_all(into, error);
    EXPECT_FALSE(error) << error.message();
}

// An entry whose path (or a hard link's file) holds more names or bytes than the bounds fails
// the unpack before the writer spends its time on it; "." names count as nothing.
TEST(UpdateUnpack, PathsPastTheBoundsAreRefused)
{
    const Support::TempFolder folder;
    const std::string into = folder / "into";
    const std::string depth = std::to_string(kMaxUpdatePathDepth);
    const std::string bytes = std::to_string(kMaxUpdatePathBytes);
    struct Case {
        const char* name;
        std::string entries;
        bool fails;
    };
    const std::vector<Case> cases = {
        {"as deep as the bound", "add('/'.join(['d'] * " + depth + "), data=b'x')", false},
        {"deeper than the bound", "add('/'.join(['d'] * (" + depth + " + 1)), data=b'x')", true},
        // 3001 nested folders, each an entry of its own: refused at the first one past the bound.
        {"nested folders far past the bound", "for i in range(1, 3002): add('/'.join(['d'] * i), tarfile.DIRTYPE)",
         true},
        {"as long as the bound", "add(('n' * 99 + '/') * 10 + 'f' * (" + bytes + " - 1000))", false},
        {"longer than the bound", "add(('n' * 99 + '/') * 10 + 'f' * (" + bytes + " - 999))", true},
        {"dot names count as nothing but bytes", "add('./' * 100 + 'f')", false},
        {"hard link naming its file by a path past the bound",
         "add('f', data=b'x')\nadd('h', tarfile.LNKTYPE, link='./' * (" + bytes + " // 2) + 'f')", true},
    };
    const std::string line =
        "Update archive holds a path deeper than " + depth + " names or longer than " + bytes + " bytes";
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(UnpackAnew(folder, test.entries), test.fails);
        EXPECT_EQ(Support::Logged(LOG_ERR, line), test.fails);
        // Nothing was written past the bound.
        std::size_t deepest = 0;
        for (auto entry = fs::recursive_directory_iterator(into); entry != fs::recursive_directory_iterator(); ++entry)
            deepest = std::max(deepest, static_cast<std::size_t>(entry.depth()) + 1);
        EXPECT_LE(deepest, kMaxUpdatePathDepth);
    }
}

class SelfUpdateTest : public ServiceTest::ExchangeTest {
protected:
    void SetUp() override
    {
        ExchangeTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        base = dir->Path();
        paths.stagingFolder = base + "/update";
        paths.installedUpdater = base + "/sbin/vexholm-update";
        paths.updateResult = base + "/update-result";
        fs::create_directories(base + "/sbin");
        fs::create_directories(base + "/served");
        Support::WriteText(paths.installedUpdater, "old updater");
        ::chmod(paths.installedUpdater.c_str(), 0755);
        fs::create_directories(base + "/state");
        identity = std::make_unique<Core::DeviceIdentity>(factory, base + "/state");
        ASSERT_TRUE(identity->Lock());
        // The daemon's side: its settings, path, process id and lock; a hand-over or a stop ends
        // its running state.
        env.configuration = []() -> Core::Configuration& { return Core::Configuration::Instance(); };
        env.connect = [] { return std::make_unique<Connection>(); };
        env.stopping = [this] { return running != 1; };
        env.daemonPath = [] { return std::string(kDaemonPath); };
        env.daemonPid = [] { return ::getpid(); };
        env.identity = [this] { return identity.get(); };
        env.handOver = [this] {
            skipShutdownNotification = true;
            running = 0;
        };
        storage = std::make_unique<Core::PersistentStorage>(base + "/state/agent.db");
        env.storage = [this] { return storage.get(); };
        cwd = fs::current_path();
    }

    void TearDown() override
    {
        if (!cwd.empty())
            fs::current_path(cwd);
        identity.reset();
        storage.reset();
        ExchangeTest::TearDown();
    }

    // The stub updater records its arguments, one a line, and exits with the status.
    std::string Stub(int status) const
    {
        return "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + Quoted(base + "/updater-arguments") + "\nexit " +
               std::to_string(status) + "\n";
    }

    // A package made by tar and gzip from the files given (path, content, mode), with the "./"
    // entry of a folder of the mode given.
    void MakePackage(const std::vector<std::tuple<std::string, std::string, mode_t>>& files, mode_t treeMode = 0755)
    {
        const std::string tree = base + "/tree";
        fs::remove_all(tree);
        for (const auto& [path, content, mode] : files) {
            fs::create_directories(fs::path(tree + "/" + path).parent_path());
            Support::WriteText(tree + "/" + path, content);
            ::chmod((tree + "/" + path).c_str(), mode);
        }
        fs::create_directories(tree);
        ::chmod(tree.c_str(), treeMode);
        ASSERT_EQ(std::system(("tar -C " + Quoted(tree) + " -cf - . | gzip > " + Quoted(Package())).c_str()), 0);
    }

    // A package written by python3's tarfile from a list of entries given as Python source.
    void MakePythonPackage(const std::string& entries) { MakeTar(base + "/make.py", Package(), entries); }

    // Offers a package of the updater and the sparse files that the shell commands (given the
    // tree's folder) make, archived by tar as sparse: a small package that unpacks large.
    void OfferSparseTree(const std::function<std::string(const std::string& tree)>& makeFiles)
    {
        const std::string tree = base + "/tree";
        fs::remove_all(tree);
        fs::create_directories(tree + "/usr/sbin");
        Support::WriteText(tree + "/usr/sbin/vexholm-update", Stub(0));
        ASSERT_EQ(std::system((makeFiles(tree) + " && tar -S -C " + Quoted(tree) + " -cf - . | gzip > " +
                               Quoted(Package()))
                                  .c_str()),
                  0);
        ASSERT_LT(fs::file_size(Package()), 64u * 1024);
        Offer();
    }

    std::string Package() const { return base + "/served/lupdate.tar.gz"; }
    std::string Md5() const { return Support::ShellOutput("md5sum " + Quoted(Package()) + " | cut -c1-32"); }

    // Offers the package with the checksum given (the real one when empty).
    void Offer(std::string md5 = "", const std::string& extra = "")
    {
        if (md5.empty())
            md5 = Md5();
        while (!md5.empty() && md5.back() == '\n')
            md5.pop_back();
        const std::string url = "https://" + fake->Address(kServiceHost) + "/lupdate.tar.gz";
        fake->SetScript("{\"update\": {\"ComputerType\": 2, \"CurrentVersion\": \"2024041802\", \"UpdateUrl\": \"" +
                        url + "\", \"UpdateMD5\": \"" + md5 + "\"}, \"files\": {\"/lupdate.tar.gz\": \"" + Package() +
                        "\"}" + extra + "}");
    }

    void WriteAutoUpdate(bool on)
    {
        std::string text = Support::ReadText("/etc/vexholm/config.xml");
        const std::size_t old = text.find("  <AutoUpdate>");
        if (old != std::string::npos)
            text.erase(old, text.find('\n', old) + 1 - old);
        text.insert(text.rfind("</config>"), std::string("  <AutoUpdate>") + (on ? "true" : "false") + "</AutoUpdate>\n");
        Support::WriteText("/etc/vexholm/config.xml", text);
        ASSERT_TRUE(Core::Configuration::Instance().Read());
    }

    // The try kept last.
    std::optional<Core::UpdateTry> Newest() const
    {
        const Core::UpdateTries kept = storage->GetUpdateTries();
        EXPECT_FALSE(kept.error);
        if (kept.tries.empty())
            return std::nullopt;
        return kept.tries.front();
    }

    bool LockFree() const
    {
        return std::system(("flock -n " + Quoted(base + "/state/vexholm.id") + " true").c_str()) == 0;
    }

    std::string base;
    fs::path cwd;
    SelfUpdatePaths paths;
    Util::UtilFactory factory;
    std::unique_ptr<Core::DeviceIdentity> identity;
    std::unique_ptr<Core::PersistentStorage> storage;
    std::atomic<int> running{1};
    std::atomic<bool> skipShutdownNotification{false};
    SelfUpdateEnvironment env;
};

TEST_F(SelfUpdateTest, HandsOverToTheNewUpdater)
{
    MakePackage({{"usr/sbin/vexholm-update", Stub(0), 0755}, {"etc/vexholm/payload", "payload", 0644}});
    Offer();
    EXPECT_EQ(check_for_update(UpdateCheck::Command, env, paths), 0);

    const ServiceTest::RecordedRequest check = OnlyRequest("CheckForUpdate");
    EXPECT_EQ(check.Value("info/ComputerType"), "2");
    EXPECT_EQ(check.Value("info/CurrentVersion"), Version::kBuildNumberText);
    EXPECT_EQ(check.Value("info/AgentArchitecture"), "ARM");
    EXPECT_EQ(check.Value("info/AgentOS"), "LINUX");
    EXPECT_EQ(fake->RequestsFor("GET").size(), 1u);
    // The new updater replaced the old one and ran with the daemon's path and process id.
    EXPECT_EQ(Support::ReadText(paths.installedUpdater), Stub(0));
    EXPECT_EQ(Support::StatOf(paths.installedUpdater).st_mode & 07777, 0755u);
    EXPECT_EQ(Support::ReadText(base + "/updater-arguments"),
              std::string(kDaemonPath) + "\n" + std::to_string(::getpid()) + "\n");
    EXPECT_FALSE(fs::exists(paths.stagingFolder + "/usr/sbin/vexholm-update"));
    EXPECT_FALSE(fs::exists(paths.stagingFolder + "/lupdate.tar.gz"));
    EXPECT_EQ(Support::ReadText(paths.stagingFolder + "/etc/vexholm/payload"), "payload");
    // The daemon stops without a shutdown notification and leaves the lock to the updater.
    EXPECT_EQ(running.load(), 0);
    EXPECT_TRUE(skipShutdownNotification.load());
    EXPECT_TRUE(LockFree());
}

// A package made with "tar -C folder ." from a folder of mode 0777 leaves the staging folder as
// the daemon made it (0770 under its umask 027), root's alone.
TEST_F(SelfUpdateTest, StagingFolderKeepsItsModeWhateverThePackageSays)
{
    MakePackage({{"usr/sbin/vexholm-update", Stub(0), 0755}, {"etc/cron.d/job", "job", 0644}}, 0777);
    Offer();
    const mode_t savedMask = ::umask(027);
    const auto restore = Util::MakeScopeGuard([savedMask] { ::umask(savedMask); });
    EXPECT_EQ(check_for_update(UpdateCheck::Command, env, paths), 0);
    EXPECT_FALSE(Support::ReadText(base + "/updater-arguments").empty());
    const struct stat status = Support::StatOf(paths.stagingFolder);
    EXPECT_EQ(status.st_mode & 07777, 0750u);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(Support::ReadText(paths.stagingFolder + "/etc/cron.d/job"), "job");
}

// The staging folder is used only while nobody but root can change what its path names: a parent
// a user may write to (unless it is sticky) refuses it before anything is downloaded, and the
// failure is kept. Under a umask of 0 the folder takes its parent's setgid group.
TEST_F(SelfUpdateTest, StagingFolderWhosePathAUserCouldChangeIsRefused)
{
    MakePackage({{"usr/sbin/vexholm-update", Stub(0), 0755}});
    Offer();
    const mode_t savedMask = ::umask(0);
    const auto restore = Util::MakeScopeGuard([this, savedMask] {
        ::umask(savedMask);
        ::chown(base.c_str(), 0, 0);
        ::chmod(base.c_str(), 0700);
    });
    struct Case {
        const char* name;
        gid_t group;
        mode_t mode;
        std::string fault;  // empty: the update hands over
    };
    const std::vector<Case> cases = {
        {"parent writable by another group", 65534, 02770, base + " writable by group 65534"},
        {"parent writable by others", 0, 0777, base + " writable by others"},
        {"parent writable by others, sticky", 0, 01777, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_EQ(::chown(base.c_str(), 0, test.group), 0);
        ASSERT_EQ(::chmod(base.c_str(), test.mode), 0);
        Support::ClearLog();
        running = 1;
        ASSERT_TRUE(identity->Lock());
        const std::size_t gets = fake->RequestsFor("GET").size();
        EXPECT_EQ(check_for_update(UpdateCheck::Command, env, paths), 0);
        if (test.fault.empty()) {
            EXPECT_EQ(running.load(), 0);
            EXPECT_EQ(Support::ReadText(paths.installedUpdater), Stub(0));
            continue;
        }
        const std::string line = "Update folder " + paths.stagingFolder + " refused: " + test.fault;
        EXPECT_TRUE(Support::Logged(LOG_ERR, line));
        EXPECT_EQ(fake->RequestsFor("GET").size(), gets);
        EXPECT_EQ(Support::ReadText(paths.installedUpdater), "old updater");
        EXPECT_FALSE(fs::exists(base + "/updater-arguments"));
        EXPECT_EQ(running.load(), 1);
        EXPECT_FALSE(LockFree());
        const std::optional<Core::UpdateTry> failed = Newest();
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->error, line);
    }
}

// A staged file with the immutable flag could not be removed: no flag is restored, and the next
// update stages and hands over again.
TEST_F(SelfUpdateTest, ImmutableEntryDoesNotBlockTheNextUpdate)
{
    if (!ImmutableFlagKept(base))
        std::cout << "The immutable flag is not kept here: only its absence is shown\n";
    const std::string stub = base + "/stub";
    Support::WriteText(stub, Stub(0));
    MakePythonPackage("add('usr/sbin/vexholm-update', data=open(" + Quoted(stub) +
                      ", 'rb').read())\n"
                      "add('etc/locked', data=b'x', pax={'SCHILY.fflags': 'schg'})");
    Offer();
    for (int update = 1; update <= 2; ++update) {
        SCOPED_TRACE(update);
        fs::remove(base + "/updater-arguments");
        running = 1;
        ASSERT_TRUE(identity->Lock());
        EXPECT_EQ(check_for_update(UpdateCheck::Command, env, paths), 0);
        EXPECT_FALSE(Support::ReadText(base + "/updater-arguments").empty());
        EXPECT_EQ(InodeFlags(paths.stagingFolder + "/etc/locked") & FS_IMMUTABLE_FL, 0);
    }
    EXPECT_FALSE(Support::Logged(LOG_ERR, "Failed to create update folder -1"));
    EXPECT_EQ(fake->RequestsFor("GET").size(), 2u);
}

// The updater inherits the descriptor that holds the instance lock: while it starts, nobody else
// can take the lock. One that takes over (exits 0) keeps the lock alone; after one that fails the
// daemon runs on with the lock it never let go.
TEST_F(SelfUpdateTest, HandOverNeverLetsTheLockGo)
{
    const std::string lock = base + "/state/vexholm.id";
    for (const int status : {0, 3}) {
        SCOPED_TRACE(status);
        running = 1;
        skipShutdownNotification = false;
        ASSERT_TRUE(identity->Lock());
        fs::remove(base + "/updater-files");
        MakePackage(
            {{"usr/sbin/vexholm-update",
              "#!/bin/sh\nfor fd in /proc/$$/fd/*; do readlink \"$fd\"; done > " + Quoted(base + "/updater-files") +
                  "\nflock -n " + Quoted(lock) + " true; echo \"lock free: $?\" >> " + Quoted(base + "/updater-files") +
                  "\nexit " + std::to_string(status) + "\n",
              0755}});
        Offer();
        Support::ClearLog();
        EXPECT_EQ(check_for_update(UpdateCheck::Command, env, paths), 0);
        const std::string seen = Support::ReadText(base + "/updater-files");
        EXPECT_NE(seen.find(lock + "\n"), std::string::npos) << seen;
        EXPECT_NE(seen.find("lock free: 1\n"), std::string::npos) << seen;
        EXPECT_EQ(running.load(), status == 0 ? 0 : 1);
        EXPECT_EQ(skipShutdownNotification.load(), status == 0);
        EXPECT_EQ(LockFree(), status == 0);
        EXPECT_EQ(identity->LockDescriptor() >= 0, status != 0);
        EXPECT_EQ(Support::Logged(LOG_ERR, "Error while running the updater 3"), status == 3);
    }
}

// A file that is no program: the start fails with its reason, the daemon runs on with its lock,
// and no group stays listed.
TEST_F(SelfUpdateTest, UpdaterThatCannotStartFailsTheUpdate)
{
    MakePackage({{"usr/sbin/vexholm-update", "not a program\n", 0755}});
    Offer();
    EXPECT_EQ(check_for_update(UpdateCheck::Command, env, paths), 0);
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Could not start the updater: Exec format error"));
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Error while running the updater -1"));
    EXPECT_EQ(running.load(), 1);
    EXPECT_FALSE(LockFree());
    EXPECT_EQ(Util::LiveGroups::Count(), 0u);
}

// Children of this process that ended and were never reaped.
int Zombies()
{
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string stat;
        std::getline(std::ifstream(entry.path() / "stat"), stat);
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long parent = 0;
        rest >> state >> parent;
        count += state == 'Z' && parent == ::getpid();
    }
    return count;
}

// A process that is gone (or ended, waiting for its new parent to reap it).
bool Ended(pid_t pid)
{
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// The stand-in leaves a child holding what its output was; it exits 0 at once: the daemon hands
// over at once, reaps it, and leaves the lock to the updater, which holds it in what it left running
// (the child inherited the descriptor) until that ends.
TEST_F(SelfUpdateTest, UpdaterLeavingAChildBehindHandsOverAtOnce)
{
    const std::string child = base + "/child-pid";
    MakePackage({{"usr/sbin/vexholm-update",
                  "#!/bin/sh\nsleep 300 &\necho $! > " + Quoted(child) + "\nexit 0\n", 0755}});
    Offer();
    std::future<int> check =
        std::async(std::launch::async, [this] { return check_for_update(UpdateCheck::Command, env, paths); });
    ASSERT_EQ(check.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(check.get(), 0);
    EXPECT_EQ(running.load(), 0);
    EXPECT_TRUE(skipShutdownNotification.load());
    EXPECT_EQ(identity->LockDescriptor(), -1);
    EXPECT_FALSE(LockFree());
    EXPECT_FALSE(Support::Logged(LOG_ERR, "Error while running the updater"));
    EXPECT_EQ(Zombies(), 0);
    const pid_t sleeper = std::stoi(Support::ReadText(child));
    ::kill(sleeper, SIGKILL);
    EXPECT_TRUE(Support::WaitUntil([&] { return Ended(sleeper) && LockFree(); }));
}

// A stand-in that never exits: past the bound its whole process group ends, the daemon runs on with
// its lock, and the next check runs. The script names its child only once it started it, renamed
// into place whole; a machine busy with other work may not run the script that far within a short
// bound, and the check then runs again with a longer one.
TEST_F(SelfUpdateTest, UpdaterThatNeverExitsIsEndedAfterTheBound)
{
    const std::string child = base + "/child-pid";
    MakePackage({{"usr/sbin/vexholm-update",
                  "#!/bin/sh\nsleep 300 &\necho $! > " + Quoted(child + ".new") + "\nmv " + Quoted(child + ".new") +
                      " " + Quoted(child) + "\nwait\n",
                  0755}});
    Offer();
    for (std::chrono::seconds bound{1}; !fs::exists(child) && bound <= std::chrono::seconds(64); bound *= 4) {
        paths.updaterRunBound = bound;
        EXPECT_EQ(check_for_update(UpdateCheck::Command, env, paths), 0);
        EXPECT_TRUE(Support::Logged(LOG_ERR, "Error while running the updater: no exit within " +
                                                 std::to_string(paths.updaterRunBound.count()) + " ms"));
        EXPECT_EQ(running.load(), 1);
        EXPECT_FALSE(skipShutdownNotification.load());
        EXPECT_FALSE(LockFree());
        EXPECT_EQ(Zombies(), 0);
    }
    ASSERT_TRUE(fs::exists(child));
    const pid_t sleeper = std::stoi(Support::ReadText(child));
    EXPECT_TRUE(Support::WaitUntil([&] { return Ended(sleeper); }));

    fake->SetScript("{}");
    const std::size_t checks = fake->RequestsFor("CheckForUpdate").size();
    EXPECT_EQ(check_for_update(UpdateCheck::Command, env, paths), 0);
    EXPECT_EQ(fake->RequestsFor("CheckForUpdate").size(), checks + 1);
}

// The daemon ending while the updater hangs ends the updater's whole group at once, not after
// the bound; the check returns as after a failed updater.
TEST_F(SelfUpdateTest, EndingTheDaemonEndsAHungUpdater)
{
    const std::string child = base + "/child-pid";
    MakePackage({{"usr/sbin/vexholm-update",
                  "#!/bin/sh\nsleep 300 &\necho $! > " + Quoted(child) + "\nwait\n", 0755}});
    Offer();
    paths.updaterRunBound = std::chrono::hours(1);
    std::future<int> check =
        std::async(std::launch::async, [this] { return check_for_update(UpdateCheck::Command, env, paths); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Support::ReadText(child).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(Support::ReadText(child).empty());
    const auto reopen = Util::MakeScopeGuard([] { Util::LiveGroups::Reopen(); });
    EXPECT_EQ(Util::LiveGroups::EndAll(Util::kStopGrace), 1u);
    ASSERT_EQ(check.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(check.get(), 0);
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Error while running the updater " + std::to_string(128 + SIGTERM)));
    EXPECT_EQ(Util::LiveGroups::Count(), 0u);
    EXPECT_EQ(Zombies(), 0);
    const pid_t sleeper = std::stoi(Support::ReadText(child));
    for (int i = 0; i < 6000 && !Ended(sleeper); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Ended(sleeper));
}

// Each case ends the check with its line, runs no updater and leaves the installed one alone.
TEST_F(SelfUpdateTest, ChecksThatStopTheUpdate)
{
    const std::string outside = base + "/outside";
    const std::string victim = base + "/victim";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string line;  // at LOG_ERR
        bool unpackFails = false;  // the staging folder is cleared
        rlim_t fileSizeLimit = RLIM_INFINITY;  // while the check runs
    };
    const std::vector<Case> cases = {
        {"upper-case checksum",
         [&] {
             MakePackage({{"usr/sbin/vexholm-update", Stub(0), 0755}});
             std::string md5 = Md5();
             for (char& c : md5)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             Offer(md5);
         },
         "Computed md5 doesn't match"},
        {"no updater in the package",
         [&] {
             MakePackage({{"usr/sbin/other", "x", 0755}});
             Offer();
         },
         "Could not update the updater"},
        {"updater as a link out of the staging folder",
         [&] {
             MakePythonPackage("add('usr/sbin/vexholm-update', tarfile.SYMTYPE, link='" + outside + "')");
             Offer();
         },
         "Could not update the updater"},
        {"dot-dot path",
         [&] {
             MakePythonPackage("add('usr/sbin/vexholm-update', data=b'#!/bin/sh\\n')\n"
                               "add('../escaped', data=b'x')");
             Offer();
         },
         "Error writing header Path contains '..'", true},
        {"absolute path",
         [&] {
             MakePythonPackage("add('usr/sbin/vexholm-update', data=b'#!/bin/sh\\n')\n"
                               "add('" + outside + "/absolute', data=b'x')");
             Offer();
         },
         "Error writing header Path is absolute", true},
        {"file through a symbolic link",
         [&] {
             MakePythonPackage("add('usr/sbin/vexholm-update', data=b'#!/bin/sh\\n')\n"
                               "add('link', tarfile.SYMTYPE, link='" + outside + "')\n"
                               "add('link/through', data=b'x')");
             Offer();
         },
         "Error writing header Cannot extract through symlink link/through", true},
        {"hard link to a file outside",
         [&] {
             MakePythonPackage("add('usr/sbin/vexholm-update', data=b'#!/bin/sh\\n')\n"
                               "add('hard', tarfile.LNKTYPE, link='" + victim + "')\n"
                               "add('hard', data=b'overwritten')");
             Offer();
         },
         "Error writing header Path is absolute", true},
        {"sparse entry whose size passes the unpack bound",
         [&] { OfferSparseTree([](const std::string& tree) { return "truncate -s 6G " + Quoted(tree + "/hole"); }); },
         "Update archive unpacks to more than 1073741824 bytes", true},
        {"hard link pushing a sparse file past the unpack bound",
         [&] {
             OfferSparseTree([](const std::string& tree) {
                 return "truncate -s 600M " + Quoted(tree + "/hole") + " && ln " + Quoted(tree + "/hole") + " " +
                     Quoted(tree + "/link");
             });
         },
         "Update archive unpacks to more than 1073741824 bytes", true},
        {"path deeper than the bound",
         [&] {
             MakePythonPackage("add('usr/sbin/vexholm-update', data=b'#!/bin/sh\\n')\n"
                               "for i in range(1, 3002): add('/'.join(['d'] * i), tarfile.DIRTYPE)");
             Offer();
         },
         "Update archive holds a path deeper than 64 names or longer than 1024 bytes", true},
        {"more entries than the bound",
         [&] {
             MakePythonPackage("add('usr/sbin/vexholm-update', data=b'#!/bin/sh\\n')\n"
                               "for i in range(" + std::to_string(kMaxUpdateEntries) + "): add('e/%d' % i)");
             Offer();
         },
         "Update archive holds more than 10000 entries", true},
        {"write that fails (the disk full)",
         [&] {
             MakePackage({{"usr/sbin/vexholm-update", Stub(0), 0755}, {"usr/lib/big", std::string(1 << 20, 'x'), 0644}});
             Offer();
         },
         "Write failed", true, 64 * 1024},
        {"package past the size bound",
         [&] {
             MakePackage({{"usr/sbin/vexholm-update", Stub(0), 0755}});
             const std::string md5 = Md5();
             ASSERT_EQ(::truncate(Package().c_str(), static_cast<off_t>(kMaxUpdatePackageBytes + 1)), 0);
             Offer(md5);
         },
         "Error while updating the Agent: Failed to download content: Maximum file size exceeded"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(outside);
        fs::create_directories(outside);
        Support::WriteText(victim, "victim");
        fs::remove(base + "/escaped");
        Support::ClearLog();
        test.prepare();
        const std::size_t gets = fake->RequestsFor("GET").size();
        {
            const FileSizeLimit limit(test.fileSizeLimit);
            EXPECT_EQ(check_for_update(UpdateCheck::Command, env, paths), 0);
        }
        EXPECT_EQ(fake->RequestsFor("GET").size(), gets + 1);
        EXPECT_TRUE(Support::Logged(LOG_ERR, test.line));
        EXPECT_EQ(Support::ReadText(paths.installedUpdater), "old updater");
        EXPECT_FALSE(fs::exists(base + "/updater-arguments"));
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_EQ(Support::ReadText(victim), "victim");
        EXPECT_FALSE(fs::exists(base + "/escaped"));
        EXPECT_EQ(running.load(), 1);
        EXPECT_FALSE(LockFree());
        if (test.unpackFails) {
            EXPECT_FALSE(Support::Logged(LOG_DEBUG, "Update unarchived"));
            EXPECT_FALSE(fs::exists(paths.stagingFolder));
        }
        // The failure is kept with the package, for the next check at start to pass it over.
        const std::optional<Core::UpdateTry> failed = Newest();
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->error, test.unpackFails ? "The update package could not be unpacked" : test.line);
        EXPECT_EQ(failed->version, "2024041802");
        EXPECT_EQ(failed->md5.size(), 32u);
    }
}

std::string BootId()
{
    std::string id = Support::ReadText("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && id.back() == '\n')
        id.pop_back();
    return id;
}

// A package tried lately is passed over by the check at start, with one line, while it was tried
// in this boot less than 30 hours before: one that failed, one that was installed, one tried
// before others were, and the same bytes (MD5) under another version string; a periodic check, the
// service's command, another package or another boot try it. Each case starts from the try the
// first one left.
TEST_F(SelfUpdateTest, PackageTriedLatelyIsPassedOverAtStartUntilTheNextRegularCheck)
{
    MakePackage({{"usr/sbin/vexholm-update", Stub(3), 0755}});
    const std::string md5 = Util::Trim(Md5());
    Offer();
    WriteAutoUpdate(true);
    const auto before = std::chrono::system_clock::now();
    EXPECT_EQ(check_for_update(UpdateCheck::AtStart, env, paths), 0);
    ASSERT_EQ(fake->RequestsFor("GET").size(), 1u);
    const std::optional<Core::UpdateTry> first = Newest();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->version, "2024041802");
    EXPECT_EQ(first->md5, md5);
    EXPECT_EQ(first->error, "Error while running the updater 3");
    EXPECT_EQ(first->bootId, BootId());
    EXPECT_GE(first->time, std::chrono::time_point_cast<std::chrono::seconds>(before));
    EXPECT_LE(first->tried, std::chrono::steady_clock::now());

    const std::string url = "https://" + fake->Address(kServiceHost) + "/lupdate.tar.gz";
    const auto offerAs = [&](const std::string& version, const std::string& sum) {
        fake->SetScript("{\"update\": {\"ComputerType\": 2, \"CurrentVersion\": \"" + version +
                        "\", \"UpdateUrl\": \"" + url + "\", \"UpdateMD5\": \"" + sum +
                        "\"}, \"files\": {\"/lupdate.tar.gz\": \"" + Package() + "\"}}");
    };
    struct Case {
        const char* name;
        UpdateCheck check;
        std::function<void(Core::UpdateTry&)> change;  // of the try kept
        std::string version = "2024041802";
        bool tried = true;
        std::size_t triedSince = 0;  // other packages, after it
    };
    const auto nothing = [](Core::UpdateTry&) {};
    const auto installed = [](Core::UpdateTry& kept) { kept.error.clear(); };
    const std::vector<Case> cases = {
        {"check at start", UpdateCheck::AtStart, nothing, "2024041802", false},
        {"check at start, installed", UpdateCheck::AtStart, installed, "2024041802", false},
        {"check at start, 15 others tried since", UpdateCheck::AtStart, nothing, "2024041802", false, 15},
        {"check at start, 16 others tried since", UpdateCheck::AtStart, nothing, "2024041802", true, 16},
        {"periodic check", UpdateCheck::Periodic, nothing},
        {"the service's command", UpdateCheck::Command, installed},
        {"check at start, 30 hours on", UpdateCheck::AtStart,
         [](Core::UpdateTry& kept) { kept.tried -= std::chrono::hours(30) + std::chrono::minutes(1); }},
        {"check at start, 29 hours on", UpdateCheck::AtStart,
         [](Core::UpdateTry& kept) { kept.tried -= std::chrono::hours(29); }, "2024041802", false},
        {"check at start, another boot", UpdateCheck::AtStart,
         [](Core::UpdateTry& kept) { kept.bootId = "00000000-0000-0000-0000-000000000000"; }},
        {"check at start, another package", UpdateCheck::AtStart,
         [](Core::UpdateTry& kept) { kept.md5 = std::string(32, '0'); }},
        {"check at start, another version of the same bytes", UpdateCheck::AtStart, nothing, "2024041803", false},
        {"check at start, another version of the same bytes installed", UpdateCheck::AtStart, installed, "2024041803",
         false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        storage.reset();
        fs::remove(base + "/state/agent.db");
        storage = std::make_unique<Core::PersistentStorage>(base + "/state/agent.db");
        Core::UpdateTry kept = *first;
        kept.tried = std::chrono::steady_clock::now();
        test.change(kept);
        ASSERT_FALSE(storage->KeepUpdateTry(kept));
        for (std::size_t i = 0; i < test.triedSince; ++i) {
            Core::UpdateTry other = *first;
            other.version = "other " + std::to_string(i);
            other.md5 = "md5 of other " + std::to_string(i);
            ASSERT_FALSE(storage->KeepUpdateTry(other));
        }
        offerAs(test.version, md5);
        fs::remove(base + "/updater-arguments");
        Support::ClearLog();
        const std::size_t gets = fake->RequestsFor("GET").size();
        EXPECT_EQ(check_for_update(test.check, env, paths), 0);
        EXPECT_EQ(fake->RequestsFor("GET").size(), gets + (test.tried ? 1 : 0));
        std::vector<std::string> skips;
        for (const Support::LogLine& line : Support::LoggedLines()) {
            if (line.text.rfind("Skipping the update", 0) == 0)
                skips.push_back(line.text);
        }
        if (test.tried) {
            EXPECT_TRUE(skips.empty());
            EXPECT_TRUE(Support::Logged(LOG_ERR, "Error while running the updater 3"));
            EXPECT_EQ(Newest()->error, "Error while running the updater 3");
            continue;
        }
        ASSERT_EQ(skips.size(), 1u);
        const std::string skipped = "Skipping the update to version " + test.version + " (MD5 " + md5 + "): it ";
        const std::string how = kept.Installed() ? "was installed at " : "failed at ";
        EXPECT_EQ(skips[0].rfind(skipped + how, 0), 0u) << skips[0];
        const std::string reason = kept.Installed() ? " UTC" : " UTC: Error while running the updater 3";
        EXPECT_EQ(skips[0].compare(skips[0].size() - reason.size(), reason.size(), reason), 0) << skips[0];
        EXPECT_FALSE(fs::exists(base + "/updater-arguments"));
        EXPECT_EQ(storage->GetUpdateTries().tries.size(), 1 + test.triedSince);
    }
}

// A hand-over is kept until the daemon started next reads what the updater left: a copy done keeps
// the package as installed, anything else as failed; also a hand-over that an older build kept in
// its rows. Only a hand-over waiting for its result takes one; the result file goes either way.
TEST_F(SelfUpdateTest, HandOverIsKeptUntilTheUpdaterResultDecidesIt)
{
    MakePackage({{"usr/sbin/vexholm-update", Stub(0), 0755}});
    Offer();
    EXPECT_EQ(check_for_update(UpdateCheck::Command, env, paths), 0);
    ASSERT_EQ(running.load(), 0);
    const std::optional<Core::UpdateTry> handedOver = Newest();
    ASSERT_TRUE(handedOver);
    EXPECT_EQ(handedOver->error, "Handed over to the updater; no result yet");

    const std::string other = base + "/other-result";
    struct Case {
        const char* name;
        std::function<void()> leave;  // the result file
        std::string error;  // of the try kept; empty: installed
        std::string kept = "Handed over to the updater; no result yet";  // the try before
        bool olderBuild = false;  // kept the try before in its rows alone
    };
    const auto copyDone = [&] { Support::WriteText(paths.updateResult, "0\n"); };
    const std::vector<Case> cases = {
        {"copy done", copyDone, ""},
        {"copy done, handed over by an older build", copyDone, "", "Handed over to the updater; no result yet", true},
        {"copy failed", [&] { Support::WriteText(paths.updateResult, "-102\n"); }, "Error while copying update -102"},
        {"no result", [] {}, "The updater left no result"},
        {"no result, handed over by an older build", [] {}, "The updater left no result",
         "Handed over to the updater; no result yet", true},
        {"not a number", [&] { Support::WriteText(paths.updateResult, "0 and more\n"); }, "The updater left no result"},
        {"a link to a result",
         [&] {
             Support::WriteText(other, "0\n");
             fs::create_symlink(other, paths.updateResult);
         },
         "The updater left no result"},
        {"no hand-over waiting", copyDone, "Computed md5 doesn't match", "Computed md5 doesn't match"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Core::UpdateTry before = *handedOver;
        before.error = test.kept;
        ASSERT_FALSE(storage->KeepUpdateTry(before));
        if (test.olderBuild) {
            const Support::ToolRun run = Support::RunTool(
                "/usr/bin/sqlite3", {base + "/state/agent.db", "delete from settings where name like 'UpdateTry%'"});
            ASSERT_EQ(run.exitCode, 0) << run.output;
        }
        test.leave();
        Support::ClearLog();
        take_update_result(storage.get(), paths);
        EXPECT_FALSE(fs::exists(fs::symlink_status(paths.updateResult)));
        const std::optional<Core::UpdateTry> after = Newest();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->error, test.error);
        EXPECT_EQ(after->md5, handedOver->md5);
        EXPECT_EQ(after->tried, handedOver->tried);
        EXPECT_EQ(storage->GetUpdateTries().tries.size(), 1u);
        if (test.error.empty()) {
            EXPECT_TRUE(Support::Logged(LOG_DEBUG, "The update to version 2024041802 was installed"));
        } else if (test.kept != test.error) {
            EXPECT_TRUE(Support::Logged(LOG_ERR,
                                        "The update to version 2024041802 (MD5 " + handedOver->md5 +
                                            ") was not installed: " + test.error));
        }
    }
    EXPECT_EQ(Support::ReadText(other), "0\n");
}

TEST_F(SelfUpdateTest, UnforcedCheckNeedsAutoUpdate)
{
    MakePackage({{"usr/sbin/vexholm-update", Stub(0), 0755}});
    Offer();
    WriteAutoUpdate(false);
    EXPECT_EQ(check_for_update(UpdateCheck::Periodic, env, paths), 0);
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Automatic Updates is disabled."));
    EXPECT_TRUE(fake->Requests().empty());

    // Without an address nothing is staged.
    fake->SetScript("{\"update\": {\"ComputerType\": 2, \"UpdateMD5\": \"00\"}}");
    WriteAutoUpdate(true);
    EXPECT_EQ(check_for_update(UpdateCheck::Periodic, env, paths), 0);
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Finished checking for update: found"));

    EXPECT_FALSE(fs::exists(paths.stagingFolder));
}

TEST_F(SelfUpdateTest, SecondCheckReturnsAtOnceWhileOneRuns)
{
    // The stall outlasts what load may add between the first request and the second check.
    fake->SetScript("{\"stall_seconds\": 10, \"replies\": {\"CheckForUpdate\": [{\"stall\": true}]}}");
    std::future<int> first =
        std::async(std::launch::async, [this] { return check_for_update(UpdateCheck::Command, env, paths); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fake->RequestsFor("CheckForUpdate").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(fake->RequestsFor("CheckForUpdate").size(), 1u);
    EXPECT_EQ(check_for_update(UpdateCheck::Command, env, paths), 1);
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(fake->RequestsFor("CheckForUpdate").size(), 1u);
    // Once it ended, the next check runs.
    fake->SetScript("{}");
    EXPECT_EQ(check_for_update(UpdateCheck::Command, env, paths), 0);
    EXPECT_EQ(fake->RequestsFor("CheckForUpdate").size(), 2u);
}

TEST_F(SelfUpdateTest, StopRequestedBeforeTheHandOverAbandonsTheUpdate)
{
    MakePackage({{"usr/sbin/vexholm-update", Stub(0), 0755}});
    Offer();
    running = 0;
    EXPECT_EQ(check_for_update(UpdateCheck::Command, env, paths), 0);
    EXPECT_FALSE(fs::exists(base + "/updater-arguments"));
    EXPECT_FALSE(LockFree());
}

// A stop that comes while the package is staged abandons the update before the hand-over: what was
// kept of the package before the try is kept again, so that the next start tries it as it would have.
TEST_F(SelfUpdateTest, UpdateAbandonedBeforeTheHandOverKeepsWhatWasKeptBefore)
{
    MakePackage({{"usr/sbin/vexholm-update", Stub(0), 0755}});
    Offer();
    for (const bool triedBefore : {false, true}) {
        SCOPED_TRACE(triedBefore ? "tried before" : "not tried before");
        storage.reset();
        fs::remove(base + "/state/agent.db");
        storage = std::make_unique<Core::PersistentStorage>(base + "/state/agent.db");
        Core::UpdateTry earlier;
        earlier.version = "2024041802";
        earlier.md5 = Util::Trim(Md5());
        earlier.time = std::chrono::system_clock::from_time_t(1712345678);
        earlier.error = "Error while running the updater 3";
        earlier.bootId = "00000000-0000-0000-0000-000000000000";
        earlier.tried = std::chrono::steady_clock::time_point(std::chrono::seconds(5));
        if (triedBefore) {
            ASSERT_FALSE(storage->KeepUpdateTry(earlier));
        }
        // Running at the check, stopping at the next step (the unpack).
        int asked = 0;
        env.stopping = [&asked] { return ++asked > 1; };
        Support::ClearLog();
        EXPECT_EQ(check_for_update(UpdateCheck::Command, env, paths), 0);
        EXPECT_TRUE(Support::Logged(LOG_WARNING, "Update abandoned: the daemon is stopping"));
        EXPECT_FALSE(fs::exists(base + "/updater-arguments"));
        const Core::UpdateTries kept = storage->GetUpdateTries();
        EXPECT_FALSE(kept.error);
        ASSERT_EQ(kept.tries.size(), triedBefore ? 1u : 0u);
        if (triedBefore) {
            EXPECT_TRUE(kept.tries[0] == earlier);
        }
    }
}

// The agent database that forwards to the real one, but refuses to keep a try with the error given.
class RefusingStorage final : public Core::IPersistentStorage {
public:
    RefusingStorage(Core::IPersistentStorage& real, std::string refused) : real_(real), refused_(std::move(refused)) { }
    std::optional<bool> GetMerrowBackupAgentInstallationRunning() override
    {
        return real_.GetMerrowBackupAgentInstallationRunning();
    }
    void SetMerrowBackupAgentInstallationRunning(bool running) override
    {
        real_.SetMerrowBackupAgentInstallationRunning(running);
    }
    std::optional<std::string> GetMerrowBackupAgentInstallTaskArguments() override
    {
        return real_.GetMerrowBackupAgentInstallTaskArguments();
    }
    void SetMerrowBackupAgentInstallTaskArguments(const std::string& arguments) override
    {
        real_.SetMerrowBackupAgentInstallTaskArguments(arguments);
    }
    std::optional<std::chrono::system_clock::time_point> GetMerrowBackupAgentInstallationStartDate() override
    {
        return real_.GetMerrowBackupAgentInstallationStartDate();
    }
    void SetMerrowBackupAgentInstallationStartDate(std::chrono::system_clock::time_point start) override
    {
        real_.SetMerrowBackupAgentInstallationStartDate(start);
    }
    Core::UpdateTries GetUpdateTries() override { return real_.GetUpdateTries(); }
    std::optional<std::string> KeepUpdateTry(const Core::UpdateTry& updateTry) override
    {
        if (updateTry.error == refused_)
            return std::string("database or disk is full");
        return real_.KeepUpdateTry(updateTry);
    }
    std::optional<std::string> ForgetUpdateTry(const std::string& md5) override { return real_.ForgetUpdateTry(md5); }

private:
    Core::IPersistentStorage& real_;
    std::string refused_;
};

// No package is handed to the updater unless its outcome can be kept: a database that cannot read
// or keep the try, or none, costs no download, and one that cannot keep the hand-over no updater
// run. An error line says why; the daemon keeps its lock and runs on.
TEST_F(SelfUpdateTest, TryWhoseOutcomeCannotBeKeptIsNotHandedOver)
{
    MakePackage({{"usr/sbin/vexholm-update", Stub(0), 0755}});
    Offer();
    const std::string md5 = Util::Trim(Md5());
    const std::string damaged = base + "/state/damaged.db";
    Support::WriteText(damaged, std::string(4096, 'x'));
    Core::PersistentStorage damagedStorage(damaged);
    RefusingStorage refusingTry(*storage, "The daemon ended during the try");
    RefusingStorage refusingHandOver(*storage, "Handed over to the updater; no result yet");
    struct Case {
        const char* name;
        Core::IPersistentStorage* storage;
        std::string why;
        bool downloads = false;
        std::string kept = "";  // the try kept in the real database; empty: none
    };
    const std::vector<Case> cases = {
        {"damaged database", &damagedStorage, "file is not a database"},
        {"no database", nullptr, "there is none"},
        {"try not kept", &refusingTry, "database or disk is full"},
        {"hand-over not kept", &refusingHandOver, "database or disk is full", true,
         "The outcome of the hand-over could not be kept"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        env.storage = [&test] { return test.storage; };
        ASSERT_FALSE(storage->ForgetUpdateTry(md5));
        Support::ClearLog();
        const std::size_t gets = fake->RequestsFor("GET").size();
        EXPECT_EQ(check_for_update(UpdateCheck::Command, env, paths), 0);
        EXPECT_TRUE(Support::Logged(LOG_ERR,
                                    "The update to version 2024041802 (MD5 " + md5 +
                                        ") is not installed: the agent database cannot keep its outcome: " + test.why));
        EXPECT_EQ(fake->RequestsFor("GET").size(), gets + (test.downloads ? 1 : 0));
        EXPECT_FALSE(fs::exists(base + "/updater-arguments"));
        EXPECT_EQ(running.load(), 1);
        EXPECT_FALSE(LockFree());
        const std::optional<Core::UpdateTry> kept = Newest();
        EXPECT_EQ(kept ? kept->error : "", test.kept);
    }
}

// The result the updater left goes only once its outcome is stored: a start whose database cannot
// read or keep it, or that has none, leaves the file, and the next start stores it.
TEST_F(SelfUpdateTest, UpdaterResultStaysUntilItsOutcomeIsStored)
{
    MakePackage({{"usr/sbin/vexholm-update", Stub(0), 0755}});
    Offer();
    const std::string md5 = Util::Trim(Md5());
    EXPECT_EQ(check_for_update(UpdateCheck::Command, env, paths), 0);
    ASSERT_EQ(running.load(), 0);
    Support::WriteText(paths.updateResult, "0\n");
    const std::string damaged = base + "/state/damaged.db";
    Support::WriteText(damaged, std::string(4096, 'x'));
    Core::PersistentStorage damagedStorage(damaged);
    RefusingStorage refusingInstalled(*storage, "");
    struct Case {
        const char* name;
        Core::IPersistentStorage* storage;
        std::string line;  // at LOG_ERR; empty: none
    };
    const std::vector<Case> cases = {
        {"no database", nullptr, ""},
        {"a database that cannot be read", &damagedStorage,
         "The updater's result 0 is kept for the next start: the agent database cannot be read: file is not a "
         "database"},
        {"a database that cannot keep the outcome", &refusingInstalled,
         "The outcome of the update to version 2024041802 (MD5 " + md5 +
             ") could not be kept: database or disk is full"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Support::ClearLog();
        take_update_result(test.storage, paths);
        EXPECT_EQ(Support::ReadText(paths.updateResult), "0\n");
        EXPECT_EQ(Newest()->error, "Handed over to the updater; no result yet");
        if (!test.line.empty()) {
            EXPECT_TRUE(Support::Logged(LOG_ERR, test.line));
        }
    }
    take_update_result(storage.get(), paths);
    EXPECT_FALSE(fs::exists(paths.updateResult));
    EXPECT_TRUE(Newest()->Installed());
}

// A stop while the package downloads ends the download at once, not at the transfer's own
// 60-second low-speed limit, and puts back what was kept of the package before the try: nothing,
// or an earlier failure. The daemon's stop, and the end on SIGTERM, after which no check starts.
// The next check downloads the package again.
TEST_F(SelfUpdateTest, StopDuringTheDownloadPutsBackWhatWasKeptBefore)
{
    MakePackage({{"usr/sbin/vexholm-update", Stub(0), 0755}, {"etc/payload", std::string(64 * 1024, 'p'), 0644}});
    Offer();
    const std::string md5 = Util::Trim(Md5());
    const std::string gate = base + "/gate";
    const std::string url = "https://" + fake->Address(kServiceHost) + "/lupdate.tar.gz";
    fake->SetScript("{\"update\": {\"ComputerType\": 2, \"CurrentVersion\": \"2024041802\", \"UpdateUrl\": \"" + url +
                    "\", \"UpdateMD5\": \"" + md5 + "\"}, \"files\": {\"/lupdate.tar.gz\": {\"file\": \"" + Package() +
                    "\", \"gate\": \"" + gate + "\"}}}");
    Util::StopToken stop;
    env.stopEvent = stop.Event();
    env.stopping = [&stop] { return stop.Requested(); };
    Core::UpdateTry earlier;
    earlier.version = "2024041801";
    earlier.md5 = md5;
    earlier.time = std::chrono::system_clock::from_time_t(1712345678);
    earlier.error = "Error while running the updater 3";
    earlier.bootId = "00000000-0000-0000-0000-000000000000";
    earlier.tried = std::chrono::steady_clock::time_point(std::chrono::seconds(5));
    struct Case {
        const char* name;
        bool triedBefore;
        std::function<void()> stopIt;
        std::function<void()> after;
    };
    const std::vector<Case> cases = {
        {"the daemon's stop", false, [&] { stop.Request(); }, [&] { stop.Reset(); }},
        {"the end on SIGTERM", true, [] { end_update_checks(); }, [] { reopen_update_checks(); }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const auto after = Util::MakeScopeGuard(test.after);
        ASSERT_FALSE(storage->ForgetUpdateTry(md5));
        if (test.triedBefore) {
            ASSERT_FALSE(storage->KeepUpdateTry(earlier));
        }
        Support::ClearLog();
        const std::size_t gets = fake->RequestsFor("GET").size();
        std::future<int> check =
            std::async(std::launch::async, [this] { return check_for_update(UpdateCheck::Command, env, paths); });
        ASSERT_TRUE(Support::WaitUntil([&] { return fake->RequestsFor("GET").size() == gets + 1; }));
        EXPECT_EQ(Newest()->error, "The daemon ended during the try");
        test.stopIt();
        ASSERT_EQ(check.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(check.get(), 0);
        EXPECT_TRUE(wait_for_update_checks(std::chrono::seconds(0)));
        EXPECT_TRUE(Support::Logged(LOG_WARNING, "Update abandoned: the daemon is stopping"));
        for (const Support::LogLine& line : Support::LoggedLines())
            EXPECT_NE(line.priority, LOG_ERR) << line.text;
        EXPECT_FALSE(fs::exists(paths.stagingFolder + "/lupdate.tar.gz"));
        EXPECT_FALSE(fs::exists(base + "/updater-arguments"));
        const Core::UpdateTries kept = storage->GetUpdateTries();
        ASSERT_EQ(kept.tries.size(), test.triedBefore ? 1u : 0u);
        if (test.triedBefore) {
            EXPECT_TRUE(kept.tries[0] == earlier);
            // No check runs once the daemon ends so.
            const std::size_t checks = fake->RequestsFor("CheckForUpdate").size();
            EXPECT_EQ(check_for_update(UpdateCheck::Command, env, paths), 0);
            EXPECT_EQ(fake->RequestsFor("CheckForUpdate").size(), checks);
        }
    }
    Support::WriteText(gate, "");
    EXPECT_EQ(check_for_update(UpdateCheck::Command, env, paths), 0);
    EXPECT_EQ(running.load(), 0);
    EXPECT_EQ(Support::ReadText(base + "/updater-arguments"),
              std::string(kDaemonPath) + "\n" + std::to_string(::getpid()) + "\n");
}

}  // namespace
