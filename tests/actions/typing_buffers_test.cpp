#include "actions/typing_buffers.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/file_system_allowance.h"
#include "platform/unique_fd.h"
#include "support/wait.h"

namespace {

using Actions::TypingBuffer;
using Actions::TypingBuffers;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSize = 1 << 16;
// Long enough for any machine: the waits below end by a buffer given back or a stop, not by it.
constexpr std::chrono::minutes kLong{5};

// File system keys of the tests' own, apart from any real one.
Util::FileSystemKey Key(std::uint64_t n)
{
    return 0xfeed0000'00000000ull + n;
}

std::unique_ptr<TypingBuffer> LendNow(TypingBuffers& buffers)
{
    return buffers.Lend(Clock::now(), -1);
}

// A file system lends as many buffers as it may and then makes its next typing wait for one of
// its own, handed over in order of arrival with its pages as they were; another file system lends
// meanwhile without waiting.
TEST(TypingBuffers, AFileSystemWaitsForItsOwnBuffersOnlyAndGetsThemBackWithTheirPages)
{
    const std::shared_ptr<TypingBuffers> one = TypingBuffers::For(Key(1), kSize);
    const std::shared_ptr<TypingBuffers> other = TypingBuffers::For(Key(2), kSize);
    EXPECT_EQ(TypingBuffers::For(Key(1), kSize), one);
    std::vector<std::unique_ptr<TypingBuffer>> lent;
    for (std::size_t i = 0; i < Util::kFileSystemAllowance.typingBuffers; ++i) {
        lent.push_back(LendNow(*one));
        ASSERT_NE(lent.back(), nullptr);
    }
    EXPECT_EQ(LendNow(*one), nullptr);
    std::memcpy(lent.front()->bytes.Data(), "typed", 6);
    const char* const pages = lent.front()->bytes.Data();

    auto first = std::async(std::launch::async, [&] { return one->Lend(Clock::now() + kLong, -1); });
    std::unique_ptr<TypingBuffer> elsewhere = LendNow(*other);
    EXPECT_NE(elsewhere, nullptr);
    one->GiveBack(std::move(lent.front()));
    std::unique_ptr<TypingBuffer> handed = first.get();
    ASSERT_NE(handed, nullptr);
    EXPECT_EQ(handed->bytes.Data(), pages);
    EXPECT_STREQ(handed->bytes.Data(), "typed");
    other->GiveBack(std::move(elsewhere));
    one->GiveBack(std::move(handed));
    one->GiveBack(std::move(lent.back()));
}

// A wait for a buffer ends at the stop; a piece still held by a read is left to it, the buffer
// given back with a fresh one.
TEST(TypingBuffers, AStopEndsAWaitAndAPieceHeldByAReadStaysWithIt)
{
    const std::shared_ptr<TypingBuffers> buffers = TypingBuffers::For(Key(3), kSize);
    std::vector<std::unique_ptr<TypingBuffer>> lent;
    for (std::size_t i = 0; i < Util::kFileSystemAllowance.typingBuffers; ++i)
        lent.push_back(LendNow(*buffers));
    const Util::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    auto waiting = std::async(std::launch::async, [&] { return buffers->Lend(Clock::now() + kLong, stop.Get()); });
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(stop.Get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_EQ(waiting.get(), nullptr);

    const std::shared_ptr<Actions::MappedBytes> read = lent.front()->piece;
    ASSERT_NE(read->Data(), nullptr);
    buffers->GiveBack(std::move(lent.front()));
    std::unique_ptr<TypingBuffer> again = LendNow(*buffers);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again->piece, read);
    // What the read writes once it returns lands in its own piece.
    std::memcpy(read->Data(), "answered", 9);
    EXPECT_STREQ(read->Data(), "answered");
    buffers->GiveBack(std::move(again));
    buffers->GiveBack(std::move(lent.back()));
}

// A buffer given back goes first to the typing that began earliest of all that hold or wait for
// the file system's buffers (the eldest listing types file after file and is answered first), and
// otherwise to the waiters in order of arrival. Each case: when the holders' typings began, the
// waiters in the order they come, and the order they are handed buffers in.
TEST(TypingBuffers, AFreeBufferGoesToTheEldestTypingThenInOrderOfArrival)
{
    struct Waiter {
        const char* name;
        std::chrono::minutes since;  // from the start of the case
    };
    struct Case {
        const char* name;
        std::chrono::minutes holders;
        std::vector<const char*> order;
    };
    const std::vector<Waiter> waiters{{"late", std::chrono::minutes(20)},
                                      {"eldest", std::chrono::minutes(1)},
                                      {"later", std::chrono::minutes(30)}};
    const std::vector<Case> cases{
        {"the eldest waits", std::chrono::minutes(10), {"eldest", "late", "later"}},
        {"an elder holds a buffer", std::chrono::minutes(0), {"late", "eldest", "later"}},
    };
    std::uint64_t key = 10;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Clock::time_point start = Clock::now() - std::chrono::hours(1);
        const std::shared_ptr<TypingBuffers> buffers = TypingBuffers::For(Key(key++), kSize);
        std::vector<std::unique_ptr<TypingBuffer>> lent;
        for (std::size_t i = 0; i < Util::kFileSystemAllowance.typingBuffers; ++i) {
            lent.push_back(buffers->Lend(Clock::now(), -1, start + test.holders));
            ASSERT_NE(lent.back(), nullptr);
        }
        std::mutex mutex;
        std::vector<const char*> order;
        std::vector<std::future<void>> waiting;
        for (const Waiter& waiter : waiters) {
            waiting.push_back(std::async(std::launch::async, [&, waiter] {
                std::unique_ptr<TypingBuffer> buffer = buffers->Lend(Clock::now() + kLong, -1, start + waiter.since);
                {
                    const std::lock_guard lock(mutex);
                    order.push_back(buffer ? waiter.name : "none");
                }
                // Each gives its own back as it ends, to the next in line.
                buffers->GiveBack(std::move(buffer));
            }));
            ASSERT_TRUE(Support::WaitUntil([&] { return buffers->Waiting() == waiting.size(); }));
        }
        buffers->GiveBack(std::move(lent.back()));
        lent.pop_back();
        for (std::future<void>& wait : waiting)
            wait.get();
        EXPECT_EQ(order, test.order);
        for (std::unique_ptr<TypingBuffer>& buffer : lent)
            buffers->GiveBack(std::move(buffer));
    }
}

// Many typings of one file system taking and giving back its buffers over and over: each lend is
// answered by a buffer given back (none is left waiting for one that sits free), and the file
// system never maps more than its own.
TEST(TypingBuffers, TypingsOfOneFileSystemTakeItsBuffersInTurnWithoutLosingOne)
{
    constexpr int kTypings = 8;
    constexpr int kFiles = 300;
    const std::shared_ptr<TypingBuffers> buffers = TypingBuffers::For(Key(4), kSize);
    std::vector<std::future<int>> typings;
    for (int i = 0; i < kTypings; ++i) {
        typings.push_back(std::async(std::launch::async, [&] {
            int lent = 0;
            for (int file = 0; file < kFiles; ++file) {
                std::unique_ptr<TypingBuffer> buffer = buffers->Lend(Clock::now() + kLong, -1);
                if (!buffer)
                    break;
                ++lent;
                buffers->GiveBack(std::move(buffer));
            }
            return lent;
        }));
    }
    for (std::future<int>& typing : typings)
        EXPECT_EQ(typing.get(), kFiles);
    EXPECT_LE(TypingBuffers::Mapped(), Util::kFileSystemAllowance.typingBuffers);
}

// Of the buffers all file systems map, the last kSharedAllowance.typingBuffersForNewcomers go only
// to file systems that map none: a crowd mapping one each leaves them to newcomers, whose own are
// then lent at once.
TEST(TypingBuffers, TheReserveIsKeptForFileSystemsThatMapNone)
{
    std::vector<std::shared_ptr<TypingBuffers>> crowd;
    std::vector<std::unique_ptr<TypingBuffer>> lent;
    for (std::size_t i = 0; i < Util::kSharedAllowance.typingBuffers - Util::kSharedAllowance.typingBuffersForNewcomers;
         ++i) {
        crowd.push_back(TypingBuffers::For(Key(100 + i), kSize));
        lent.push_back(LendNow(*crowd.back()));
        ASSERT_NE(lent.back(), nullptr) << i;
    }
    EXPECT_EQ(TypingBuffers::Mapped(),
              Util::kSharedAllowance.typingBuffers - Util::kSharedAllowance.typingBuffersForNewcomers);
    EXPECT_EQ(LendNow(*crowd.front()), nullptr);
    std::vector<std::shared_ptr<TypingBuffers>> newcomers;
    for (std::size_t i = 0; i < Util::kSharedAllowance.typingBuffersForNewcomers; ++i) {
        newcomers.push_back(TypingBuffers::For(Key(1000 + i), kSize));
        std::unique_ptr<TypingBuffer> buffer = LendNow(*newcomers.back());
        ASSERT_NE(buffer, nullptr) << i;
        newcomers.back()->GiveBack(std::move(buffer));
    }
    EXPECT_EQ(TypingBuffers::Mapped(), Util::kSharedAllowance.typingBuffers);
    // Their typings ended: what they mapped goes back.
    newcomers.clear();
    for (std::size_t i = 0; i < crowd.size(); ++i)
        crowd[i]->GiveBack(std::move(lent[i]));
    crowd.clear();
    EXPECT_EQ(TypingBuffers::Mapped(), 0u);
}

}  // namespace
