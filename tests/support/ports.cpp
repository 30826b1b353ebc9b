#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

namespace Support {

namespace {

constexpr int kLowestPort = 10000;
constexpr int kTries = 200;

// The first port of the kernel's ephemeral range (its default when it cannot be read).
int FirstEphemeralPort()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 0;
    return range >> first && first > 0 ? first : 32768;
}

bool Bindable(int port, int type)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

int PortForAProgram(int type)
{
    const int end = FirstEphemeralPort();
    if (end <= kLowestPort + 1000)
        throw std::runtime_error("the ephemeral range leaves no ports below it");
    // Drawn at random: test programs running at once pick apart.
    std::minstd_rand draw(static_cast<unsigned>(::getpid()) ^
                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> port(kLowestPort, end - 1);
    for (int tried = 0; tried < kTries; ++tried) {
        const int candidate = port(draw);
        if (Bindable(candidate, type))
            return candidate;
    }
    throw std::runtime_error("no free port below the ephemeral range");
}

}  // namespace Support
