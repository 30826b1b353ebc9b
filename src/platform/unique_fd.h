// Owns one file descriptor and closes it when the owner ends.
#pragma once

#include <unistd.h>

#include <utility>

namespace Util {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }

    int Get() const noexcept { return fd_; }

    // Gives up ownership without closing.
    int Release() noexcept { return std::exchange(fd_, -1); }

    // Closes what is held (errors ignored) and takes fd.
    void Reset(int fd = -1) noexcept
    {
        const int previous = std::exchange(fd_, fd);
        if (previous >= 0)
            ::close(previous);
    }

    // Closes now and reports whether the close succeeded (delayed write errors show here);
    // false when nothing was open.
    bool Close() noexcept
    {
        const int fd = Release();
        return fd >= 0 && ::close(fd) == 0;
    }

private:
    int fd_;
};

}  // namespace Util
