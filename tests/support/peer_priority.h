// The test's peers (the fake service, the FUSE shares' servers) stand for other machines, which
// answer in their own time however busy the daemon's machine is.
//
// In the end-to-end tests they would not: each daemon runs in a session of its own (the namespace
// script's setsid), and the kernel's automatic grouping shares the processors out by session
// first. All the tests' peers would share one session's part, that of the test runner, against one
// part for each daemon, and a slow share or the service would be taken for a dead one for want of
// a processor here. Elsewhere the code under test runs in the test program, in the peers' session.
//
// Both raise the caller's priority as far as the test's rights allow (the tests run as root in CI;
// elsewhere the peer keeps its priority). The end-to-end tests are built with
// VEXHOLM_DAEMON_IN_A_SESSION_OF_ITS_OWN.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Support {

// For a server thread that mostly waits. Beside a daemon in a session of its own it runs before
// any ordinary thread as soon as it is woken; beside code under test in this program, ahead of it.
inline void ServeAsAnotherMachine()
{
#ifdef VEXHOLM_DAEMON_IN_A_SESSION_OF_ITS_OWN
    sched_param param{};
    param.sched_priority = 1;
    if (::pthread_setschedparam(::pthread_self(), SCHED_RR, &param) == 0)
        return;
#endif
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -15);
}

// For a peer process beside a daemon in a session of its own, in its child before the exec: a
// session of its own, which weighs as about nine daemons' sessions do (the group's nice -10). Only
// async-signal-safe calls.
inline void RunAsAnotherMachine()
{
    (void)::setsid();
    const int fd = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        static const char kNice[] = "-10";
        (void)!::write(fd, kNice, sizeof kNice - 1);
        ::close(fd);
    }
}

}  // namespace Support
