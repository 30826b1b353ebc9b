// A TCP relay on 127.0.0.1 in front of a server on another loopback port, as a busy service or a
// slow way to it looks: the first bytes a client sends on a new connection (a TLS handshake's
// first message) wait `hold` before they go on, so that the whole exchange starts that much
// later; after them everything passes at once, both ways. The hold can be changed while the
// relay runs: a connection whose first bytes come after the change gets the new one. Connections
// are relayed side by side, each closed with its other end; what a client left held when it went
// never reaches the server. Switched to a black hole, it drops every connection it relays and
// takes no new one, never refusing it either, as a service behind a firewall that drops packets
// looks: a client's connect waits for its own time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace Support {

class HoldingRelay {
public:
    using Clock = std::chrono::steady_clock;

    // Listens at once; throws std::runtime_error when it cannot.
    HoldingRelay(std::uint16_t serverPort, std::chrono::milliseconds hold);
    ~HoldingRelay();
    HoldingRelay(const HoldingRelay&) = delete;
    HoldingRelay& operator=(const HoldingRelay&) = delete;

    std::uint16_t Port() const { return port_; }
    void SetHold(std::chrono::milliseconds hold);
    // From now on a black hole (above); throws std::runtime_error when it cannot become one.
    void BlackHole();
    // A client's connect to the black hole is under way (its SYN is sent and waits for an answer).
    bool Connecting() const;
    // Connections whose first bytes wait now.
    std::size_t Holding() const { return holding_.load(); }
    // When the first bytes of each held connection came, oldest first.
    std::vector<Clock::time_point> HoldStarts() const;

private:
    struct Link;

    void Serve();

    std::uint16_t serverPort_;
    std::atomic<long long> holdMilliseconds_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> holding_{0};
    std::atomic<bool> blackHole_{false};
    int filler_ = -1;
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> holdStarts_;
    std::thread thread_;
};

}  // namespace Support
