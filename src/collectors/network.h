// Network adapters of the host with their addresses, and their traffic rates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collectors/collector.h"

namespace Data {

struct InterfaceTrafficData {
    std::string name;
    std::uint64_t receivedBytesPerSecond = 0;
    std::uint64_t sentBytesPerSecond = 0;
};

struct InterfaceAddressData {
    std::string address;  // dotted quad, or the compressed IPv6 form
    bool isIpv6 = false;
    std::string netmask;  // IPv4 only
};

struct NetworkInterfaceData {
    std::string name;  // the kernel's name made valid UTF-8 (a name of other bytes differs from it)
    std::string type;  // "eth", "wlan", "bridge", ...; empty when unknown
    std::vector<InterfaceAddressData> addresses;
    std::string gateway;  // IPv4, from the routing table
    std::string broadcast;
    std::string primaryDns;  // the host's name servers
    std::string secondaryDns;
    bool dhcpEnabled = false;
    bool isUp = false;
};

class INetworkCollector : public IStoppableCollector {
public:
    // "00:1a:2b:3c:4d:5e"; empty when the interface has no readable hardware address.
    virtual std::optional<std::string> GetMacAddress(const std::string& interfaceName) = 0;
    // Adapters with an IPv4 or IPv6 address, loopback and point-to-point left out, by name.
    virtual std::optional<std::vector<NetworkInterfaceData>> GetAdapterList() = 0;
    // Rates of the last sampling step for the interfaces that are up; empty before the first step.
    virtual std::optional<std::vector<InterfaceTrafficData>> GetInterfacesTraffic() = 0;
};

}  // namespace Data
