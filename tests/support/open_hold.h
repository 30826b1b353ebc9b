// Holds one open of a file, as a file system that stalls would, until the test lets it go: a
// fanotify permission mark on the whole file system of a folder (root only) answers every open
// there at once, but the first whose path ends with the given text, by a process of the given name
// (empty: any), waits until Release. Its process is then stopped at a known point of its work,
// wherever that lies in the program. Meant for a file system of the test's own (a tmpfs): every
// open on it passes through the test's thread. Ending the hold lets every open go.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "support/wait.h"

namespace Support {

class OpenHold {
public:
    OpenHold(std::string folder, std::string pathEnd, std::string process = "")
        : folder_(std::move(folder)), pathEnd_(std::move(pathEnd)), process_(std::move(process))
    {
    }
    ~OpenHold()
    {
        if (listener_.joinable()) {
            Signal(quit_);
            listener_.join();
        }
        for (const int fd : {marks_, quit_, release_}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    OpenHold(const OpenHold&) = delete;
    OpenHold& operator=(const OpenHold&) = delete;

    // Empty once the mark is in place; else why not (the test skips).
    std::string Start()
    {
        marks_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        if (marks_ < 0)
            return Error("fanotify_init");
        quit_ = ::eventfd(0, EFD_CLOEXEC);
        release_ = ::eventfd(0, EFD_CLOEXEC);
        if (quit_ < 0 || release_ < 0)
            return Error("eventfd");
        if (::fanotify_mark(marks_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_PERM, AT_FDCWD, folder_.c_str()) != 0)
            return Error("fanotify_mark " + folder_);
        listener_ = std::thread([this] { Listen(); });
        return {};
    }

    // Waits until the open is held; the process that waits in it, or 0 after the limit.
    pid_t WaitHeld(std::chrono::seconds limit = kGenerousDeadline) const
    {
        WaitUntil([this] { return holder_.load() != 0; }, limit);
        return holder_.load();
    }
    // The held open goes on; from then on nothing is held.
    void Release() { Signal(release_); }

private:
    static void Signal(int fd)
    {
        const std::uint64_t one = 1;
        if (fd >= 0)
            (void)!::write(fd, &one, sizeof one);
    }
    std::string Error(const std::string& what) const { return what + ": " + std::strerror(errno); }

    void Answer(int fd) const
    {
        const fanotify_response response{fd, FAN_ALLOW};
        (void)!::write(marks_, &response, sizeof response);
        ::close(fd);
    }

    bool Wanted(const fanotify_event_metadata& event) const
    {
        char path[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(event.fd);
        const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
        if (length < 0)
            return false;
        const std::string opened(path, static_cast<std::size_t>(length));
        if (opened.size() < pathEnd_.size() ||
            opened.compare(opened.size() - pathEnd_.size(), pathEnd_.size(), pathEnd_) != 0)
            return false;
        if (process_.empty())
            return true;
        std::string name;
        std::getline(std::ifstream("/proc/" + std::to_string(event.pid) + "/comm"), name);
        return name == process_;
    }

    void Listen()
    {
        int held = -1;
        bool done = false;  // released: nothing is held any more
        for (;;) {
            pollfd ready[] = {{marks_, POLLIN, 0}, {quit_, POLLIN, 0}, {release_, POLLIN, 0}};
            if (::poll(ready, 3, -1) < 0 && errno != EINTR)
                break;
            if (ready[1].revents != 0)
                break;
            if (ready[2].revents != 0) {
                std::uint64_t count = 0;
                (void)!::read(release_, &count, sizeof count);
                if (held >= 0)
                    Answer(held);
                held = -1;
                done = true;
            }
            if (ready[0].revents == 0)
                continue;
            alignas(fanotify_event_metadata) char buffer[4096];
            const ssize_t got = ::read(marks_, buffer, sizeof buffer);
            if (got <= 0)
                continue;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd < 0)
                    continue;
                if (held < 0 && !done && Wanted(*event)) {
                    held = event->fd;
                    holder_ = event->pid;
                } else {
                    Answer(event->fd);
                }
            }
        }
        if (held >= 0)
            Answer(held);
    }

    std::string folder_;
    std::string pathEnd_;
    std::string process_;
    int marks_ = -1;
    int quit_ = -1;
    int release_ = -1;
    std::atomic<pid_t> holder_{0};
    std::thread listener_;
};

}  // namespace Support
