#include "daemon/kill_process.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "platform/live_groups.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace {

// How long KILL_PROCESS and the log-offs let a process end on SIGTERM before SIGKILL.
constexpr auto kKillGracePeriod = Util::kStopGrace;

}  // namespace

bool may_terminate_process(int pid)
{
    if (pid < 2 || pid == static_cast<int>(::getpid()))
        return false;
    // kill() with the id of one of the daemon's threads signals the whole daemon.
    const std::string task = "/proc/self/task/" + std::to_string(pid);
    return ::access(task.c_str(), F_OK) != 0;
}

std::size_t terminate_processes(const std::vector<int>& pids, const Util::StopToken& stop)
{
    // Each process is signalled through a descriptor opened before the first signal, so the
    // SIGKILL after the grace never reaches another process that took over its id.
    std::vector<Util::UniqueFd> handles;
    std::vector<int> bare;  // kernels without process descriptors
    std::size_t accepted = 0;
    for (const int pid : pids) {
        if (!may_terminate_process(pid)) {
            syslog(LOG_ERR, "Refusing to terminate process %d", pid);
            continue;
        }
        ++accepted;
        Util::UniqueFd handle = Util::OpenProcessHandle(pid);
        if (handle.Get() >= 0) {
            Util::SignalProcessHandle(handle.Get(), SIGTERM);
            handles.push_back(std::move(handle));
        } else if (errno == ENOSYS) {
            ::kill(pid, SIGTERM);
            bare.push_back(pid);
        }
    }
    // The grace ends early once every process has ended.
    const auto deadline = std::chrono::steady_clock::now() + kKillGracePeriod;
    for (const Util::UniqueFd& handle : handles) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        Util::WaitForProcessEnd(handle.Get(), std::max(left, std::chrono::milliseconds(0)));
    }
    // A stop of the daemon cuts the grace period short; the processes are still killed.
    if (!bare.empty())
        stop.WaitFor(kKillGracePeriod);
    for (const Util::UniqueFd& handle : handles)
        Util::SignalProcessHandle(handle.Get(), SIGKILL);
    for (const int pid : bare)
        ::kill(pid, SIGKILL);
    return accepted;
}

bool terminate_process(int pid, const Util::StopToken& stop)
{
    return terminate_processes({pid}, stop) == 1;
}
