// A TCP relay on 127.0.0.1 in front of a server on another loopback port: what the client sends
// goes on at once, what the server sends reaches the client one byte every 90 ms (each byte a
// segment of its own). Put in front of a TLS server, it makes the server's side of the handshake
// drip. One connection at a time; the relay closes the client's connection once the client or
// the server closed its own and what was held has gone out.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace ServiceTest {

class DrippingRelay {
public:
    static constexpr std::chrono::milliseconds kStep{90};

    // Listens at once; throws std::runtime_error when it cannot.
    explicit DrippingRelay(std::uint16_t serverPort);
    ~DrippingRelay();
    DrippingRelay(const DrippingRelay&) = delete;
    DrippingRelay& operator=(const DrippingRelay&) = delete;

    std::uint16_t Port() const { return port_; }
    // Bytes of the server's that reached the client, and those that wait to go.
    std::size_t Dripped() const { return dripped_.load(); }
    std::size_t Held() const { return held_.load(); }

private:
    void Serve();
    void Relay(int client);
    // Waits for the descriptors' events or the relay's end, at most `timeoutMs` (-1: no limit);
    // false at the end.
    bool Await(pollfd* fds, nfds_t count, int timeoutMs) const;

    std::uint16_t serverPort_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> dripped_{0};
    std::atomic<std::size_t> held_{0};
    std::thread thread_;
};

}  // namespace ServiceTest
