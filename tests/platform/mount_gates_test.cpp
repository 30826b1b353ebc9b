#include "platform/mount_gates.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bounded_call.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/wait.h"

using namespace std::chrono_literals;

namespace {

using Util::MountAccess;
using Util::MountTurn;
using Clock = std::chrono::steady_clock;

// A call that holds the mount's turn, as a call blocked in its file system does, until released.
class HeldCall {
public:
    explicit HeldCall(std::string mount)
        : thread_([this, mount = std::move(mount)] {
              const MountTurn turn = MountTurn::Take(mount, Clock::now() + 60s);
              entered_ = static_cast<bool>(turn);
              enteredAt_ = Clock::now();
              gate_.Pass();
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
    bool Entered() const { return entered_; }
    Clock::time_point EnteredAt() const { return enteredAt_; }

private:
    Support::Gate gate_;
    bool entered_ = false;
    Clock::time_point enteredAt_;
    std::thread thread_;
};

MountAccess TryTurn(const std::string& mount, Clock::duration wait, MountTurn::Kind kind = MountTurn::Kind::Call)
{
    return MountTurn::Take(mount, Clock::now() + wait, kind).Access();
}

int Count(int priority, const std::string& text)
{
    int count = 0;
    for (const Support::LogLine& line : Support::LoggedLines())
        count += line.priority == priority && line.text == text;
    return count;
}

// One call at a time per mount: a second call for it waits its turn, a call for another mount
// does not wait at all.
TEST(MountGates, OneCallAtATimePerMount)
{
    HeldCall held("/gates/one");
    ASSERT_TRUE(held.Entered());
    EXPECT_EQ(TryTurn("/gates/other", 60s), MountAccess::Entered);
    EXPECT_NE(TryTurn("/gates/one", 50ms), MountAccess::Entered);
    auto waiter = std::async(std::launch::async, [] { return TryTurn("/gates/one", 60s); });
    held.Release();
    // Given back within the stall limit (not so on a machine too busy to get there), the turn
    // goes to the waiter.
    const MountAccess waited = waiter.get();
    EXPECT_NE(waited, MountAccess::TimedOut);
    if (Clock::now() - held.EnteredAt() < Util::kMountStallLimit) {
        EXPECT_EQ(waited, MountAccess::Entered);
    }
    EXPECT_EQ(TryTurn("/gates/one", 60s), MountAccess::Entered);
    EXPECT_FALSE(Util::MountStalled("/gates/one"));
}

// A call that does not return within the stall limit marks its mount: every later call for it is
// refused at once, whatever its deadline, and the mount is logged once; once the call returns the
// mount is entered again.
TEST(MountGates, AMountWhoseCallStallsIsRefusedAtOnceUntilItReturns)
{
    Support::ClearLog();
    const std::string stalled =
        "The file system at /gates/dead does not answer; it is asked nothing more until it does";
    auto held = std::make_unique<HeldCall>("/gates/dead");
    ASSERT_TRUE(Support::WaitUntil([] { return Util::MountStalled("/gates/dead"); }));
    EXPECT_EQ(Util::StalledMounts(), 1u);
    for (int i = 0; i < 3; ++i) {
        auto call = std::async(std::launch::async, [] { return TryTurn("/gates/dead", 24h); });
        ASSERT_EQ(call.wait_for(60s), std::future_status::ready) << "it waits for the stalled call";
        EXPECT_EQ(call.get(), MountAccess::Stalled);
        EXPECT_EQ(TryTurn("/gates/dead", 24h, MountTurn::Kind::Child), MountAccess::Stalled);
    }
    EXPECT_EQ(TryTurn("/gates/alive", 60s), MountAccess::Entered);
    EXPECT_EQ(Count(LOG_WARNING, stalled), 1);

    held.reset();
    EXPECT_FALSE(Util::MountStalled("/gates/dead"));
    EXPECT_EQ(Util::StalledMounts(), 0u);
    EXPECT_EQ(TryTurn("/gates/dead", 60s), MountAccess::Entered);
    EXPECT_TRUE(Support::Logged(LOG_INFO, "The file system at /gates/dead answers again"));
}

// Children that read a mount take turns of their own, one at a time, beside the calls; a child
// left stuck marks the mount until it has ended.
TEST(MountGates, AChildLeftStuckMarksItsMountUntilItHasEnded)
{
    {
        const MountTurn probe = MountTurn::Take("/gates/probe", Clock::now() + 60s, MountTurn::Kind::Child);
        ASSERT_TRUE(probe);
        EXPECT_EQ(TryTurn("/gates/probe", 50ms, MountTurn::Kind::Child), MountAccess::TimedOut);
        EXPECT_EQ(TryTurn("/gates/probe", 60s), MountAccess::Entered);
    }

    auto group = std::make_shared<Util::ProcessGroup>();
    ASSERT_TRUE(group->Reserve());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ::setpgid(child, child);
    group->Attach(child);
    Util::MarkStalledWhile("/gates/probe", group);
    EXPECT_TRUE(Util::MountStalled("/gates/probe"));
    EXPECT_EQ(TryTurn("/gates/probe", 24h, MountTurn::Kind::Child), MountAccess::Stalled);
    EXPECT_EQ(TryTurn("/gates/probe", 24h), MountAccess::Stalled);

    // Let go before it is reaped, as the runner does.
    ::kill(child, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    group->Detach();
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(TryTurn("/gates/probe", 60s, MountTurn::Kind::Child), MountAccess::Entered);
    EXPECT_FALSE(Util::MountStalled("/gates/probe"));
}

// The threads stranded are bounded: with so many mounts stalled, a further mount is not entered.
TEST(MountGates, PastTheBoundNoFurtherMountIsEntered)
{
    std::vector<std::unique_ptr<HeldCall>> held;
    for (std::size_t i = 0; i < Util::kMaxStalledMounts; ++i)
        held.push_back(std::make_unique<HeldCall>("/gates/many" + std::to_string(i)));
    ASSERT_TRUE(Support::WaitUntil([] { return Util::StalledMounts() == Util::kMaxStalledMounts; }));
    EXPECT_EQ(TryTurn("/gates/one-more", 60s), MountAccess::Stalled);
    held.pop_back();
    EXPECT_EQ(TryTurn("/gates/one-more", 60s), MountAccess::Entered);
}

// A bounded call whose work holds the turn of a mount that stalls is given up on then, whatever
// its bound; its thread is counted until the work returns.
TEST(MountGates, ABoundedCallIsGivenUpOnWhenItsMountStalls)
{
    const auto gate = std::make_shared<Support::Gate>();
    const Util::BoundedCall outcome = Util::RunWithin(
        [gate] {
            const MountTurn turn = MountTurn::Take("/gates/bounded", Clock::now() + 60s);
            gate->Pass();
        },
        24h, -1, "gates-test");
    EXPECT_EQ(outcome, Util::BoundedCall::Stalled);
    EXPECT_EQ(Util::BoundedCallThreads(), 1u);
    gate->Open();
    EXPECT_TRUE(Support::WaitUntil([] { return Util::BoundedCallThreads() == 0; }));
    EXPECT_FALSE(Util::MountStalled("/gates/bounded"));
}

TEST(MountTable, APathBelongsToItsLongestMountPoint)
{
    const Util::MountTable table({"/mnt", "/mnt/nfs", "/mnt/nfs2", "/srv/a b", "/boot"});
    const struct {
        const char* path;
        const char* mount;
        bool isMountPoint;
    } cases[] = {
        {"/", "/", true},
        {"/etc/passwd", "/", false},
        {"/mnt", "/mnt", true},
        {"/mnt/nfs", "/mnt/nfs", true},
        {"/mnt/nfs/x/y", "/mnt/nfs", false},
        {"/mnt/nfs2/x", "/mnt/nfs2", false},
        {"/mnt/nfsx", "/mnt", false},
        {"/srv/a b/c", "/srv/a b", false},
        {"/bootstrap", "/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(table.MountOf(c.path), c.mount) << c.path;
        EXPECT_EQ(table.IsMountPoint(c.path), c.isMountPoint) << c.path;
    }
    const Util::MountTable real = Util::MountTable::Read();
    EXPECT_EQ(real.MountOf("/proc/self/status"), "/proc");
    EXPECT_TRUE(real.IsMountPoint("/"));
}

std::string RealPath(const std::string& path)
{
    char* real = ::realpath(path.c_str(), nullptr);
    const std::string text = real ? real : "";
    ::free(real);
    return text;
}

// Links, ".", ".." and repeated slashes resolve as the kernel resolves them; a name that does not
// exist, a name below a file and a loop of links give nothing.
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
    const struct {
        std::string path;
        std::optional<std::string> resolved;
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
        {base + "/missing", std::nullopt},
        {base + "/a/f/x", std::nullopt},
        {base + "/a/f/", std::nullopt},
        {base + "/a/f/..", std::nullopt},
        {base + "/loop1", std::nullopt},
    };
    const Util::MountTable table = Util::MountTable::Read();
    for (const auto& c : cases) {
        MountAccess access = MountAccess::TimedOut;
        const std::optional<Util::ResolvedPath> found = Util::ResolvePath(table, c.path, Clock::now() + 60s, access);
        EXPECT_EQ(access, MountAccess::Entered) << c.path;
        ASSERT_EQ(found.has_value(), c.resolved.has_value()) << c.path;
        if (!found)
            continue;
        EXPECT_EQ(found->path, *c.resolved) << c.path;
        EXPECT_EQ(found->mount, table.MountOf(*c.resolved)) << c.path;
        struct stat status { };
        ASSERT_EQ(::stat(c.path.c_str(), &status), 0) << c.path;
        EXPECT_EQ(found->status.st_ino, status.st_ino) << c.path;
    }
    MountAccess access = MountAccess::TimedOut;
    const std::optional<Util::ResolvedPath> relative =
        Util::ResolvePath(table, "l1/f", Clock::now() + 60s, access, base);
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->path, file);
}

// A link into a mount that does not answer is refused as that mount; the mount that holds the
// link answers as before.
TEST(ResolvePath, ALinkIntoAStalledMountIsRefusedAsThatMount)
{
    Support::TempFolder dir;
    const std::string base = RealPath(dir.Path());
    ASSERT_EQ(::mkdir((base + "/dead").c_str(), 0755), 0);
    dir.Write("dead/x", "text");
    dir.Write("here", "text");
    ASSERT_EQ(::symlink("dead/x", (base + "/to-dead").c_str()), 0);
    const Util::MountTable table({base + "/dead"});
    HeldCall held(base + "/dead");
    ASSERT_TRUE(Support::WaitUntil([&] { return Util::MountStalled(base + "/dead"); }));

    MountAccess access = MountAccess::Entered;
    EXPECT_FALSE(Util::ResolvePath(table, base + "/to-dead", Clock::now() + 24h, access));
    EXPECT_EQ(access, MountAccess::Stalled);
    const std::optional<Util::ResolvedPath> here = Util::ResolvePath(table, base + "/here", Clock::now() + 60s, access);
    ASSERT_TRUE(here);
    EXPECT_EQ(access, MountAccess::Entered);
    EXPECT_EQ(here->mount, table.MountOf(base));
}

}  // namespace
