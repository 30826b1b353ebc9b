#include "actions/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/background_threads.h"
#include "platform/descriptors.h"
#include "platform/full_io.h"
#include "platform/live_groups.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "service/connection.h"

namespace Actions {

namespace {

constexpr char kEscape = 27;
constexpr char kBell = 7;
constexpr int kSendAttempts = 3;
constexpr std::size_t kReadBlock = 4096;

}  // namespace

struct Terminal::Session {
    std::string id;
    std::string computerIdentifier;
    pid_t pid = -1;
    // The shell's session and group, listed among the live groups until the shell is reaped.
    std::shared_ptr<Util::ProcessGroup> group;
    int inputFd = -1;   // under Terminal::Shared::mutex
    int outputFd = -1;  // its reader's
    bool running = true;  // under Terminal::Shared::mutex

    // Reports waiting for the session's one sender, oldest first.
    std::mutex sendMutex;
    std::deque<std::string> pending;
    std::size_t pendingBytes = 0;
    bool sending = false;
};

namespace {

using Session = Terminal::Session;

// Both ends of a pipe, closed unless released.
struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe()
    {
        for (int fd : fds) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    int Release(int end)
    {
        const int fd = fds[end];
        fds[end] = -1;
        return fd;
    }
};

[[noreturn]] void Fail(const std::string& step, long expected, const char* comparison, long actual)
{
    throw std::runtime_error(step + " (" + std::to_string(expected) + comparison + std::to_string(actual) + ")");
}

// What a child reports through its close-on-exec status pipe when it cannot run the shell.
struct ChildFailure {
    int step;
    int error;
};

const char* ChildStepText(int step)
{
    switch (step) {
    case 0: return "Failed to attach stdin";
    case 1: return "Failed to attach stdout";
    case 2: return "Failed to attach stderr";
    default: return "Failed to start a new session";
    }
}

[[noreturn]] void ChildFailed(int status, int step)
{
    const ChildFailure failure{step, errno};
    (void)!::write(status, &failure, sizeof failure);
    ::_exit(1);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void RunShell(const char* shell, int input, int output, int status)
{
    const auto fail = [status](int step) { ChildFailed(status, step); };
    if (::dup2(input, 0) == -1)
        fail(0);
    if (::dup2(output, 1) == -1)
        fail(1);
    if (::dup2(output, 2) == -1)
        fail(2);
    if (::setsid() == -1)
        fail(3);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &standard, nullptr);
    ::sigaction(SIGHUP, &standard, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char* const arguments[] = {const_cast<char*>(shell), const_cast<char*>("-i"), nullptr};
    Util::RestoreDescriptorLimitOnExec();
    Util::CloseAboveStandardStreamsOnExec();
    ::execv(shell, arguments);
    ChildFailed(status, 4);
}

// Waits up to the bound for the process to end, without reaping it; true once it has ended.
bool WaitForExit(pid_t pid, std::chrono::milliseconds bound)
{
    const Util::UniqueFd handle = Util::OpenProcessHandle(pid);
    const auto ended = [pid] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
    };
    if (handle.Get() >= 0)
        return Util::WaitForProcessEnd(handle.Get(), bound) || ended();
    // Kernels without process descriptors: look every 20 ms.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!ended()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Ends the shell and everything it started, also the jobs it runs in groups of their own (job
// control), then reaps it. The unreaped leader keeps the id of its group and session from
// being reused while they are signalled. A shell stuck in the kernel past its SIGKILL (in a read
// from a file system that never answers) is left, its group listed among the left children, to be
// reaped once it has ended.
void EndShell(Session& session, const std::string& shell, std::chrono::milliseconds grace)
{
    if (session.pid <= 0)
        return;
    session.group->Signal(SIGTERM);
    WaitForExit(session.pid, grace);
    session.group->Signal(SIGKILL);
    if (!WaitForExit(session.pid, Util::kKilledChildWait)) {
        Util::LeaveKilledChild(session.pid, session.group, shell);
        return;
    }
    session.group->Detach();
    Util::RetryInterrupted([&] { return ::waitpid(session.pid, nullptr, 0); });
}

}  // namespace

void TitleFilter::Feed(const char* data, std::size_t size, std::string& out)
{
    for (std::size_t i = 0; i < size; ++i) {
        const char byte = data[i];
        switch (state_) {
        case State::Text:
            if (byte == kEscape)
                state_ = State::Escape;
            else
                out.push_back(byte);
            break;
        case State::Escape:
            if (byte == ']') {
                state_ = State::Bracket;
            } else {
                out.push_back(kEscape);
                out.push_back(byte);
                state_ = State::Text;
            }
            break;
        case State::Bracket:
            if (byte == '0' || byte == '1' || byte == '2') {
                digit_ = byte;
                state_ = State::Digit;
            } else {
                out += {kEscape, ']', byte};
                state_ = State::Text;
            }
            break;
        case State::Digit:
            if (byte == ';') {
                Log::Debug("Found xterm name setter. Ignoring till bell");
                state_ = State::Title;
            } else {
                out += {kEscape, ']', digit_, byte};
                state_ = State::Text;
            }
            break;
        case State::Title:
            if (byte == kBell) {
                Log::Debug("Bell found");
                state_ = State::Text;
            }
            break;
        }
    }
}

struct Terminal::Shared {
    Environment environment;
    TerminalOptions options;
    std::string shell;

    std::mutex mutex;
    std::condition_variable wake;  // a session was closed; a reader or sender ended
    std::map<std::string, std::shared_ptr<Session>> sessions;
    std::size_t readers = 0;
    std::size_t senders = 0;
};

namespace {

using Shared = Terminal::Shared;

void SendState(const Shared& shared, const Session& session, const std::string& output)
{
    const bool debug = Log::Debugging();
    Log::Debug("Sending output from terminal %s: %s", session.id.c_str(), output.c_str());
    const Core::TerminalState state{session.id, false, output};
    const std::unique_ptr<Connection> connection = shared.environment.connect ? shared.environment.connect() : nullptr;
    std::string error = "no connection";
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        if (connection) {
            // Once the stop ended the exchange, it has logged that and no attempt goes.
            if (connection->setTerminalState(session.computerIdentifier, state) || connection->stopped())
                return;
            error = connection->lastError;
        }
        if (debug)
            syslog(LOG_ERR, "Failed to send state for terminal %s agent id %s error %s", session.id.c_str(),
                   session.computerIdentifier.c_str(), error.c_str());
    }
    if (!debug)
        syslog(LOG_ERR, "Failed 3 times to send state for terminal %s agent id %s last error %s", session.id.c_str(),
               session.computerIdentifier.c_str(), error.c_str());
}

// The session's one sender sends its reports in order and ends when none waits.
void RunSender(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Session>& session)
{
    for (;;) {
        std::string output;
        {
            const std::lock_guard lock(session->sendMutex);
            if (session->pending.empty()) {
                session->sending = false;
                const std::lock_guard sharedLock(shared->mutex);
                --shared->senders;
                shared->wake.notify_all();
                return;
            }
            output = std::move(session->pending.front());
            session->pending.pop_front();
            session->pendingBytes -= output.size();
        }
        SendState(*shared, *session, output);
    }
}

void SendOutput(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Session>& session, const std::string& raw)
{
    // A burst that cleans to nothing is still reported, with empty output.
    std::string output = Util::CleanCommandOutput(raw);
    const std::lock_guard lock(session->sendMutex);
    if (session->pendingBytes + output.size() > shared->options.pendingLimit) {
        syslog(LOG_ERR, "Dropped %zu bytes of output from terminal %s: the service is behind", output.size(),
               session->id.c_str());
        return;
    }
    session->pendingBytes += output.size();
    session->pending.push_back(std::move(output));
    if (session->sending)
        return;
    session->sending = true;
    {
        const std::lock_guard sharedLock(shared->mutex);
        ++shared->senders;
    }
    if (!Util::BackgroundThreads::Instance().Start([shared, session] { RunSender(shared, session); }, "term-sender")) {
        session->pending.clear();
        session->pendingBytes = 0;
        session->sending = false;
        const std::lock_guard sharedLock(shared->mutex);
        --shared->senders;
    }
}

// Reads what arrived since the last wake-up, at most the burst limit.
std::string ReadBurst(const Shared& shared, const Session& session)
{
    TitleFilter filter;
    std::string output;
    char block[kReadBlock];
    std::size_t total = 0;
    while (total < shared.options.burstLimit) {
        const std::size_t want = std::min(sizeof block, shared.options.burstLimit - total);
        // The descriptor does not block: a short count is all there is for now.
        const Util::IoResult got = Util::ReadAll(session.outputFd, block, want);
        filter.Feed(block, got.bytes, output);
        total += got.bytes;
        if (got.bytes < want)
            break;
    }
    return output;
}

void RunReader(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Session>& session)
{
    bool first = true;
    for (;;) {
        {
            std::unique_lock lock(shared->mutex);
            const auto pause = first ? shared->options.firstInterval : shared->options.interval;
            shared->wake.wait_for(lock, pause, [&] { return !session->running; });
            if (!session->running)
                break;
        }
        first = false;
        const std::string output = ReadBurst(*shared, *session);
        if (!output.empty())
            SendOutput(shared, session, output);
    }

    ::close(session->outputFd);
    session->outputFd = -1;
    {
        const std::lock_guard lock(shared->mutex);
        ::close(session->inputFd);
        session->inputFd = -1;
    }
    EndShell(*session, shared->shell, shared->options.closeGrace);
    Log::Debug("Terminal %s ended", session->id.c_str());

    const std::lock_guard lock(shared->mutex);
    --shared->readers;
    shared->wake.notify_all();
}

// Starts the shell with its two pipes; throws std::runtime_error with the failed step.
std::shared_ptr<Session> SpawnShell(const Shared& shared, const std::string& id, const std::string& computerIdentifier)
{
    Pipe input;
    Pipe output;
    Pipe status;
    if (const int result = ::pipe2(input.fds, O_CLOEXEC); result != 0)
        Fail("Could not create parent pipe", 0, "!=", result);
    if (const int result = ::pipe2(output.fds, O_CLOEXEC); result != 0)
        Fail("Could not create child pipe", 0, "!=", result);
    if (const int result = ::pipe2(status.fds, O_CLOEXEC); result != 0)
        Fail("Could not create child pipe", 0, "!=", result);
    auto group = std::make_shared<Util::ProcessGroup>();
    if (!group->Reserve())
        throw std::runtime_error("no process group may start (" + Util::LiveGroups::RefusalReason() + ")");

    const char* shell = shared.shell.c_str();
    const pid_t pid = ::fork();
    if (pid == -1) {
        group->Detach();
        Fail("Fork failed", -1, "==", pid);
    }
    if (pid == 0)
        RunShell(shell, input.fds[0], output.fds[1], status.fds[1]);

    ::close(input.Release(0));
    ::close(output.Release(1));
    ::close(status.Release(1));
    // The status pipe ends at exec, or carries why the child could not get there.
    ChildFailure failure{};
    if (Util::ReadAll(status.fds[0], &failure, sizeof failure).bytes == sizeof failure) {
        const std::string text = failure.step == 4
                                     ? "execlp failed with errno: " + std::to_string(failure.error)
                                     : std::string(ChildStepText(failure.step)) + " (-1==-1)";
        syslog(LOG_ERR, "Error in child process while running terminal: %s", text.c_str());
    }
    // The shell has made its session (and group) with its own id by now, so that signals to
    // them reach it. An end of the daemon that came meanwhile found the entry reserved: the
    // attach kills them at once.
    group->AttachSession(pid);

    // Only the daemon's ends are non-blocking: the shell's output stays blocking.
    ::fcntl(input.fds[1], F_SETFL, ::fcntl(input.fds[1], F_GETFL) | O_NONBLOCK);
    ::fcntl(output.fds[0], F_SETFL, ::fcntl(output.fds[0], F_GETFL) | O_NONBLOCK);

    auto session = std::make_shared<Session>();
    session->id = id;
    session->computerIdentifier = computerIdentifier;
    session->pid = pid;
    session->group = std::move(group);
    session->inputFd = input.Release(1);
    session->outputFd = output.Release(0);
    return session;
}

}  // namespace

Terminal::Terminal(Environment environment, TerminalOptions options) : shared_(std::make_shared<Shared>())
{
    shared_->environment = std::move(environment);
    shared_->options = options;
    shared_->shell = Util::GetTerminalShell();
}

Terminal::~Terminal()
{
    CloseAll();
    std::unique_lock lock(shared_->mutex);
    const auto bound = shared_->options.closeGrace + std::chrono::seconds(3);
    // Senders finish the reports already taken; what they use stays alive with them.
    if (!shared_->wake.wait_for(lock, bound, [&] { return shared_->readers == 0 && shared_->senders == 0; }))
        syslog(LOG_WARNING, "%zu terminal session(s) and %zu report(s) still ending", shared_->readers,
               shared_->senders);
}

bool Terminal::StartTerminal(const std::string& id, const std::string& computerIdentifier)
{
    {
        const std::lock_guard lock(shared_->mutex);
        if (shared_->sessions.count(id) != 0)
            return true;
        if (shared_->sessions.size() >= shared_->options.maxSessions) {
            syslog(LOG_ERR, "Error creating terminal: %s", "too many terminal sessions");
            return false;
        }
    }
    Log::Debug("Start new terminal: %s", id.c_str());
    std::shared_ptr<Session> session;
    try {
        session = SpawnShell(*shared_, id, computerIdentifier);
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Error creating terminal: %s", error.what());
        return false;
    }
    bool inserted = false;
    {
        const std::lock_guard lock(shared_->mutex);
        inserted = shared_->sessions.emplace(id, session).second;
        if (inserted)
            ++shared_->readers;
    }
    if (!inserted) {
        // Another caller started this session meanwhile: this shell is not needed.
        ::close(session->inputFd);
        ::close(session->outputFd);
        EndShell(*session, shared_->shell, std::chrono::milliseconds(0));
        return true;
    }
    Log::Debug("Inserted the new thread: %s", id.c_str());
    const std::shared_ptr<Shared> shared = shared_;
    if (Util::BackgroundThreads::Instance().Start([shared, session] { RunReader(shared, session); }, "term-reader"))
        return true;

    // No reader (the daemon is stopping): the session ends here.
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->sessions.erase(id);
        --shared_->readers;
        ::close(session->inputFd);
        session->inputFd = -1;
    }
    ::close(session->outputFd);
    EndShell(*session, shared_->shell, shared_->options.closeGrace);
    syslog(LOG_ERR, "Error creating terminal: %s", "no reader thread");
    return false;
}

void Terminal::Open(const std::string& id, const std::string& computerIdentifier)
{
    if (!id.empty())
        StartTerminal(id, computerIdentifier);
}

void Terminal::RunCommand(const std::string& id, const std::string& computerIdentifier, const std::string& commandLine)
{
    if (StartTerminal(id, computerIdentifier)) {
        const std::lock_guard lock(shared_->mutex);
        const auto found = shared_->sessions.find(id);
        if (found != shared_->sessions.end() && found->second->inputFd >= 0) {
            const std::string text = commandLine + "\n";
            Log::Debug("Writing to terminal %s", text.c_str());
            // Non-blocking: a shell that does not read never holds up the caller.
            const ssize_t written = ::write(found->second->inputFd, text.data(), text.size());
            // What an operator types may be a password: the line names the session and the
            // size, never the text.
            if (written != static_cast<ssize_t>(text.size()))
                syslog(LOG_ERR, "Could not write command of %zu bytes to terminal %s", text.size(), id.c_str());
            return;
        }
    }
    Log::Debug("Could not write to terminal %s", id.c_str());
}

void Terminal::Close(const std::string& id)
{
    Log::Debug("Closing terminal: %s", id.c_str());
    const std::lock_guard lock(shared_->mutex);
    const auto found = shared_->sessions.find(id);
    if (found == shared_->sessions.end())
        return;
    found->second->running = false;
    shared_->sessions.erase(found);
    shared_->wake.notify_all();
    Log::Debug("Terminal %s closed", id.c_str());
}

void Terminal::CloseAll()
{
    const std::lock_guard lock(shared_->mutex);
    for (auto& [id, session] : shared_->sessions)
        session->running = false;
    shared_->sessions.clear();
    shared_->wake.notify_all();
}

}  // namespace Actions
