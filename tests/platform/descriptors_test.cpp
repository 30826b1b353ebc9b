#include "platform/descriptors.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/budget.h"
#include "platform/file_system_allowance.h"
#include "platform/unique_fd.h"
#include "support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Takes for the key in a thread of its own, recording the order in which takes went through.
class Takers {
public:
    explicit Takers(Util::Budget& budget) : budget_(budget) { }
    ~Takers()
    {
        for (std::thread& thread : threads_)
            thread.join();
    }

    void Take(const std::string& name, std::uint64_t key, std::size_t amount)
    {
        const std::size_t waiting = budget_.Waiting();
        threads_.emplace_back([this, name, key, amount] {
            if (budget_.Take(key, amount, Clock::now() + 60s, -1)) {
                const std::lock_guard lock(mutex_);
                order_.push_back(name);
            }
        });
        // In line before the next one comes.
        EXPECT_TRUE(Support::WaitUntil([&] { return budget_.Waiting() > waiting; }));
    }
    std::vector<std::string> Order()
    {
        const std::lock_guard lock(mutex_);
        return order_;
    }

private:
    Util::Budget& budget_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::vector<std::string> order_;
};

// A taker that finds too little free waits, and is woken as units come back; its stop and its
// deadline end the wait with nothing taken.
TEST(Budget, ATakerWaitsForUnitsToComeBackUntilItsDeadlineOrItsStop)
{
    Util::Budget budget({[] { return std::size_t{4}; }, 0, 0});
    ASSERT_TRUE(budget.Take(1, 4, Clock::now(), -1));
    EXPECT_FALSE(budget.Take(2, 1, Clock::now() + 50ms, -1));
    const Util::UniqueFd stop(::eventfd(1, EFD_CLOEXEC));
    EXPECT_FALSE(budget.Take(2, 1, Clock::now() + 60s, stop.Get()));
    EXPECT_EQ(budget.Held(), 4u);

    auto waiting = std::async(std::launch::async, [&] { return budget.Take(2, 3, Clock::now() + 60s, -1); });
    ASSERT_TRUE(Support::WaitUntil([&] { return budget.Waiting() == 1; }));
    budget.Give(1, 2);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "3 taken where 2 were free";
    budget.Give(1, 1);
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(budget.HeldFor(2), 3u);
    EXPECT_EQ(budget.Held(), 4u);
    // Taken at once past the capacity, for what a holder already has.
    budget.TakeNow(1, 2);
    EXPECT_EQ(budget.Held(), 6u);
}

// Turns go in order of arrival, a key that holds nothing before keys that hold some; a key at its
// own part waits without holding up any other until it is under it again, and a key that holds some
// leaves the last unit kept free to a key that holds none.
TEST(Budget, AKeyThatHoldsNothingGoesFirstAndAKeyAtItsPartHoldsUpNoOther)
{
    Util::Budget budget({[] { return std::size_t{4}; }, 2, 1});
    ASSERT_TRUE(budget.Take(1, 2, Clock::now(), -1));
    ASSERT_TRUE(budget.Take(2, 1, Clock::now(), -1));
    EXPECT_FALSE(budget.TryTake(2, 1)) << "the last unit is kept for a key that holds none";
    ASSERT_TRUE(budget.TryTake(3, 1));
    Takers takers(budget);
    takers.Take("key 1, past its part", 1, 1);
    takers.Take("key 2, holding some", 2, 1);
    takers.Take("key 4", 4, 1);
    takers.Take("key 5", 5, 1);
    EXPECT_FALSE(budget.TryTake(6, 1)) << "a new key went past those in line";
    const auto giveAndWait = [&](std::uint64_t key, std::size_t amount, std::size_t went) {
        budget.Give(key, amount);
        EXPECT_TRUE(Support::WaitUntil([&] { return takers.Order().size() == went; }));
    };
    giveAndWait(3, 1, 1);
    giveAndWait(4, 1, 2);
    // Key 2 holds some: with one unit free it waits, leaving it to a key that holds none.
    budget.Give(5, 1);
    // Key 1 back under its part goes before key 2, which came after it.
    giveAndWait(1, 1, 3);
    giveAndWait(1, 1, 4);
    EXPECT_EQ(takers.Order(),
              (std::vector<std::string>{"key 4", "key 5", "key 1, past its part", "key 2, holding some"}));
}

// The soft descriptor limit of this process, set for a test and put back after it.
// The descriptors the process holds, as /proc shows them.
std::size_t OpenDescriptors()
{
    std::size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// Of a budget's waiters only so many hold an event to be woken by: the others look again now and
// then, and each takes in its turn all the same.
TEST(Budget, WaitersPastTheirEventsHoldNoDescriptorAndStillTakeInTurn)
{
    Util::Budget budget({[] { return std::size_t{1}; }, 0, 0, [] { return std::size_t{1}; }});
    ASSERT_TRUE(budget.Take(1, 1, Clock::now(), -1));
    const std::size_t before = OpenDescriptors();
    {
        Takers takers(budget);
        for (const char* name : {"a", "b", "c", "d"})
            takers.Take(name, 2, 1);
        EXPECT_EQ(OpenDescriptors(), before + 1);
        for (std::size_t went = 1; went <= 4; ++went) {
            budget.Give(went == 1 ? 1 : 2, 1);
            EXPECT_TRUE(Support::WaitUntil([&] { return takers.Order().size() == went; }));
        }
        EXPECT_EQ(takers.Order(), (std::vector<std::string>{"a", "b", "c", "d"}));
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

class SoftLimit {
public:
    explicit SoftLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &before_);
        rlimit limit = before_;
        limit.rlim_cur = soft;
        set_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &before_); }
    bool Set() const { return set_; }

private:
    rlimit before_{};
    bool set_ = false;
};

// The views' part follows the soft limit in force: a call takes its share of it, and waits its
// turn while the part is used up. Each descriptor it opens counts (past the share taken at once);
// once its call was given up on, it keeps only what it still holds, each counting until closed.
TEST(ViewDescriptors, ACallWaitsForItsShareOfThePartOfTheLimitInForceAndAGivenUpOneKeepsWhatItHolds)
{
    const SoftLimit limit(64);
    ASSERT_TRUE(limit.Set());
    ASSERT_EQ(Util::ViewDescriptorLimit(), 48u);
    ASSERT_EQ(Util::ViewDescriptorsHeld(), 0u);
    std::vector<std::shared_ptr<Util::DescriptorShare>> shares;
    for (std::size_t i = 0; i < 48 / Util::kFileSystemAllowance.descriptorsPerCall; ++i)
        shares.push_back(Util::DescriptorShare::Take(Clock::now(), -1, Util::DescriptorShare::Kind::Beside));
    ASSERT_TRUE(shares.back());
    EXPECT_FALSE(Util::DescriptorShare::Take(Clock::now() + 50ms, -1));
    auto waiting = std::async(std::launch::async, [] { return Util::DescriptorShare::Take(Clock::now() + 60s, -1); });
    ASSERT_TRUE(Support::WaitUntil([] { return Util::ViewDescriptorWaiters() == 1; }));
    shares.pop_back();
    const std::shared_ptr<Util::DescriptorShare> share = waiting.get();
    ASSERT_TRUE(share);
    shares.clear();
    EXPECT_EQ(Util::ViewDescriptorsHeld(), Util::kFileSystemAllowance.descriptorsPerCall);

    std::vector<Util::CountedFd> open;
    {
        const Util::DescriptorShare::Use use(share);
        for (std::size_t i = 0; i < Util::kFileSystemAllowance.descriptorsPerCall + 2; ++i)
            open.emplace_back(::eventfd(0, EFD_CLOEXEC));
    }
    // Not counted: none in use on this thread.
    Util::CountedFd uncounted(::eventfd(0, EFD_CLOEXEC));
    EXPECT_EQ(share->Held(), Util::kFileSystemAllowance.descriptorsPerCall + 2);
    EXPECT_EQ(Util::ViewDescriptorsHeld(), Util::kFileSystemAllowance.descriptorsPerCall + 2);
    open.resize(1);
    EXPECT_EQ(Util::ViewDescriptorsHeld(), Util::kFileSystemAllowance.descriptorsPerCall + 2)
        << "a share keeps what it took";
    share->Trim();
    EXPECT_EQ(Util::ViewDescriptorsHeld(), 1u);
    // Handed to what closes it, it counts until it is let go of.
    const int handed = open.front().HandOver();
    EXPECT_EQ(Util::ViewDescriptorsHeld(), 1u);
    ::close(handed);
    open.clear();
    EXPECT_EQ(Util::ViewDescriptorsHeld(), 0u);
}

// The views' own calls hold at most half of the views' part: with it taken, a call beside one (which
// a view waits for) still finds its share, and a view's own call waits. A share trimmed, or gone,
// gives its half back at once. Of the views waiting, one of a file system holding none goes first.
TEST(ViewDescriptors, ViewsHoldHalfThePartAndAFileSystemHoldingNoneGoesFirst)
{
    const SoftLimit limit(64);
    ASSERT_TRUE(limit.Set());
    ASSERT_EQ(Util::ViewDescriptorsHeld(), 0u);
    using Kind = Util::DescriptorShare::Kind;
    std::vector<std::shared_ptr<Util::DescriptorShare>> views;
    for (std::size_t i = 0; i < 24 / Util::kFileSystemAllowance.descriptorsPerCall; ++i)
        views.push_back(Util::DescriptorShare::Take(Clock::now(), -1, Kind::View));
    ASSERT_TRUE(views.back());
    EXPECT_FALSE(Util::DescriptorShare::Take(Clock::now() + 50ms, -1, Kind::View));
    std::shared_ptr<Util::DescriptorShare> beside = Util::DescriptorShare::Take(Clock::now(), -1, Kind::Beside);
    EXPECT_TRUE(beside);
    views.front()->Trim();
    EXPECT_TRUE(Util::DescriptorShare::Take(Clock::now(), -1, Kind::View)) << "a trimmed share kept its half";
    views.clear();
    beside.reset();
    EXPECT_EQ(Util::ViewDescriptorsHeld(), 0u);

    // Views of one file system hold the half: a view of another that holds none goes before one of
    // theirs that came earlier.
    for (std::size_t i = 0; i < 24 / Util::kFileSystemAllowance.descriptorsPerCall; ++i)
        views.push_back(Util::DescriptorShare::Take(Clock::now(), -1, Kind::View, 1));
    ASSERT_TRUE(views.back());
    auto busy = std::async(std::launch::async,
                           [] { return Util::DescriptorShare::Take(Clock::now() + 60s, -1, Kind::View, 1); });
    ASSERT_TRUE(Support::WaitUntil([] { return Util::ViewDescriptorWaiters() == 1; }));
    auto other = std::async(std::launch::async,
                            [] { return Util::DescriptorShare::Take(Clock::now() + 60s, -1, Kind::View, 2); });
    ASSERT_TRUE(Support::WaitUntil([] { return Util::ViewDescriptorWaiters() == 2; }));
    views.pop_back();
    const std::shared_ptr<Util::DescriptorShare> first = other.get();
    EXPECT_TRUE(first);
    EXPECT_EQ(busy.wait_for(100ms), std::future_status::timeout) << "a file system holding some went first";
    views.pop_back();
    EXPECT_TRUE(busy.get());
}

// The soft limit goes up to the hard one, and a program run from the process starts with the soft
// limit it found.
TEST(ViewDescriptors, TheSoftLimitIsRaisedAndChildrenGetTheOneFound)
{
    rlimit found{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &found), 0);
    if (found.rlim_max < 2048)
        GTEST_SKIP() << "a hard limit below 2048";
    const SoftLimit limit(1024);
    ASSERT_TRUE(limit.Set());
    ASSERT_TRUE(Util::RaiseDescriptorLimit());
    rlimit raised{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, found.rlim_max);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Util::RestoreDescriptorLimitOnExec();
        rlimit restored{};
        ::_exit(::getrlimit(RLIMIT_NOFILE, &restored) == 0 && restored.rlim_cur == 1024 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
