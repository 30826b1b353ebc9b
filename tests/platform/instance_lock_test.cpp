// The instance lock on files of the test's own: what the file must be, how an older readable one
// is made root's alone, whose lock on it counts, and the descriptor the updater keeps. The lock is looked at from other
// processes with the real flock tool; needs root to give a file away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance_lock.h"
#include "platform/lock_holders.h"
#include "platform/scope_guard.h"
#include "platform/unique_fd.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/fuse_files.h"
#include "support/locking_process.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// 1 when another process finds the lock held, 0 when it can take it.
int HeldForOthers(const std::string& file)
{
    return Support::RunTool("/usr/bin/flock", {"-n", file, "true"}).exitCode;
}

ino_t InodeOf(int fd)
{
    struct stat status { };
    return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

// Runs `body` in a child of its own mount namespace with a small tmpfs (64 KiB, of `mode`) mounted
// on `small`.
Support::ChildResult RunOnASmallFileSystem(const std::string& small, const std::string& mode,
                                           const std::function<std::string()>& body)
{
    return Support::RunInChild(
        [&]() -> std::string {
            if (std::string error = Support::PrivateMounts(); !error.empty())
                return error;
            if (::mount("tmpfs", small.c_str(), "tmpfs", 0, ("size=64k,mode=" + mode).c_str()) != 0)
                return Support::Errno("mount tmpfs");
            return {};
        },
        body);
}

// Takes the lock, as the next start does, on `lock`, whose file before was `older`: empty when it
// holds the lock on a private copy in the file's place (0600, the same identifier) and nothing else
// is left in its folder; else what went wrong.
std::string CopiedAtTheNextStart(const std::string& lock, ino_t older, Util::UniqueFd& held)
{
    held = Util::TakeInstanceLock(lock);
    const struct stat next = Support::StatOf(lock);
    if (held.Get() < 0 || next.st_ino == older || InodeOf(held.Get()) != next.st_ino)
        return "not copied at the next start";
    if ((next.st_mode & 07777) != 0600 || Support::ReadText(lock) != "id\n")
        return "copy changed";
    const std::string folder = fs::path(lock).parent_path();
    if (Support::Listing(folder) != "vexholm.id")
        return "left at the next start: " + Support::Listing(folder);
    return {};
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

// A file of an older build that others may read: while anyone holds the lock on it (an older
// build's daemon, say) no start takes it, and the file stays as it was. Once that lock is released,
// the lock goes on a copy of mode 0600 holding the same identifier, and whoever opened the file
// before reaches only the old file, never the lock.
TEST(InstanceLock, OlderReadableFileIsReplacedOnlyOnceItsLockIsFree)
{
    const Support::TempFolder folder;
    const std::string lock = folder / "vexholm.id";
    Support::WriteText(lock, "# header\nAB-12\n");
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    const struct stat older = Support::StatOf(lock);
    Util::UniqueFd earlier(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(earlier.Get(), LOCK_EX | LOCK_NB), 0);

    errno = 0;
    EXPECT_LT(Util::TakeInstanceLock(lock).Get(), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(Support::StatOf(lock).st_ino, older.st_ino);
    EXPECT_EQ(Support::StatOf(lock).st_mode & 07777, 0644u);

    ASSERT_EQ(::flock(earlier.Get(), LOCK_UN), 0);
    const Util::UniqueFd held = Util::TakeInstanceLock(lock);
    ASSERT_GE(held.Get(), 0);
    const struct stat now = Support::StatOf(lock);
    EXPECT_NE(now.st_ino, older.st_ino);
    EXPECT_EQ(InodeOf(held.Get()), now.st_ino);
    EXPECT_EQ(now.st_mode & 07777, 0600u);
    EXPECT_EQ(Support::ReadText(lock), "# header\nAB-12\n");
    EXPECT_EQ(HeldForOthers(lock), 1);
    EXPECT_EQ(Support::Listing(folder.Path()), "vexholm.id");
    // The earlier descriptor locks its own file, which no start looks at any more.
    EXPECT_EQ(::flock(earlier.Get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(HeldForOthers(lock), 1);
    EXPECT_LT(Util::TakeInstanceLock(lock).Get(), 0);
}

std::string CommandName(pid_t pid)
{
    std::string name = Support::ReadText("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

// Takes the lock on the file for the process it runs in, through a descriptor opened now (and
// kept), by the process itself or by one that leaves once it took it, as the flock tool does on a
// shell's descriptor, or an updater that detached after it took the lock.
bool OpenAndLock(const std::string& file, bool takerLeaves)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const auto take = [fd] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; };
    return fd >= 0 && (takerLeaves ? Support::TakenByAProcessThatLeaves(take) : take());
}

// Only root's locks count. A lock on an older readable file that a process of root's holds (an
// older build's daemon, or its updater, which took the lock before it detached) ends a start as a
// held lock does, naming that process as root's, and the file stays as it is. A lock that no process of
// root's holds (a user's, through a descriptor opened while the file was readable, also once an
// older build made it 0600 in place) is passed over, with a line: the lock goes on a private copy
// in the file's place with the same identifier, and the user's lock stays on the old file.
TEST(InstanceLock, OnlyALockOfRootsOnTheOlderFileKeepsAStartOut)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user";
    struct Case {
        const char* name;
        uid_t user;
        bool takerLeaves;
        mode_t mode;  // once the holder opened it
    };
    const std::vector<Case> cases = {
        {"root's, taken by its holder", 0, false, 0644},
        {"root's, taken by a process that left", 0, true, 0644},
        {"a user's, taken by its holder", Support::kUnprivilegedUser, false, 0644},
        {"a user's, taken by a process that left", Support::kUnprivilegedUser, true, 0644},
        {"a user's, on a file made 0600 in place since", Support::kUnprivilegedUser, true, 0600},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Support::TempFolder folder;
        ::chmod(folder.Path().c_str(), 0755);
        const std::string lock = folder / "vexholm.id";
        Support::WriteText(lock, "# header\nAB-12\n");
        ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
        const struct stat older = Support::StatOf(lock);
        Support::LockingProcess holder(test.user, [&] { return OpenAndLock(lock, test.takerLeaves); });
        ASSERT_TRUE(holder.Holding());
        ASSERT_EQ(::chmod(lock.c_str(), test.mode), 0);
        Support::ClearLog();

        std::string named;
        errno = 0;
        const Util::UniqueFd held = Util::TakeInstanceLock(lock, nullptr, &named);
        const int error = errno;
        const std::string process = "process " + std::to_string(holder.Pid()) + " (" + CommandName(holder.Pid()) + ")";
        EXPECT_EQ(Support::Listing(folder.Path()), "vexholm.id");
        // A machine too busy to search root's processes within the search's bound names no holder,
        // and a start never waits longer: the lock counts as not root's and is passed over.
        const std::vector<Support::LogLine> lines = Support::LoggedLines();
        const std::string pastTheBound =
            "a process not named within " + std::to_string(Util::kLockHolderSearchLimit.count()) + " ms";
        const bool gaveUp = lines.size() == 1 && lines[0].text.find(" locked by " + pastTheBound + " ") != std::string::npos;
        if (gaveUp)
            std::printf("note: %s: the search for the lock's holder gave up at its bound\n", test.name);
        if (test.user == 0 && !gaveUp) {
            EXPECT_LT(held.Get(), 0);
            EXPECT_EQ(error, EWOULDBLOCK);
            EXPECT_EQ(named, process + " of root's");
            EXPECT_EQ(Support::StatOf(lock).st_ino, older.st_ino);
            EXPECT_EQ(Support::StatOf(lock).st_mode & 07777, test.mode);
            continue;
        }
        ASSERT_GE(held.Get(), 0) << named;
        const struct stat now = Support::StatOf(lock);
        EXPECT_NE(now.st_ino, older.st_ino);
        EXPECT_EQ(InodeOf(held.Get()), now.st_ino);
        EXPECT_EQ(now.st_mode & 07777, 0600u);
        EXPECT_EQ(Support::ReadText(lock), "# header\nAB-12\n");
        EXPECT_EQ(HeldForOthers(lock), 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].priority, LOG_WARNING);
        EXPECT_EQ(lines[0].text,
                  "The instance lock file " + lock + " is locked by " + (gaveUp ? pastTheBound : "a process not root's") +
                      " and no process of root's is known to hold it: the lock is taken on a private copy");
    }
}

// The descriptor number a process of a test keeps an older file open on.
constexpr int kKeptDescriptor = 100;

// Opens the file, read-only, on kKeptDescriptor, for the process it runs in.
bool OpenAndKeep(const std::string& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && ::dup3(fd, kKeptDescriptor, O_CLOEXEC) == kKeptDescriptor && ::close(fd) == 0;
}

// Takes the lock through kKeptDescriptor, without waiting.
bool LockKept()
{
    return ::flock(kKeptDescriptor, LOCK_EX | LOCK_NB) == 0;
}

// A lock file made 0600 in place without a mark, as an earlier build did, that a process still
// holds open, without a lock, through a descriptor opened while the file was readable: a user's or
// root's, the start puts a private copy in the file's place without looking for who holds it, and
// a lock taken through that descriptor after the start is on the old file.
TEST(InstanceLock, FileMadePrivateInPlaceIsCopiedWhoeverHoldsItOpen)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user";
    for (const uid_t user : {Support::kUnprivilegedUser, uid_t(0)}) {
        SCOPED_TRACE(user != 0 ? "a user's descriptor" : "root's descriptor");
        const Support::TempFolder folder;
        ::chmod(folder.Path().c_str(), 0755);
        const std::string lock = folder / "vexholm.id";
        Support::WriteText(lock, "# header\nAB-12\n");
        ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
        const ino_t older = Support::StatOf(lock).st_ino;
        Support::LockingProcess holder(
            user, [&] { return OpenAndKeep(lock); }, LockKept);
        ASSERT_TRUE(holder.Holding());
        ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
        Support::ClearLog();

        const Util::UniqueFd held = Util::TakeInstanceLock(lock);
        ASSERT_GE(held.Get(), 0);
        const struct stat now = Support::StatOf(lock);
        EXPECT_NE(now.st_ino, older);
        EXPECT_EQ(InodeOf(held.Get()), now.st_ino);
        EXPECT_EQ(now.st_mode & 07777, 0600u);
        EXPECT_EQ(Support::ReadText(lock), "# header\nAB-12\n");
        EXPECT_EQ(Support::Listing(folder.Path()), "vexholm.id");
        EXPECT_TRUE(Support::LoggedLines().empty()) << Support::LoggedLines()[0].text;
        EXPECT_TRUE(holder.Later());
        EXPECT_EQ(HeldForOthers(lock), 1);
    }
}

// A file a start made (created where it was missing, or its private copy) is taken as it is at
// every later start, and a lock on it ends a start as root's, naming the holder. Once its mode
// changed, or its mark is gone (a file made 0600 by other means), it is copied again, once.
TEST(InstanceLock, FileAStartMadeIsTakenAsItIsUntilItChanges)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& lock)> change;
        bool copied;
    };
    const std::vector<Case> cases = {
        {"as made", [](const std::string&) {}, false},
        {"written in place", [](const std::string& lock) { Support::WriteText(lock, "other\n"); }, false},
        {"made readable", [](const std::string& lock) { ::chmod(lock.c_str(), 0644); }, true},
        {"its mark gone",
         [](const std::string& lock) {
             ::removexattr(lock.c_str(), "trusted.vexholm.private");
             ::removexattr(lock.c_str(), "user.vexholm.private");
         },
         true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Support::TempFolder folder;
        const std::string lock = folder / "vexholm.id";
        Util::UniqueFd held = Util::TakeInstanceLock(lock);
        ASSERT_GE(held.Get(), 0);
        std::string named;
        errno = 0;
        EXPECT_LT(Util::TakeInstanceLock(lock, nullptr, &named).Get(), 0);
        EXPECT_EQ(errno, EWOULDBLOCK);
        EXPECT_EQ(named, "process " + std::to_string(::getpid()) + " (" + CommandName(::getpid()) + ") of root's");
        held.Reset();

        test.change(lock);
        const struct stat before = Support::StatOf(lock);
        held = Util::TakeInstanceLock(lock);
        ASSERT_GE(held.Get(), 0);
        const struct stat after = Support::StatOf(lock);
        EXPECT_EQ(after.st_ino != before.st_ino, test.copied);
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        EXPECT_EQ(InodeOf(held.Get()), after.st_ino);
        held.Reset();
        // Copied once: the copy is taken as it is.
        held = Util::TakeInstanceLock(lock);
        EXPECT_EQ(Support::StatOf(lock).st_ino, after.st_ino);
    }
}

// The search for the holder of a lock on an older file reads no descriptor of an epoll: a thread
// of root's adding a file of a FUSE file system whose poll never answers holds the epoll's lock,
// which a read of its fdinfo would wait for without end. A process of root's holding the lock is
// named all the same, and the start ends as on a held lock.
TEST(InstanceLock, HolderSearchPassesOverAnEpollThatNeverAnswers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount FUSE";
    const Support::TempFolder folder;
    const std::string mountPoint = folder / "fuse";
    const std::string lock = folder / "vexholm.id";
    const Support::ChildResult result =
        Support::RunInChild([] { return Support::PrivateMounts(); },
                            [&]() -> std::string {
                                auto* files = new Support::FuseFiles(mountPoint);  // served until the child ends
                                if (std::string error = files->Mount(); !error.empty())
                                    return "unsupported: " + error;
                                const int plain = ::open(files->Path("plain").c_str(), O_RDONLY | O_CLOEXEC);
                                const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
                                if (plain < 0 || epoll < 0)
                                    return "no file to poll";
                                files->HoldEverything();
                                std::thread([epoll, plain] {
                                    epoll_event event{};
                                    event.events = EPOLLIN;
                                    (void)::epoll_ctl(epoll, EPOLL_CTL_ADD, plain, &event);
                                }).detach();
                                if (!Support::WaitUntil([&] { return files->HeldRequests() > 0; })) {
                                    files->Unmount();
                                    return "the poll was not held";
                                }
                                Support::WriteText(lock, "id\n");
                                ::chmod(lock.c_str(), 0644);
                                const Util::UniqueFd older(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
                                if (::flock(older.Get(), LOCK_EX | LOCK_NB) != 0) {
                                    files->Unmount();
                                    return "flock";
                                }
                                std::string named;
                                errno = 0;
                                const Util::UniqueFd held = Util::TakeInstanceLock(lock, nullptr, &named);
                                const int error = errno;
                                // The connection aborted: the thread's call returns, and the child can end.
                                files->Unmount();
                                if (held.Get() >= 0 || error != EWOULDBLOCK)
                                    return "taken";
                                return named;
                            });
    if (result.status == Support::ChildResult::Done && result.text.rfind("unsupported: ", 0) == 0)
        GTEST_SKIP() << result.text;
    ASSERT_EQ(result.status, Support::ChildResult::Done) << result.text;
    EXPECT_EQ(result.text.rfind("process ", 0), 0u) << result.text;
    EXPECT_NE(result.text.find(") of root's"), std::string::npos) << result.text;
}

// Starts racing on an older file that others may read, free or locked by a user through a
// descriptor opened before: in every trial exactly one holds the lock, on the file the path names,
// which is the private copy with the same contents.
TEST(InstanceLock, RacingStartsOnAnOlderReadableFileLeaveOneHolder)
{
    constexpr int kTrials = 100;
    for (const bool userHolds : {false, true}) {
        if (userHolds && ::geteuid() != 0)
            continue;
        for (const int starts : {2, 8}) {
            SCOPED_TRACE(std::to_string(starts) + " starts" + (userHolds ? ", a user's lock on the file" : ""));
            for (int trial = 0; trial < kTrials; ++trial) {
                const Support::TempFolder folder;
                ::chmod(folder.Path().c_str(), 0755);
                const std::string lock = folder / "vexholm.id";
                Support::WriteText(lock, "id\n");
                ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
                std::optional<Support::LockingProcess> user;
                if (userHolds) {
                    user.emplace(Support::kUnprivilegedUser, [&] { return OpenAndLock(lock, true); });
                    ASSERT_TRUE(user->Holding());
                }
                std::vector<Util::UniqueFd> held(starts);
                std::atomic<int> ready{0};
                std::vector<std::thread> threads;
                for (int i = 0; i < starts; ++i)
                    threads.emplace_back([&, i] {
                        ++ready;
                        while (ready.load() < starts)
                            std::this_thread::yield();
                        held[i] = Util::TakeInstanceLock(lock);
                    });
                for (std::thread& thread : threads)
                    thread.join();
                std::vector<ino_t> holders;
                for (const Util::UniqueFd& file : held)
                    if (file.Get() >= 0)
                        holders.push_back(InodeOf(file.Get()));
                const struct stat named = Support::StatOf(lock);
                ASSERT_EQ(holders, std::vector<ino_t>{named.st_ino}) << "trial " << trial;
                ASSERT_EQ(named.st_mode & 07777, 0600u) << "trial " << trial;
                ASSERT_EQ(Support::ReadText(lock), "id\n") << "trial " << trial;
                ASSERT_EQ(Support::Listing(folder.Path()), "vexholm.id") << "trial " << trial;
            }
        }
    }
}

// Where no private copy of an older readable file can be made (its file system full or read-only),
// the lock is taken on the file as it is, made 0600 in place where it can be, with the mark of a
// file made private in place, and that is said once. The next start, once the file system has room
// or takes writes again, replaces it by a private copy.
TEST(InstanceLock, OlderReadableFileThatCannotBeCopiedIsMadePrivateInPlaceAndCopiedAtTheNextStart)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> spoil;
        std::function<void(const std::string& folder)> mend;
        mode_t mode;
    };
    const std::vector<Case> cases = {
        {"full", Support::FillFileSystem,
         [](const std::string& folder) { std::filesystem::remove(folder + "/filler"); }, 01600},
        {"read-only", Support::RemountReadOnly,
         [](const std::string& folder) { ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT, nullptr); }, 0644},
    };
    const Support::TempFolder folder;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string small = folder / test.name;
        fs::create_directory(small);
        const Support::ChildResult result =
            RunOnASmallFileSystem(small, "0700", [&]() -> std::string {
                const std::string lock = small + "/vexholm.id";
                Support::WriteText(lock, "id\n");
                ::chmod(lock.c_str(), 0644);
                const ino_t older = Support::StatOf(lock).st_ino;
                test.spoil(small);
                Support::ClearLog();
                Util::UniqueFd held = Util::TakeInstanceLock(lock);
                if (held.Get() < 0 || InodeOf(held.Get()) != older || HeldForOthers(lock) != 1)
                    return "not held on the file";
                if ((Support::StatOf(lock).st_mode & 07777) != test.mode || Support::ReadText(lock) != "id\n")
                    return "file changed";
                const std::vector<Support::LogLine> lines = Support::LoggedLines();
                const std::string said = "Failed to replace the instance lock file " + lock + " by a private copy - " +
                    (test.mode == 0644 ? "Read-only file system" : "No space left on device") +
                    "; it is made private in place";
                if (lines.size() != 1 || lines[0].priority != LOG_WARNING || lines[0].text != said)
                    return "said: " + (lines.empty() ? std::string("nothing") : lines[0].text);
                const std::string listing = Support::Listing(small);
                if (listing != "vexholm.id" && listing != "filler vexholm.id")
                    return "left: " + listing;

                held.Reset();
                test.mend(small);
                Support::ClearLog();
                if (std::string fault = CopiedAtTheNextStart(lock, older, held); !fault.empty())
                    return fault;
                if (!Support::LoggedLines().empty())
                    return "said at the next start: " + Support::LoggedLines()[0].text;
                return "done";
            });
        if (result.status == Support::ChildResult::Unsupported)
            GTEST_SKIP() << result.text;
        ASSERT_EQ(result.status, Support::ChildResult::Done) << result.text;
        EXPECT_EQ(result.text, "done");
    }
}

// A user holds the lock on an older readable file, through a descriptor opened before, and its
// file system is full: of starts racing, one holds, as its lock, the guard beside the file that
// every start takes first, marks the file and says so once. Another start ends, naming this one;
// the updater finds the guard among the descriptors it inherited. Once the file system has room,
// the next start puts a private copy in the file's place, and the guard goes.
TEST(InstanceLock, UserLockOnAnOlderFileThatCannotBeCopiedLeavesTheGuardAsTheLock)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user";
    const Support::TempFolder folder;
    ::chmod(folder.Path().c_str(), 0755);
    const std::string small = folder / "full";
    fs::create_directory(small);
    const Support::ChildResult result =
        RunOnASmallFileSystem(small, "0755", [&]() -> std::string {
            const std::string lock = small + "/vexholm.id";
            const std::string guard = small + "/.vexholm.id.new";
            Support::WriteText(lock, "id\n");
            ::chmod(lock.c_str(), 0644);
            const ino_t older = Support::StatOf(lock).st_ino;
            Support::LockingProcess user(Support::kUnprivilegedUser, [&] { return OpenAndLock(lock, false); });
            if (!user.Holding())
                return "the user holds no lock";
            Support::FillFileSystem(small);
            // The holder is named as the search finds it; eight starts searching at once on a busy
            // machine may each give up at the search's bound, which names no one.
            const auto said = [&](const std::string& holder) {
                return "The instance lock file " + lock + " is locked by " + holder +
                    " and no process of root's is known to hold it; no private copy can be made - No space left "
                    "on device: the lock is taken on " +
                    guard;
            };
            const std::vector<std::string> saidAsFound{said("a process not root's")};
            const std::vector<std::string> saidPastTheBound{
                said("a process not named within " + std::to_string(Util::kLockHolderSearchLimit.count()) + " ms")};

            constexpr int kTrials = 20;
            constexpr int kStarts = 8;
            Util::UniqueFd held;
            for (int trial = 0; trial < kTrials; ++trial) {
                held.Reset();
                ::chmod(lock.c_str(), 0644);
                Support::ClearLog();
                std::vector<Util::UniqueFd> starts(kStarts);
                std::atomic<int> ready{0};
                std::vector<std::thread> threads;
                for (int i = 0; i < kStarts; ++i)
                    threads.emplace_back([&, i] {
                        ++ready;
                        while (ready.load() < kStarts)
                            std::this_thread::yield();
                        starts[i] = Util::TakeInstanceLock(lock);
                    });
                for (std::thread& thread : threads)
                    thread.join();
                for (Util::UniqueFd& start : starts) {
                    if (start.Get() < 0)
                        continue;
                    if (held.Get() >= 0)
                        return "two starts hold the lock in trial " + std::to_string(trial);
                    held = std::move(start);
                }
                if (held.Get() < 0 || !fs::exists(guard) || InodeOf(held.Get()) != Support::StatOf(guard).st_ino)
                    return "not held on the guard in trial " + std::to_string(trial);
                const struct stat marked = Support::StatOf(lock);
                if (marked.st_ino != older || (marked.st_mode & 07777) != 01600 || Support::ReadText(lock) != "id\n")
                    return "file changed in trial " + std::to_string(trial);
                std::vector<std::string> warned;
                for (const Support::LogLine& line : Support::LoggedLines())
                    if (line.priority == LOG_WARNING)
                        warned.push_back(line.text);
                if (warned != saidAsFound && warned != saidPastTheBound)
                    return "said in trial " + std::to_string(trial) + ": " +
                        (warned.empty() ? std::string("nothing") : warned.back());
            }

            std::string named;
            errno = 0;
            if (Util::TakeInstanceLock(lock, nullptr, &named).Get() >= 0 || errno != EWOULDBLOCK)
                return "a second start holds the lock";
            if (named != "process " + std::to_string(::getpid()) + " (" + CommandName(::getpid()) + ") of root's")
                return "the second start named " + named;
            ::fcntl(held.Get(), F_SETFD, 0);
            const pid_t updater = ::fork();
            if (updater == 0) {
                Util::UniqueFd kept = Util::KeepInheritedInstanceLock(lock);
                const bool found = kept.Get() == held.Get();
                kept.Release();
                _exit(found ? 0 : 3);
            }
            ::fcntl(held.Get(), F_SETFD, FD_CLOEXEC);
            int status = 0;
            if (updater < 0 || ::waitpid(updater, &status, 0) != updater || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 0)
                return "the updater did not find the guard";

            held.Reset();
            fs::remove(small + "/filler");
            Support::ClearLog();
            if (std::string fault = CopiedAtTheNextStart(lock, older, held); !fault.empty())
                return fault;
            return "done";
        });
    if (result.status == Support::ChildResult::Unsupported)
        GTEST_SKIP() << result.text;
    ASSERT_EQ(result.status, Support::ChildResult::Done) << result.text;
    EXPECT_EQ(result.text, "done");
}

// What copies killed before their rename left beside the file (a start's guard, an older build's
// temporary) is gone once the next start holds the lock; other names stay.
TEST(InstanceLock, CopiesKilledBeforeTheirRenameAreGoneAfterTheNextStart)
{
    const Support::TempFolder folder;
    const std::string lock = folder / "vexholm.id";
    Support::WriteText(lock, "id\n");
    ::chmod(lock.c_str(), 0600);
    for (const char* left : {".vexholm.id.new", ".vexholm.id.Ab12Cd", ".vexholm.id.keep", "vexholm.id.Ab12Cd"}) {
        Support::WriteText(folder / left, "id\n");
        ::chmod((folder / left).c_str(), 0600);
    }
    const Util::UniqueFd held = Util::TakeInstanceLock(lock);
    ASSERT_GE(held.Get(), 0);
    EXPECT_EQ(Support::Listing(folder.Path()), ".vexholm.id.keep vexholm.id vexholm.id.Ab12Cd");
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
