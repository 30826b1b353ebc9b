// Network collector: interface flags and hardware addresses by request on a socket kept open
// (opened at the first request, again after a failed open), traffic rates
// sampled on a timer from /proc/net/dev (kept open, read afresh from its start), and the adapter
// list from the kernel's address list with the type, DHCP, gateway and name-server readers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collectors/network.h"
#include "collectors/proc_text.h"
#include "platform/util_factory.h"

namespace Data {

class NetworkCollector final : public INetworkCollector {
public:
    // Reads the counters once now and samples them every interval (at least one second).
    NetworkCollector(Util::IUtilFactory& factory, std::chrono::seconds interval);
    ~NetworkCollector() override;

    void Stop() noexcept override;
    std::optional<std::string> GetMacAddress(const std::string& interfaceName) override;
    std::optional<std::vector<NetworkInterfaceData>> GetAdapterList() override;
    std::optional<std::vector<InterfaceTrafficData>> GetInterfacesTraffic() override;

    // The interface flags (IFF_*), or -1 when they cannot be had.
    int GetAdapterFlags(const std::string& interfaceName);
    // False for -1 and for loopback and point-to-point interfaces.
    static bool IsAdapterIncluded(int flags);
    static std::string FormatMacAddress(const unsigned char* bytes, std::size_t count);

private:
    using Counters = std::vector<InterfaceCounters>;

    // One request on the kept socket; false when the socket or the request fails or the name does not fit.
    bool RequestInterface(const std::string& interfaceName, unsigned long request, void* ifreq);
    // Reads /proc/net/dev into `counters` (emptied when it cannot be read). Call with devMutex held.
    void ReadInterfaceCounters(Counters& counters);
    void SampleTraffic();

    std::string GetAdapterType(const std::string& interfaceName);
    bool IsDhcpEnabled(const std::string& interfaceName);
    std::map<std::string, std::string> ReadGateways();
    std::pair<std::string, std::string> ReadDnsServers();

    std::mutex devMutex;  // guards devFile, devText and current
    std::mutex mutex;     // guards previous and rates
    std::unique_ptr<Util::IFileSystem> fileSystem;
    std::unique_ptr<Util::ISystemApiWrapper> systemApi;
    std::mutex requestSocketMutex;  // guards the opening of requestSocket
    int requestSocket = -1;         // closed by the destructor
    std::unique_ptr<Util::IKeptFile> devFile;
    std::string devText;
    Counters current;
    std::unique_ptr<Util::ITimer> timer;
    const std::chrono::seconds interval;
    Counters previous;
    Counters rates;  // bytes per second, in name order
};

}  // namespace Data
