// The adapter list of the network collector and its readers.
#include "collectors/network_collector.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "platform/scope_guard.h"
#include "platform/strings.h"

namespace Data {

namespace {

// The IPv4 address of a socket address as text; false when it is not one.
bool FormatIpv4(const struct sockaddr* address, std::string& text) {
    if (address->sa_family != AF_INET) return false;
    char buffer[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(address)->sin_addr, buffer, sizeof buffer)) return false;
    text = buffer;
    return true;
}

// True when a line of the lease file is the statement interface "<name>";
bool IsLeaseOf(const std::string& rawLine, const std::string& interfaceName) {
    static const std::string keyword = "interface";
    const std::string line = Util::Trim(rawLine);
    if (!Util::StartsWith(line, keyword) || line.size() == keyword.size() || !std::isspace(static_cast<unsigned char>(line[keyword.size()])))
        return false;
    const std::string rest = Util::Trim(line.substr(keyword.size()));
    const std::string quoted = "\"" + interfaceName + "\"";
    return Util::StartsWith(rest, quoted) && Util::Trim(rest.substr(quoted.size())) == ";";
}

}  // namespace

std::optional<std::vector<NetworkInterfaceData>> NetworkCollector::GetAdapterList() {
    try {
        const auto [primaryDns, secondaryDns] = ReadDnsServers();
        const auto gateways = ReadGateways();
        if (!systemApi) return std::nullopt;
        struct ifaddrs* list = systemApi->getifaddrs();
        if (!list) return std::nullopt;
        const auto release = Util::MakeScopeGuard([&] { systemApi->freeifaddrs(list); });

        std::map<std::string, NetworkInterfaceData> adapters;
        for (const struct ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || !entry->ifa_name) continue;
            const int family = entry->ifa_addr->sa_family;
            if (family != AF_INET && family != AF_INET6) continue;
            const std::string name = entry->ifa_name;
            const int flags = GetAdapterFlags(name);
            if (!IsAdapterIncluded(flags)) continue;

            char text[INET6_ADDRSTRLEN];
            const void* raw = family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<const struct sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
            if (!inet_ntop(family, raw, text, sizeof text)) continue;
            std::string netmask;
            std::string broadcast;
            if (family == AF_INET) {
                if (entry->ifa_netmask && !FormatIpv4(entry->ifa_netmask, netmask)) continue;
                if (entry->ifa_broadaddr && !FormatIpv4(entry->ifa_broadaddr, broadcast)) continue;
            }
            InterfaceAddressData address{text, family == AF_INET6, netmask};

            auto known = adapters.find(name);
            if (known == adapters.end()) {
                NetworkInterfaceData adapter;
                adapter.name = name;
                adapter.type = GetAdapterType(name);
                adapter.addresses.push_back(std::move(address));
                if (auto gateway = gateways.find(name); gateway != gateways.end()) adapter.gateway = gateway->second;
                adapter.broadcast = broadcast;
                adapter.primaryDns = primaryDns;
                adapter.secondaryDns = secondaryDns;
                adapter.dhcpEnabled = IsDhcpEnabled(name);
                adapter.isUp = (flags & IFF_UP) != 0;
                adapters.emplace(name, std::move(adapter));
            } else {
                known->second.addresses.push_back(std::move(address));
                if (known->second.broadcast.empty()) known->second.broadcast = broadcast;
            }
        }

        std::vector<NetworkInterfaceData> result;
        result.reserve(adapters.size());
        for (auto& [name, adapter] : adapters) {
            // The kernel takes any bytes in a name; the record holds its valid UTF-8 only.
            adapter.name = Util::SanitizeUtf8(adapter.name);
            result.push_back(std::move(adapter));
        }
        return result;
    } catch (...) {
        return std::nullopt;
    }
}

std::string NetworkCollector::GetAdapterType(const std::string& interfaceName) {
    if (!fileSystem) return {};
    const auto text = fileSystem->ReadFile(std::filesystem::path("/sys/class/net") / interfaceName / "type");
    if (!text) return {};
    const auto number = Util::ToUnsignedLongLong(Util::Trim(*text));
    if (!number) return {};
    switch (*number) {
    case 1: break;
    case 512: return "ppp";
    case 768: return "ipip";
    case 772: return "lo";
    case 778: return "gre";
    case 65534: return "tun";
    default: return "other";
    }
    const std::string folder = "/sys/class/net/" + interfaceName;
    if (fileSystem->Exists(folder + "/wireless") && fileSystem->Exists(folder + "/phy80211")) return "wlan";
    if (fileSystem->Exists(folder + "/bridge")) return "bridge";
    if (fileSystem->Exists(folder + "/bonding")) return "bonding";
    if (fileSystem->Exists(folder + "/tap")) return "tap";
    if (fileSystem->Exists("/proc/net/vlan/" + interfaceName)) return "vlan";
    return "eth";
}

bool NetworkCollector::IsDhcpEnabled(const std::string& interfaceName) {
    if (!fileSystem) return false;
    for (const char* folder : {"/var/lib/dhcp", "/var/lib/dhclient", "/var/state/dhcp"}) {
        if (!fileSystem->Exists(folder)) continue;
        const auto leases = fileSystem->ReadFile(std::filesystem::path(folder) / "dhclient.leases");
        if (!leases) continue;
        // The first readable lease file decides; it must name the interface exactly (eth1 is not eth10).
        for (const auto& line : Util::Split(*leases, '\n'))
            if (IsLeaseOf(line, interfaceName)) return true;
        return false;
    }
    return false;
}

std::map<std::string, std::string> NetworkCollector::ReadGateways() {
    std::map<std::string, std::string> gateways;
    try {
        const auto text = fileSystem ? fileSystem->ReadFile("/proc/net/route") : std::nullopt;
        if (!text) return gateways;
        // Interface name and the third column, the gateway; names keep their case.
        static const std::regex route(R"(^(\S+)\s+[0-9a-fA-F]+\s+([0-9a-fA-F]+))", std::regex::ECMAScript);
        for (const auto& rawLine : Util::Split(*text, '\n')) {
            const std::string line = Util::Trim(rawLine);
            std::smatch match;
            if (!std::regex_search(line, match, route) || match.size() != 3) continue;
            const std::string hex = match[2].str();
            errno = 0;
            const unsigned long long value = std::strtoull(hex.c_str(), nullptr, 16);
            if (errno != 0 || value == 0 || value > UINT32_MAX) continue;
            // The kernel prints the address word as it lies in memory: no byte swapping.
            struct in_addr address {};
            address.s_addr = static_cast<std::uint32_t>(value);
            char buffer[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, &address, buffer, sizeof buffer)) gateways[match[1].str()] = buffer;
        }
    } catch (...) {
    }
    return gateways;
}

std::pair<std::string, std::string> NetworkCollector::ReadDnsServers() {
    std::vector<std::string> servers;
    try {
        const auto text = fileSystem ? fileSystem->ReadFile("/etc/resolv.conf") : std::nullopt;
        if (!text) return {};
        static const std::regex server(R"(^[^#\s]+\s+(\d+\.\d+\.\d+\.\d+))", std::regex::ECMAScript);
        for (const auto& rawLine : Util::Split(*text, '\n')) {
            const std::string line = Util::Trim(rawLine);
            std::smatch match;
            if (std::regex_search(line, match, server) && match.size() == 2) servers.push_back(match[1].str());
        }
    } catch (...) {
    }
    std::pair<std::string, std::string> result;
    if (!servers.empty()) result.first = servers[0];
    if (servers.size() > 1) result.second = servers[1];
    return result;
}

}  // namespace Data
