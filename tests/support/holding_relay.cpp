#include "support/holding_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace Support {

namespace {

// Bytes a link keeps for either way before it stops reading that side.
constexpr std::size_t kLinkBuffer = 1024 * 1024;

int ConnectToServer(std::uint16_t port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (socket >= 0 && ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::fcntl(socket, F_SETFL, O_NONBLOCK) == 0)
        return socket;
    if (socket >= 0)
        ::close(socket);
    return -1;
}

// Reads what is there onto the buffer; false when the peer closed or failed.
bool ReadInto(int socket, std::string& buffer)
{
    char chunk[16384];
    const ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
    if (got > 0) {
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// Writes what the socket takes from the buffer's front; false when the peer failed.
bool WriteFrom(int socket, std::string& buffer)
{
    const ssize_t sent = ::send(socket, buffer.data(), buffer.size(), MSG_NOSIGNAL);
    if (sent > 0) {
        buffer.erase(0, static_cast<std::size_t>(sent));
        return true;
    }
    return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

}  // namespace

struct HoldingRelay::Link {
    int client = -1;
    int server = -1;
    std::string toServer;
    std::string toClient;
    bool started = false;  // the client's first bytes came
    Clock::time_point release;  // when they go on
    bool serverClosed = false;
    bool dead = false;

    ~Link()
    {
        ::close(client);
        if (server >= 0)
            ::close(server);
    }
    bool Held(Clock::time_point now) const { return started && now < release; }
};

HoldingRelay::HoldingRelay(std::uint16_t serverPort, std::chrono::milliseconds hold)
    : serverPort_(serverPort), holdMilliseconds_(hold.count())
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
        if (listener_ >= 0)
            ::close(listener_);
        throw std::runtime_error("cannot listen for the relay");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

HoldingRelay::~HoldingRelay()
{
    const char byte = 0;
    if (::write(stop_[1], &byte, 1) != 1)
        std::abort();
    thread_.join();
    if (filler_ >= 0)
        ::close(filler_);
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
}

void HoldingRelay::SetHold(std::chrono::milliseconds hold)
{
    holdMilliseconds_ = hold.count();
}

std::vector<HoldingRelay::Clock::time_point> HoldingRelay::HoldStarts() const
{
    std::lock_guard lock(mutex_);
    return holdStarts_;
}

void HoldingRelay::BlackHole()
{
    {
        // Not while the relay accepts: the filler below must stay in the queue.
        std::lock_guard lock(mutex_);
        blackHole_ = true;
    }
    // A backlog of 0 holds one connection waiting to be accepted, which is never accepted: once the
    // filler is in, the kernel drops every further SYN. The filler also wakes the relay's poll, which
    // then drops what it relays.
    if (::listen(listener_, 0) != 0)
        throw std::runtime_error("cannot shorten the relay's backlog");
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot fill the relay's backlog");
}

bool HoldingRelay::Connecting() const
{
    // /proc/net/tcp: "sl local_address rem_address st ...", addresses as hex "ADDR:PORT", SYN_SENT 02.
    std::ostringstream remote;
    remote << std::uppercase << std::hex << std::setfill('0') << "0100007F:" << std::setw(4) << port_;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        if (fields >> slot >> local >> peer >> state && peer == remote.str() && state == "02")
            return true;
    }
    return false;
}

void HoldingRelay::Serve()
{
    std::vector<std::unique_ptr<Link>> links;
    std::vector<pollfd> fds;
    for (;;) {
        Clock::time_point now = Clock::now();
        long long timeoutMs = -1;
        std::size_t holding = 0;
        if (blackHole_)
            links.clear();
        fds.assign({{blackHole_ ? -1 : listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}});
        for (const std::unique_ptr<Link>& link : links) {
            const bool held = link->Held(now);
            if (held) {
                ++holding;
                const long long left = std::chrono::ceil<std::chrono::milliseconds>(link->release - now).count();
                timeoutMs = timeoutMs < 0 ? left : std::min(timeoutMs, left);
            }
            short clientEvents = link->toServer.size() < kLinkBuffer ? POLLIN : 0;
            if (!link->toClient.empty())
                clientEvents |= POLLOUT;
            short serverEvents = !link->serverClosed && link->toClient.size() < kLinkBuffer ? POLLIN : 0;
            if (!link->toServer.empty() && !held)
                serverEvents |= POLLOUT;
            fds.push_back({link->client, clientEvents, 0});
            fds.push_back({link->serverClosed ? -1 : link->server, serverEvents, 0});
        }
        holding_ = holding;
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(timeoutMs, INT_MAX)));
        if (ready < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        now = Clock::now();
        for (std::size_t i = 0; i < links.size(); ++i) {
            Link& link = *links[i];
            const short client = fds[2 + 2 * i].revents;
            const short server = fds[3 + 2 * i].revents;
            if (client & (POLLIN | POLLHUP | POLLERR)) {
                const std::size_t before = link.toServer.size();
                link.dead = !ReadInto(link.client, link.toServer);
                if (!link.started && link.toServer.size() > before) {
                    link.started = true;
                    link.release = now + std::chrono::milliseconds(holdMilliseconds_.load());
                    if (link.Held(now)) {
                        std::lock_guard lock(mutex_);
                        holdStarts_.push_back(now);
                    }
                }
            }
            if (!link.dead && (client & POLLOUT))
                link.dead = !WriteFrom(link.client, link.toClient);
            if (!link.dead && (server & (POLLIN | POLLHUP | POLLERR)))
                link.serverClosed = !ReadInto(link.server, link.toClient);
            if (!link.dead && !link.serverClosed && (server & POLLOUT))
                link.serverClosed = !WriteFrom(link.server, link.toServer);
            // The server's end goes on to the client once what it sent has.
            if (link.serverClosed && link.toClient.empty())
                link.dead = true;
        }
        links.erase(
            std::remove_if(links.begin(), links.end(), [](const std::unique_ptr<Link>& link) { return link->dead; }),
            links.end());
        if (fds[0].revents & POLLIN) {
            std::lock_guard lock(mutex_);
            for (; !blackHole_;) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client < 0)
                    break;
                auto link = std::make_unique<Link>();
                link->client = client;
                link->server = ConnectToServer(serverPort_);
                const int one = 1;
                ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                if (link->server >= 0) {
                    ::setsockopt(link->server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    links.push_back(std::move(link));
                }
            }
        }
    }
}

}  // namespace Support
