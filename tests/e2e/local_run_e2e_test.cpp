// The local run of the README's quick start (tests/e2e/run-local-daemon, which scripts/run-daemon
// runs after building): however many times Ctrl-C comes, it ends everything it started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "daemon_run.h"

namespace {

using E2e::ReadFile;
using E2e::WaitUntil;
using namespace std::chrono_literals;

std::string LocalRunner()
{
    return std::filesystem::path(VEXHOLM_NAMESPACE_SCRIPT).parent_path() / "run-local-daemon";
}

// The start time of a process (clock ticks since boot), which tells it from a later one of the
// same id; empty when there is none.
std::string StartTime(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return {};
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    // The state is the third field of the line, the start time the twenty-second.
    for (int i = 3; i <= 22 && fields >> field; ++i) { }
    return field;
}

// The processes of a local run: those that work in its folder or name it, and its daemon.
std::map<pid_t, std::string> RunProcesses(const std::string& work, pid_t daemon)
{
    std::map<pid_t, std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        const bool worksThere = std::filesystem::read_symlink(entry.path() / "cwd", error).string() == work;
        const bool namesIt = ReadFile(entry.path() / "cmdline").find(work) != std::string::npos;
        if (worksThere || namesIt || pid == daemon)
            found[pid] = StartTime(pid);
    }
    return found;
}

// Every thread of the process has stopped (state T). Until then a thread may still take a signal
// sent after SIGSTOP: one waiting for it in sigwait is woken and handed it before it stops.
bool AllThreadsStopped(pid_t pid)
{
    std::error_code error;
    std::size_t threads = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const std::string stat = ReadFile(task.path() / "stat");
        const std::size_t end = stat.rfind(')');
        if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'T')
            return false;
        ++threads;
    }
    return !error && threads > 0;
}

bool SignalPending(pid_t pid, int signal)
{
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("ShdPnd:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

// Those of the processes that still run, as " <id>:<name>" each.
std::string StillRunning(const std::map<pid_t, std::string>& processes)
{
    std::string alive;
    for (const auto& [pid, start] : processes) {
        if (!start.empty() && StartTime(pid) == start)
            alive += " " + std::to_string(pid) + ":" + ReadFile("/proc/" + std::to_string(pid) + "/comm");
    }
    return alive;
}

class LocalRun : public E2e::RootTest {
protected:
    void TearDown() override
    {
        // What a failed run left: the runner, then its daemon (whose namespace then ends with
        // what runs in it), then each process found that outlived them.
        if (runner > 0 && !exited) {
            kill(-runner, SIGKILL);
            waitpid(runner, nullptr, 0);
        }
        if (daemonPid > 0 && processes.count(daemonPid) && StartTime(daemonPid) == processes[daemonPid])
            kill(daemonPid, SIGKILL);
        WaitUntil([&] { return StillRunning(processes).empty(); }, 30s);
        for (const auto& [pid, start] : processes) {
            if (!start.empty() && StartTime(pid) == start)
                kill(pid, SIGKILL);
        }
        if (work.rfind("/tmp/vexholm-local.", 0) == 0)
            std::filesystem::remove_all(work);
    }

    // Starts the runner as a shell starts a foreground command: in a process group of its own,
    // signals at their defaults, its output to a file.
    void StartRunner()
    {
        const std::string program = LocalRunner();
        const std::string build = VEXHOLM_BUILD_DIR;
        const std::string outputPath = output;
        std::fflush(nullptr);
        runner = fork();
        ASSERT_GE(runner, 0);
        if (runner == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP})
                ::signal(signal, SIG_DFL);
            if (std::freopen(outputPath.c_str(), "w", stdout) && dup2(STDOUT_FILENO, STDERR_FILENO) >= 0)
                execl(program.c_str(), program.c_str(), build.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(runner, runner);
    }

    bool Printed(const std::string& text) const { return ReadFile(output).find(text) != std::string::npos; }

    // The folder the runner works in, from its first line.
    std::string WorkFolder() const
    {
        const std::string text = ReadFile(output);
        const std::string marker = "(script: ";
        const std::size_t start = text.find(marker);
        const std::size_t end = text.find("/script.json)", start);
        if (start == std::string::npos || end == std::string::npos)
            return {};
        return text.substr(start + marker.size(), end - start - marker.size());
    }

    Support::TempFolder folder;
    std::string output = folder / "output";
    pid_t runner = -1;
    bool exited = false;
    pid_t daemonPid = -1;
    std::string work;
    std::map<pid_t, std::string> processes;
};

TEST_F(LocalRun, ASecondCtrlCDuringTheCleanupStillEndsEverything)
{
    StartRunner();
    ASSERT_TRUE(WaitUntil([&] { return Printed("service <- RegisterOnline"); }, 120s)) << ReadFile(output);
    work = WorkFolder();
    ASSERT_FALSE(work.empty()) << ReadFile(output);
    daemonPid = std::stoi(ReadFile(work + "/command.pid"));
    processes = RunProcesses(work, daemonPid);

    // The daemon is held, so that the cleanup waits for it: the second Ctrl-C surely comes
    // while the cleanup runs, once the cleanup has asked the daemon to stop.
    ASSERT_EQ(0, kill(daemonPid, SIGSTOP));
    ASSERT_TRUE(WaitUntil([&] { return AllThreadsStopped(daemonPid); })) << ReadFile(output);
    ASSERT_EQ(0, kill(-runner, SIGINT));
    ASSERT_TRUE(WaitUntil([&] { return SignalPending(daemonPid, SIGINT); })) << ReadFile(output);
    ASSERT_EQ(0, kill(-runner, SIGINT));
    ASSERT_EQ(0, kill(daemonPid, SIGCONT));

    int status = 0;
    ASSERT_TRUE(WaitUntil([&] { return waitpid(runner, &status, WNOHANG) == runner; }, 120s));
    exited = true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << ReadFile(output);
    EXPECT_TRUE(Printed("warning vexholm: Got shutdown signal: 2"));
    EXPECT_TRUE(WaitUntil([&] { return StillRunning(processes).empty(); }, 30s))
        << "still running:" << StillRunning(processes);
    EXPECT_FALSE(std::filesystem::exists(work));
}

}  // namespace
