// What one file system may hold for the file and folder views, and what all of them share.
//
// A view (a file's content or tail, a folder's listing) runs on the file system its calls go to.
// Whatever it holds while it waits comes out of that file system's allowance (FileSystemAllowance),
// or out of what the file systems share beyond their own (SharedAllowance), of which no one file
// system can take all. Both are plain counts; beside each is the code that enforces it.
//
// Past a count, a view waits its turn and is answered later. Only past the views waiting in all is
// one dropped, the newest of the file system with the most waiting. A view's time is bounded too
// (actions/file_views.h), and a view that leads onto another file system moves on to that one's
// allowance at most BackgroundThreads::kMaxViewMoves times.
#pragma once

#include <cstddef>

namespace Util {

// What each file system may hold at once, whatever the others hold.
struct FileSystemAllowance {
    // Views running on it, each on a thread of its own, that need nothing of what the file systems
    // share (BackgroundThreads). Past these it may run more on the views beyond their own, up to
    // viewsAtMost in all; the others wait in its own queue, in order of arrival.
    std::size_t viewsOfItsOwn = 4;
    std::size_t viewsAtMost = 64;

    // Calls into it at once (mount_gates.h); the threads a dead one strands. The next call to run
    // is that of the view whose calls began earliest, then that of the one that has spent the least
    // time in calls. So a small view waits only for calls, never for the length of a big view.
    std::size_t callsAtOnce = 4;

    // Descriptors each of those calls holds at most (descriptors.h): the folder it lists, the file
    // it reads, two names of a path it walks, the copy of its view's stop, the event it ends on.
    // The calls a listing runs beside it (its entries on other mounts) each take as many of their
    // own; their events count against the listing's, past what it took, as they are made.
    std::size_t descriptorsPerCall = 6;

    // Buffers its listings read big files into before typing them (actions/typing_buffers.h). A
    // typing that finds them all lent waits for one of its own file system's; a free one goes first
    // to the listing that began earliest.
    std::size_t typingBuffers = 2;
};

inline constexpr FileSystemAllowance kFileSystemAllowance{};

// What the file systems share beyond their own allowances.
struct SharedAllowance {
    // File systems with views running at once. Past so many, a file system with none running
    // waits until another one ends all of its views.
    std::size_t fileSystemsViewed = 128;
    // Views running beyond their file systems' own. A free one goes to the file system with the
    // fewest views running.
    std::size_t viewsBeyondTheirOwn = 128;
    // Views running in all (each file system's own, and those beyond): 640.
    std::size_t viewsRunning = kFileSystemAllowance.viewsOfItsOwn * fileSystemsViewed + viewsBeyondTheirOwn;
    // Views waiting in all. Past so many, the newest view of the file system with the most waiting
    // is dropped: a view is dropped only for its own file system's excess.
    std::size_t viewsWaiting = 256;

    // Calls held in file systems at once, up to which every file system has all its callsAtOnce.
    // Past so many, a file system not among the last fileSystemsKnownToAnswer to answer makes one
    // call at a time until it answers: each more dead file system strands one more thread.
    std::size_t strandedCalls = 256;
    std::size_t fileSystemsKnownToAnswer = 1024;

    // Quarters of the descriptor limit in force that all views hold at most. A call of a file
    // system that holds none of them goes before those of file systems that hold some.
    std::size_t descriptorQuarters = 3;
    // Calls waiting for descriptors that are woken by an event of their own, at most (and no more
    // than a sixteenth of the limit); the others look again every 50 ms.
    std::size_t descriptorWaitEvents = 16;

    // Typing buffers all file systems map together, each as big as `file` reads of a file (7 MiB on
    // Debian 12) and a read piece: 64 × 7.25 MiB = 464 MiB, and only while 32 file systems or more
    // type big files at once; on a 32-bit system, where the address space is short, 16 × 7.25 MiB.
    std::size_t typingBuffers = sizeof(void*) >= 8 ? 64 : 16;
    // Of them, those kept for file systems that map none yet: a file system's first buffer waits
    // for others' typings only once so many others type big files at once.
    std::size_t typingBuffersForNewcomers = sizeof(void*) >= 8 ? 8 : 4;
};

inline constexpr SharedAllowance kSharedAllowance{};

}  // namespace Util
