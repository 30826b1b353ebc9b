#include "actions/typing_buffers.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "actions/file_views.h"
#include "platform/file_system_allowance.h"
#include "platform/unique_fd.h"
#include "platform/waits.h"

namespace Actions {

namespace {

// Where no eventfd can be made for a waiter, how often it looks again.
constexpr std::chrono::milliseconds kTypingLookWithoutEvent{50};

// The buffers all file systems map, by file system. Never destroyed: a typing thread may outlive
// the static objects at exit.
Util::Budget& MappedTypingBuffers()
{
    static Util::Budget* const mapped =
        new Util::Budget(Util::Budget::Rules{[] { return Util::kSharedAllowance.typingBuffers; },
                                             Util::kFileSystemAllowance.typingBuffers,
                                             Util::kSharedAllowance.typingBuffersForNewcomers});
    return *mapped;
}

}  // namespace

MappedBytes::~MappedBytes()
{
    if (data_)
        ::munmap(data_, size_);
}

char* MappedBytes::Data()
{
    if (!data_) {
        void* data = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data != MAP_FAILED)
            data_ = static_cast<char*>(data);
    }
    return data_;
}

void MappedBytes::GiveBackPages()
{
    if (data_)
        ::madvise(data_, size_, MADV_DONTNEED);
}

std::size_t MappedBytes::PageRound(std::size_t bytes)
{
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

TypingBuffers::TypingBuffers(Util::FileSystemKey fileSystem, std::size_t size) : fileSystem_(fileSystem), size_(size)
{
}

std::shared_ptr<TypingBuffers> TypingBuffers::For(Util::FileSystemKey fileSystem, std::size_t size)
{
    // Never destroyed, as above.
    static std::mutex* const mutex = new std::mutex;
    static auto* const made = new std::map<std::pair<Util::FileSystemKey, std::size_t>, std::weak_ptr<TypingBuffers>>;
    const std::lock_guard lock(*mutex);
    for (auto it = made->begin(); it != made->end();)
        it = it->second.expired() ? made->erase(it) : std::next(it);
    std::weak_ptr<TypingBuffers>& known = (*made)[{fileSystem, size}];
    if (std::shared_ptr<TypingBuffers> buffers = known.lock())
        return buffers;
    std::shared_ptr<TypingBuffers> buffers(new TypingBuffers(fileSystem, size));
    known = buffers;
    return buffers;
}

TypingBuffers::~TypingBuffers()
{
    free_.clear();
    if (mapped_ > 0)
        MappedTypingBuffers().Give(fileSystem_, mapped_);
}

std::unique_ptr<TypingBuffer> TypingBuffers::TakeLocked()
{
    if (!free_.empty()) {
        std::unique_ptr<TypingBuffer> buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
    }
    if (mapped_ >= Util::kFileSystemAllowance.typingBuffers || !MappedTypingBuffers().TryTake(fileSystem_, 1))
        return nullptr;
    auto buffer = std::make_unique<TypingBuffer>(size_, kReadPiece);
    if (!buffer->bytes.Data() || !buffer->piece->Data()) {
        MappedTypingBuffers().Give(fileSystem_, 1);
        return nullptr;
    }
    ++mapped_;
    return buffer;
}

TypingBuffers::Waiter* TypingBuffers::FirstInLineLocked() const
{
    Waiter* first = nullptr;
    Waiter* eldest = nullptr;
    for (Waiter* waiter : waiters_) {
        if (waiter->handed)
            continue;
        if (!first)
            first = waiter;
        if (!eldest || waiter->since < eldest->since)
            eldest = waiter;
    }
    if (eldest && (lentSince_.empty() || eldest->since < *lentSince_.begin()))
        return eldest;
    return first;
}

void TypingBuffers::HandOnLocked()
{
    while (!free_.empty()) {
        Waiter* const waiter = FirstInLineLocked();
        if (!waiter)
            return;
        waiter->handed = std::move(free_.back());
        free_.pop_back();
        const std::uint64_t one = 1;
        if (waiter->wake >= 0)
            (void)!::write(waiter->wake, &one, sizeof one);
    }
}

std::unique_ptr<TypingBuffer> TypingBuffers::Lend(Clock::time_point deadline, int stopEvent, Clock::time_point since)
{
    std::unique_lock lock(mutex_);
    const auto lent = [&](std::unique_ptr<TypingBuffer> buffer) {
        if (buffer) {
            buffer->since = since;
            lentSince_.insert(since);
        }
        return buffer;
    };
    if (!FirstInLineLocked()) {
        if (std::unique_ptr<TypingBuffer> buffer = TakeLocked())
            return lent(std::move(buffer));
    }
    if (Clock::now() >= deadline)
        return nullptr;
    // In line: a buffer given back is handed to the first in line. One that none of the file
    // system's can become is mapped once the other file systems map fewer (looked for now and then).
    const Util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    Waiter waiter{wake.Get(), since, nullptr};
    waiters_.push_back(&waiter);
    std::unique_ptr<TypingBuffer> buffer;
    for (;;) {
        if (waiter.handed) {
            buffer = std::move(waiter.handed);
            break;
        }
        const bool first = FirstInLineLocked() == &waiter;
        if (first && (buffer = TakeLocked()))
            break;
        if (Util::Readable(stopEvent) || Clock::now() >= deadline)
            break;
        const bool mapping = first && mapped_ < Util::kFileSystemAllowance.typingBuffers;
        lock.unlock();
        Clock::time_point until = deadline;
        if (wake.Get() < 0 || mapping)
            until = std::min(deadline, Clock::now() + kTypingLookWithoutEvent);
        pollfd waits[2] = {{wake.Get(), POLLIN, 0}, {stopEvent, POLLIN, 0}};
        ::poll(waits, 2, Util::PollTimeout(until));
        std::uint64_t count = 0;
        if (wake.Get() >= 0)
            (void)!::read(wake.Get(), &count, sizeof count);
        lock.lock();
    }
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
    buffer = lent(std::move(buffer));
    // One given back meanwhile goes to the next in line.
    HandOnLocked();
    return buffer;
}

void TypingBuffers::GiveBack(std::unique_ptr<TypingBuffer> buffer)
{
    if (!buffer)
        return;
    // A read stranded in the piece keeps it, holding only what the read writes; the buffer takes a
    // fresh one.
    if (buffer->piece.use_count() > 1) {
        buffer->piece->GiveBackPages();
        buffer->piece = std::make_shared<MappedBytes>(buffer->piece->Size());
    }
    const std::lock_guard lock(mutex_);
    if (const auto it = lentSince_.find(buffer->since); it != lentSince_.end())
        lentSince_.erase(it);
    buffer->since = Clock::time_point::max();
    free_.push_back(std::move(buffer));
    HandOnLocked();
}

std::size_t TypingBuffers::Waiting()
{
    const std::lock_guard lock(mutex_);
    return waiters_.size();
}

std::size_t TypingBuffers::Mapped()
{
    return MappedTypingBuffers().Held();
}

}  // namespace Actions
