// Another program that holds a file's lock, as a local user's or one of root's would: a forked
// process that takes the user given (root stays root), runs the test's steps (open files, take
// locks; a grandchild may take them and leave), says whether they worked, runs the test's later
// steps when the test asks (lock through the descriptors opened before), and waits until the test
// ends (it is killed then). The process's own pid is the one /proc shows holding the files.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "support/wait.h"

namespace Support {

// The unprivileged user of the tests that need one.
inline constexpr uid_t kUnprivilegedUser = 1234;

class LockingProcess {
public:
    // Starts the process; `steps` runs in it, after the change of user, and returns whether
    // everything it took is held; so does `later`, at Later().
    LockingProcess(uid_t user, const std::function<bool()>& steps, const std::function<bool()>& later = {})
    {
        int replies[2];
        int asks[2];
        if (::pipe2(replies, O_CLOEXEC) != 0)
            return;
        if (::pipe2(asks, O_CLOEXEC) != 0) {
            ::close(replies[0]);
            ::close(replies[1]);
            return;
        }
        child_ = ::fork();
        if (child_ == 0) {
            // The test's other descriptors stay the test's: a pipe's end kept here would keep its
            // reader from seeing the end. (An emulator may lack close_range.)
            const unsigned first = static_cast<unsigned>(std::min(replies[1], asks[0]));
            const unsigned second = static_cast<unsigned>(std::max(replies[1], asks[0]));
            const auto closeBetween = [](unsigned from, unsigned to) {
                return from > to || ::close_range(from, to, 0) == 0;
            };
            if (!closeBetween(STDERR_FILENO + 1, first - 1) || !closeBetween(first + 1, second - 1) ||
                !closeBetween(second + 1, ~0U)) {
                for (unsigned fd = STDERR_FILENO + 1; fd < kClosedWithoutCloseRange; ++fd)
                    if (fd != first && fd != second)
                        ::close(static_cast<int>(fd));
            }
            bool held = user == 0 ||
                (::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 &&
                 ::setresuid(user, user, user) == 0);
            held = held && steps();
            char said = held ? 'y' : 'n';
            (void)!::write(replies[1], &said, 1);
            char asked = 0;
            if (later && ::read(asks[0], &asked, 1) == 1) {
                said = later() ? 'y' : 'n';
                (void)!::write(replies[1], &said, 1);
            }
            for (;;)
                ::pause();
        }
        ::close(replies[1]);
        ::close(asks[0]);
        replies_ = replies[0];
        asks_ = asks[1];
        if (child_ < 0) {
            End();
            return;
        }
        holding_ = Reply();
    }
    ~LockingProcess() { End(); }
    LockingProcess(const LockingProcess&) = delete;
    LockingProcess& operator=(const LockingProcess&) = delete;

    // Whether the steps worked and the process holds what they took.
    bool Holding() const { return holding_; }
    pid_t Pid() const { return child_; }
    // Runs the later steps in the process: whether they worked and it holds what they took.
    bool Later()
    {
        const char ask = 'l';
        holding_ = child_ > 0 && ::write(asks_, &ask, 1) == 1 && Reply();
        return holding_;
    }
    // Ends the process, and with it what it held.
    void End()
    {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
        for (int* fd : {&replies_, &asks_}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
        child_ = -1;
        holding_ = false;
    }

private:
    static constexpr unsigned kClosedWithoutCloseRange = 4096;

    // The process's answer: whether what it ran worked.
    bool Reply()
    {
        pollfd ready{replies_, POLLIN, 0};
        char said = 'n';
        const int timeout = static_cast<int>(std::chrono::milliseconds(kGenerousDeadline).count());
        return ::poll(&ready, 1, timeout) == 1 && ::read(replies_, &said, 1) == 1 && said == 'y';
    }

    pid_t child_ = -1;
    bool holding_ = false;
    int replies_ = -1;
    int asks_ = -1;
};

// Forks a process that runs `step` and leaves: what it takes stays with the open files it shares
// with this process (a flock, an open file description's lock), as a tool's that locks a shell's
// descriptor does. Whether `step` worked.
inline bool TakenByAProcessThatLeaves(const std::function<bool()>& step)
{
    const pid_t taker = ::fork();
    if (taker == 0)
        ::_exit(step() ? 0 : 1);
    int status = 0;
    return taker > 0 && ::waitpid(taker, &status, 0) == taker && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace Support
