// The two waits of opening a connection that the runtime itself never ends early: the lookup of
// the service's name (or its proxy's), made here in the runtime's place so that the runtime is
// given an address it need not look up, and the TCP connect. Each is woken by the stop as the later
// steps are (service/exchange_bounds.h): an exchange that carries nothing gives them up at the
// stop's request, one that carries a result at the end of its grace.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
// Addresses of one name that an open tries in turn, at most: each try may take the whole connect
// time-out.
inline constexpr std::size_t kMaxAddressesTried = 16;

// What a lookup found: the addresses as numeric text, in the resolver's order (at most
// kMaxAddressesTried), or none and the resolver's error (getaddrinfo's).
struct FoundAddresses {
    int error = 0;
    std::vector<std::string> addresses;
};

// Looks `host` up for a TCP connect to `port`, as the runtime's connect would, on a counted thread
// of its own (it keeps copies of all it uses, so that one given up on may go on until its
// resolvers answer), and waits for it until the stop ends the exchange. A numeric address (or an
// empty name) is not looked up: it is the one address. Without a stop to watch, or when no thread
// could be made, the lookup runs on the calling thread. Nothing when the stop ended the exchange
// first.
std::optional<FoundAddresses> AwaitNameLookup(const char* host, int port, const ExchangeStop& stop);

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
