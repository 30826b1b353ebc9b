#include "monitoring/port_probes.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

int socket_error_code()
{
    return errno == EACCES ? PORT_PERMISSION : PORT_NO_SOCKET;
}

// The first IPv4 address of a dotted address or a name; false when it cannot be resolved.
bool resolve_ipv4(const char* host, in_addr& out)
{
    if (::inet_pton(AF_INET, host, &out) == 1)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
        return false;
    out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return true;
}

constexpr int kConnectSeconds = 2;

}  // namespace

int check_tcp_port(const char* host, int port)
{
    if (!host || !*host)
        host = "localhost";
    const Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0)
        return socket_error_code();
    return check_tcp_port_on_socket(socket.get(), host, port);
}

int check_tcp_port_on_socket(int socket, const char* host, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (!resolve_ipv4(host, address.sin_addr))
        return PORT_UNRESOLVED;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    timeval timeout{kConnectSeconds, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return PORT_OPEN;
    if (errno != EINTR)
        return PORT_CONNECT_ERROR;
    // poll, not select: the descriptor may lie past FD_SETSIZE under a raised descriptor limit.
    pollfd writable{socket, POLLOUT, 0};
    const int ready = ::poll(&writable, 1, kConnectSeconds * 1000);
    if (ready == 0)
        return PORT_WAIT_TIMEOUT;
    if (ready < 0)
        return PORT_WAIT_ERROR;
    return PORT_OPEN;
}

int check_udp_port(int port)
{
    const Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0)
        return socket_error_code();
    return try_bind_udp_port(socket.get(), port);
}

int try_bind_udp_port(int socket, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (!resolve_ipv4("localhost", address.sin_addr))
        return PORT_UNRESOLVED;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return PORT_FREE;
    return errno == EADDRINUSE ? PORT_OPEN : PORT_BIND_ERROR;
}

const char* port_check_error_text(int code)
{
    switch (code) {
    case PORT_PERMISSION:
        return "Permission denied";
    case PORT_UNRESOLVED:
        return "Could not resolve hostname";
    case PORT_NO_SOCKET:
        return "Failed to create socket";
    case PORT_CONNECT_ERROR:
        return "Connect error";
    case PORT_WAIT_ERROR:
        return "Error while receiving";
    case PORT_BIND_ERROR:
        return "Could not bind";
    default:
        return "Unknown error";
    }
}

std::optional<std::vector<int>> find_pids_by_name(const char* name)
{
    DIR* directory = ::opendir("/proc/");
    if (!directory) {
        std::perror("Fail");
        return std::nullopt;
    }
    std::vector<int> pids;
    while (const dirent* entry = ::readdir(directory)) {
        if (!is_all_digits(entry->d_name))
            continue;
        const int fd = ::open((std::string("/proc/") + entry->d_name + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buffer[64];
        const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (got <= 0)
            continue;
        // The first white-space-delimited word.
        const std::string text(buffer, static_cast<std::size_t>(got));
        const std::size_t start = text.find_first_not_of(" \t\n");
        if (start == std::string::npos)
            continue;
        const std::string word = text.substr(start, text.find_first_of(" \t\n", start) - start);
        if (word == name)
            pids.push_back(std::atoi(entry->d_name));
    }
    ::closedir(directory);
    return pids;
}

bool is_all_digits(const char* text)
{
    if (!text || !*text)
        return false;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9')
            return false;
    }
    return true;
}
