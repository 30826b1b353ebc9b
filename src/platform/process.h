// Process runner: runs one command to its end and keeps its exit code and output.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/live_groups.h"
#include "platform/unique_fd.h"

namespace Util {

using Environment = std::map<std::string, std::string>;
using StartCallback = std::function<void(int)>;

class ProcessGroup;

// Leaves a child of ours that has not ended within kKilledChildWait of its SIGKILL, with the group
// it leads (none: nullptr), to be reaped once it has ended: the group moves from the live groups to
// the left children (live_groups.h) and stays there until then; logs that it was left.
void LeaveKilledChild(pid_t child, std::shared_ptr<ProcessGroup> group, const std::string& program);
// Reaps the left children that have ended since, letting their groups go. Every run does so as it
// starts, and a left group's Alive as it is asked.
void ReapLeftChildren();

// The process group of one run, led by its child: another thread can signal it while the run
// is alive, that is from the start of the child until just before it is reaped (never a reaped
// id), and stop it at any time. While it runs it is listed among the live groups (live_groups.h),
// once left (LeaveKilledChild) among the left children. Whoever forks the leader calls Reserve,
// Attach and Detach; the runner does so for a run with a group.
class ProcessGroup {
public:
    ProcessGroup();
    // Frees its entry of the live groups should the owner not have detached it.
    ~ProcessGroup() { Detach(); }
    ProcessGroup(const ProcessGroup&) = delete;
    ProcessGroup& operator=(const ProcessGroup&) = delete;

    // Ends the run: SIGTERM to the group now, SIGKILL after the runner's grace (at once when the
    // leader ends first), and the output is read no further once the leader has ended. A stop
    // before the run starts kills the group as soon as it exists.
    void Stop();
    bool StopRequested() const { return stopRequested_.load(); }
    // Readable once Stop was called; -1 when no descriptor could be made.
    int StopEvent() const { return stopEvent_.Get(); }

    // Sends the signal to the whole group, and to the rest of the session when the leader leads
    // one (AttachSession); false when no run is alive or kill failed.
    bool Signal(int signal);
    // True from Attach until the leader is about to be reaped. A left leader is reaped here once
    // it has ended, so that the answer turns false then, whether or not another run starts.
    bool Alive();

    // Takes an entry of the live groups before the fork; false when none is free (why:
    // LiveGroups::RefusalReason). A `spared` group is left to its run by the daemon's stop
    // (LiveGroups::Reserve).
    bool Reserve(bool spared = false);
    void Attach(pid_t leader);
    // As Attach, for a leader that has made a session of its own: every signal to the group also
    // reaches the session's other groups (a shell's jobs).
    void AttachSession(pid_t leader);
    // Before the leader is reaped; frees the entry. Harmless when nothing is attached.
    void Detach();

private:
    friend void LeaveKilledChild(pid_t child, std::shared_ptr<ProcessGroup> group, const std::string& program);

    void AttachLeader(pid_t leader, bool session);
    // mutex_ held.
    bool SignalLocked(int signal);
    // Moves the entry to the left children; false when none was free (it stays live).
    bool LeaveEntry();

    std::mutex mutex_;
    pid_t leader_ = 0;
    bool session_ = false;
    bool left_ = false;
    int entry_ = -1;
    std::atomic<bool> stopRequested_{false};
    UniqueFd stopEvent_;
};

// For a forked child just before it execs (async-signal-safe): every descriptor from 3 up
// closes with the exec, also one that another thread had opened without close-on-exec (as the
// SOAP runtime does with its socket until it has connected).
void CloseAboveStandardStreamsOnExec() noexcept;

// A process descriptor: signals through it reach that process only, even once its id is reused.
// Empty where the kernel has none.
UniqueFd OpenProcessHandle(pid_t pid) noexcept;
// Sends the signal through the handle; false when it failed (the process has ended, for one).
bool SignalProcessHandle(int handle, int signal) noexcept;
// Waits up to the bound for the process to end; true when it has ended.
bool WaitForProcessEnd(int handle, std::chrono::milliseconds bound) noexcept;

// How long a run waits for its child to end once the child's group got SIGKILL. A child still
// there after it (stuck in the kernel, as in a read from a file system that never answers) is
// left (LeaveKilledChild): it holds no thread and no live entry, and is reaped once it has ended.
inline constexpr std::chrono::milliseconds kKilledChildWait{2000};

// How one run is made; every field has the plain default.
struct RunOptions {
    Environment environment;  // added to (or replacing) the inherited variables
    StartCallback onStart;    // called with the child's process id once it runs
    // When set, the child leads its own process group, which this handle signals.
    std::shared_ptr<ProcessGroup> group;
    // Bytes of output kept; the rest is read and dropped (IProcess::OutputCut).
    std::size_t outputLimit = std::numeric_limits<std::size_t>::max();
    // Written to the child's standard input, which then ends; without it standard input is /dev/null.
    std::optional<std::string> input;
    // Standard error goes to /dev/null, so the output is standard output alone.
    bool standardOutputOnly = false;
    // Standard output and standard error go to /dev/null: nothing is read, and the run ends with
    // its child whatever the processes it leaves running hold.
    bool discardOutput = false;
    // When set, the run's group gets SIGKILL once the run has lasted this long (the child then
    // leads a group of its own); the run ends at most kKilledChildWait later. Both bounds count
    // from the return of onStart.
    std::chrono::milliseconds timeLimit{0};
    // When set, the run is stopped as ProcessGroup::Stop stops it (SIGTERM, SIGKILL after the
    // grace) once it has lasted this long; the child then leads a group of its own.
    std::chrono::milliseconds stopAfter{0};
    // When set, a descriptor that turns readable once the run must stop (a StopToken's Event):
    // the run is then stopped as ProcessGroup::Stop stops it, at once when it is readable before
    // the start; the child leads a group of its own.
    int stopEvent = -1;
    // Between a stop's SIGTERM and its SIGKILL.
    std::chrono::milliseconds stopGrace = kStopGrace;
    // The run carries a result: the daemon's stop leaves its group alone (LiveGroups::Reserve),
    // so `stopEvent` must end it (the stop token's GraceEvent). Needs a group of the run's own.
    bool carriesResult = false;
    // The exit status of a child that could not start the program.
    int startFailureStatus = 1;
    // False: a program that could not be started is not logged; the caller tells
    // (IProcess::StartError).
    bool logStartFailure = true;
    // When no group of its own may start for the run (every live entry taken, or the daemon
    // ending), it runs without one, and its time limit kills the child alone.
    bool groupOptional = false;
    // A descriptor above the standard streams that the child keeps, at its number, across its
    // exec (every other from 3 up closes with it): the open file goes with it, and so does a lock
    // held on it. This process's stays close-on-exec, so no other child gets it.
    int inheritedDescriptor = -1;
};

// The bound of a tool run through the plain forms of the runner (a command line, or a program
// with its arguments, without RunOptions): past it the run is killed, as with a time limit of its
// own; it leads a group of its own where one may start.
inline constexpr std::chrono::minutes kToolTimeLimit{2};

class IProcess {
public:
    virtual ~IProcess() = default;
    virtual bool Succeeded() const = 0;
    virtual int GetExitCode() const = 0;
    // Standard output and standard error together, in the order written.
    virtual std::string GetOutput() const = 0;
    // True when output beyond the run's outputLimit was dropped.
    virtual bool OutputCut() const { return false; }
    // The output, moved out of the run (GetOutput is empty afterwards).
    virtual std::string TakeOutput() { return GetOutput(); }
    // The status word as the wait functions gave it; -1 when unknown.
    virtual int GetWaitStatus() const { return -1; }
    // The error number of a child that could not start the program (its exec failed, for one);
    // 0 when the program ran.
    virtual int StartError() const { return 0; }
};

class IProcessFactory {
public:
    virtual ~IProcessFactory() = default;
    // Shell form: "/bin/sh" "-c" commandLine. Direct form: program path and arguments, no PATH search.
    // An empty pointer means the command never started or a system call around it failed.
    virtual std::unique_ptr<IProcess> CreateProcess(const std::string& commandLine) noexcept = 0;
    virtual std::unique_ptr<IProcess> CreateProcess(const std::string& program, const std::vector<std::string>& arguments) noexcept = 0;
    virtual std::unique_ptr<IProcess> CreateProcess(const std::string& commandLine, const Environment& environment) noexcept = 0;
    virtual std::unique_ptr<IProcess> CreateProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                    const Environment& environment) noexcept = 0;
    virtual std::unique_ptr<IProcess> CreateProcess(const std::string& commandLine, const Environment& environment,
                                                    const StartCallback& onStart) noexcept = 0;
    virtual std::unique_ptr<IProcess> CreateProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                    const Environment& environment, const StartCallback& onStart) noexcept = 0;
    // Direct form with the options above.
    virtual std::unique_ptr<IProcess> CreateProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                    const RunOptions& options) noexcept = 0;
    // Full path of a program as `which` reports it.
    virtual std::optional<std::string> FindExecutable(const std::string& name) = 0;
};

class Process final : public IProcess {
public:
    using Command = std::variant<std::string, std::pair<std::string, std::vector<std::string>>>;

    // Both run the command before they return; failures of the runner throw std::runtime_error.
    Process(const std::string& commandLine, const Environment& environment, StartCallback onStart);
    Process(const std::string& program, const std::vector<std::string>& arguments, const Environment& environment,
            StartCallback onStart);
    Process(const std::string& program, const std::vector<std::string>& arguments, const RunOptions& options);

    bool Succeeded() const override { return exitCode_ == 0; }
    int GetExitCode() const override { return exitCode_; }
    std::string GetOutput() const override { return output_; }
    bool OutputCut() const override { return outputCut_; }
    std::string TakeOutput() override { return std::move(output_); }
    int GetWaitStatus() const override { return waitStatus_; }
    int StartError() const override { return startError_; }

private:
    void RunCommand(const Command& command, const RunOptions& options);

    int exitCode_ = -1;
    int waitStatus_ = -1;
    int startError_ = 0;
    std::string output_;
    bool outputCut_ = false;
};

class ProcessFactory : public IProcessFactory {
public:
    std::unique_ptr<IProcess> CreateProcess(const std::string& commandLine) noexcept override;
    std::unique_ptr<IProcess> CreateProcess(const std::string& program, const std::vector<std::string>& arguments) noexcept override;
    std::unique_ptr<IProcess> CreateProcess(const std::string& commandLine, const Environment& environment) noexcept override;
    std::unique_ptr<IProcess> CreateProcess(const std::string& program, const std::vector<std::string>& arguments,
                                            const Environment& environment) noexcept override;
    std::unique_ptr<IProcess> CreateProcess(const std::string& commandLine, const Environment& environment,
                                            const StartCallback& onStart) noexcept override;
    std::unique_ptr<IProcess> CreateProcess(const std::string& program, const std::vector<std::string>& arguments,
                                            const Environment& environment, const StartCallback& onStart) noexcept override;
    std::unique_ptr<IProcess> CreateProcess(const std::string& program, const std::vector<std::string>& arguments,
                                            const RunOptions& options) noexcept override;
    std::optional<std::string> FindExecutable(const std::string& name) override;
};

}  // namespace Util
