// The two waits of opening a connection that the runtime itself never ends early: the lookup of
// the service's name (or its proxy's) and the TCP connect. Each is woken by the stop as the later
// steps are (service/exchange_bounds.h): an exchange that carries nothing gives them up at the
// stop's request, one that carries a result at the end of its grace.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "platform/unique_fd.h"
#include "service/exchange_bounds.h"

struct soap;

namespace Core {

// Name lookups alive at once, those given up on at a stop and still waiting for their resolvers
// included. A lookup that finds them all taken waits its turn (or the stop).
inline constexpr std::size_t kMaxNameLookups = 64;
// Connects watched for the stop at once; one more waits its turn (or the stop).
inline constexpr std::size_t kMaxConnectWatchers = 64;

// Looks `host` up on a counted thread of its own (it keeps copies of all it uses, so that one given
// up on may go on until its resolvers answer) and waits for it until the stop ends the exchange.
// True once the lookup returned, whatever its answer: the runtime's connect that follows looks the
// name up again, as quickly, and reports a failure itself. A numeric address is not looked up.
// False when the stop ended the exchange first.
bool AwaitNameLookup(const char* host, int port, const ExchangeStop& stop);

// While it lives, the stop ends the runtime's connect on this thread: a watcher thread waits for
// the stop to end the exchange and then interrupts the connect's wait with a signal, whose handler
// cuts the connect's time-out to nothing, until the connect returns. Made just before the
// runtime's open and ended just after it; the time-out is the caller's to put back after it.
class ConnectWake {
public:
    ConnectWake(struct soap& soap, const ExchangeStop& stop);
    ~ConnectWake();
    ConnectWake(const ConnectWake&) = delete;
    ConnectWake& operator=(const ConnectWake&) = delete;

    // False when the stop ended the exchange before a watcher could start (or none could): the
    // caller does not connect.
    bool Open() const { return open_; }

private:
    void Watch();

    ExchangeStop stop_;
    pthread_t target_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    bool open_ = false;
    Util::UniqueFd doneEvent_;
    std::thread watcher_;
};

}  // namespace Core
