// Whole transfers on a descriptor: reads and writes that go on after a signal and after a short
// count, and report how much moved and why they stopped. Async-signal-safe.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace Util {

struct IoResult {
    std::size_t bytes = 0;  // moved before the end or the failure
    int error = 0;          // errno of the call that failed; 0 when none failed

    bool Failed() const noexcept { return error != 0; }
};

// Reads until `size` bytes are in, the input ends (fewer bytes, no error) or a call fails.
IoResult ReadAll(int fd, void* data, std::size_t size) noexcept;

// Writes all `size` bytes unless a call fails; a write that moves nothing fails with EIO.
IoResult WriteAll(int fd, const void* data, std::size_t size) noexcept;
inline IoResult WriteAll(int fd, std::string_view text) noexcept
{
    return WriteAll(fd, text.data(), text.size());
}

// Copies what `from` holds, up to its end, to `to`.
enum class CopyResult { Done, ReadFailed, WriteFailed };
CopyResult CopyAll(int from, int to) noexcept;

// Calls `call` again while it fails with EINTR; its last result.
template <typename Call>
auto RetryInterrupted(Call&& call) -> decltype(call())
{
    for (;;) {
        const auto result = call();
        if (!(result == -1 && errno == EINTR))
            return result;
    }
}

}  // namespace Util
