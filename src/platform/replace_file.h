// Replacing a file whole or not at all, through a temporary file beside it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace Util {

struct FileOwner {
    uid_t uid;
    gid_t gid;
};

// How the new file is made.
struct Replacement {
    mode_t mode = 0600;
    // Given before the mode (a change of owner clears the setuid and setgid bits), when the new
    // file does not have it already.
    std::optional<FileOwner> owner;
    // The temporary file's name before its random suffix; empty: "." and the target's name.
    std::string temporaryName;
};

// Creates a temporary file in the target's folder, has `fill` write the content to its descriptor,
// gives it the owner, then the mode, syncs it, renames it over `target` and syncs the folder. On
// any failure (`fill` returning false too) the temporary file is removed and `target` is untouched.
bool ReplaceFileFrom(const std::string& target, const Replacement& how, const std::function<bool(int fd)>& fill);

}  // namespace Util
