#include "daemon/signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "daemon/daemon_notifications.h"
#include "platform/background_threads.h"
#include "platform/live_groups.h"
#include "platform/log.h"
#include "platform/stop_line.h"
#include "platform/strings.h"
#include "self_update/self_update.h"
#include "service/connection.h"

namespace {

constexpr char kRunlevelCommand[] = "runlevel | cut -d' ' -f2";
constexpr auto kNotificationDeliveryTime = std::chrono::seconds(3);
// How long SIGTERM's end waits for an update try to put back what it kept (the orderly stop gives
// its background threads as long).
constexpr auto kUpdateTryEndBound = std::chrono::seconds(10);

// The fatal handler runs on its own stack, so that a stack overflow is logged too.
constexpr std::size_t kAlternateStackSize = 64 * 1024;

// What the fault handler and a forked child read: written before they can run, read with
// async-signal-safe calls only.
struct AsyncSignalTable {
    // The mask the process had before, which children start with.
    sigset_t originalMask;
    bool childMaskRestored = false;  // the fork handler that restores it is installed
    // The syslog socket the fault handler writes to; -1 when none.
    int logSocket = -1;
    // What holds the instance lock that the fault handler releases.
    const std::unique_ptr<Core::DeviceIdentity>* lock = nullptr;
    alignas(16) char alternateStack[kAlternateStackSize];
};
AsyncSignalTable async_signal_table;

// The signals the signal thread waits for.
sigset_t waited_signals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGUSR1, SIGINT, SIGABRT, SIGQUIT, SIGTERM})
        sigaddset(&signals, signal);
    return signals;
}

void use_alternate_signal_stack()
{
    stack_t stack{};
    stack.ss_sp = async_signal_table.alternateStack;
    stack.ss_size = sizeof async_signal_table.alternateStack;
    if (sigaltstack(&stack, nullptr) != 0)
        syslog(LOG_WARNING, "Could not set the alternate signal stack: %s", std::strerror(errno));
}

void restore_mask_in_child()
{
    sigprocmask(SIG_SETMASK, &async_signal_table.originalMask, nullptr);
}

void wait_for_signals(const DaemonContext& context)
{
    Util::SetThreadName("signals");
    const sigset_t waited = waited_signals();
    for (;;) {
        int signal = 0;
        if (sigwait(&waited, &signal) != 0)
            continue;
        if (context.agent.signalThreadStopping)
            return;
        switch (signal) {
        case SIGUSR1:
        case SIGINT:
        case SIGABRT:
            on_shutdown_signal(context.agent.stop, signal);
            break;
        case SIGTERM:
            on_terminate_signal(context, signal);
        default:
            // SIGQUIT: the process group's signal for the daemon's children; the daemon stays.
            break;
        }
    }
}

// Async-signal-safe: decimal text of a small non-negative number.
std::size_t append_number(char* out, int value)
{
    char digits[12];
    std::size_t count = 0;
    unsigned number = value < 0 ? 0u : static_cast<unsigned>(value);
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number && count < sizeof digits);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = digits[count - 1 - i];
    return count;
}

void on_fatal_signal(int signal)
{
    const int savedErrno = errno;
    AsyncSignalTable& table = async_signal_table;
    if (table.logSocket != -1) {
        // A syslog datagram: priority LOG_ERR of facility LOG_DAEMON, the ident, the text.
        static const char prefix[] = "<27>vexholm: Signal handled: ";
        char line[sizeof prefix + 12];
        std::memcpy(line, prefix, sizeof prefix - 1);
        const std::size_t length = sizeof prefix - 1 + append_number(line + sizeof prefix - 1, signal);
        const ssize_t sent = ::send(table.logSocket, line, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)sent;
        ::close(table.logSocket);
        table.logSocket = -1;
    }
    if (Core::DeviceIdentity* identity = table.lock ? table.lock->get() : nullptr)
        identity->Unlock();
    // The handler is reset: a fault repeats under the default action, a sent signal ends here.
    ::raise(signal);
    errno = savedErrno;
}

}  // namespace

bool start_signal_handling(const DaemonContext& context)
{
    // SIGPIPE is blocked besides (and ignored).
    sigset_t blocked = waited_signals();
    sigaddset(&blocked, SIGPIPE);

    // An ignored signal never reaches sigwait; a shell may have started the daemon with some.
    for (int signal : {SIGUSR1, SIGINT, SIGABRT, SIGQUIT, SIGTERM})
        ::signal(signal, SIG_DFL);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);

    const int error = pthread_sigmask(SIG_BLOCK, &blocked, &async_signal_table.originalMask);
    if (error != 0) {
        errno = error;
        return false;
    }
    if (!async_signal_table.childMaskRestored) {
        pthread_atfork(nullptr, nullptr, restore_mask_in_child);
        async_signal_table.childMaskRestored = true;
    }

    Agent& agent = context.agent;
    agent.signalThreadStopping = false;
    try {
        agent.signalThread = std::thread([&context] { wait_for_signals(context); });
    } catch (const std::system_error& failure) {
        errno = failure.code().value();
        return false;
    }
    return true;
}

void stop_signal_handling(Agent& agent)
{
    if (!agent.signalThread.joinable())
        return;
    agent.signalThreadStopping = true;
    pthread_kill(agent.signalThread.native_handle(), SIGUSR1);
    agent.signalThread.join();
}

void install_fatal_signal_handlers(const std::unique_ptr<Core::DeviceIdentity>& lock, const char* logSocketPath)
{
    AsyncSignalTable& table = async_signal_table;
    table.lock = &lock;
    if (table.logSocket == -1) {
        table.logSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, logSocketPath, sizeof address.sun_path - 1);
        if (table.logSocket != -1 &&
            ::connect(table.logSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(table.logSocket);
            table.logSocket = -1;
        }
    }
    use_alternate_signal_stack();
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (int signal : {SIGSEGV, SIGILL, SIGFPE})
        sigaction(signal, &action, nullptr);
}

void on_shutdown_signal(Util::StopToken& stop, int signal)
{
    if (!stop.Requested())
        syslog(LOG_WARNING, "Got shutdown signal: %d", signal);
    stop.Request();
}

int parse_runlevel(const std::string& output)
{
    const std::string text = Util::Trim(output);
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '9')
        return text[0] - '0';
    return -1;
}

bool host_going_down(int runlevel, bool markerExists)
{
    return runlevel == 0 || runlevel == 6 || markerExists;
}

int send_shutdown_notification(int runlevel, bool markerExists, std::atomic<bool>& sent,
                               const std::function<int()>& send)
{
    if (!host_going_down(runlevel, markerExists) || sent.exchange(true))
        return 0;
    return send ? send() : 0;
}

void on_terminate_signal(const DaemonContext& context, int)
{
    Agent& agent = context.agent;
    agent.terminating = true;
    // An update try under way ends as on a stop, before its updater could start: it puts back
    // what it kept of its package, so that the next start tries it again.
    end_update_checks();
    agent.DropWaitingRuns();
    // What the daemon started and that leads groups of its own (terminal sessions, scripts,
    // the tools of actions and checks, an updater that has not taken over) ends first: SIGTERM,
    // the grace, SIGKILL.
    Util::LiveGroups::EndAll(Util::kStopGrace);
    // Children in the daemon's own group end with the group's SIGQUIT; in the foreground the
    // group is the caller's.
    if (::getpid() == agent.mainPid && ::getpgrp() == ::getpid())
        ::kill(0, SIGQUIT);

    int runlevel = -1;
    bool marker = false;
    try {
        if (const std::unique_ptr<Util::IProcessFactory> processes = agent.utilFactory.CreateProcessFactory()) {
            const std::unique_ptr<Util::IProcess> run = processes->CreateProcess(kRunlevelCommand);
            if (run && run->Succeeded() && !run->GetOutput().empty())
                runlevel = parse_runlevel(run->GetOutput());
        }
        if (const std::unique_ptr<Util::IFileSystem> files = agent.utilFactory.CreateFileSystem())
            marker = files->Exists(kShutdownMarker);
        if (Log::Debugging())
            syslog(LOG_ERR, "Runlevel: %d, SystemD event caught: %s, skip shutdown notification: %s", runlevel,
                   marker ? "true" : "false", agent.skipShutdownNotification ? "true" : "false");
        // The senders get a bounded time to deliver what was accepted.
        const auto send = [&context] { return send_shutdown_notifications(context); };
        if (send_shutdown_notification(runlevel, marker, agent.skipShutdownNotification, send) > 0 &&
            agent.notifications)
            agent.notifications->WaitIdle(kNotificationDeliveryTime);
    } catch (const std::exception&) {
    }
    if (!wait_for_update_checks(kUpdateTryEndBound))
        syslog(LOG_WARNING, "The update check did not end within %lld s; exiting",
               static_cast<long long>(kUpdateTryEndBound.count()));
    // What waits for a slot, the commands still under way and the answers still on their way end
    // with the process: the stop's line names them.
    Agent::DropWaitingCommands();
    const std::vector<std::string> underWay = Util::BackgroundThreads::Instance().UnderWay();
    Util::StopLine::NameAll(std::to_string(underWay.size()) + " commands under way were ended by SIGTERM", underWay);
    Connection::nameExchangesUnderWay("SIGTERM ended the daemon");
    Util::StopLine::Log();
    // Other threads still run: the process ends without running static destructors under them.
    std::fflush(nullptr);
    ::_exit(0);
}
