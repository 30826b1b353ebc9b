// The typing of files, as `file -i` types them (inside the actions library only): the file types
// libmagic knows, what the typing of one file system's files holds, and the typing of one file.
// The buffers big files are typed from are in typing_buffers.h.
#pragma once

#include <sys/stat.h>

#include <magic.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "actions/file_views.h"
#include "actions/typing_buffers.h"
#include "actions/view_steps.h"
#include "platform/descriptors.h"
#include "platform/mount_gates.h"

namespace Actions::Views {

// The file types of `file -i` (libmagic, the library `file` is built on): TEXT where the MIME type
// holds "text/". Its database is loaded once for all the listings that type files at the time, and
// closed once none does, so nothing stays loaded between listings; its cookie types one file at a
// time.
class FileTypes {
public:
    // None when the database cannot be loaded (logged).
    static std::shared_ptr<FileTypes> Use();
    ~FileTypes() { magic_close(cookie_); }
    FileTypes(const FileTypes&) = delete;
    FileTypes& operator=(const FileTypes&) = delete;

    // As many bytes as `file` reads of a file.
    std::size_t BytesMax() const { return bytesMax_; }

    bool IsText(const char* bytes, std::size_t size)
    {
        const std::lock_guard lock(mutex_);
        const char* mime = magic_buffer(cookie_, bytes, size);
        return mime && std::strstr(mime, "text/") != nullptr;
    }

private:
    FileTypes(magic_t cookie, std::size_t bytesMax) : cookie_(cookie), bytesMax_(bytesMax) { }

    std::mutex mutex_;
    magic_t cookie_;
    const std::size_t bytesMax_;
};

// What the typing of one file system's files needs beside the piece being read: the file types, the
// file system's typing buffers and the one lent for the file being typed. Whoever waits for the
// typing holds it; the typing thread takes it only between its calls (a weak pointer), so that once
// the wait was given up a thread stranded in a read keeps its piece alone, and the buffer goes back
// at once.
struct TypingKit {
    std::shared_ptr<FileTypes> types;
    std::shared_ptr<TypingBuffers> buffers;
    std::unique_ptr<TypingBuffer> lent;

    TypingKit(std::shared_ptr<FileTypes> use, Util::FileSystemKey fileSystem)
        : types(std::move(use)), buffers(TypingBuffers::For(fileSystem, MappedBytes::PageRound(types->BytesMax())))
    {
    }
    ~TypingKit() { Done(); }
    TypingKit(const TypingKit&) = delete;
    TypingKit& operator=(const TypingKit&) = delete;

    // For the file system's files; none when the file types cannot be loaded.
    static std::shared_ptr<TypingKit> Make(Util::FileSystemKey fileSystem)
    {
        std::shared_ptr<FileTypes> types = FileTypes::Use();
        return types ? std::make_shared<TypingKit>(std::move(types), fileSystem) : nullptr;
    }

    // The file was typed (or given up): its buffer goes back, for the next file.
    void Done() { buffers->GiveBack(std::move(lent)); }
};

// How much each read of the files being typed asks for, learnt from the reads before.
// - A whole piece (kReadPiece) while its file system gives a piece quickly (within kQuickRead).
// - Where a full read takes longer, half as much next time, down to kLeastReadPiece: on a share
//   that gives its bytes slowly, each call stays short, so that the calls of other views of that
//   share are not queued behind long reads at its server.
// - Where the halved read took about as long (more than 3/4 of the one before), the time is the
//   request's, not its bytes' (a far share): whole pieces again, from then on.
// - A read that took a quarter of kQuickRead or less lets the next ask for twice as much again.
// A short read (the file's end, a server's short answer) tells nothing and changes nothing.
class TypingPace {
public:
    static constexpr std::chrono::milliseconds kQuickRead{40};
    static constexpr std::size_t kLeastReadPiece = 16 * 1024;

    std::size_t Next() const { return ask_; }
    void Took(std::size_t asked, std::size_t got, std::chrono::steady_clock::duration took);

private:
    std::size_t ask_ = kReadPiece;
    // The time of the full read before the last halving; none while the last read was quick.
    std::optional<std::chrono::steady_clock::duration> beforeHalving_;
    bool requestBound_ = false;
};

// How the typing of one file ended.
enum class Typed {
    Text,
    // Not text, or not to be typed: empty, or not to be opened.
    Other,
    // Not typed: its reads failed again and again for the stall limit.
    Failing,
    // Not typed: its name no longer leads to a regular file.
    NotRegular,
    // Not typed, nor is any file after it: the typing is cut (its mount refused a call, the deadline
    // passed or the stop came, or the view took what was found).
    TypingCut,
};

// Types the regular file the descriptor names (O_PATH, closed once the file is open).
// - Its bytes are read within its mount's turn, in pieces, without blocking; they are typed
//   outside the turn.
// - A file whose bytes to type fit in a piece is read into the piece alone.
// - A bigger one is read into a buffer of its file system's typing buffers. The buffer is lent
//   before the file is opened, outside the turn, waiting while all are lent, and taken back once
//   the file is typed.
// - An empty file is not text (`file -i` names it inode/x-empty without reading it); nor is one
//   that cannot be opened. A file that grew past a piece after its status was read is typed on its
//   first piece.
// - Its reads ask for what `pace` says, which learns from them: one pace for the files of one file
//   system.
Typed TypeFile(Util::MountCalls& calls, const Util::Mount& mount, Util::CountedFd handle, const struct stat& status,
               const std::weak_ptr<TypingKit>& kit, MappedBytes& piece, TypingPace& pace, const StopWatch& stop);

}  // namespace Actions::Views
