// What one file system may hold for the file and folder views, and when a view waits.
//
// A view (a file's content or tail, a folder's listing) runs on the file system its calls go to.
// Whatever it holds while it waits comes out of that file system's allowance, or out of a reserve
// that no single file system can use up. The allowance has five parts.
//
// 1. View slots (platform/background_threads.h, BackgroundThreads::ViewAllowance).
//    - A slot: room for one running view, on a thread of its own.
//    - Each file system has kViewSlotsPerFileSystem slots of its own.
//    - Past those it draws on the kSharedViewSlots that all file systems share. A free shared slot
//      goes to the file system with the fewest views running.
//    - One file system runs at most kMaxRunningViewsPerFileSystem views in all.
//    - At most kMaxViewedFileSystems file systems have views running at once.
//    - Where the address space is bounded (32 bits, a limit), the views running take at most half
//      of it, kViewAddressSpace each (ViewsForAddressSpace).
//    A view that finds no slot waits in its own file system's line (its queue, in order of arrival).
//    Past kMaxQueuedViews waiting in all, the newest view of the file system with the most waiting
//    is dropped.
//
// 2. Call turns (platform/mount_gates.h).
//    - A turn: the right to have one call running in a file system.
//    - Each file system has kMaxCallsPerFileSystem turns: at most that many of its calls run at once.
//    - A free turn goes to the view whose calls began earliest, then to the one that has spent the
//      least time in calls. So a small view is never held for the length of a big one.
//    - A file system silent for kMountStallLimit is "not answering": its later calls are refused at
//      once, and it strands at most kMaxCallsPerFileSystem threads.
//
// 3. Stranded calls (platform/mount_gates.h).
//    - Up to kMaxStrandedCalls turns held in all, every file system has all its turns.
//    - Past that, a file system not among the last kMaxKnownFileSystems to answer gets one call at a
//      time until it answers. So each more dead file system strands one more thread, and a healthy
//      one keeps its turns.
//
// 4. Typing buffers (actions/typing_buffers.h).
//    - A file too big for one read piece (kReadPiece) is typed from a buffer of its file system's.
//    - Each file system maps at most kTypingBuffersPerFileSystem buffers; its typings wait for one
//      of its own. A free one goes first to the listing that began earliest, so that listings are
//      answered one after another rather than all at the end together.
//    - All file systems map at most kTypingBuffers together. kTypingBuffersReserved of them are
//      kept for file systems that map none yet.
//
// 5. Descriptors (platform/descriptors.h).
//    - The views hold at most kViewDescriptorQuarters quarters of the descriptor limit.
//    - Each call of a view takes kDescriptorsPerCall of that part (its share) before it starts, and
//      waits its turn while none is left. A view of a file system that holds no share goes first.
//    - The views' own calls hold at most half of the part; the calls a listing runs beside it (its
//      entries on other mounts, at most kMaxCallsAtOnce at once) have the other half.
//    - Every descriptor a view holds counts: the names on its path, the folder or file it reads,
//      the copy of its stop, the event its call ends on. A share goes back when its call ends.
//
// A view's time is bounded too: kFileReadTimeLimit for a file, kFolderListingTimeLimit for a
// listing (actions/file_views.h). A view that leads onto another file system moves on to that
// one's allowance, at most kMaxViewMoves times.
#pragma once

#include "actions/file_views.h"
#include "actions/typing_buffers.h"
#include "platform/background_threads.h"
#include "platform/bounded_call.h"
#include "platform/descriptors.h"
#include "platform/mount_gates.h"
