#include "platform/mount_gates.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/bounded_call.h"
#include "platform/unique_fd.h"
#include "support/files.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/wait.h"

using namespace std::chrono_literals;

namespace {

using Util::MountAccess;
using Util::MountTurn;
using Clock = std::chrono::steady_clock;

// Mounts of the tests' own: the gates know them by these numbers, far from the kernel's.
Util::Mount TestMount(const std::string& name)
{
    return {(std::hash<std::string>()(name) | (1ull << 62)) & ~(1ull << 63), name};
}

// A call into the mount that runs, as a call blocked in its file system does, until released.
class HeldCall {
public:
    explicit HeldCall(Util::Mount mount)
        : thread_([this, mount = std::move(mount)] {
              Util::MountCalls calls(Clock::now() + 60s);
              entered_ = calls.Make(mount, [this] {
                  enteredAt_ = Clock::now();
                  gate_.Pass();
              });
          })
    {
        gate_.WaitForWaiting(1);
    }
    ~HeldCall() { Release(); }
    void Release()
    {
        gate_.Open();
        if (thread_.joinable())
            thread_.join();
    }
    bool Entered()
    {
        Release();
        return entered_;
    }
    Clock::time_point EnteredAt() const { return enteredAt_; }

private:
    Support::Gate gate_;
    bool entered_ = false;
    Clock::time_point enteredAt_;
    std::thread thread_;
};

MountAccess TryTurn(const Util::Mount& mount, Clock::duration wait)
{
    return MountTurn::Take(mount, Clock::now() + wait).Access();
}

int Count(int priority, const std::string& text)
{
    int count = 0;
    for (const Support::LogLine& line : Support::LoggedLines())
        count += line.priority == priority && line.text == text;
    return count;
}

// One thread at a time per mount: another waits its turn, in order of arrival, and gets it when
// the holder gives it back; a call for another mount does not wait at all.
TEST(MountGates, OneThreadAtATimePerMount)
{
    const Util::Mount one = TestMount("/gates/one");
    auto held = std::make_unique<HeldCall>(one);
    EXPECT_EQ(TryTurn(TestMount("/gates/other"), 60s), MountAccess::Entered);
    EXPECT_EQ(TryTurn(one, 50ms), MountAccess::TimedOut);
    auto waiter = std::async(std::launch::async, [&] { return TryTurn(one, 60s); });
    const Clock::time_point entered = held->EnteredAt();
    EXPECT_TRUE(held->Entered());
    // Given back within the stall limit (not so on a machine too busy to get there), the turn
    // goes to the waiter.
    const MountAccess waited = waiter.get();
    EXPECT_NE(waited, MountAccess::TimedOut);
    if (Clock::now() - entered < Util::kMountStallLimit) {
        EXPECT_EQ(waited, MountAccess::Entered);
    }
    EXPECT_EQ(TryTurn(one, 60s), MountAccess::Entered);
    EXPECT_FALSE(Util::MountStalled(one.id));
}

// A thread keeps its turn across its calls while none waits, and gives it to a waiter within a
// slice: a waiter is not held up by a long run of quick calls.
TEST(MountGates, ATurnKeptAcrossCallsGoesToAWaiterWithinASlice)
{
    const Util::Mount mount = TestMount("/gates/slices");
    std::atomic<bool> waited{false};
    std::atomic<bool> calling{false};
    std::thread caller([&] {
        const Clock::time_point end = Clock::now() + 40s;
        Util::MountCalls calls(end);
        while (!waited && Clock::now() < end) {
            calls.Make(mount, [] {});
            calling = true;
        }
    });
    ASSERT_TRUE(Support::WaitUntil([&] { return calling.load(); }));
    EXPECT_EQ(TryTurn(mount, 20s), MountAccess::Entered);
    waited = true;
    caller.join();
    EXPECT_FALSE(Util::MountStalled(mount.id));
}

// A call that does not return within the stall limit marks its mount: every later call for it is
// refused at once, whatever its deadline, and the mount is logged once; once the call returns the
// mount is entered again. A mount at the same path known by another identity (a remount) is
// entered meanwhile.
TEST(MountGates, AMountWhoseCallStallsIsRefusedAtOnceUntilItReturns)
{
    Support::ClearLog();
    const std::string stalled =
        "The file system at /gates/dead does not answer; it is asked nothing more until it does";
    const Util::Mount dead = TestMount("/gates/dead");
    auto held = std::make_unique<HeldCall>(dead);
    ASSERT_TRUE(Support::WaitUntil([&] { return Util::MountStalled(dead.id); }));
    EXPECT_EQ(Util::StalledMounts(), 1u);
    for (int i = 0; i < 3; ++i) {
        auto call = std::async(std::launch::async, [&] { return TryTurn(dead, 24h); });
        ASSERT_EQ(call.wait_for(60s), std::future_status::ready) << "it waits for the stalled call";
        EXPECT_EQ(call.get(), MountAccess::Stalled);
    }
    EXPECT_EQ(TryTurn(TestMount("/gates/alive"), 60s), MountAccess::Entered);
    EXPECT_EQ(TryTurn({dead.id + 1, dead.point}, 60s), MountAccess::Entered) << "a new mount at the same path";
    EXPECT_EQ(Count(LOG_WARNING, stalled), 1);

    held.reset();
    EXPECT_FALSE(Util::MountStalled(dead.id));
    EXPECT_EQ(Util::StalledMounts(), 0u);
    EXPECT_EQ(TryTurn(dead, 60s), MountAccess::Entered);
    EXPECT_TRUE(Support::Logged(LOG_INFO, "The file system at /gates/dead answers again"));
}

// However many mounts do not answer, "/" and the mounts that answered lately are entered; a mount
// not known to answer is entered while fewer than the bound stall, so that the threads stranded
// stay within it.
TEST(MountGates, TheRootAndTheMountsThatAnswerAreEnteredWhateverNumberStall)
{
    const Util::Mount root = Util::MountTable::Read().MountOf("/");
    const Util::Mount answering = TestMount("/gates/answering");
    EXPECT_EQ(TryTurn(root, 60s), MountAccess::Entered);
    EXPECT_EQ(TryTurn(answering, 60s), MountAccess::Entered);
    std::vector<std::unique_ptr<HeldCall>> held;
    const auto stallUpTo = [&](std::size_t count) {
        while (held.size() < count)
            held.push_back(std::make_unique<HeldCall>(TestMount("/gates/many" + std::to_string(held.size()))));
        return Support::WaitUntil([&] { return Util::StalledMounts() == count; });
    };
    ASSERT_TRUE(stallUpTo(100));
    EXPECT_EQ(TryTurn(root, 60s), MountAccess::Entered);
    EXPECT_EQ(TryTurn(answering, 60s), MountAccess::Entered);
    EXPECT_EQ(TryTurn(TestMount("/gates/new"), 60s), MountAccess::Entered) << "not known, below the bound";

    ASSERT_TRUE(stallUpTo(Util::kMaxStalledMounts));
    EXPECT_EQ(TryTurn(TestMount("/gates/one-more"), 60s), MountAccess::Stalled);
    EXPECT_EQ(TryTurn(root, 60s), MountAccess::Entered);
    EXPECT_EQ(TryTurn(answering, 60s), MountAccess::Entered);
    held.pop_back();
    ASSERT_TRUE(Support::WaitUntil([] { return Util::StalledMounts() < Util::kMaxStalledMounts; }));
    EXPECT_EQ(TryTurn(TestMount("/gates/one-more"), 60s), MountAccess::Entered);
}

// A bounded call whose work runs a call that stalls is given up on then, whatever its bound; its
// thread is counted until the work returns.
TEST(MountGates, ABoundedCallIsGivenUpOnWhenItsMountStalls)
{
    const Util::Mount mount = TestMount("/gates/bounded");
    const auto gate = std::make_shared<Support::Gate>();
    const Util::BoundedCall outcome = Util::RunWithin(
        [gate, mount] {
            Util::MountCalls calls(Clock::now() + 60s);
            calls.Make(mount, [&] { gate->Pass(); });
        },
        24h, -1, "gates-test");
    EXPECT_EQ(outcome, Util::BoundedCall::Stalled);
    EXPECT_EQ(Util::BoundedCallThreads(), 1u);
    gate->Open();
    EXPECT_TRUE(Support::WaitUntil([] { return Util::BoundedCallThreads() == 0; }));
    EXPECT_FALSE(Util::MountStalled(mount.id));
}

TEST(MountTable, APathBelongsToTheMountOnTopAtItsLongestMountPoint)
{
    const Util::MountTable table({{1, "/", "ext4"},
                                  {2, "/mnt", "ext4"},
                                  {3, "/mnt/nfs", "nfs"},
                                  {4, "/mnt/nfs2", "nfs"},
                                  {5, "/srv/a b", "ext4"},
                                  {6, "/boot", "vfat"},
                                  {7, "/mnt/nfs", "fuse.x"},
                                  {8, "/proc", "proc"}});
    const struct {
        const char* path;
        Util::MountId mount;
        bool isMountPoint;
    } cases[] = {
        {"/", 1, true},          {"/etc/passwd", 1, false},  {"/mnt", 2, true},
        {"/mnt/nfs", 7, true},   {"/mnt/nfs/x/y", 7, false}, {"/mnt/nfs2/x", 4, false},
        {"/mnt/nfsx", 2, false}, {"/srv/a b/c", 5, false},   {"/bootstrap", 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(table.MountOf(c.path).id, c.mount) << c.path;
        EXPECT_EQ(table.IsMountPoint(c.path), c.isMountPoint) << c.path;
    }
    EXPECT_EQ(table.MountPointsIn("/mnt"), (std::set<std::string>{"nfs", "nfs2"}));
    EXPECT_EQ(table.MountPointsIn("/"), (std::set<std::string>{"mnt", "boot", "proc"}));
    EXPECT_EQ(table.Find(4).point, "/mnt/nfs2");
    EXPECT_TRUE(table.IsProc(8));
    EXPECT_FALSE(table.IsProc(1));

    // This process's table, and the identity a descriptor shows.
    const Util::MountTable real = Util::MountTable::Read();
    EXPECT_EQ(real.MountOf("/proc/self/status").point, "/proc");
    EXPECT_TRUE(real.IsProc(real.MountOf("/proc/self/status").id));
    for (const char* path : {"/", "/proc", "/etc"}) {
        const Util::UniqueFd fd(::open(path, O_PATH | O_CLOEXEC));
        EXPECT_EQ(Util::MountIdOf(fd.Get()), real.MountOf(path).id) << path;
    }
}

std::string RealPath(const std::string& path)
{
    char* real = ::realpath(path.c_str(), nullptr);
    const std::string text = real ? real : "";
    ::free(real);
    return text;
}

// Links, ".", ".." and repeated slashes resolve as the kernel resolves them, a relative path from
// the folder given or the working folder; a name that does not exist, a name below a file and a
// loop of links give nothing. The links of /proc lead where the kernel leads them.
TEST(ResolvePath, ResolvesAsTheKernelDoes)
{
    Support::TempFolder dir;
    const std::string base = RealPath(dir.Path());
    ASSERT_EQ(::mkdir((base + "/a").c_str(), 0755), 0);
    dir.Write("a/f", "text");
    ASSERT_EQ(::symlink("a", (base + "/l1").c_str()), 0);
    ASSERT_EQ(::symlink((base + "/a/f").c_str(), (base + "/l2").c_str()), 0);
    ASSERT_EQ(::symlink("l1/f", (base + "/chain").c_str()), 0);
    ASSERT_EQ(::symlink("../a", (base + "/a/up").c_str()), 0);
    ASSERT_EQ(::symlink("loop2", (base + "/loop1").c_str()), 0);
    ASSERT_EQ(::symlink("loop1", (base + "/loop2").c_str()), 0);
    const std::string file = base + "/a/f";
    // A removed file held open, reached only through its descriptor's link.
    dir.Write("gone", "removed");
    const Util::UniqueFd open(::open((base + "/gone").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::unlink((base + "/gone").c_str()), 0);
    const std::string held = "/proc/self/fd/" + std::to_string(open.Get());
    char* working = ::getcwd(nullptr, 0);
    const std::string cwd = working ? working : "";
    ::free(working);
    const struct {
        std::string path;
        std::optional<std::string> resolved;  // "?": not named by this table
    } cases[] = {
        {base + "/a/f", file},
        {base + "/l1/f", file},
        {base + "/l2", file},
        {base + "/chain", file},
        {base + "/a/up/up/f", file},
        {base + "//a/./f", file},
        {base + "/a/../a/f", file},
        {base + "/l1", base + "/a"},
        {base + "/a/", base + "/a"},
        {"/", "/"},
        {"/proc/self/cwd", "?"},
        {"/proc/self/root" + base + "/l1/../a/f", "?"},
        {"/proc/self/root" + file, "?"},
        {held, "?"},
        {".", cwd},
        {base + "/missing", std::nullopt},
        {base + "/a/f/x", std::nullopt},
        {base + "/a/f/", std::nullopt},
        {base + "/a/f/..", std::nullopt},
        {base + "/loop1", std::nullopt},
    };
    const Util::MountTable table = Util::MountTable::Read();
    for (const auto& c : cases) {
        Util::MountCalls calls(Clock::now() + 60s);
        const std::optional<Util::ResolvedPath> found = Util::ResolvePath(calls, table, c.path);
        EXPECT_EQ(calls.Refusal(), MountAccess::Entered) << c.path;
        ASSERT_EQ(found.has_value(), c.resolved.has_value()) << c.path;
        if (!found)
            continue;
        if (*c.resolved != "?") {
            EXPECT_EQ(found->path, *c.resolved) << c.path;
        }
        struct stat status { };
        ASSERT_EQ(::stat(c.path.c_str(), &status), 0) << c.path;
        EXPECT_EQ(found->status.st_ino, status.st_ino) << c.path;
        EXPECT_EQ(found->status.st_dev, status.st_dev) << c.path;
        EXPECT_EQ(Util::MountIdOf(found->handle.Get()), found->mount.id) << c.path;
    }

    Util::MountCalls calls(Clock::now() + 60s);
    const std::optional<Util::ResolvedPath> folder = Util::ResolvePath(calls, table, base);
    ASSERT_TRUE(folder);
    const std::optional<Util::ResolvedPath> relative = Util::ResolvePath(calls, table, "l1/f", &*folder);
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->path, file);
}

// A link into a mount that does not answer is refused as that mount, also one of /proc that the
// kernel follows; the mount that holds the link answers as before and is never marked.
TEST(ResolvePath, ALinkIntoAStalledMountIsRefusedAsThatMount)
{
    Support::TempFolder dir;
    const std::string base = RealPath(dir.Path());
    dir.Write("here", "text");
    const Util::MountTable table = Util::MountTable::Read();
    const Util::Mount own = table.MountOf(base);
    // /proc stands for a mount whose calls hang: its gate is held by a call that does not return.
    const Util::Mount proc = table.MountOf("/proc/version");
    ASSERT_NE(own.id, proc.id);
    ASSERT_EQ(::symlink("/proc/version", (base + "/to-dead").c_str()), 0);
    ASSERT_EQ(::symlink("/proc", (base + "/to-dead-folder").c_str()), 0);
    HeldCall held(proc);
    ASSERT_TRUE(Support::WaitUntil([&] { return Util::MountStalled(proc.id); }));

    for (const std::string& path : {base + "/to-dead", base + "/to-dead-folder/version", std::string("/proc/1")}) {
        Util::MountCalls calls(Clock::now() + 24h);
        EXPECT_FALSE(Util::ResolvePath(calls, table, path)) << path;
        EXPECT_EQ(calls.Refusal(), MountAccess::Stalled) << path;
    }
    // Staying on the link's own mount, the walk stops where it would ask the other one.
    Util::MountCalls calls(Clock::now() + 60s);
    const std::optional<Util::ResolvedPath> folder = Util::ResolvePath(calls, table, base);
    ASSERT_TRUE(folder);
    std::optional<Util::Mount> leftFor;
    EXPECT_FALSE(Util::ResolvePath(calls, table, "to-dead", &*folder, &own, &leftFor));
    ASSERT_TRUE(leftFor);
    EXPECT_EQ(leftFor->id, proc.id);
    EXPECT_EQ(calls.Refusal(), MountAccess::Entered);

    const std::optional<Util::ResolvedPath> here = Util::ResolvePath(calls, table, base + "/here");
    ASSERT_TRUE(here);
    EXPECT_EQ(calls.Refusal(), MountAccess::Entered);
    EXPECT_EQ(here->mount.id, own.id);
    EXPECT_FALSE(Util::MountStalled(own.id));
}

}  // namespace
