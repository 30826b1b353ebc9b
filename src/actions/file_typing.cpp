#include "actions/file_typing.h"

#include <fcntl.h>
#include <magic.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "actions/file_views.h"
#include "actions/typing_buffers.h"
#include "actions/view_steps.h"
#include "platform/descriptors.h"
#include "platform/mount_gates.h"
#include "platform/scope_guard.h"

namespace Actions::Views {

std::shared_ptr<FileTypes> FileTypes::Use()
{
    // Never destroyed: a typing thread may outlive the static objects at exit.
    static std::mutex* const mutex = new std::mutex;
    static std::weak_ptr<FileTypes>* const loaded = new std::weak_ptr<FileTypes>;
    const std::lock_guard lock(*mutex);
    if (std::shared_ptr<FileTypes> types = loaded->lock())
        return types;
    magic_t cookie = magic_open(MAGIC_MIME_TYPE);
    if (cookie && magic_load(cookie, nullptr) != 0) {
        syslog(LOG_ERR, "Could not load the file types: %s", magic_error(cookie));
        magic_close(cookie);
        cookie = nullptr;
    }
    if (!cookie)
        return nullptr;
    std::size_t bytesMax = 0;
    if (magic_getparam(cookie, MAGIC_PARAM_BYTES_MAX, &bytesMax) != 0 || bytesMax == 0)
        bytesMax = 1u << 20;
    std::shared_ptr<FileTypes> types(new FileTypes(cookie, bytesMax));
    *loaded = types;
    return types;
}

void TypingPace::Took(std::size_t asked, std::size_t got, Clock::duration took)
{
    if (requestBound_ || got < asked)
        return;
    if (took <= kQuickRead) {
        if (took <= kQuickRead / 4)
            ask_ = std::min(kReadPiece, ask_ * 2);
        beforeHalving_.reset();
        return;
    }
    if (beforeHalving_ && took > *beforeHalving_ * 3 / 4) {
        ask_ = kReadPiece;
        requestBound_ = true;
        return;
    }
    if (asked <= kLeastReadPiece)
        return;
    beforeHalving_ = took;
    ask_ = std::max(kLeastReadPiece, asked / 2);
}

// Types the regular file the descriptor (O_PATH, closed once the file is open) names: its bytes
// are read within its mount's turn, in pieces, without blocking, and typed outside it. A file whose
// bytes to type fit in a piece is read into the piece alone; a bigger one into a buffer of its file
// system's typing buffers, lent before the file is opened, outside its turn (waiting while they are
// all lent), and taken back once it is typed. An empty file is not text, as `file -i` names it
// inode/x-empty without reading it; nor is one that cannot be opened. A file that grew past a piece
// after its status was read is typed on its first piece.
Typed TypeFile(Util::MountCalls& calls, const Util::Mount& mount, Util::CountedFd handle, const struct stat& status,
               const std::weak_ptr<TypingKit>& kit, MappedBytes& piece, TypingPace& pace, const StopWatch& stop)
{
    if (status.st_size == 0)
        return Typed::Other;
    if (!piece.Data())
        return Typed::Other;
    std::size_t bytesMax = 0;
    bool big = false;
    {
        std::shared_ptr<TypingKit> held = kit.lock();
        if (!held)
            return Typed::TypingCut;
        bytesMax = held->types->BytesMax();
        big = bytesMax > piece.Size() && static_cast<std::uint64_t>(status.st_size) > piece.Size();
        if (big && !(held->lent = held->buffers->Lend(Clock::now(), -1, calls.Since()))) {
            // Nothing waits within the mount's turn, and the wait holds the buffers alone.
            calls.Release();
            const std::shared_ptr<TypingBuffers> buffers = held->buffers;
            held.reset();
            const std::shared_ptr<Util::UniqueFd> stopping = stop.Hold();
            std::unique_ptr<TypingBuffer> lent = stopping ? buffers->Lend(calls.Deadline(), stopping->Get(), calls.Since()) : nullptr;
            if (!lent)
                return Typed::TypingCut;
            if (!(held = kit.lock())) {
                buffers->GiveBack(std::move(lent));
                return Typed::TypingCut;
            }
            held->lent = std::move(lent);
        }
    }
    const auto done = Util::MakeScopeGuard([&] {
        if (const std::shared_ptr<TypingKit> held = kit.lock())
            held->Done();
    });
    Util::CountedFd file;
    // A FUSE file's close asks its server too: within a turn.
    const auto close = Util::MakeScopeGuard([&] { calls.Close(mount, file); });
    if (!calls.Make(mount, [&] { file.Reset(OpenToRead(handle.Get())); }))
        return Typed::TypingCut;
    if (file.Get() < 0)
        return Typed::Other;
    handle.Reset();
    // The bytes one read of BytesMax would give, as `file` reads them, here piece by piece: on to a
    // short read at the file's end, and on past a short read short of it.
    std::size_t got = 0;
    FailingCalls failing;
    while (got < bytesMax) {
        if (Clock::now() >= calls.Deadline())
            return Typed::TypingCut;
        // A small file's pieces follow one another in the piece; a big file's each go to its buffer
        // through the buffer's piece, which a read stranded in it keeps.
        std::shared_ptr<MappedBytes> bigPiece;
        if (big) {
            const std::shared_ptr<TypingKit> held = kit.lock();
            if (!held || !held->lent)
                return Typed::TypingCut;
            bigPiece = held->lent->piece;
            if (!bigPiece->Data())
                return Typed::Other;
        }
        const std::size_t ask = std::min(
            pace.Next(), big ? std::min(bigPiece->Size(), bytesMax - got) : std::min(piece.Size(), bytesMax) - got);
        if (ask == 0)
            break;
        char* const into = big ? bigPiece->Data() : piece.Data() + got;
        ssize_t count = -1;
        int error = 0;
        Clock::duration took{};
        if (!calls.Make(mount, [&] {
                const Clock::time_point began = Clock::now();
                count = ::read(file.Get(), into, ask);
                error = errno;
                took = Clock::now() - began;
            }))
            return Typed::TypingCut;
        if (count > 0)
            pace.Took(ask, static_cast<std::size_t>(count), took);
        if (count < 0 && (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)) {
            const FailingCalls::Next next = failing.Pause(calls, stop);
            if (next == FailingCalls::Next::Again)
                continue;
            return next == FailingCalls::Next::GiveUp ? Typed::Failing : Typed::TypingCut;
        }
        if (count <= 0)
            break;
        failing.Reset();
        if (big) {
            const std::shared_ptr<TypingKit> held = kit.lock();
            if (!held || !held->lent)
                return Typed::TypingCut;
            std::memcpy(held->lent->bytes.Data() + got, into, static_cast<std::size_t>(count));
        }
        got += static_cast<std::size_t>(count);
        if (static_cast<std::size_t>(count) < ask && static_cast<off_t>(got) >= status.st_size)
            break;
    }
    calls.Close(mount, file);
    calls.Yield();
    const std::shared_ptr<TypingKit> held = kit.lock();
    if (!held)
        return Typed::TypingCut;
    const char* bytes = big ? (held->lent ? held->lent->bytes.Data() : nullptr) : piece.Data();
    return bytes && held->types->IsText(bytes, got) ? Typed::Text : Typed::Other;
}
}  // namespace Actions::Views
