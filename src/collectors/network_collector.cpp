#include "collectors/network_collector.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <regex>
#include <stdexcept>

#include "platform/scope_guard.h"
#include "platform/strings.h"

namespace Data {

NetworkCollector::NetworkCollector(Util::IUtilFactory& factory, std::chrono::seconds interval)
    : fileSystem(factory.CreateFileSystem()),
      systemApi(factory.CreateSystemApiWrapper()),
      timer(factory.CreateNamedTimer("net-sampler")),
      interval(interval) {
    // The interval divides the counter differences.
    if (interval < std::chrono::seconds(1)) throw std::invalid_argument("Sampling interval below one second");
    previous = ReadInterfaceCounters();
    if (timer) timer->StartPeriodic(std::chrono::duration_cast<std::chrono::milliseconds>(interval), [this] { SampleTraffic(); });
}

NetworkCollector::~NetworkCollector() { Stop(); }

void NetworkCollector::Stop() noexcept {
    if (timer) timer->Stop();
}

bool NetworkCollector::RequestInterface(const std::string& interfaceName, unsigned long request, void* argument) {
    auto& ifr = *static_cast<struct ifreq*>(argument);
    // A longer name would be cut to another interface's name.
    if (!systemApi || interfaceName.empty() || interfaceName.size() >= sizeof ifr.ifr_name) return false;
    const int fd = systemApi->socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return false;
    const auto closeSocket = Util::MakeScopeGuard([&] { systemApi->close(fd); });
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

NetworkCollector::Counters NetworkCollector::ReadInterfaceCounters() {
    Counters counters;
    try {
        const auto text = fileSystem ? fileSystem->ReadFile("/proc/net/dev") : std::nullopt;
        if (!text) return counters;
        // Name, received bytes (first column) and sent bytes (ninth column); the header lines never match.
        static const std::regex line(R"(^(\S+):\s+(\d+)\s+\d+\s+\d+\s+\d+\s+\d+\s+\d+\s+\d+\s+\d+\s+(\d+)\s+)",
                                     std::regex::ECMAScript);
        for (const auto& rawLine : Util::Split(*text, '\n')) {
            // Names keep the kernel's case: requests by name need it.
            const std::string trimmed = Util::Trim(rawLine);
            std::smatch match;
            if (!std::regex_search(trimmed, match, line) || match.size() != 4) continue;
            const auto received = Util::ToUnsignedLongLong(match[2].str());
            const auto sent = Util::ToUnsignedLongLong(match[3].str());
            if (received && sent) counters[match[1].str()] = {*received, *sent};
        }
    } catch (...) {
    }
    return counters;
}

void NetworkCollector::SampleTraffic() {
    Counters current = ReadInterfaceCounters();
    std::lock_guard lock(mutex);
    rates.clear();
    if (current.empty()) {
        previous.clear();
        return;
    }
    const auto seconds = static_cast<std::uint64_t>(interval.count());
    for (const auto& [name, now] : current) {
        const auto before = previous.find(name);
        if (before == previous.end()) continue;
        // A counter that went back (a reset, or a 32-bit counter that wrapped) says nothing about this step.
        if (now.first < before->second.first || now.second < before->second.second) continue;
        rates[name] = {(now.first - before->second.first) / seconds, (now.second - before->second.second) / seconds};
    }
    previous = std::move(current);
}

std::optional<std::vector<InterfaceTrafficData>> NetworkCollector::GetInterfacesTraffic() {
    try {
        std::lock_guard lock(mutex);
        if (rates.empty()) return std::nullopt;
        std::vector<InterfaceTrafficData> traffic;
        for (const auto& [name, rate] : rates) {
            const int flags = GetAdapterFlags(name);
            if (IsAdapterIncluded(flags) && (flags & IFF_UP) != 0) traffic.push_back({Util::SanitizeUtf8(name), rate.first, rate.second});
        }
        return traffic;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace Data
