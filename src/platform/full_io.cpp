#include "platform/full_io.h"

#include <unistd.h>

#include <cerrno>

namespace Util {

IoResult ReadAll(int fd, void* data, std::size_t size) noexcept
{
    IoResult result;
    char* next = static_cast<char*>(data);
    while (result.bytes < size) {
        const ssize_t count = ::read(fd, next + result.bytes, size - result.bytes);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            result.error = errno;
            break;
        }
        if (count == 0)
            break;
        result.bytes += static_cast<std::size_t>(count);
    }
    return result;
}

IoResult WriteAll(int fd, const void* data, std::size_t size) noexcept
{
    IoResult result;
    const char* next = static_cast<const char*>(data);
    while (result.bytes < size) {
        const ssize_t count = ::write(fd, next + result.bytes, size - result.bytes);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            result.error = count < 0 ? errno : EIO;
            break;
        }
        result.bytes += static_cast<std::size_t>(count);
    }
    return result;
}

CopyResult CopyAll(int from, int to) noexcept
{
    char buffer[65536];
    for (;;) {
        const IoResult got = ReadAll(from, buffer, sizeof buffer);
        if (got.Failed())
            return CopyResult::ReadFailed;
        if (WriteAll(to, buffer, got.bytes).Failed())
            return CopyResult::WriteFailed;
        if (got.bytes < sizeof buffer)
            return CopyResult::Done;
    }
}

}  // namespace Util
