// What typing files may hold: the buffers the bytes of big files are read into before libmagic
// types them. Each file system pays from its own allowance (see platform/file_system_allowance.h).
//
// - All typings of one file system (every listing typing its files, and every listing's entries on
//   it) share one TypingBuffers object. The first of them makes it; it goes with the last.
// - It lends a buffer for one file and takes it back once the file is typed. The buffer stays
//   mapped, its pages taken, for the next file: typing file after file faults no fresh memory.
// - It maps at most kFileSystemAllowance.typingBuffers buffers. A typing that finds them all lent
//   waits for one of its own file system's. A free buffer goes first to the listing that began
//   earliest of all that hold or wait for the file system's buffers, so that the eldest listing
//   types file after file and is answered first, then the next eldest; else to the waiters in order
//   of arrival.
// - Every buffer mapped also counts against kSharedAllowance.typingBuffers, for all file systems
//   together. A file system that maps one already maps another only while
//   kSharedAllowance.typingBuffersForNewcomers stay free. Those are kept for file systems that map
//   none yet. So a file system's first buffer waits for others' typings only once more than
//   kSharedAllowance.typingBuffers - kSharedAllowance.typingBuffersForNewcomers file systems type
//   big files at once.
// - The memory goes back when the file system's typings end.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/budget.h"
#include "platform/file_system_allowance.h"
#include "platform/mount_gates.h"

namespace Actions {

// Anonymous memory for bytes read, mapped at its first use: its pages are taken as they are written
// and given back when it goes, whatever the heap keeps.
class MappedBytes {
public:
    explicit MappedBytes(std::size_t size) : size_(size) { }
    ~MappedBytes();
    MappedBytes(const MappedBytes&) = delete;
    MappedBytes& operator=(const MappedBytes&) = delete;

    // Null when it cannot be mapped.
    char* Data();
    std::size_t Size() const { return size_; }
    // Gives its pages back: they read as zeros and take memory again once written.
    void GiveBackPages();

    static std::size_t PageRound(std::size_t bytes);

private:
    const std::size_t size_;
    char* data_ = nullptr;
};

// One file's buffer, and the piece each read of the file is made into before its bytes are copied
// to the buffer. A read stranded on a file system that stopped answering holds the piece alone. The
// buffer is given back, without the piece, once the typing is given up.
struct TypingBuffer {
    MappedBytes bytes;
    std::shared_ptr<MappedBytes> piece;
    // When the typing it is lent to began (its listing's calls); max while it is not lent.
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::time_point::max();

    TypingBuffer(std::size_t size, std::size_t pieceSize) : bytes(size), piece(std::make_shared<MappedBytes>(pieceSize))
    {
    }
};

class TypingBuffers {
public:
    using Clock = std::chrono::steady_clock;

    // The file system's typing buffers of `size` bytes each, made for the first of its typings.
    static std::shared_ptr<TypingBuffers> For(Util::FileSystemKey fileSystem, std::size_t size);
    ~TypingBuffers();
    TypingBuffers(const TypingBuffers&) = delete;
    TypingBuffers& operator=(const TypingBuffers&) = delete;

    // A buffer for one file of a typing that began at `since`. It waits until one of the file
    // system's buffers is free (or may be mapped), up to the deadline or until `stopEvent` (-1:
    // none) is readable: first when its typing began before all others that hold or wait for the
    // buffers, else in order of arrival. Null then, or when none can be mapped.
    std::unique_ptr<TypingBuffer> Lend(Clock::time_point deadline, int stopEvent,
                                       Clock::time_point since = Clock::time_point::max());
    // Its pages are kept for the next file; a piece still held by a read is left to it.
    void GiveBack(std::unique_ptr<TypingBuffer> buffer);

    // Typings waiting for one of the file system's buffers now.
    std::size_t Waiting();
    // Buffers mapped by all file systems now.
    static std::size_t Mapped();

private:
    struct Waiter {
        int wake;  // an eventfd written when a buffer is handed to it (-1: it looks again now and then)
        Clock::time_point since;
        std::unique_ptr<TypingBuffer> handed;
    };

    TypingBuffers(Util::FileSystemKey fileSystem, std::size_t size);
    // A free buffer, or one more mapped; null when the file system maps all it may.
    std::unique_ptr<TypingBuffer> TakeLocked();
    // The waiter not yet handed a buffer that goes first.
    Waiter* FirstInLineLocked() const;
    // The free buffers go to the waiters in line.
    void HandOnLocked();

    const Util::FileSystemKey fileSystem_;
    const std::size_t size_;
    std::mutex mutex_;
    std::size_t mapped_ = 0;
    std::vector<std::unique_ptr<TypingBuffer>> free_;
    std::vector<Waiter*> waiters_;  // in order of arrival
    std::multiset<Clock::time_point> lentSince_;  // of the buffers lent
};

}  // namespace Actions
