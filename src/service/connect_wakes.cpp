#include "service/connect_wakes.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/bounded_call.h"
#include "stdsoap2.h"

namespace Core {

namespace {

// The signal that interrupts a connect's wait. The runtime takes a few interruptions of one wait
// as spurious and waits on; the watcher sends it again each kWakeRepeat until the connect returned.
const int kWakeSignal = SIGRTMIN + 4;
constexpr std::chrono::milliseconds kWakeRepeat{10};
// How often a lookup or a connect that waits for its turn looks again.
constexpr std::chrono::milliseconds kTurnRetry{100};

// The context whose connect runs on this thread while a ConnectWake lives.
thread_local struct soap* connectingContext = nullptr;

void OnWakeSignal(int)
{
    const int savedErrno = errno;
    if (struct soap* const context = connectingContext)
        context->connect_timeout = -1;  // a microsecond: the connect's next wait times out at once
    errno = savedErrno;
}

void InstallWakeHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action = {};
        action.sa_handler = OnWakeSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the wait it interrupts returns
        sigaction(kWakeSignal, &action, nullptr);
    });
}

enum class Awaited { Ready, Stopped, TimedOut };

// Waits until `fd` is readable, the stop ends the exchange or `within` passed.
Awaited AwaitEvent(int fd, const ExchangeStop& stop, ExchangeClock::duration within)
{
    const ExchangeClock::time_point start = ExchangeClock::now();
    const ExchangeClock::time_point deadline =
        within == ExchangeClock::duration::max() ? ExchangeClock::time_point::max() : start + within;
    for (;;) {
        if (stop.Over())
            return Awaited::Stopped;
        const ExchangeClock::time_point until = std::min(deadline, stop.End());
        int milliseconds = -1;
        if (until != ExchangeClock::time_point::max()) {
            const ExchangeClock::duration left = until - ExchangeClock::now();
            if (left <= ExchangeClock::duration::zero())
                return stop.Over() ? Awaited::Stopped : Awaited::TimedOut;
            milliseconds = static_cast<int>(
                std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop.Event(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, milliseconds);
        if (ready > 0 && fds[0].revents)
            return Awaited::Ready;
        if (ready < 0 && errno != EINTR)
            return Awaited::TimedOut;
    }
}

bool NumericAddress(const char* host)
{
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// Trivially destroyed: a lookup still waiting for its resolvers when the process exits may count
// down after the static destructors ran.
Util::DetachedThreads nameLookups{kMaxNameLookups};

// What a lookup shares with its caller, who may have given up on it.
struct LookupDone {
    Util::UniqueFd event{::eventfd(0, EFD_CLOEXEC)};
    std::mutex mutex;
    FoundAddresses found;
};

FoundAddresses LookUp(const std::string& name, const std::string& service)
{
    addrinfo hints = {};
    hints.ai_family = PF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    FoundAddresses found;
    found.error = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
    if (found.error != 0)
        return found;
    for (const addrinfo* entry = list; entry && found.addresses.size() < kMaxAddressesTried; entry = entry->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            found.addresses.emplace_back(text);
    }
    ::freeaddrinfo(list);
    return found;
}

// Connects watched now, and their turns.
struct WatcherTurns {
    std::mutex mutex;
    std::condition_variable freed;
    std::size_t taken = 0;
};

WatcherTurns& Turns()
{
    // Never destroyed, like the lookups' count.
    static WatcherTurns* turns = new WatcherTurns;
    return *turns;
}

}  // namespace

std::optional<FoundAddresses> AwaitNameLookup(const char* host, int port, const ExchangeStop& stop)
{
    if (stop.Over())
        return std::nullopt;
    if (!host || !*host || NumericAddress(host))
        return FoundAddresses{0, {host ? host : ""}};
    const std::string name(host);
    const std::string service = std::to_string(port);
    const auto done = std::make_shared<LookupDone>();
    if (!stop.token || done->event.Get() < 0)
        return LookUp(name, service);
    auto lookup = [done, name, service] {
        FoundAddresses found = LookUp(name, service);
        {
            std::lock_guard lock(done->mutex);
            done->found = std::move(found);
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(done->event.Get(), &one, sizeof one);
    };
    while (!nameLookups.Start(lookup, "name lookup")) {
        // No thread could be made: the name is looked up here, unwatched.
        if (nameLookups.Alive() < kMaxNameLookups)
            return LookUp(name, service);
        // Every lookup is taken: wait for a turn.
        if (AwaitEvent(-1, stop, kTurnRetry) == Awaited::Stopped)
            return std::nullopt;
    }
    if (AwaitEvent(done->event.Get(), stop, ExchangeClock::duration::max()) != Awaited::Ready)
        return std::nullopt;
    std::lock_guard lock(done->mutex);
    return std::move(done->found);
}

ConnectWake::ConnectWake(struct soap& soap, const ExchangeStop& stop)
    : stop_(stop), target_(pthread_self()), doneEvent_(::eventfd(0, EFD_CLOEXEC))
{
    if (!stop_.token) {
        // Nothing to wake it for: the connect runs as the runtime makes it.
        open_ = true;
        return;
    }
    if (doneEvent_.Get() < 0)
        return;
    InstallWakeHandler();
    WatcherTurns& turns = Turns();
    {
        std::unique_lock lock(turns.mutex);
        while (turns.taken >= kMaxConnectWatchers) {
            if (stop_.Over())
                return;
            turns.freed.wait_for(lock, kTurnRetry);
        }
        if (stop_.Over())
            return;
        ++turns.taken;
    }
    connectingContext = &soap;
    try {
        watcher_ = std::thread([this] { Watch(); });
        open_ = true;
    } catch (const std::system_error&) {
        connectingContext = nullptr;
        std::lock_guard lock(turns.mutex);
        --turns.taken;
        turns.freed.notify_one();
    }
}

ConnectWake::~ConnectWake()
{
    if (!watcher_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    finished_.notify_all();
    if (doneEvent_.Get() >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(doneEvent_.Get(), &one, sizeof one);
    }
    watcher_.join();
    // A wake sent before `done` was set is delivered by the time a system call returns here.
    sigset_t pending;
    sigpending(&pending);
    connectingContext = nullptr;
    WatcherTurns& turns = Turns();
    std::lock_guard lock(turns.mutex);
    --turns.taken;
    turns.freed.notify_one();
}

void ConnectWake::Watch()
{
    if (AwaitEvent(doneEvent_.Get(), stop_, ExchangeClock::duration::max()) == Awaited::Ready)
        return;
    // The stop ended the exchange: interrupt the connect until it returned.
    std::unique_lock lock(mutex_);
    while (!done_) {
        pthread_kill(target_, kWakeSignal);
        finished_.wait_for(lock, kWakeRepeat);
    }
}

}  // namespace Core
