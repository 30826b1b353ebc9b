// File and folder views: the content or the tail of a file, and the listing of a folder, each
// sent to the service. What one file system may hold for its views, and when a view waits, is told
// in one place: platform/file_system_allowance.h.
//
// - Views run on view slots of their own (Util::BackgroundThreads::Lane::Views), each on the file
//   system its calls go to. A view whose path leads onto another file system (a link,
//   /proc/PID/root) moves on to that one's place before it calls into it (ViewedMount).
// - What a view asks of a file system runs on a bounded call's thread (Util::RunWithin), through
//   the mount's gate (platform/mount_gates.h). A path is resolved one name at a time, each system
//   call within its mount's turn. A path on a mount that does not answer is answered at once as one
//   that cannot be read. A dead mount strands one thread whatever is asked of it, and a view of a
//   healthy path never waits on it.
// - A listing asks its folder's mount on its own thread. An entry on another mount (a mount point,
//   a link into one) is asked on a thread beside it, so a dead mount costs only its own entries'
//   status.
// - Every read asks for at most kReadPiece bytes, each its own call. A slow disk or share answers
//   each well within the stall limit, so slow is never taken for dead.
// - Files are typed in-process with libmagic, from the bytes `file` would read.
//
// Where the code is: file_window.cpp reads a file's window, folder_listing.cpp lists a folder,
// file_typing.cpp types files, file_views.cpp holds the steps all views share (view_steps.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "actions/actions_environment.h"
#include "platform/mount_gates.h"
#include "service/remote_action_records.h"

namespace Actions {

// Bytes taken from the end of a file.
inline constexpr std::size_t kFileContentWindow = 20480;
inline constexpr std::size_t kFileTailWindow = 2048;
// Bytes read from a file whose end cannot be found by seeking.
inline constexpr std::size_t kUnseekableReadLimit = 1u << 20;
// The whole read of one file, from its lookup to its last byte; past it the file is refused. While
// its calls answer (each within Util::kMountStallLimit, however slow the disk or share) the read
// goes on to its end within this; a call that makes no progress ends it at its stall. A view that
// moves on to another file system (ViewedMount) has it afresh there.
inline constexpr std::chrono::milliseconds kFileReadTimeLimit{60000};
// How long a file of the regular kind that has nothing to give yet (a pipe of the kernel) is waited
// for before it is refused.
inline constexpr std::chrono::milliseconds kFileWaitLimit{5000};
// Bytes one read call of a view asks for (a file's content, the bytes typed).
inline constexpr std::size_t kReadPiece = 256 * 1024;
// The bytes of a file bigger than a piece are typed from a buffer of its file system's own
// (actions/typing_buffers.h: what typing may hold, by file system and in all).
// Entries of one listing; the rest of a larger folder is left out.
inline constexpr std::size_t kMaxFolderEntries = 20000;
// The seconds one listing may spend, from the folder's open to its last file typed. While its calls
// answer, a listing goes on to its end; it is cut at a call that makes no progress (one that has not
// returned within Util::kMountStallLimit), at a refusal of its mount, or past this bound, and then
// sends the entries read so far with the types found, and logs that it was cut.
inline constexpr std::chrono::milliseconds kFolderListingTimeLimit{30 * 60 * 1000};

// The command bodies; the path is the command's Arguments text, none when it had none. Names in
// a listing are escaped (Util::EscapeName); the paths that come back are unescaped.
void get_file_content_thread(const Environment& environment, std::optional<std::string> path);
void get_file_tail_thread(const Environment& environment, std::optional<std::string> path);
void get_folder_content_thread(const Environment& environment, std::optional<std::string> path);

// The last `window` bytes of a regular file (the whole file when shorter), cut at the first NUL;
// none when the path is not a regular file that can be opened. Anything else the path names (a
// device, a FIFO, also through a symbolic link) is never opened. A file whose kind is regular
// but that blocks (a pipe of the kernel, a FUSE file that never answers) is refused too: it is
// read without blocking, on a thread of its own (Util::RunWithin), and none comes back when the
// whole read takes longer than the bound, when the file has nothing to give for kFileWaitLimit,
// when its mount does not answer, or once `stopEvent` (-1: none) is readable.
std::optional<std::string> ReadFileWindow(const std::string& path, std::size_t window,
                                          std::chrono::milliseconds bound = kFileReadTimeLimit, int stopEvent = -1);

// The folder path as the service writes it: a trailing backslash dropped, and each "\/" removed
// near the start (positions 0 to 3) and turned into "/" elsewhere.
std::string CleanFolderPath(std::string path);

// The mount whose file system a view of the command's path first takes its place on
// (Util::BackgroundThreads::Submit): the mount holding the path as written (a folder's cleaned as a
// listing cleans it, names unescaped, "." and ".." taken as written, a relative path from "/"), read
// from the mount table alone, no file system asked. Where the view has an Environment::moveView, it
// walks its path from there as far as the file systems of that mount and of the mounts it is mounted
// under; where the walk, or the file or folder it leads to, asks another file system, the view moves
// on to that one's place, to go on from where it was.
Util::Mount ViewedMount(const std::string& argument, bool folder);

// Folders before files, each by name in byte order.
bool compare_folder_items(const Core::FolderItem& left, const Core::FolderItem& right);

// The folder's entries as a listing sends them, unsorted, each file typed; a listing cut short (see
// kFolderListingTimeLimit) gives the entries read so far, with the types found. None when the
// folder cannot be opened, also when its mount does not answer or the bound passed first, or once
// `stopEvent` (-1: none) is readable. A path relative to the working folder counts from it.
std::optional<std::vector<Core::FolderItem>> ListFolder(const std::string& folder,
                                                        std::chrono::milliseconds bound = kFolderListingTimeLimit,
                                                        int stopEvent = -1);

}  // namespace Actions
