#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/descriptors.h"
#include "platform/full_io.h"
#include "platform/live_groups.h"
#include "platform/scope_guard.h"
#include "platform/session_signals.h"
#include "platform/strings.h"
#include "platform/waits.h"

extern char** environ;

namespace Util {

namespace {

std::runtime_error EqualityError(const std::string& message, long long expected, long long found) {
    return std::runtime_error(message + " (" + std::to_string(expected) + "!=" + std::to_string(found) + ")");
}

void CheckEqual(long long expected, long long found, const char* message) {
    if (found != expected) throw EqualityError(message, expected, found);
}

void CheckNotEqual(long long sentinel, long long found, const char* message) {
    if (found == sentinel)
        throw std::runtime_error(std::string(message) + " (" + std::to_string(sentinel) + "==" + std::to_string(found) + ")");
}

std::runtime_error ErrnoError(const std::string& message, int error) {
    return std::runtime_error(message + " with errno: " + std::to_string(error));
}

// A run refused before its start, for want of a process group: nothing of the program failed.
struct GroupRefusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the child reports through the error pipe when it cannot run the program.
enum ChildStep : int { kAttachStdin = 1, kAttachStdout, kAttachStderr, kExec, kOwnGroup };
struct ChildFailure {
    int step;
    int error;
};

std::string ChildFailureText(const ChildFailure& failure) {
    switch (failure.step) {
    case kAttachStdin: return "Failed to attach stdin (-1==-1)";
    case kAttachStdout: return "Failed to attach stdout (-1==-1)";
    case kAttachStderr: return "Failed to attach stderr (-1==-1)";
    case kOwnGroup: return ErrnoError("setpgid failed", failure.error).what();
    default: return ErrnoError("execve failed", failure.error).what();
    }
}

// Moves a descriptor off 0, 1 and 2 (free when the daemon runs with closed standard streams),
// so that the child's dup2 onto those numbers can never overwrite another source.
int AboveStandardStreams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

int OpenPipe(int ends[2]) {
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    ends[0] = AboveStandardStreams(ends[0]);
    ends[1] = AboveStandardStreams(ends[1]);
    if (ends[0] >= 0 && ends[1] >= 0) return 0;
    if (ends[0] >= 0) ::close(ends[0]);
    if (ends[1] >= 0) ::close(ends[1]);
    ends[0] = ends[1] = -1;
    return -1;
}

// Closes a descriptor held in a variable and marks it closed; the close result is returned.
int CloseNow(int& fd) {
    if (fd < 0) return 0;
    const int result = ::close(fd);
    fd = -1;
    return result;
}

// The inherited environment without the names that the additions replace, then the additions by name.
std::vector<std::string> BuildEnvironment(const Environment& additions) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (additions.count(std::string(text.substr(0, text.find('='))))) continue;
        entries.emplace_back(text);
    }
    for (const auto& [name, value] : additions) entries.push_back(name + "=" + value);
    return entries;
}

std::vector<char*> PointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Descriptor numbers looked at, at most, where the kernel cannot mark a range at once (the
// kernel's own default bound on descriptors per process).
constexpr int kDescriptorScanBound = 1 << 20;

// Output read after the leader of a stopped run has ended, from what its group left in the pipe.
constexpr std::size_t kStoppedRunDrainBytes = 1u << 20;
// Without process descriptors, how often the end of a leader is looked for while it matters.
constexpr int kExitCheckMilliseconds = 50;

// Runs in the forked child: async-signal-safe calls only. Never returns.
[[noreturn]] void RunChild(int input, int output, int errors, bool ownGroup, int failures, const char* path,
                           char* const* argv, char* const* envp, int failureStatus, int inherited)
{
    auto fail = [failures, failureStatus](int step) {
        const ChildFailure failure{step, errno};
        const ssize_t written = ::write(failures, &failure, sizeof failure);
        (void)written;
        ::_exit(failureStatus);
    };
    // Ignored signals survive exec (the daemon ignores SIGPIPE and SIGHUP): the program starts
    // with every signal at its default. Numbers the C library keeps for itself are refused.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);
    }
    if (ownGroup && ::setpgid(0, 0) == -1) fail(kOwnGroup);
    if (::dup2(input, STDIN_FILENO) == -1) fail(kAttachStdin);
    if (::dup2(output, STDOUT_FILENO) == -1) fail(kAttachStdout);
    if (::dup2(errors, STDERR_FILENO) == -1) fail(kAttachStderr);
    RestoreDescriptorLimitOnExec();
    CloseAboveStandardStreamsOnExec();
    if (inherited > STDERR_FILENO)
        ::fcntl(inherited, F_SETFD, 0);
    ::execve(path, argv, envp);
    fail(kExec);
    ::_exit(failureStatus);
}

// True once the child has ended (it is not reaped).
bool ChildEnded(pid_t child) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

// Waits up to the bound for the child to end (through its handle where there is one); true once
// it has ended (it is not reaped).
bool WaitForChildEnd(pid_t child, int handle, std::chrono::milliseconds bound)
{
    if (handle >= 0)
        return WaitForProcessEnd(handle, bound) || ChildEnded(child);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!ChildEnded(child)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        const timespec pause{0, kExitCheckMilliseconds * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    return true;
}

// Children that had not ended within kKilledChildWait of their SIGKILL, each with the group it
// leads (listed among the left children). Never destroyed: a run on a thread that outlives the
// static destructors may still look.
struct LeftChild {
    pid_t pid;
    std::shared_ptr<ProcessGroup> group;  // none for a child without a group of its own
};
struct LeftChildren {
    std::mutex mutex;
    std::vector<LeftChild> children;
};

LeftChildren& Left()
{
    static LeftChildren* const left = new LeftChildren;
    return *left;
}

template <typename... Arguments>
std::unique_ptr<IProcess> MakeProcess(Arguments&&... arguments) noexcept {
    try {
        return std::make_unique<Process>(std::forward<Arguments>(arguments)...);
    } catch (...) {
        return nullptr;
    }
}

bool IsPlainProgramName(const std::string& name) {
    if (name.empty() || name[0] == '-') return false;
    for (const unsigned char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == '+' || c == '-' || c == '/';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace

void ReapLeftChildren()
{
    LeftChildren& left = Left();
    const std::lock_guard lock(left.mutex);
    auto& children = left.children;
    for (auto it = children.begin(); it != children.end();) {
        if (!ChildEnded(it->pid)) {
            ++it;
            continue;
        }
        if (it->group)
            it->group->Detach();
        ::waitpid(it->pid, nullptr, WNOHANG);
        it = children.erase(it);
    }
}

void CloseAboveStandardStreamsOnExec() noexcept {
    const int first = STDERR_FILENO + 1;
    if (::close_range(first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: each number below the descriptor limit.
    int end = kDescriptorScanBound;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(end))
        end = static_cast<int>(limit.rlim_cur);
    for (int fd = first; fd < end; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

ProcessGroup::ProcessGroup() : stopEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ProcessGroup::Stop() {
    std::lock_guard lock(mutex_);
    if (stopRequested_.exchange(true)) return;
    const uint64_t one = 1;
    if (stopEvent_.Get() >= 0) (void)!::write(stopEvent_.Get(), &one, sizeof one);
    SignalLocked(SIGTERM);
}

bool ProcessGroup::SignalLocked(int signal)
{
    if (leader_ <= 0)
        return false;
    const bool sent = ::kill(-leader_, signal) == 0;
    // The unreaped leader keeps its session's id from being reused meanwhile.
    if (session_)
        SignalSessionGroups(leader_, signal);
    return sent;
}

bool ProcessGroup::Signal(int signal) {
    std::lock_guard lock(mutex_);
    return SignalLocked(signal);
}

bool ProcessGroup::Alive()
{
    {
        std::lock_guard lock(mutex_);
        if (leader_ <= 0 || !left_)
            return leader_ > 0;
    }
    // Reaping takes the left children's lock, then each group's own.
    ReapLeftChildren();
    std::lock_guard lock(mutex_);
    return leader_ > 0;
}

bool ProcessGroup::Reserve(bool spared)
{
    {
        std::lock_guard lock(mutex_);
        if (entry_ < 0)
            entry_ = LiveGroups::Reserve(spared);
        if (entry_ >= 0)
            return true;
    }
    // Left children that found no left entry free keep live ones until they are reaped.
    ReapLeftChildren();
    std::lock_guard lock(mutex_);
    if (entry_ < 0)
        entry_ = LiveGroups::Reserve(spared);
    return entry_ >= 0;
}

void ProcessGroup::Attach(pid_t leader)
{
    AttachLeader(leader, false);
}

void ProcessGroup::AttachSession(pid_t leader)
{
    AttachLeader(leader, true);
}

void ProcessGroup::AttachLeader(pid_t leader, bool session)
{
    std::lock_guard lock(mutex_);
    leader_ = leader;
    session_ = session;
    LiveGroups::Publish(entry_, leader, session);
    // Stopped before it ran: a shell still starting may take SIGTERM in a handler of its own and
    // start its next command after it, so SIGKILL leaves it no such window.
    if (stopRequested_)
        SignalLocked(SIGKILL);
}

void ProcessGroup::Detach() {
    std::lock_guard lock(mutex_);
    leader_ = 0;
    left_ = false;
    LiveGroups::Release(std::exchange(entry_, -1));
}

bool ProcessGroup::LeaveEntry()
{
    std::lock_guard lock(mutex_);
    left_ = true;
    if (entry_ < 0)
        return true;
    const int listed = LiveGroups::Leave(entry_);
    const bool moved = listed != entry_;
    entry_ = listed;
    return moved;
}

UniqueFd OpenProcessHandle(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return UniqueFd();
#endif
}

bool SignalProcessHandle(int handle, int signal) noexcept {
#ifdef SYS_pidfd_send_signal
    return handle >= 0 && ::syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0) == 0;
#else
    (void)handle;
    (void)signal;
    return false;
#endif
}

bool WaitForProcessEnd(int handle, std::chrono::milliseconds bound) noexcept {
    if (handle < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        pollfd wait{handle, POLLIN, 0};
        const int ready = ::poll(&wait, 1, PollTimeout(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

void LeaveKilledChild(pid_t child, std::shared_ptr<ProcessGroup> group, const std::string& program) {
    bool listed = true;
    if (group && !group->LeaveEntry()) {
        // The left children that have ended since make room.
        ReapLeftChildren();
        listed = group->LeaveEntry();
    }
    {
        LeftChildren& left = Left();
        const std::lock_guard lock(left.mutex);
        left.children.push_back({child, std::move(group)});
    }
    syslog(LOG_WARNING, "Program %s did not end within %lld ms of its SIGKILL; left to be reaped later",
           program.c_str(), static_cast<long long>(kKilledChildWait.count()));
    if (!listed)
        syslog(LOG_WARNING,
               "No room among the %zu left children: program %s keeps its live process group until it ends",
               kMaxLeftChildren, program.c_str());
}

namespace {

// The options of a tool run through the plain forms: bounded, in a group of its own where one may
// start.
RunOptions ToolOptions(const Environment& environment, StartCallback onStart)
{
    RunOptions options;
    options.environment = environment;
    options.onStart = std::move(onStart);
    options.timeLimit = kToolTimeLimit;
    options.groupOptional = true;
    return options;
}

}  // namespace

Process::Process(const std::string& commandLine, const Environment& environment, StartCallback onStart) {
    RunCommand(Command(commandLine), ToolOptions(environment, std::move(onStart)));
}

Process::Process(const std::string& program, const std::vector<std::string>& arguments, const Environment& environment,
                 StartCallback onStart) {
    RunCommand(Command(std::in_place_index<1>, program, arguments), ToolOptions(environment, std::move(onStart)));
}

Process::Process(const std::string& program, const std::vector<std::string>& arguments, const RunOptions& options) {
    RunCommand(Command(std::in_place_index<1>, program, arguments), options);
}

void Process::RunCommand(const Command& command, const RunOptions& options) {
    const std::string* commandLine = std::get_if<0>(&command);
    const std::string& program = commandLine ? *commandLine : std::get<1>(command).first;
    try {
        CheckEqual(false, program.empty(), "Command to run is empty");
        ReapLeftChildren();

        // Everything the child needs is prepared here: after fork it may only make async-signal-safe calls.
        std::vector<std::string> arguments;
        if (commandLine) {
            arguments = {"/bin/sh", "-c", *commandLine};
        } else {
            arguments.push_back(program);
            const auto& rest = std::get<1>(command).second;
            arguments.insert(arguments.end(), rest.begin(), rest.end());
        }
        std::vector<std::string> variables = BuildEnvironment(options.environment);
        const std::vector<char*> argv = PointersTo(arguments);
        const std::vector<char*> envp = PointersTo(variables);
        const char* path = commandLine ? "/bin/sh" : program.c_str();

        // All descriptors are close-on-exec, so children that other threads start meanwhile
        // do not hold them (and so cannot delay the end of this run's output).
        int input = -1;      // the child's standard input
        int feed = -1;       // our end of it, when there is a text to write
        int devNull = -1;
        int output[2] = {-1, -1};
        int failures[2] = {-1, -1};
        auto closeAll = MakeScopeGuard([&] {
            for (int* fd : {&input, &feed, &devNull, &output[0], &output[1], &failures[0], &failures[1]}) CloseNow(*fd);
        });
        devNull = AboveStandardStreams(::open("/dev/null", O_RDWR | O_CLOEXEC));
        CheckNotEqual(-1, devNull, "Could not open /dev/null");
        if (options.input) {
            // A socket pair: writes to it never raise SIGPIPE (MSG_NOSIGNAL) when the child stops reading.
            int ends[2] = {-1, -1};
            CheckEqual(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), "Could not create input socket");
            feed = AboveStandardStreams(ends[0]);
            input = AboveStandardStreams(ends[1]);
            CheckEqual(false, feed < 0 || input < 0, "Could not create input socket");
            CheckNotEqual(-1, ::fcntl(feed, F_SETFL, O_NONBLOCK), "Could not set input socket non-blocking");
        }
        if (!options.discardOutput)
            CheckEqual(0, OpenPipe(output), "Could not create child pipe");
        CheckEqual(0, OpenPipe(failures), "Could not create error pipe");
        const int childInput = input >= 0 ? input : devNull;
        const int childOutput = options.discardOutput ? devNull : output[1];
        const int childErrors = options.standardOutputOnly || options.discardOutput ? devNull : output[1];
        // A time limit or a stop after a while or on an event needs a group to end: the run gets
        // one of its own.
        std::shared_ptr<ProcessGroup> group = options.group;
        if (!group && (options.timeLimit.count() > 0 || options.stopAfter.count() > 0 || options.stopEvent >= 0))
            group = std::make_shared<ProcessGroup>();
        bool ownGroup = group != nullptr;
        // Only a group of the run's own, which its stop event ends, is spared by the daemon's stop.
        const bool spared = options.carriesResult && !options.group && options.stopEvent >= 0;
        if (ownGroup && !group->Reserve(spared)) {
            if (!options.groupOptional || options.group)
                throw GroupRefusal("No process group may start (" + LiveGroups::RefusalReason() + ")");
            group.reset();
            ownGroup = false;
        }
        // Stopped before the start: the group is killed as it starts.
        if (ownGroup && Readable(options.stopEvent))
            group->Stop();
        auto unlist = MakeScopeGuard([&] {
            if (ownGroup) group->Detach();
        });

        const pid_t child = ::fork();
        CheckNotEqual(-1, child, "Fork failed");
        if (child == 0)
            RunChild(childInput, childOutput, childErrors, ownGroup, failures[1], path, argv.data(), envp.data(),
                     options.startFailureStatus, options.inheritedDescriptor);

        // The group is set from both sides, so that it exists before anyone signals it.
        if (ownGroup) {
            ::setpgid(child, child);
            group->Attach(child);
        }
        // Where the kernel has them, the child's end wakes the waits below as an event.
        const UniqueFd handle = OpenProcessHandle(child);

        // Waits until the child has ended, then lets its group go before the child is reaped:
        // the id is never signalled once it may be reused.
        auto waitForEnd = [&](int* status) {
            siginfo_t info{};
            RetryInterrupted([&] { return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT); });
            if (ownGroup) group->Detach();
            return RetryInterrupted([&] { return ::waitpid(child, status, 0); });
        };

        // A child that has not ended within kKilledChildWait of its SIGKILL is left, with its
        // group still listed, to a later run, which reaps it once it has ended.
        auto leave = [&] {
            unlist.Dismiss();
            LeaveKilledChild(child, ownGroup ? group : nullptr, program);
        };

        // The child is always reaped, or left. Should the run fail early, the read ends go first,
        // so that a child blocked on a full pipe ends instead of waiting for a reader, and the
        // group is killed, so that nothing of it waits for anyone.
        auto reap = MakeScopeGuard([&] {
            CloseNow(output[0]);
            CloseNow(failures[0]);
            CloseNow(feed);
            if (ownGroup)
                group->Signal(SIGKILL);
            else
                ::kill(child, SIGKILL);
            if (WaitForChildEnd(child, handle.Get(), kKilledChildWait))
                waitForEnd(nullptr);
            else
                leave();
        });

        CheckEqual(0, CloseNow(input), "Failed to close child input");
        CheckEqual(0, CloseNow(devNull), "Failed to close /dev/null");
        CheckEqual(0, CloseNow(output[1]), "Failed to close child pipe");
        CheckEqual(0, CloseNow(failures[1]), "Failed to close error pipe");

        if (options.onStart) options.onStart(static_cast<int>(child));

        using Clock = std::chrono::steady_clock;
        constexpr Clock::time_point kNever = Clock::time_point::max();
        const Clock::time_point limitAt = options.timeLimit.count() > 0 ? Clock::now() + options.timeLimit : kNever;
        const Clock::time_point stopAt = options.stopAfter.count() > 0 ? Clock::now() + options.stopAfter : kNever;
        Clock::time_point killAt = kNever;  // a stop's SIGKILL
        Clock::time_point giveUpAt = kNever;  // kKilledChildWait after the SIGKILL
        bool killed = false;
        bool ended = false;  // the leader has ended (not reaped)
        const auto killGroup = [&] {
            if (killed) return;
            killed = true;
            giveUpAt = Clock::now() + kKilledChildWait;
            if (ownGroup)
                group->Signal(SIGKILL);
            else
                ::kill(child, SIGKILL);
        };
        char buffer[16384];
        // Reads what the pipe holds now; false at its end.
        const auto readOnce = [&] {
            const ssize_t count = ::read(output[0], buffer, sizeof buffer);
            if (count < 0) {
                if (errno == EINTR || errno == EAGAIN) return true;
                throw ErrnoError("Failed to read", errno);
            }
            if (count == 0) return false;
            const std::size_t room = options.outputLimit - std::min(options.outputLimit, output_.size());
            const std::size_t kept = std::min(room, static_cast<std::size_t>(count));
            output_.append(buffer, kept);
            if (kept < static_cast<std::size_t>(count)) outputCut_ = true;
            return true;
        };

        const std::string_view text = options.input ? std::string_view(*options.input) : std::string_view();
        std::size_t sent = 0;
        if (feed >= 0 && text.empty()) CloseNow(feed);
        bool gaveUp = false;  // killed, the child did not end within kKilledChildWait
        for (;;) {
            const bool ending = killed || killAt != kNever;
            gaveUp = killed && !ended && Clock::now() >= giveUpAt;
            if (gaveUp || (ended && (output[0] < 0 || ending))) {
                // A stopped run ends with its leader (or, killed, once it gave up on the leader):
                // its group goes, and what an escaped member still holds of the output is read no
                // further (after what is in the pipe now).
                if (ending) {
                    killGroup();
                    for (std::size_t drained = 0; drained < kStoppedRunDrainBytes && Readable(output[0]) && readOnce();
                         drained += sizeof buffer) {
                    }
                    CloseNow(output[0]);
                }
                break;
            }
            pollfd waits[5];
            nfds_t count = 0;
            // Adds a descriptor to wait for; its place in waits.
            const auto add = [&](int fd, short events) {
                waits[count] = pollfd{fd, events, 0};
                return static_cast<int>(count++);
            };
            const int outputAt = output[0] >= 0 ? add(output[0], POLLIN) : -1;
            const int feedAt = feed >= 0 ? add(feed, POLLOUT) : -1;
            const int endAt = !ended && handle.Get() >= 0 ? add(handle.Get(), POLLIN) : -1;
            if (ownGroup && !ending && group->StopEvent() >= 0) add(group->StopEvent(), POLLIN);
            const int stopEventAt = ownGroup && !ending && options.stopEvent >= 0 ? add(options.stopEvent, POLLIN) : -1;
            int timeout = -1;
            const auto wakeAt = [&](Clock::time_point at) {
                const int left = PollTimeout(at);
                timeout = timeout < 0 ? left : std::min(timeout, left);
            };
            if (!killed && limitAt != kNever) wakeAt(limitAt);
            if (ownGroup && !ending && stopAt != kNever)
                wakeAt(stopAt);
            if (!killed && killAt != kNever) wakeAt(killAt);
            if (killed && !ended)
                wakeAt(giveUpAt);
            // Without process descriptors (or stop events) the leader's end and a stop are looked
            // for now and then while they matter.
            const bool lookForEnd = !ended && handle.Get() < 0 && (output[0] < 0 || ending);
            const bool lookForStop = ownGroup && !ending && group->StopEvent() < 0;
            if (lookForEnd || lookForStop) wakeAt(Clock::now() + std::chrono::milliseconds(kExitCheckMilliseconds));
            if (::poll(waits, count, timeout) < 0) {
                if (errno == EINTR) continue;
                throw ErrnoError("Failed to wait for output", errno);
            }
            const Clock::time_point now = Clock::now();
            if (ownGroup && !ending && (now >= stopAt || (stopEventAt >= 0 && waits[stopEventAt].revents != 0)))
                group->Stop();
            if (ownGroup && killAt == kNever && group->StopRequested()) {
                // The stop sent SIGTERM; the rest of the group gets SIGKILL after the grace.
                killAt = now + options.stopGrace;
                CloseNow(feed);
            }
            if (!killed && now >= limitAt) {
                syslog(LOG_ERR, "Program %s ran past its time limit of %lld s and was killed", program.c_str(),
                       static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(options.timeLimit).count()));
                killGroup();
            }
            if (!killed && now >= killAt) killGroup();
            if (!ended) ended = endAt >= 0 ? waits[endAt].revents != 0 : (lookForEnd && ChildEnded(child));
            if (feedAt >= 0 && feed >= 0 && waits[feedAt].revents != 0) {
                const ssize_t written = ::send(feed, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (written > 0) sent += static_cast<std::size_t>(written);
                // The child stopped reading (or the text is done): its input ends.
                if ((written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || sent == text.size())
                    CloseNow(feed);
            }
            if (outputAt >= 0 && waits[outputAt].revents != 0 && !readOnce()) CloseNow(output[0]);
        }
        CloseNow(feed);

        // Nothing arrives here when execve succeeded: the pipe closed with it. A child that was
        // left may still hold its end (it may hang in the exec itself): nothing is read.
        ChildFailure failure{};
        if (!gaveUp && ReadAll(failures[0], &failure, sizeof failure).bytes == sizeof failure) {
            startError_ = failure.error != 0 ? failure.error : EIO;
            if (options.logStartFailure)
                syslog(LOG_ERR, "Error in child process while running program %s: %s", program.c_str(),
                       ChildFailureText(failure).c_str());
        }

        reap.Dismiss();
        // A child that was left counts as killed: it ends of its SIGKILL once the kernel lets it.
        int status = SIGKILL;
        if (gaveUp)
            leave();
        else
            CheckEqual(child, waitForEnd(&status), "Failed to get exit code by pid");
        unlist.Dismiss();
        waitStatus_ = status;
        exitCode_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    } catch (const GroupRefusal& refusal) {
        syslog(LOG_WARNING, "%s: %s was not started", refusal.what(), program.c_str());
        throw;
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Error while running program %s: %s", program.c_str(), error.what());
        throw;
    }
}

std::unique_ptr<IProcess> ProcessFactory::CreateProcess(const std::string& commandLine) noexcept {
    return MakeProcess(commandLine, Environment{}, StartCallback{});
}

std::unique_ptr<IProcess> ProcessFactory::CreateProcess(const std::string& program,
                                                        const std::vector<std::string>& arguments) noexcept {
    return MakeProcess(program, arguments, Environment{}, StartCallback{});
}

std::unique_ptr<IProcess> ProcessFactory::CreateProcess(const std::string& commandLine,
                                                        const Environment& environment) noexcept {
    return MakeProcess(commandLine, environment, StartCallback{});
}

std::unique_ptr<IProcess> ProcessFactory::CreateProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                        const Environment& environment) noexcept {
    return MakeProcess(program, arguments, environment, StartCallback{});
}

std::unique_ptr<IProcess> ProcessFactory::CreateProcess(const std::string& commandLine, const Environment& environment,
                                                        const StartCallback& onStart) noexcept {
    return MakeProcess(commandLine, environment, onStart);
}

std::unique_ptr<IProcess> ProcessFactory::CreateProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                        const Environment& environment,
                                                        const StartCallback& onStart) noexcept {
    return MakeProcess(program, arguments, environment, onStart);
}

std::unique_ptr<IProcess> ProcessFactory::CreateProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                        const RunOptions& options) noexcept {
    return MakeProcess(program, arguments, options);
}

std::optional<std::string> ProcessFactory::FindExecutable(const std::string& name) {
    // The name goes into a shell command line unquoted: anything but a plain program name is refused.
    if (!IsPlainProgramName(name)) return std::nullopt;
    const auto process = CreateProcess("/usr/bin/env which " + name);
    if (!process || !process->Succeeded()) return std::nullopt;
    const std::string output = process->GetOutput();
    if (output.empty()) return std::nullopt;
    std::string path = Trim(output);
    std::error_code error;
    if (path.empty() || !std::filesystem::exists(path, error)) return std::nullopt;
    return path;
}

}  // namespace Util
