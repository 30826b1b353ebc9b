#include "collectors/network_collector.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/strings.h"

namespace Data {

NetworkCollector::NetworkCollector(Util::IUtilFactory& factory, std::chrono::seconds interval)
    : fileSystem(factory.CreateFileSystem()),
      systemApi(factory.CreateSystemApiWrapper()),
      timer(factory.CreateNamedTimer("net-sampler")),
      interval(interval) {
    // The interval divides the counter differences.
    if (interval < std::chrono::seconds(1)) throw std::invalid_argument("Sampling interval below one second");
    ReadInterfaceCounters(previous);
    if (timer) timer->StartPeriodic(std::chrono::duration_cast<std::chrono::milliseconds>(interval), [this] { SampleTraffic(); });
}

NetworkCollector::~NetworkCollector() {
    Stop();
    if (requestSocket != -1) systemApi->close(requestSocket);
}

void NetworkCollector::Stop() noexcept {
    if (timer) timer->Stop();
}

bool NetworkCollector::RequestInterface(const std::string& interfaceName, unsigned long request, void* argument) {
    auto& ifr = *static_cast<struct ifreq*>(argument);
    // A longer name would be cut to another interface's name.
    if (!systemApi || interfaceName.empty() || interfaceName.size() >= sizeof ifr.ifr_name) return false;
    int fd = -1;
    {
        std::lock_guard lock(requestSocketMutex);
        if (requestSocket == -1) requestSocket = systemApi->socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        fd = requestSocket;
    }
    if (fd == -1) return false;
    std::memcpy(ifr.ifr_name, interfaceName.data(), interfaceName.size());
    return systemApi->ioctl(fd, request, &ifr) != -1;
}

int NetworkCollector::GetAdapterFlags(const std::string& interfaceName) {
    struct ifreq ifr {};
    if (!RequestInterface(interfaceName, SIOCGIFFLAGS, &ifr)) return -1;
    return static_cast<int>(ifr.ifr_flags);  // the 16-bit word, sign-extended
}

std::optional<std::string> NetworkCollector::GetMacAddress(const std::string& interfaceName) {
    try {
        struct ifreq ifr {};
        if (!RequestInterface(interfaceName, SIOCGIFHWADDR, &ifr)) return std::nullopt;
        return FormatMacAddress(reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data), 6);
    } catch (...) {
        return std::nullopt;
    }
}

bool NetworkCollector::IsAdapterIncluded(int flags) {
    return flags != -1 && (flags & IFF_LOOPBACK) == 0 && (flags & IFF_POINTOPOINT) == 0;
}

std::string NetworkCollector::FormatMacAddress(const unsigned char* bytes, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) text += ':';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

void NetworkCollector::ReadInterfaceCounters(Counters& counters) {
    try {
        if (!devFile && fileSystem) devFile = fileSystem->OpenKept("/proc/net/dev");
        if (devFile && devFile->Read(devText)) {
            // Names keep the kernel's case: requests by name need it.
            ParseInterfaceCounters(devText, counters);
            return;
        }
        devFile.reset();  // opened again the next time
    } catch (...) {
    }
    counters.clear();
}

void NetworkCollector::SampleTraffic() {
    std::lock_guard devLock(devMutex);
    ReadInterfaceCounters(current);
    std::lock_guard lock(mutex);
    rates.clear();
    if (current.empty()) {
        previous.clear();
        return;
    }
    const auto seconds = static_cast<std::uint64_t>(interval.count());
    try {
        for (const InterfaceCounters& now : current) {
            const auto before = std::find_if(previous.begin(), previous.end(),
                                             [&](const InterfaceCounters& entry) { return entry.name == now.name; });
            if (before == previous.end()) continue;
            // A counter that went back (a reset, or a 32-bit counter that wrapped) says nothing about this step.
            if (now.received < before->received || now.sent < before->sent) continue;
            rates.push_back({now.name, (now.received - before->received) / seconds, (now.sent - before->sent) / seconds});
        }
        std::sort(rates.begin(), rates.end(),
                  [](const InterfaceCounters& a, const InterfaceCounters& b) { return a.name < b.name; });
    } catch (...) {
        rates.clear();
    }
    std::swap(previous, current);
}

std::optional<std::vector<InterfaceTrafficData>> NetworkCollector::GetInterfacesTraffic() {
    try {
        std::lock_guard lock(mutex);
        if (rates.empty()) return std::nullopt;
        std::vector<InterfaceTrafficData> traffic;
        for (const InterfaceCounters& rate : rates) {
            const int flags = GetAdapterFlags(rate.name);
            if (IsAdapterIncluded(flags) && (flags & IFF_UP) != 0)
                traffic.push_back({Util::SanitizeUtf8(rate.name), rate.received, rate.sent});
        }
        return traffic;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace Data
