// Fakes of the kernel's side of the network collector: an interface address list, interface
// flags and hardware addresses answered by name, and /proc/net/dev lines.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/fakes.h"

namespace NetworkTest {

// getifaddrs entries with storage that stays put.
class AddressList {
public:
    // An AF_INET or AF_INET6 entry; empty mask or broadcast texts leave those pointers null.
    void Add(const std::string& name, const std::string& address, const std::string& netmask = "", const std::string& broadcast = "") {
        Entry& entry = entries.emplace_back();
        entry.name = name;
        entry.ifa.ifa_name = entry.name.data();
        entry.ifa.ifa_addr = Fill(entry.address, address);
        if (!netmask.empty()) entry.ifa.ifa_netmask = Fill(entry.netmask, netmask);
        if (!broadcast.empty()) entry.ifa.ifa_broadaddr = Fill(entry.broadcast, broadcast);
    }
    // An entry of another family (a link-layer one, as AF_PACKET), or one without an address.
    void AddOther(const std::string& name, bool withAddress) {
        Entry& entry = entries.emplace_back();
        entry.name = name;
        entry.ifa.ifa_name = entry.name.data();
        if (withAddress) {
            entry.address.ss_family = AF_PACKET;
            entry.ifa.ifa_addr = reinterpret_cast<sockaddr*>(&entry.address);
        }
    }
    ifaddrs* Head() {
        for (std::size_t i = 0; i < entries.size(); ++i) entries[i].ifa.ifa_next = i + 1 < entries.size() ? &entries[i + 1].ifa : nullptr;
        return entries.empty() ? nullptr : &entries.front().ifa;
    }

private:
    struct Entry {
        ifaddrs ifa{};
        std::string name;
        sockaddr_storage address{}, netmask{}, broadcast{};
    };
    static sockaddr* Fill(sockaddr_storage& storage, const std::string& text) {
        if (text.find(':') != std::string::npos) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr);
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            inet_pton(AF_INET, text.c_str(), &in->sin_addr);
        }
        return reinterpret_cast<sockaddr*>(&storage);
    }
    std::deque<Entry> entries;
};

// What the fake system calls answer; shared by every wrapper the factory hands out.
struct Kernel {
    std::mutex mutex;
    std::map<std::string, int> flags;  // interfaces unknown here fail their requests
    std::map<std::string, std::array<unsigned char, 6>> hardwareAddresses;
    AddressList addresses;
    bool addressListFails = false;
    bool socketFails = false;
    int requests = 0;
    int openSockets = 0;
};

inline std::unique_ptr<Util::ISystemApiWrapper> MakeSystemApi(const std::shared_ptr<Kernel>& kernel) {
    using ::testing::_;
    using ::testing::Invoke;
    auto api = std::make_unique<::testing::NiceMock<Fake::SystemApiWrapper>>();
    ON_CALL(*api, socket(_, _, _)).WillByDefault(Invoke([kernel](int domain, int type, int) {
        std::lock_guard lock(kernel->mutex);
        if (kernel->socketFails || domain != AF_INET || (type & SOCK_DGRAM) == 0) return -1;
        ++kernel->openSockets;
        return 7;
    }));
    ON_CALL(*api, close(_)).WillByDefault(Invoke([kernel](int) {
        std::lock_guard lock(kernel->mutex);
        --kernel->openSockets;
        return 0;
    }));
    ON_CALL(*api, ioctl(_, _, _)).WillByDefault(Invoke([kernel](int, unsigned long request, void* argument) {
        std::lock_guard lock(kernel->mutex);
        ++kernel->requests;
        auto& ifr = *static_cast<ifreq*>(argument);
        const std::string name(ifr.ifr_name, strnlen(ifr.ifr_name, sizeof ifr.ifr_name));
        if (request == SIOCGIFFLAGS) {
            auto it = kernel->flags.find(name);
            if (it == kernel->flags.end()) return -1;
            ifr.ifr_flags = static_cast<short>(it->second);
            return 0;
        }
        if (request == SIOCGIFHWADDR) {
            auto it = kernel->hardwareAddresses.find(name);
            if (it == kernel->hardwareAddresses.end()) return -1;
            std::memcpy(ifr.ifr_hwaddr.sa_data, it->second.data(), 6);
            return 0;
        }
        return -1;
    }));
    ON_CALL(*api, getifaddrs()).WillByDefault(Invoke([kernel]() -> ifaddrs* {
        std::lock_guard lock(kernel->mutex);
        return kernel->addressListFails ? nullptr : kernel->addresses.Head();
    }));
    return api;
}

constexpr int kUp = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;

// A /proc/net/dev line as the kernel prints it.
inline std::string DevLine(const std::string& name, unsigned long long received, unsigned long long sent) {
    char line[256];
    std::snprintf(line, sizeof line, "%6s: %7llu %7llu %4u %4u %4u %5u %10u %9u %8llu %7llu %4u %4u %4u %5u %7u %10u\n", name.c_str(),
                  received, received / 100, 0u, 0u, 0u, 0u, 0u, 0u, sent, sent / 100, 0u, 0u, 0u, 0u, 0u, 0u);
    return line;
}

inline const std::string kDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";

}  // namespace NetworkTest
