// Another program that holds a file's lock, as a local user's or one of root's would: a forked
// process that takes the user given (root stays root), runs the test's steps (open files, take
// locks; a grandchild may take them and leave), says whether they worked, and waits until the
// test ends (it is killed then). The process's own pid is the one /proc shows holding the files.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "support/wait.h"

namespace Support {

// The unprivileged user of the tests that need one.
inline constexpr uid_t kUnprivilegedUser = 1234;

class LockingProcess {
public:
    // Starts the process; `steps` runs in it, after the change of user, and returns whether
    // everything it took is held.
    LockingProcess(uid_t user, const std::function<bool()>& steps)
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            // The test's other descriptors stay the test's: a pipe's end kept here would keep its
            // reader from seeing the end. (An emulator may lack close_range.)
            const unsigned kept = static_cast<unsigned>(ends[1]);
            if (::close_range(STDERR_FILENO + 1, kept - 1, 0) != 0 || ::close_range(kept + 1, ~0U, 0) != 0) {
                for (unsigned fd = STDERR_FILENO + 1; fd < kClosedWithoutCloseRange; ++fd)
                    if (fd != kept)
                        ::close(static_cast<int>(fd));
            }
            bool held = user == 0 ||
                (::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 &&
                 ::setresuid(user, user, user) == 0);
            held = held && steps();
            const char said = held ? 'y' : 'n';
            (void)!::write(ends[1], &said, 1);
            for (;;)
                ::pause();
        }
        ::close(ends[1]);
        if (child_ < 0) {
            ::close(ends[0]);
            return;
        }
        pollfd ready{ends[0], POLLIN, 0};
        char said = 'n';
        const int timeout = static_cast<int>(std::chrono::milliseconds(kGenerousDeadline).count());
        if (::poll(&ready, 1, timeout) == 1 && ::read(ends[0], &said, 1) == 1)
            holding_ = said == 'y';
        ::close(ends[0]);
    }
    ~LockingProcess() { End(); }
    LockingProcess(const LockingProcess&) = delete;
    LockingProcess& operator=(const LockingProcess&) = delete;

    // Whether the steps worked and the process holds what they took.
    bool Holding() const { return holding_; }
    pid_t Pid() const { return child_; }
    // Ends the process, and with it what it held.
    void End()
    {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
        child_ = -1;
        holding_ = false;
    }

private:
    static constexpr unsigned kClosedWithoutCloseRange = 4096;

    pid_t child_ = -1;
    bool holding_ = false;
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
