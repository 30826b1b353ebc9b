#include "platform/update_result.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/full_io.h"
#include "platform/replace_file.h"
#include "platform/unique_fd.h"

namespace Util {

namespace {

// A result is a small number and a line end; a longer file is no result.
constexpr std::size_t kMaxUpdateResultBytes = 32;

}  // namespace

bool WriteUpdateResult(const std::string& path, int result)
{
    const std::string text = std::to_string(result) + "\n";
    Replacement how;
    how.mode = 0600;
    return ReplaceFileFrom(path, how, [&text](int fd) { return !WriteAll(fd, text).Failed(); });
}

std::optional<int> ReadUpdateResult(const std::string& path)
{
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0)
        return std::nullopt;
    char text[kMaxUpdateResultBytes + 1];
    const IoResult got = ReadAll(file.Get(), text, sizeof text);
    if (got.Failed() || got.bytes == 0 || got.bytes > kMaxUpdateResultBytes)
        return std::nullopt;
    text[got.bytes] = '\0';
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || value < INT_MIN || value > INT_MAX || (*end != '\0' && std::string(end) != "\n"))
        return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace Util
