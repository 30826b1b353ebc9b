// Threads that keep a file system busy as views reading it do: each reads one file of it again and
// again, every read a call within the file system's turn (platform/mount_gates.h), until the end
// or until the gates refuse it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "platform/mount_gates.h"
#include "platform/unique_fd.h"

namespace Support {

class BusyReads {
public:
    // Opens the file (a path without links) once per reader, now, and starts the readers.
    BusyReads(const std::string& file, std::size_t readers)
    {
        const Util::Mount mount = Util::MountTable::Read().MountOf(file);
        for (std::size_t i = 0; i < readers; ++i) {
            Util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            if (fd.Get() < 0)
                return;
            threads_.emplace_back([this, mount, fd = std::move(fd)] {
                while (!stop_.load()) {
                    Util::MountCalls calls(std::chrono::steady_clock::now() + std::chrono::minutes(1));
                    char bytes[64];
                    if (!calls.Make(mount, [&] { (void)!::pread(fd.Get(), bytes, sizeof bytes, 0); })) {
                        ++refused_;
                        return;
                    }
                    ++reads_;
                }
            });
        }
        started_ = true;
    }
    // Returns once each reader's read in progress returned.
    ~BusyReads()
    {
        stop_ = true;
        for (std::thread& thread : threads_)
            thread.join();
    }
    BusyReads(const BusyReads&) = delete;
    BusyReads& operator=(const BusyReads&) = delete;

    // Whether every reader opened its file.
    bool Started() const { return started_; }
    // Reads made, and those the gates refused.
    std::size_t Reads() const { return reads_.load(); }
    std::size_t Refused() const { return refused_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> reads_{0};
    std::atomic<std::size_t> refused_{0};
    bool started_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace Support
