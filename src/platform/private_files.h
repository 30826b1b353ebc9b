// Files root keeps for itself (the instance lock, the agent database): readable and writable by
// their owner alone, replaced by a private copy where others may have opened them, and never left
// with a temporary beside them. A file a start made itself (its private copy, or a file it created)
// carries a mark no user can give: once a file has it, no start looks at who else may hold it.
#pragma once

#include <sys/stat.h>

#include <initializer_list>
#include <string>

namespace Util {

inline constexpr mode_t kPrivateFileMode = 0600;
// A file made private in place, by a change of its mode where no private copy of it could be
// made, keeps the sticky bit beside 0600 (it means nothing else on a regular file): descriptors
// opened before still reach it, and the next start tries the copy again.
inline constexpr mode_t kMadePrivateInPlaceMode = S_ISVTX | kPrivateFileMode;

// Others may hold a descriptor of the file: its mode lets others read or write it, or it was made
// private in place.
inline bool OpenToOthers(const struct stat& status)
{
    return (status.st_mode & 077) != 0 || (status.st_mode & S_ISVTX) != 0;
}

// Marks a file this process made itself, of mode 0600, that no one else has opened: an extended
// attribute of the trusted namespace (which only root may set or read), or where the file system
// keeps none, of the user namespace (which only a writer of the file may set: root alone, on a
// file of 0600 root). False where neither can be set: the next start copies the file again.
bool MarkAsPrivateCopy(int fd);

// Whether the file, open on the descriptor, is one a start made itself and marked: a regular file
// of this process's user, of mode 0600, with the mark. One an older build left, also one made
// 0600 in place, is not.
bool IsPrivateCopy(int fd, const struct stat& status);

// Removes the temporary files that a replacement of the file at the path leaves beside it when it
// is killed: "." and the file's name, a dot and six letters or digits, with one of the suffixes
// given after them or none.
void RemoveLeftTemporaries(const std::string& path, std::initializer_list<const char*> suffixes = {});

}  // namespace Util
