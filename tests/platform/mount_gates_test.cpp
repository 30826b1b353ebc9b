#include "platform/mount_gates.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/bounded_call.h"
#include "platform/file_system_allowance.h"
#include "platform/unique_fd.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/fuse_files.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/sandbox.h"
#include "support/wait.h"

using namespace std::chrono_literals;

namespace {

using Util::MountAccess;
using Util::MountTurn;
using Clock = std::chrono::steady_clock;

// File systems of the tests' own, each mounted once: the gates know them by these numbers, far
// from the kernel's devices and mount identities.
Util::Mount TestMount(const std::string& name)
{
    const std::uint64_t number = (std::hash<std::string>()(name) | (1ull << 62)) & ~(1ull << 63);
    return {number, name, number};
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

// Keeps the calling thread on a processor for `length`, as a call's thread at work does.
void Work(Clock::duration length)
{
    const Clock::time_point until = Clock::now() + length;
    while (Clock::now() < until) { }
}

// One call into the mount on a thread of its own: it does `work` (what a call's thread does between
// its requests), then waits, as a thread given no answer does, until released. `before` runs in the
// same thread's calls first.
class WorkThenWait {
public:
    WorkThenWait(Util::Mount mount, std::function<void()> work, std::function<void(Util::MountCalls&)> before = nullptr)
        : thread_([this, mount = std::move(mount), work = std::move(work), before = std::move(before)] {
              Util::MountCalls calls(Clock::now() + 120s);
              if (before)
                  before(calls);
              calls.Make(mount, [&] {
                  began_ = Clock::now();
                  running_ = true;
                  work();
                  waiting_ = true;
                  while (!release_)
                      std::this_thread::sleep_for(10ms);
              });
          })
    {
    }
    ~WorkThenWait() { Release(); }
    void Release()
    {
        release_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool Running() const { return running_; }
    bool Waiting() const { return waiting_; }
    // When the call began; read once Running().
    Clock::time_point Began() const { return began_; }

private:
    Clock::time_point began_;
    std::atomic<bool> running_{false};
    std::atomic<bool> waiting_{false};
    std::atomic<bool> release_{false};
    std::thread thread_;
};

// Whether the mount was marked at any look, each `every`, while `until` was false.
bool MarkedUntil(const Util::Mount& mount, const std::function<bool()>& until, Clock::duration every)
{
    bool marked = false;
    while (!until()) {
        marked = marked || Util::MountStalled(mount);
        std::this_thread::sleep_for(every);
    }
    return marked;
}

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

// Up to kFileSystemAllowance.callsAtOnce threads at a time per file system: another waits its turn
// and gets it when a holder gives one back; a call for another file system does not wait at all.
TEST(MountGates, AFewThreadsAtATimePerFileSystem)
{
    const Util::Mount one = TestMount("/gates/one");
    std::vector<std::unique_ptr<HeldCall>> held;
    for (std::size_t i = 0; i < Util::kFileSystemAllowance.callsAtOnce; ++i)
        held.push_back(std::make_unique<HeldCall>(one));
    EXPECT_EQ(TryTurn(TestMount("/gates/other"), 60s), MountAccess::Entered);
    EXPECT_EQ(TryTurn(one, 50ms), MountAccess::TimedOut);
    auto waiter = std::async(std::launch::async, [&] { return TryTurn(one, 60s); });
    const Clock::time_point entered = held.front()->EnteredAt();
    EXPECT_TRUE(held.front()->Entered());
    // Given back within the stall limit (not so on a machine too busy to get there), the turn
    // goes to the waiter.
    const MountAccess waited = waiter.get();
    EXPECT_NE(waited, MountAccess::TimedOut);
    if (Clock::now() - entered < Util::kMountStallLimit) {
        EXPECT_EQ(waited, MountAccess::Entered);
    }
    held.clear();
    EXPECT_EQ(TryTurn(one, 60s), MountAccess::Entered);
    EXPECT_FALSE(Util::MountStalled(one));
}

// A free turn goes first to the thread whose calls began earliest of all that hold or wait for the
// file system's turns, however long it has spent in calls (a big listing beside a stream of small
// views), and the next eldest after it; while that one holds a turn, to the waiter that has spent the
// least time in calls (a small view beside big ones), in order of arrival among equals.
TEST(MountGates, AFreeTurnGoesToTheEldestThreadThenToTheOneThatSpentTheLeast)
{
    struct Waiter {
        const char* name;
        Clock::duration spent;
        Clock::duration since;  // from the start of the case
    };
    struct Case {
        const char* name;
        // When the calls of the thread holding one of the turns throughout began; none: later than all.
        std::optional<Clock::duration> holder;
        std::vector<Waiter> waiters;  // in the order they come
        std::vector<std::string> order;
    };
    const std::vector<Waiter> waiters{{"big", 50min, 1min},
                                      {"small", 20ms, 58min},
                                      {"eldest", 59min, 0min},
                                      {"fresh", 0s, 59min},
                                      {"fresh too", 0s, 59min}};
    const std::vector<Case> cases{
        {"the eldest waits", std::nullopt, waiters, {"eldest", "big", "small", "fresh", "fresh too"}},
        {"an elder holds a turn", -1min, waiters, {"fresh", "fresh too", "small", "big", "eldest"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Util::Mount mount = TestMount(std::string("/gates/order/") + test.name);
        const Clock::time_point start = Clock::now() - 1h;
        std::optional<MountTurn> holder;
        if (test.holder)
            holder.emplace(MountTurn::Take(mount, Clock::now() + 60s, {}, start + *test.holder));
        std::vector<MountTurn> turns;
        while (turns.size() + (holder ? 1 : 0) < Util::kFileSystemAllowance.callsAtOnce)
            turns.push_back(MountTurn::Take(mount, Clock::now() + 60s));
        std::mutex mutex;
        std::vector<std::string> order;
        std::vector<std::thread> threads;
        for (const Waiter& waiter : test.waiters) {
            threads.emplace_back([&, waiter] {
                const MountTurn turn = MountTurn::Take(mount, Clock::now() + 60s, waiter.spent, start + waiter.since);
                const std::lock_guard lock(mutex);
                order.push_back(turn ? waiter.name : std::string(waiter.name) + " refused");
            });
            ASSERT_TRUE(Support::WaitUntil([&] { return turns.front().Waiting() == threads.size(); }));
        }
        // One turn given back: each waiter gives its own back as it ends, to the next in line.
        turns.pop_back();
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(order, test.order);
    }
}

// A thread waiting for a turn is refused as soon as the call it waits behind stalls, also when the
// holders were between calls when it began to wait (the call begun since wakes nobody), never only
// at its own deadline.
TEST(MountGates, AWaiterIsRefusedAtTheStallOfTheCallItWaitsBehind)
{
    const Util::Mount mount = TestMount("/gates/waits");
    std::vector<MountTurn> turns;
    for (std::size_t i = 0; i < Util::kFileSystemAllowance.callsAtOnce; ++i)
        turns.push_back(MountTurn::Take(mount, Clock::now() + 60s));
    auto waiter = std::async(std::launch::async, [&] { return TryTurn(mount, 24h); });
    ASSERT_TRUE(Support::WaitUntil([&] { return turns.front().Waiting() == 1; }));
    turns.front().BeginCall();
    ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready) << "it sleeps to its deadline";
    EXPECT_EQ(waiter.get(), MountAccess::Stalled);
    EXPECT_TRUE(Util::MountStalled(mount));
    turns.front().EndCall();
    turns.clear();
    EXPECT_EQ(TryTurn(mount, 60s), MountAccess::Entered);
}

// A device that answers one request at a time, in the order they came, each `request` long, as a
// share served by one thread.
class SerialDevice {
public:
    explicit SerialDevice(Clock::duration request) : request_(request) { }
    void Ask()
    {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_++;
        served_.wait(lock, [&] { return serving_ == ticket; });
        lock.unlock();
        std::this_thread::sleep_for(request_);
        lock.lock();
        ++serving_;
        served_.notify_all();
    }

private:
    const Clock::duration request_;
    std::mutex mutex_;
    std::condition_variable served_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

// Only a call that runs alone, or calls that all go silent together, mark a file system: on a
// device that answers one request at a time, each well within the limit, calls of several requests
// wait behind each other's past the limit (their requests interleaved), with more threads waiting
// for turns, and the file system is never marked nor a call refused; a call alone past the limit
// marks it, and so do as many calls as it has turns, all silent.
TEST(MountGates, OnlySilenceMarksAFileSystem)
{
    struct Case {
        const char* what;
        std::size_t threads;  // each making `calls` calls
        int calls;
        int requests;  // of each call
        Clock::duration request;  // each request's time; max: it never ends
        bool marked;
    };
    const Case cases[] = {
        {"4 threads holding turns, 2 waiting, 3 requests a call", Util::kFileSystemAllowance.callsAtOnce + 2, 2, 3,
         Util::kMountStallLimit / 5, false},
        {"2 threads, 5 requests a call", 2, 2, 5, Util::kMountStallLimit / 5, false},
        {"one thread, 3 requests a call", 1, 3, 3, Util::kMountStallLimit / 5, false},
        {"one call alone past the limit", 1, 1, 1, Clock::duration::max(), true},
        {"as many calls as turns, none ending", Util::kFileSystemAllowance.callsAtOnce, 1, 1, Clock::duration::max(),
         true},
    };
    static int runs = 0;
    ++runs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Util::Mount mount = TestMount("/gates/serial " + std::string(c.what) + std::to_string(runs));
        const bool hangs = c.request == Clock::duration::max();
        SerialDevice device(hangs ? Clock::duration::zero() : c.request);
        Support::Gate hung;
        std::atomic<bool> marked{false};
        std::atomic<int> refused{0};
        std::atomic<int> entered{0};
        std::atomic<bool> done{false};
        std::thread watcher([&] {
            while (!done) {
                marked = marked || Util::MountStalled(mount);
                std::this_thread::sleep_for(10ms);
            }
        });
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < c.threads; ++i) {
            threads.emplace_back([&] {
                Util::MountCalls calls(Clock::now() + 120s);
                for (int call = 0; call < c.calls; ++call) {
                    const bool made = calls.Make(mount, [&] {
                        ++entered;
                        if (hangs)
                            hung.Pass();
                        for (int request = 0; request < c.requests; ++request)
                            device.Ask();
                    });
                    if (!made)
                        ++refused;
                }
            });
        }
        if (hangs) {
            ASSERT_TRUE(Support::WaitUntil([&] { return marked.load(); }));
            EXPECT_EQ(TryTurn(mount, 24h), MountAccess::Stalled) << "refused at once";
            hung.Open();
        }
        for (std::thread& thread : threads)
            thread.join();
        done = true;
        watcher.join();
        EXPECT_EQ(marked.load(), c.marked);
        EXPECT_EQ(entered.load() + refused.load(), static_cast<int>(c.threads) * c.calls);
        if (!hangs) {
            EXPECT_EQ(refused.load(), 0);
        }
        EXPECT_FALSE(Util::MountStalled(mount));
    }
}

// A dead file system strands no more threads than its turns: others that come for it are refused
// at its stall and do not call, and another file system is entered meanwhile.
TEST(MountGates, ADeadFileSystemStrandsNoMoreThanItsTurns)
{
    static int runs = 0;
    const Util::Mount dead = TestMount("/gates/strands" + std::to_string(++runs));
    Support::Gate hung;
    std::atomic<int> entered{0};
    std::vector<std::future<MountAccess>> callers;
    for (std::size_t i = 0; i < 3 * Util::kFileSystemAllowance.callsAtOnce; ++i) {
        callers.push_back(std::async(std::launch::async, [&] {
            Util::MountCalls calls(Clock::now() + 24h);
            calls.Make(dead, [&] {
                ++entered;
                hung.Pass();
            });
            return calls.Refusal();
        }));
    }
    const auto returned = [&] {
        std::size_t count = 0;
        for (const std::future<MountAccess>& caller : callers)
            count += caller.wait_for(0s) == std::future_status::ready;
        return count;
    };
    // Those that did not enter return, refused at the stall; those that did hold their calls.
    ASSERT_TRUE(
        Support::WaitUntil([&] { return returned() + static_cast<std::size_t>(entered.load()) == callers.size(); }));
    EXPECT_LE(entered.load(), static_cast<int>(Util::kFileSystemAllowance.callsAtOnce));
    EXPECT_TRUE(Util::MountStalled(dead));
    EXPECT_EQ(TryTurn(TestMount("/gates/beside-the-dead"), 60s), MountAccess::Entered);
    std::size_t stalled = 0;
    for (std::future<MountAccess>& caller : callers) {
        if (caller.wait_for(0s) == std::future_status::ready)
            stalled += caller.get() == MountAccess::Stalled;
    }
    EXPECT_EQ(stalled + static_cast<std::size_t>(entered.load()), callers.size());
    hung.Open();
    for (std::future<MountAccess>& caller : callers) {
        if (caller.valid())
            caller.get();
    }
    EXPECT_FALSE(Util::MountStalled(dead));
}

// A descriptor whose close is refused (its file system stalled) is not closed on the caller's
// thread: the caller goes on at once and the descriptor stays open until the file system answers,
// then it is closed within a turn.
TEST(MountGates, ARefusedCloseWaitsForTheFileSystemOffTheCallersThread)
{
    const Util::Mount dead = TestMount("/gates/closes");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const Util::UniqueFd reader(ends[0]);
    Util::UniqueFd writer(ends[1]);
    const auto closed = [&] {
        pollfd wait{reader.Get(), POLLIN, 0};
        return ::poll(&wait, 1, 0) == 1 && (wait.revents & POLLHUP) != 0;
    };
    auto held = std::make_unique<HeldCall>(dead);
    ASSERT_TRUE(Support::WaitUntil([&] { return Util::MountStalled(dead); }));
    auto closing = std::async(std::launch::async, [&] {
        Util::MountCalls calls(Clock::now() + 24h);
        calls.Close(dead, writer);
        return calls.Refusal();
    });
    ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(closing.get(), MountAccess::Entered);
    EXPECT_EQ(writer.Get(), -1);
    EXPECT_FALSE(closed()) << "closed outside the gates";
    held.reset();
    EXPECT_TRUE(Support::WaitUntil(closed));
    EXPECT_FALSE(Util::MountStalled(dead));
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
    EXPECT_FALSE(Util::MountStalled(mount));
}

// Slow is not dead: a file system whose calls each answer within the limit is never marked,
// however long a thread holds its turn across them and between them, and however long another
// waits for that turn; only a call that runs past the limit marks it.
TEST(MountGates, ASlowFileSystemIsNeverTakenForADeadOne)
{
    Support::ClearLog();
    const Util::Mount slow = TestMount("/gates/slow");
    std::atomic<bool> marked{false};
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            marked = marked || Util::MountStalled(slow);
            std::this_thread::sleep_for(10ms);
        }
    });
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        Util::MountCalls calls(Clock::now() + 120s);
        for (int i = 0; i < 3; ++i)
            calls.Make(slow, [] { std::this_thread::sleep_for(Util::kMountStallLimit / 4); });
        holding = true;
        std::this_thread::sleep_for(Util::kMountStallLimit + 500ms);
        calls.Make(slow, [] {});
    });
    ASSERT_TRUE(Support::WaitUntil([&] { return holding.load(); }));
    EXPECT_EQ(TryTurn(slow, 120s), MountAccess::Entered) << "waited past the limit for the turn";
    holder.join();
    done = true;
    watcher.join();
    EXPECT_FALSE(marked);
    EXPECT_EQ(
        Count(LOG_WARNING, "The file system at /gates/slow does not answer; it is asked nothing more until it does"),
        0);
}

// A machine too busy to run the daemon's threads is not a file system that does not answer: a call
// whose thread runs (here: works past the stall limit, as a thread given its answer but no processor
// yet would seem) leaves its file system unmarked, and it is marked within the limit once the same
// call waits instead.
TEST(MountGates, ACallWhoseThreadRunsIsNoSilence)
{
    Support::ClearLog();
    const Util::Mount busy = TestMount("/gates/busy");
    WorkThenWait caller(busy, [] { Work(Util::kMountStallLimit * 2); });
    ASSERT_TRUE(Support::WaitUntil([&] { return caller.Running(); }));
    EXPECT_FALSE(MarkedUntil(
        busy, [&] { return caller.Waiting(); }, 50ms));
    EXPECT_TRUE(Support::WaitUntil([&] { return Util::MountStalled(busy); }));
    caller.Release();
    EXPECT_FALSE(Util::MountStalled(busy));
}

// One call may be several requests, its thread waiting for a processor between them: a call whose
// thread waits a little and then works, over and over, for longer than the stall limit in all,
// leaves its file system unmarked however the looks fall, though it waits at many of them. Once
// the same call only waits, it is marked within the limit.
TEST(MountGates, ACallWhoseThreadRanBetweenItsWaitsIsSilentOnlyWhileItWaits)
{
    Support::ClearLog();
    const Util::Mount busy = TestMount("/gates/starved");
    WorkThenWait caller(busy, [] {
        const Clock::time_point end = Clock::now() + Util::kMountStallLimit * 3 / 2;
        while (Clock::now() < end) {
            std::this_thread::sleep_for(Util::kMountStallLimit / 40);
            Work(Util::kMountStallLimit * 9 / 40);
        }
    });
    ASSERT_TRUE(Support::WaitUntil([&] { return caller.Running(); }));
    EXPECT_FALSE(MarkedUntil(
        busy, [&] { return caller.Waiting(); }, 10ms));
    EXPECT_TRUE(Support::WaitUntil([&] { return Util::MountStalled(busy); }));
    caller.Release();
    EXPECT_FALSE(Util::MountStalled(busy));
}

// The same when the first look comes late, as it does when the looking thread too waits for a
// processor: on a file system slow lately, a call whose thread worked most of the stall limit and
// then waits is not marked at a first look past the limit, and is marked once it has waited the
// limit.
TEST(MountGates, AFirstLookPastTheLimitKnowsWhatTheCallsThreadRanOnAFileSystemSlowLately)
{
    Support::ClearLog();
    const Util::Mount busy = TestMount("/gates/starved-late");
    WorkThenWait caller(
        busy, [] { Work(Util::kMountStallLimit * 3 / 4); },
        [&](Util::MountCalls& calls) {
            calls.Make(busy, [] { std::this_thread::sleep_for(Util::kCallLookEvery * 3 / 2); });
        });
    ASSERT_TRUE(Support::WaitUntil([&] { return caller.Waiting(); }));
    // No look before the call has run past the limit; it has waited a quarter of it at most then,
    // unless this thread got no processor for three quarters of the limit.
    std::this_thread::sleep_until(caller.Began() + Util::kMountStallLimit + Util::kCallLookEvery);
    const bool markedAtOnce = Util::MountStalled(busy);
    const bool lookWasLate = Clock::now() - caller.Began() > Util::kMountStallLimit * 7 / 4;
    if (!lookWasLate)
        EXPECT_FALSE(markedAtOnce);
    EXPECT_TRUE(Support::WaitUntil([&] { return Util::MountStalled(busy); }));
    caller.Release();
    EXPECT_FALSE(Util::MountStalled(busy));
}

// A call that does not return within the stall limit marks its file system: every later call for
// it is refused at once, whatever its deadline and through whichever of its mounts (a bind mount has
// an identity of its own, the same device), and the file system is logged once; once the call
// returns it is entered again. A file system mounted anew at the same path (a new device) is
// entered meanwhile, and so is a mount whose device is not known.
TEST(MountGates, AFileSystemWhoseCallStallsIsRefusedAtOnceUntilItReturns)
{
    Support::ClearLog();
    const std::string stalled =
        "The file system at /gates/dead does not answer; it is asked nothing more until it does";
    const Util::Mount dead = TestMount("/gates/dead");
    auto held = std::make_unique<HeldCall>(dead);
    ASSERT_TRUE(Support::WaitUntil([&] { return Util::MountStalled(dead); }));
    EXPECT_EQ(Util::StalledMounts(), 1u);
    const Util::Mount bind{dead.id + 1, "/gates/bind", dead.device};
    for (const Util::Mount& mount : {dead, dead, bind}) {
        auto call = std::async(std::launch::async, [&] { return TryTurn(mount, 24h); });
        ASSERT_EQ(call.wait_for(60s), std::future_status::ready) << "it waits for the stalled call";
        EXPECT_EQ(call.get(), MountAccess::Stalled) << mount.point;
    }
    EXPECT_TRUE(Util::MountStalled(bind));
    EXPECT_EQ(TryTurn(TestMount("/gates/alive"), 60s), MountAccess::Entered);
    EXPECT_EQ(TryTurn({dead.id + 2, dead.point, dead.device + 1}, 60s), MountAccess::Entered)
        << "a new file system at the same path";
    EXPECT_EQ(TryTurn({dead.id, dead.point, 0}, 60s), MountAccess::Entered) << "known by its identity alone";
    EXPECT_EQ(Util::StalledMounts(), 1u);
    EXPECT_EQ(Count(LOG_WARNING, stalled), 1);

    held.reset();
    EXPECT_FALSE(Util::MountStalled(dead));
    EXPECT_EQ(Util::StalledMounts(), 0u);
    EXPECT_EQ(TryTurn(dead, 60s), MountAccess::Entered);
    EXPECT_TRUE(Support::Logged(LOG_INFO, "The file system at /gates/dead answers again"));
}

// With 200 file systems that do not answer, every other one is entered: "/", this machine's tmpfs
// and any one never asked before; each dead one is logged once. Past kSharedAllowance.strandedCalls
// calls outstanding, one not known to answer is still entered, one call at a time, so that a crowd
// of dead ones strands one thread each more; once it has answered, it has all its turns.
TEST(MountGates, EveryFileSystemThatAnswersIsEnteredWhateverNumberStall)
{
    Support::ClearLog();
    const Util::MountTable table = Util::MountTable::Read();
    const Util::Mount root = table.MountOf("/");
    const Util::Mount answering = TestMount("/gates/answering");
    std::optional<Util::Mount> tmpfs;
    for (const Util::MountTable::Entry& entry : table.Entries()) {
        if (entry.type == "tmpfs")
            tmpfs = Util::Mount{entry.id, entry.point, entry.device};
    }
    EXPECT_EQ(TryTurn(root, 60s), MountAccess::Entered);
    EXPECT_EQ(TryTurn(answering, 60s), MountAccess::Entered);
    std::vector<std::unique_ptr<HeldCall>> held;
    const auto stallUpTo = [&](std::size_t count) {
        while (held.size() < count)
            held.push_back(std::make_unique<HeldCall>(TestMount("/gates/many" + std::to_string(held.size()))));
        return Support::WaitUntil([&] { return Util::StalledMounts() == count; });
    };
    ASSERT_TRUE(stallUpTo(200));
    EXPECT_EQ(TryTurn(root, 60s), MountAccess::Entered);
    EXPECT_EQ(TryTurn(answering, 60s), MountAccess::Entered);
    if (tmpfs) {
        EXPECT_EQ(TryTurn(*tmpfs, 60s), MountAccess::Entered) << tmpfs->point;
    }
    EXPECT_EQ(TryTurn(TestMount("/gates/new"), 60s), MountAccess::Entered) << "never asked before";
    for (int i = 0; i < 200; ++i) {
        const std::string line = "The file system at /gates/many" + std::to_string(i) +
            " does not answer; it is asked nothing more until it does";
        EXPECT_EQ(Count(LOG_WARNING, line), 1) << line;
    }

    ASSERT_TRUE(stallUpTo(Util::kSharedAllowance.strandedCalls));
    // Never asked before in this process (the test may run again in it).
    static int runs = 0;
    const Util::Mount oneMore = TestMount("/gates/one-more" + std::to_string(++runs));
    {
        const MountTurn first = MountTurn::Take(oneMore, Clock::now() + 60s);
        EXPECT_EQ(first.Access(), MountAccess::Entered);
        EXPECT_EQ(TryTurn(oneMore, 200ms), MountAccess::TimedOut) << "one call at a time until it answers";
        EXPECT_EQ(TryTurn(root, 60s), MountAccess::Entered);
        EXPECT_EQ(TryTurn(answering, 60s), MountAccess::Entered);
    }
    std::vector<MountTurn> turns;
    for (std::size_t i = 0; i < Util::kFileSystemAllowance.callsAtOnce; ++i) {
        turns.push_back(MountTurn::Take(oneMore, Clock::now() + 60s));
        EXPECT_EQ(turns.back().Access(), MountAccess::Entered) << "all its turns once it answered";
    }
    turns.clear();
    EXPECT_TRUE(Support::Logged(LOG_WARNING,
                                std::to_string(Util::kSharedAllowance.strandedCalls) +
                                    " calls into file systems are outstanding; file systems not known to "
                                    "answer are asked one call at a time"));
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
    EXPECT_FALSE(Util::MountStalled(mount));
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

// A mount is covered where one listed after it sits at its point or a folder above it and it does
// not stand on that one: then no path leads into it.
TEST(MountTable, AMountUnderALaterOneIsCovered)
{
    std::istringstream lines("22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
                             "25 22 0:23 / /run rw,nosuid shared:5 - tmpfs tmpfs rw\n"
                             "30 25 0:23 /netns /run/netns rw shared:5 - tmpfs tmpfs rw\n"
                             "31 30 0:4 net:[4026532] /run/netns/blue rw shared:9 - nsfs nsfs rw\n"
                             "32 22 0:24 / /runner rw - tmpfs tmpfs rw\n"
                             "33 22 8:2 /srv /srv/a\\040b/c rw - ext4 /dev/sda2 rw\n"
                             "40 22 0:50 / /run rw - tmpfs tmpfs rw\n"
                             "41 40 0:50 /utmp /run/utmp rw - tmpfs tmpfs rw\n"
                             "42 22 0:51 / /mnt rw - tmpfs tmpfs rw\n"
                             "43 42 0:60 / /mnt/share rw - fuse.x x rw\n"
                             "44 22 0:61 / /srv/a\\040b rw - tmpfs tmpfs rw\n"
                             "45 22 0:62 / /mnt rw - tmpfs tmpfs rw\n"
                             "46 45 0:63 / /mnt/deeper rw - tmpfs tmpfs rw\n");
    const Util::MountTable table = Util::MountTable::Parse(lines);
    const struct {
        Util::MountId id;
        bool covered;
    } cases[] = {
        {22, false},  // the root
        {25, true},  // a /run mounted over it
        {30, true},  // below that /run, on the one it covers
        {31, true},  // ...and on that one
        {32, false},  // a longer name than /run, no folder below it
        {33, true},  // a mount at the folder above it, its point's escapes read
        {40, false},  // the /run on top
        {41, false},  // standing on the /run on top
        {42, true},  // /mnt mounted again over it
        {43, true},  // on the /mnt below
        {44, false}, {45, false}, {46, false},  // standing on the /mnt on top
        {99, false},  // not in the table
    };
    for (const auto& c : cases)
        EXPECT_EQ(table.Covered(c.id), c.covered) << c.id;
    EXPECT_EQ(table.MountAt("/srv/a b")->id, 44u);

    // This process's root is reached: never covered.
    const Util::MountTable real = Util::MountTable::Read();
    EXPECT_FALSE(real.Covered(real.MountOf("/").id));
}

// Mounts stacked on one point are told apart by their place among the mounts there, in the order
// they were mounted; each one under another is covered by it.
TEST(MountTable, MountsStackedOnOnePointKeepTheirOrderAndEachUnderAnotherIsCovered)
{
    std::istringstream lines("22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
                             "50 22 7:0 / /mnt/disk rw - ext2 /dev/loop0 rw\n"
                             "51 50 0:70 / /mnt/disk rw - tmpfs tmpfs rw\n"
                             "52 51 7:1 / /mnt/disk rw - ext4 /dev/loop1 rw\n"
                             "53 52 0:71 / /mnt/disk/inner rw - tmpfs tmpfs rw\n");
    const Util::MountTable table = Util::MountTable::Parse(lines);
    const struct {
        std::size_t index;
        Util::MountId id;
        const char* type;
        bool covered;
    } cases[] = {{0, 50, "ext2", true}, {1, 51, "tmpfs", true}, {2, 52, "ext4", false}};
    for (const auto& c : cases) {
        const std::optional<Util::MountTable::Entry> listed = table.ListedAt("/mnt/disk", c.index);
        ASSERT_TRUE(listed) << c.index;
        EXPECT_EQ(listed->id, c.id);
        EXPECT_EQ(listed->type, c.type);
        EXPECT_EQ(table.Covered(c.id), c.covered) << c.id;
    }
    EXPECT_FALSE(table.ListedAt("/mnt/disk", 3));
    EXPECT_EQ(table.ListedAt("/mnt/disk/inner", 0)->id, 53u);
    EXPECT_FALSE(table.Covered(53));
    EXPECT_EQ(table.MountAt("/mnt/disk")->id, 52u);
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
    ASSERT_TRUE(Support::WaitUntil([&] { return Util::MountStalled(proc); }));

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
    EXPECT_FALSE(Util::MountStalled(own));
}

// A private mount table (root) where a FUSE share of the test's is bind-mounted at 8 more paths,
// beside a tmpfs. Skips where that cannot be made.
class SharedFileSystem : public ::testing::Test {
protected:
    // The body's text, run in a child with a mount table of its own; empty where it skipped.
    std::string RunWithMounts(const std::function<std::string(const std::string& base)>& body)
    {
        if (::geteuid() != 0)
            return "";
        const Support::TempFolder dir;
        const std::string base = RealPath(dir.Path());
        const auto setup = [] { return Support::PrivateMounts(); };
        const Support::ChildResult result = Support::RunInChild(setup, [&] { return body(base); });
        if (result.status == Support::ChildResult::Unsupported || result.text.rfind("skip: ", 0) == 0) {
            skipped_ = result.text;
            return "";
        }
        EXPECT_EQ(result.status, Support::ChildResult::Done) << result.text;
        return result.text;
    }
    std::string skipped_;
};

std::string MountError(const std::string& what)
{
    return "skip: " + what + ": " + std::strerror(errno);
}

// The walk's answer for the path, on a bounded call as the daemon makes it: "found", "stalled" (its
// call stalled, or it was refused so), "busy" or "none".
std::string Resolved(const Util::MountTable& table, const std::string& path)
{
    const auto answer = std::make_shared<std::string>("none");
    const auto shared = std::make_shared<const Util::MountTable>(table);
    const Util::BoundedCall outcome = Util::RunWithin(
        [answer, shared, path] {
            Util::MountCalls calls(Clock::now() + 24h);
            if (Util::ResolvePath(calls, *shared, path))
                *answer = "found";
            else if (calls.Refusal() == MountAccess::Stalled)
                *answer = "stalled";
            else if (calls.Refusal() == MountAccess::TimedOut)
                *answer = "busy";
        },
        60s, -1, "gates-test");
    switch (outcome) {
    case Util::BoundedCall::Done:
        return *answer;
    case Util::BoundedCall::Stalled:
        return "stalled";
    case Util::BoundedCall::TimedOut:
        return "hangs";
    default:
        return "not run";
    }
}

// One share seen through 9 mounts is one file system: a call stalled through one of them strands
// one thread, every mount of it is refused at once afterwards, logged once, and the tmpfs and "/"
// are asked meanwhile. The share mounted anew at its path is a new file system, served at once.
TEST_F(SharedFileSystem, BindMountsOfOneStalledShareCountOnceAndARemountIsServedAtOnce)
{
    const std::string result = RunWithMounts([](const std::string& base) -> std::string {
        Support::FuseFiles share(base + "/share");
        if (const std::string error = share.Mount(); !error.empty())
            return "skip: " + error;
        std::vector<std::string> points{base + "/share"};
        for (int i = 0; i < 8; ++i) {
            const std::string point = base + "/bind" + std::to_string(i);
            if (::mkdir(point.c_str(), 0755) != 0 ||
                ::mount(points[0].c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return MountError("bind mount");
            points.push_back(point);
        }
        const std::string tmp = base + "/tmp";
        if (::mkdir(tmp.c_str(), 0755) != 0 || ::mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=1m") != 0)
            return MountError("tmpfs");
        const Util::MountTable table = Util::MountTable::Read();
        std::string text;
        std::set<Util::MountId> ids;
        std::set<Util::DeviceId> devices;
        for (const std::string& point : points) {
            const std::optional<Util::Mount> mount = table.MountAt(point);
            if (mount) {
                ids.insert(mount->id);
                devices.insert(mount->device);
            }
        }
        text += std::to_string(ids.size()) + " mounts, " + std::to_string(devices.size()) + " device; ";

        Support::ClearLog();
        const std::size_t before = Util::StalledMounts();
        share.HoldEverything();
        text += "first " + Resolved(table, points[1] + "/plain") + "; ";
        for (const std::string& point : points)
            text += Resolved(table, point + "/plain") + " ";
        text += "; " + std::to_string(Util::StalledMounts() - before) + " stalled, " +
            std::to_string(share.HeldRequests()) + " held, " + std::to_string(Util::BoundedCallThreads()) + " thread; ";
        int logged = 0;
        for (const Support::LogLine& line : Support::LoggedLines())
            logged += line.text.find("does not answer") != std::string::npos;
        text += std::to_string(logged) + " logged; tmpfs " + Resolved(table, tmp) + ", root " + Resolved(table, "/etc");

        // Mounted anew at its first path: a new device.
        share.Detach();
        Support::FuseFiles anew(points[0]);
        if (const std::string error = anew.Mount(); !error.empty())
            return "skip: " + error;
        anew.Release();
        const Util::MountTable later = Util::MountTable::Read();
        text += "; anew " + std::string(later.MountAt(points[0])->device != *devices.begin() ? "new device" : "same") +
            " " + Resolved(later, points[0] + "/plain") + ", old " + Resolved(later, points[1] + "/plain");
        share.Release();
        Support::WaitUntil([] { return Util::BoundedCallThreads() == 0; });
        return text;
    });
    if (result.empty())
        GTEST_SKIP() << (skipped_.empty() ? "needs root" : skipped_);
    EXPECT_EQ(result,
              "9 mounts, 1 device; first stalled; stalled stalled stalled stalled stalled stalled stalled "
              "stalled stalled ; 1 stalled, 1 held, 1 thread; 1 logged; tmpfs found, root found; anew new "
              "device found, old stalled");
}

// A mount that comes over a name of a folder after the table was read is crossed into in its own
// turn: its call that does not answer marks it, never the folder's file system, which answers on.
// ".." out of a mount's root is asked of the mount above.
TEST_F(SharedFileSystem, AMountThatCameAfterTheTableIsAskedInItsOwnTurn)
{
    const std::string result = RunWithMounts([](const std::string& base) -> std::string {
        const std::string folder = base + "/folder";
        if (::mkdir(folder.c_str(), 0755) != 0 || ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0)
            return MountError("tmpfs");
        if (::mkdir((folder + "/late").c_str(), 0755) != 0)
            return MountError("mkdir");
        Support::WriteText(folder + "/file", "text");
        const Util::MountTable table = Util::MountTable::Read();
        const Util::Mount own = *table.MountAt(folder);
        Support::FuseFiles late(folder + "/late");
        if (const std::string error = late.Mount(); !error.empty())
            return "skip: " + error;
        late.Release();
        std::string text;
        {
            Util::MountCalls calls(Clock::now() + 60s);
            const std::optional<Util::ResolvedPath> up = Util::ResolvePath(calls, table, folder + "/late/../file");
            text += up && up->path == folder + "/file" && up->mount.id == own.id ? "up found; " : "up wrong; ";
        }
        Support::FuseFiles dead(folder + "/late");
        if (const std::string error = dead.Mount(); !error.empty())
            return "skip: " + error;
        dead.HoldEverything();
        text += "late " + Resolved(table, folder + "/late/plain") + ", ";
        text += std::string(Util::MountStalled(own) ? "folder marked" : "folder answers") + ", file " +
            Resolved(table, folder + "/file");
        dead.Release();
        Support::WaitUntil([] { return Util::BoundedCallThreads() == 0; });
        return text;
    });
    if (result.empty())
        GTEST_SKIP() << (skipped_.empty() ? "needs root" : skipped_);
    EXPECT_EQ(result, "up found; late stalled, folder answers, file found");
}

// One stage of a walk, on a bounded call as a view makes it, keeping to the file systems on the way
// to the mount: "resolved on <point>", "left for <point>", "failed", or the bounded call's outcome.
std::string WalkStage(const Util::MountTable& table, const std::shared_ptr<Util::PathWalk>& walk, const Util::Mount& on)
{
    const auto answer = std::make_shared<std::string>("failed");
    const auto shared = std::make_shared<const Util::MountTable>(table);
    const Util::BoundedCall outcome = Util::RunWithin(
        [answer, shared, walk, on] {
            Util::MountCalls calls(Clock::now() + 24h);
            switch (walk->Go(calls, *shared, Util::OnTheWayTo(*shared, on))) {
            case Util::PathWalk::Stage::Resolved:
                *answer = "resolved on " + walk->Found().mount.point;
                break;
            case Util::PathWalk::Stage::Left:
                *answer = "left for " + walk->LeftFor().point;
                break;
            case Util::PathWalk::Stage::Failed:
                break;
            }
        },
        60s, -1, "gates-test");
    return outcome == Util::BoundedCall::Done ? *answer : "not done";
}

// A walk in stages keeps each stage to the file systems on the way to the place it holds: through a
// link on "/" into a share, and through /proc/self/root, it leaves for the share before any call
// into it (the share holds every request meanwhile), and the next stage goes on from where the first
// stopped (the link is gone by then) to what the path names. A path written on the share walks the
// folders above its mount point in one stage.
TEST_F(SharedFileSystem, AWalkInStagesLeavesForTheFileSystemItsPathLeadsToBeforeAnyCallThere)
{
    const std::string result = RunWithMounts([](const std::string& base) -> std::string {
        Support::FuseFiles share(base + "/share");
        if (const std::string error = share.Mount(); !error.empty())
            return "skip: " + error;
        const std::string link = base + "/nas";
        if (::symlink((base + "/share").c_str(), link.c_str()) != 0)
            return MountError("symlink");
        const Util::MountTable table = Util::MountTable::Read();
        const Util::Mount root = table.MountOf(base);
        const Util::Mount proc = table.MountOf("/proc/version");
        const Util::Mount onShare = *table.MountAt(base + "/share");
        const auto name = [&](const std::string& answer) {
            const std::size_t at = answer.find(onShare.point);
            return at == std::string::npos ? answer : answer.substr(0, at) + "the share";
        };
        share.HoldEverything();
        std::vector<std::shared_ptr<Util::PathWalk>> walks;
        std::string text;
        for (const std::string& path : {link + "/stuck/note", "/proc/self/root" + base + "/share/stuck/note"}) {
            walks.push_back(std::make_shared<Util::PathWalk>(path));
            text += name(WalkStage(table, walks.back(), path[1] == 'p' ? proc : root)) + ", ";
        }
        text += std::to_string(share.HeldRequests()) + " held; ";
        ::unlink(link.c_str());
        share.Release();
        struct stat note { };
        if (::stat((base + "/share/stuck/note").c_str(), &note) != 0)
            return MountError("stat");
        for (const auto& walk : walks) {
            text += name(WalkStage(table, walk, onShare));
            text += walk->Found().status.st_ino == note.st_ino ? " (the note), " : " (another), ";
        }
        const auto written = std::make_shared<Util::PathWalk>(base + "/share/stuck/note");
        text += "written there: " + name(WalkStage(table, written, onShare));
        return text;
    });
    if (result.empty())
        GTEST_SKIP() << (skipped_.empty() ? "needs root" : skipped_);
    EXPECT_EQ(result,
              "left for the share, left for the share, 0 held; resolved on the share (the note), resolved on the share "
              "(the note), written there: resolved on the share");
}

// Where openat2 is not to be had (an older kernel; here a system call filter turns it down), names
// are looked up as openat(2) looks them up: a mount point still leads onto its own mount, and the
// walk resolves as before.
TEST_F(SharedFileSystem, WithoutOpenat2NamesAreLookedUpAsBefore)
{
    const std::string result = RunWithMounts([](const std::string& base) -> std::string {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            return MountError("seccomp");
        const std::string mounted = base + "/mnt";
        if (::mkdir(mounted.c_str(), 0755) != 0 || ::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m") != 0)
            return MountError("tmpfs");
        Support::WriteText(mounted + "/f", "text");
        const Util::MountTable table = Util::MountTable::Read();
        const Util::Mount tmpfs = *table.MountAt(mounted);
        const Util::Mount own = table.MountOf(base);
        std::string text;
        for (const std::string& path : {mounted + "/f", mounted + "/../mnt/f", base}) {
            Util::MountCalls calls(Clock::now() + 60s);
            const std::optional<Util::ResolvedPath> found = Util::ResolvePath(calls, table, path);
            text += !found                    ? "none; "
                : found->mount.id == tmpfs.id ? "on the tmpfs; "
                : found->mount.id == own.id   ? "on its own; "
                                              : "elsewhere; ";
        }
        const Util::UniqueFd folder(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        const Util::NameOnMount name = Util::OpenOnMount(folder.Get(), "mnt", own.id);
        text += std::string(name.crosses ? "crosses" : "stays") + (name.handle.Get() >= 0 ? " with a descriptor" : "");
        return text;
    });
    if (result.empty())
        GTEST_SKIP() << (skipped_.empty() ? "needs root" : skipped_);
    EXPECT_EQ(result, "on the tmpfs; on the tmpfs; on its own; crosses with a descriptor");
}

}  // namespace
