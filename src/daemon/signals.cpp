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
#include <mutex>
#include <thread>

#include "daemon/daemon_notifications.h"
#include "daemon/daemon_state.h"
#include "platform/background_threads.h"
#include "platform/live_groups.h"
#include "platform/log.h"
#include "platform/strings.h"

namespace {

constexpr char kRunlevelCommand[] = "runlevel | cut -d' ' -f2";
constexpr auto kNotificationDeliveryTime = std::chrono::seconds(3);

// The signals the signal thread waits for; SIGPIPE is blocked besides (and ignored).
sigset_t waited_signals;
sigset_t blocked_signals;
// The mask the process had before, which children start with.
sigset_t original_mask;

pthread_t signal_thread;
bool signal_thread_running = false;
std::atomic<bool> signal_thread_stopping{false};

int fatal_log_socket = -1;

// The fatal handler runs on its own stack, so that a stack overflow is logged too.
constexpr std::size_t kAlternateStackSize = 64 * 1024;
alignas(16) char alternate_stack[kAlternateStackSize];

void use_alternate_signal_stack()
{
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    if (sigaltstack(&stack, nullptr) != 0)
        syslog(LOG_WARNING, "Could not set the alternate signal stack: %s", std::strerror(errno));
}

void restore_mask_in_child()
{
    sigprocmask(SIG_SETMASK, &original_mask, nullptr);
}

void* wait_for_signals(void*)
{
    Util::SetThreadName("signals");
    for (;;) {
        int signal = 0;
        if (sigwait(&waited_signals, &signal) != 0)
            continue;
        if (signal_thread_stopping)
            return nullptr;
        switch (signal) {
        case SIGUSR1:
        case SIGINT:
        case SIGABRT:
            on_shutdown_signal(signal);
            break;
        case SIGTERM:
            on_terminate_signal(signal);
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
    if (fatal_log_socket != -1) {
        // A syslog datagram: priority LOG_ERR of facility LOG_DAEMON, the ident, the text.
        static const char prefix[] = "<27>vexholm: Signal handled: ";
        char line[sizeof prefix + 12];
        std::memcpy(line, prefix, sizeof prefix - 1);
        const std::size_t length = sizeof prefix - 1 + append_number(line + sizeof prefix - 1, signal);
        const ssize_t sent = ::send(fatal_log_socket, line, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)sent;
        ::close(fatal_log_socket);
        fatal_log_socket = -1;
    }
    if (Core::DeviceIdentity* identity = device_identity_store.get())
        identity->Unlock();
    // The handler is reset: a fault repeats under the default action, a sent signal ends here.
    ::raise(signal);
    errno = savedErrno;
}

}  // namespace

bool start_signal_handling()
{
    sigemptyset(&waited_signals);
    for (int signal : {SIGUSR1, SIGINT, SIGABRT, SIGQUIT, SIGTERM})
        sigaddset(&waited_signals, signal);
    blocked_signals = waited_signals;
    sigaddset(&blocked_signals, SIGPIPE);

    // An ignored signal never reaches sigwait; a shell may have started the daemon with some.
    for (int signal : {SIGUSR1, SIGINT, SIGABRT, SIGQUIT, SIGTERM})
        ::signal(signal, SIG_DFL);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);

    const int error = pthread_sigmask(SIG_BLOCK, &blocked_signals, &original_mask);
    if (error != 0) {
        errno = error;
        return false;
    }
    static std::once_flag atfork;
    std::call_once(atfork, [] { pthread_atfork(nullptr, nullptr, restore_mask_in_child); });

    signal_thread_stopping = false;
    const int started = pthread_create(&signal_thread, nullptr, wait_for_signals, nullptr);
    if (started != 0) {
        errno = started;
        return false;
    }
    signal_thread_running = true;
    return true;
}

void stop_signal_handling()
{
    if (!signal_thread_running)
        return;
    signal_thread_stopping = true;
    pthread_kill(signal_thread, SIGUSR1);
    pthread_join(signal_thread, nullptr);
    signal_thread_running = false;
}

void install_fatal_signal_handlers(const char* logSocketPath)
{
    if (fatal_log_socket == -1) {
        fatal_log_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, logSocketPath, sizeof address.sun_path - 1);
        if (fatal_log_socket != -1 &&
            ::connect(fatal_log_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fatal_log_socket);
            fatal_log_socket = -1;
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

void on_shutdown_signal(int signal)
{
    if (!stop_token.Requested())
        syslog(LOG_WARNING, "Got shutdown signal: %d", signal);
    stop_token.Request();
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

int send_shutdown_notification(int runlevel, bool markerExists, const std::function<int()>& send)
{
    if (!host_going_down(runlevel, markerExists) || skip_shutdown_notification.exchange(true))
        return 0;
    return send ? send() : 0;
}

void on_terminate_signal(int)
{
    // What the daemon started and that leads groups of its own (terminal sessions, scripts,
    // the tools of actions and checks) ends first: SIGTERM, the grace, SIGKILL.
    Util::LiveGroups::EndAll(Util::kStopGrace);
    // Children in the daemon's own group end with the group's SIGQUIT; in the foreground the
    // group is the caller's.
    if (::getpid() == main_pid && ::getpgrp() == ::getpid())
        ::kill(0, SIGQUIT);

    int runlevel = -1;
    bool marker = false;
    try {
        if (const std::unique_ptr<Util::IProcessFactory> processes = util_factory.CreateProcessFactory()) {
            const std::unique_ptr<Util::IProcess> run = processes->CreateProcess(kRunlevelCommand);
            if (run && run->Succeeded() && !run->GetOutput().empty())
                runlevel = parse_runlevel(run->GetOutput());
        }
        if (const std::unique_ptr<Util::IFileSystem> files = util_factory.CreateFileSystem())
            marker = files->Exists(kShutdownMarker);
        if (Log::Debugging())
            syslog(LOG_ERR, "Runlevel: %d, SystemD event caught: %s, skip shutdown notification: %s", runlevel,
                   marker ? "true" : "false", skip_shutdown_notification ? "true" : "false");
        // The senders get a bounded time to deliver what was accepted.
        if (send_shutdown_notification(runlevel, marker, send_shutdown_notifications) > 0 && notification_manager)
            notification_manager->WaitIdle(kNotificationDeliveryTime);
    } catch (const std::exception&) {
    }
    // Other threads still run: the process ends without running static destructors under them.
    std::fflush(nullptr);
    ::_exit(0);
}
