// The instance lock on files of the test's own: what the file must be, how an older readable one
// is made root's alone, and the descriptor the updater keeps. The lock is looked at from other
// processes with the real flock tool; needs root to give a file away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/instance_lock.h"
#include "platform/scope_guard.h"
#include "platform/unique_fd.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// 1 when another process finds the lock held, 0 when it can take it.
int HeldForOthers(const std::string& file)
{
    return Support::RunTool("/usr/bin/flock", {"-n", file, "true"}).exitCode;
}

// Anything but a regular file of this process's user is refused with its reason, never waited on,
// and left as it was; a missing file is made 0600 whatever the umask.
TEST(InstanceLock, FileIsRootsAloneAndRefusedWhenItIsAnythingElse)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file away";
    const Support::TempFolder folder;
    const std::string lock = folder / "vexholm.id";
    const std::string target = folder / "target";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string refused;  // empty: the lock is taken
    };
    const std::vector<Case> cases = {
        {"missing", [] {}, ""},
        {"a link to a regular file",
         [&] {
             Support::WriteText(target, "id");
             fs::create_symlink(target, lock);
         },
         "it is a symbolic link"},
        {"a dangling link", [&] { fs::create_symlink(folder / "nowhere", lock); }, "it is a symbolic link"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "it is a FIFO"},
        {"a folder", [&] { fs::create_directory(lock); }, "it is a folder"},
        {"a user's file",
         [&] {
             Support::WriteText(lock, "id");
             ASSERT_EQ(::chown(lock.c_str(), 1234, 1234), 0);
         },
         "it is owned by uid 1234, not 0"},
    };
    const mode_t mask = ::umask(0);
    const auto restore = Util::MakeScopeGuard([mask] { ::umask(mask); });
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(lock);
        fs::remove_all(target);
        test.make();
        const auto before = fs::symlink_status(lock).type();
        std::string refused;
        errno = 0;
        const Util::UniqueFd held = Util::TakeInstanceLock(lock, &refused);
        const int error = errno;
        EXPECT_EQ(refused, test.refused);
        if (test.refused.empty()) {
            ASSERT_GE(held.Get(), 0);
            EXPECT_EQ(Support::StatOf(lock).st_mode & 07777, 0600u);
            EXPECT_EQ(HeldForOthers(lock), 1);
            continue;
        }
        EXPECT_LT(held.Get(), 0);
        EXPECT_EQ(error, EPERM);
        EXPECT_EQ(fs::symlink_status(lock).type(), before);
        EXPECT_FALSE(fs::exists(folder / "nowhere"));
    }
}

// A file of an older build that others may read: whoever opened it then (and even holds a lock on
// it) does not reach the lock, which goes on a copy of mode 0600 holding the same identifier.
TEST(InstanceLock, OlderReadableFileIsReplacedSoThatNoEarlierDescriptorReachesTheLock)
{
    const Support::TempFolder folder;
    const std::string lock = folder / "vexholm.id";
    Support::WriteText(lock, "# header\nAB-12\n");
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    const struct stat older = Support::StatOf(lock);
    const Util::UniqueFd earlier(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(earlier.Get(), LOCK_EX | LOCK_NB), 0);

    const Util::UniqueFd held = Util::TakeInstanceLock(lock);
    ASSERT_GE(held.Get(), 0);
    const struct stat now = Support::StatOf(lock);
    EXPECT_NE(now.st_ino, older.st_ino);
    EXPECT_EQ(now.st_mode & 07777, 0600u);
    EXPECT_EQ(Support::ReadText(lock), "# header\nAB-12\n");
    EXPECT_EQ(HeldForOthers(lock), 1);
    EXPECT_EQ(Support::Listing(folder.Path()), "vexholm.id");
    // Taken on the file the path names, the lock is no longer free for a second holder.
    EXPECT_LT(Util::TakeInstanceLock(lock).Get(), 0);
}

// The child's standard streams never take the lock's number, also where this process runs with
// them closed.
TEST(InstanceLock, LockIsNeverOnAStandardStreamNumber)
{
    const Support::TempFolder folder;
    const std::string lock = folder / "vexholm.id";
    EXPECT_EXIT(
        {
            ::close(0);
            const Util::UniqueFd held = Util::TakeInstanceLock(lock);
            const bool moved = held.Get() > 2 && ::fcntl(0, F_GETFD) == -1;
            _exit(moved && HeldForOthers(lock) == 1 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// The updater finds the descriptor it inherited by the file it is open on, passes over another
// open file of it (which someone else's lock keeps from it) and any other file, and keeps the lock.
TEST(InstanceLock, InheritedLockIsFoundByItsFile)
{
    const Support::TempFolder folder;
    const std::string lock = folder / "vexholm.id";
    const std::string other = folder / "other";
    Support::WriteText(lock, "");
    ::chmod(lock.c_str(), 0600);
    Support::WriteText(other, "");
    const Util::UniqueFd otherFile(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_LT(Util::KeepInheritedInstanceLock(lock).Get(), 0);

    const Util::UniqueFd unlocked(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    const Util::UniqueFd held = Util::TakeInstanceLock(lock);
    ASSERT_GT(held.Get(), unlocked.Get());
    ::fcntl(held.Get(), F_SETFD, 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent's descriptors are this process's from now on, as they are an updater's.
        Util::UniqueFd kept = Util::KeepInheritedInstanceLock(lock);
        const bool found = kept.Get() == held.Get() && (::fcntl(kept.Get(), F_GETFD) & FD_CLOEXEC) != 0;
        kept.Release();
        _exit(found ? 0 : 3);
    }
    ::fcntl(held.Get(), F_SETFD, FD_CLOEXEC);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(HeldForOthers(lock), 1);
}

}  // namespace
