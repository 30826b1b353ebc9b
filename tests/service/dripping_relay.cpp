#include "dripping_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <stdexcept>

namespace ServiceTest {

namespace {

using RelayClock = std::chrono::steady_clock;

int ConnectToLoopback(std::uint16_t port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (socket >= 0 && ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return socket;
    if (socket >= 0)
        ::close(socket);
    return -1;
}

// Writes all of it to a blocking socket; false when the peer went.
bool SendAll(int socket, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

DrippingRelay::DrippingRelay(std::uint16_t serverPort) : serverPort_(serverPort)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
        if (listener_ >= 0)
            ::close(listener_);
        throw std::runtime_error("cannot listen for the relay");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

DrippingRelay::~DrippingRelay()
{
    const char byte = 0;
    if (::write(stop_[1], &byte, 1) != 1)
        std::abort();
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
}

bool DrippingRelay::Await(pollfd* fds, nfds_t count, int timeoutMs) const
{
    pollfd all[3];
    std::copy(fds, fds + count, all);
    all[count] = {stop_[0], POLLIN, 0};
    const int ready = ::poll(all, count + 1, timeoutMs);
    std::copy(all, all + count, fds);
    return ready >= 0 && !(all[count].revents & POLLIN);
}

void DrippingRelay::Serve()
{
    for (;;) {
        pollfd listening{listener_, POLLIN, 0};
        if (!Await(&listening, 1, -1))
            return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        Relay(client);
        ::close(client);
    }
}

void DrippingRelay::Relay(int client)
{
    const int server = ConnectToLoopback(serverPort_);
    if (server < 0)
        return;
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::deque<char> held;
    bool serverOpen = true;
    RelayClock::time_point nextDrip = RelayClock::now();
    for (;;) {
        int timeoutMs = -1;
        if (!held.empty()) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextDrip - RelayClock::now());
            timeoutMs = static_cast<int>(std::max<long long>(wait.count(), 0));
        } else if (!serverOpen) {
            break;
        }
        pollfd fds[2] = {{client, POLLIN, 0}, {serverOpen ? server : -1, POLLIN, 0}};
        if (!Await(fds, 2, timeoutMs))
            break;
        char buffer[4096];
        if (fds[0].revents) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0 || !SendAll(server, buffer, static_cast<std::size_t>(got)))
                break;
        }
        if (fds[1].revents) {
            const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
            if (got <= 0)
                serverOpen = false;
            else
                held.insert(held.end(), buffer, buffer + got);
        }
        if (!held.empty() && RelayClock::now() >= nextDrip) {
            if (!SendAll(client, &held.front(), 1))
                break;
            held.pop_front();
            ++dripped_;
            nextDrip = RelayClock::now() + kStep;
        }
        held_ = held.size();
    }
    ::close(server);
}

}  // namespace ServiceTest
