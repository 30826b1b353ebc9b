#include "collectors/network_collector.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "network_test_support.h"
#include "support/collector_fakes.h"
#include "support/fakes.h"

namespace {

using Data::NetworkCollector;
using Data::NetworkInterfaceData;
using NetworkTest::DevLine;
using NetworkTest::kDevHeader;
using NetworkTest::kUp;

class NetworkCollectorTest : public ::testing::Test {
protected:
    NetworkCollectorTest() {
        factory.makeSystemApi = [kernel = kernel] { return NetworkTest::MakeSystemApi(kernel); };
    }
    void SetFile(const std::string& path, const std::string& text) {
        std::lock_guard lock(factory.files->mutex);
        factory.files->files[path] = text;
    }
    void RemoveFile(const std::string& path) {
        std::lock_guard lock(factory.files->mutex);
        factory.files->files.erase(path);
    }
    void SetDirectory(const std::string& path) {
        std::lock_guard lock(factory.files->mutex);
        factory.files->directories[path] = true;
    }
    void SetFlags(const std::string& name, int flags) {
        std::lock_guard lock(kernel->mutex);
        kernel->flags[name] = flags;
    }
    // One sampling step, as the timer's worker would run it.
    void Sample() { ASSERT_TRUE(Fake::Timer(factory.lastTimer).Fire()); }

    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> Traffic(NetworkCollector& collector) {
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> rates;
        if (auto traffic = collector.GetInterfacesTraffic())
            for (const auto& entry : *traffic) rates[entry.name] = {entry.receivedBytesPerSecond, entry.sentBytesPerSecond};
        return rates;
    }

    Fake::UtilFactory factory;
    std::shared_ptr<NetworkTest::Kernel> kernel = std::make_shared<NetworkTest::Kernel>();
};

TEST_F(NetworkCollectorTest, RatesOfTheLastStepForInterfacesThatAreUp) {
    for (const char* name : {"eth0", "eth1", "Wlan0", "eth2"}) SetFlags(name, kUp);
    SetFlags("lo", IFF_UP | IFF_LOOPBACK);
    SetFlags("tun0", IFF_UP | IFF_POINTOPOINT);
    SetFlags("eth3", IFF_BROADCAST);  // down
    SetFile("/proc/net/dev", kDevHeader + DevLine("lo", 500, 500) + DevLine("eth0", 100000, 50000) + DevLine("eth1", 7, 7) +
                                 DevLine("Wlan0", 0, 0) + DevLine("tun0", 0, 0) + DevLine("eth3", 0, 0));
    NetworkCollector collector(factory, std::chrono::seconds(10));
    EXPECT_EQ(factory.lastTimer->interval, std::chrono::milliseconds(10000));
    EXPECT_TRUE(factory.lastTimer->periodic);
    EXPECT_EQ(collector.GetInterfacesTraffic(), std::nullopt);  // no step yet

    SetFile("/proc/net/dev", kDevHeader + DevLine("lo", 900, 900) + DevLine("eth0", 110000, 55000) + DevLine("eth1", 16, 16) +
                                 DevLine("Wlan0", 2000, 30) + DevLine("tun0", 5000, 5000) + DevLine("eth3", 5000, 5000) +
                                 DevLine("eth2", 5000, 5000));
    Sample();
    // A rise of 9 bytes over 10 s is 0; eth2 appeared in this step and has no rate yet; the
    // capitalised name keeps its case, so its flags are found.
    const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> expected{
        {"eth0", {1000, 500}}, {"eth1", {0, 0}}, {"Wlan0", {200, 3}}};
    EXPECT_EQ(Traffic(collector), expected);
    EXPECT_EQ(kernel->openSockets, 1);  // one socket kept for every request

    collector.Stop();
    EXPECT_FALSE(factory.lastTimer->armed);
    EXPECT_EQ(Traffic(collector), expected);  // the last step's rates stay readable
}

TEST_F(NetworkCollectorTest, CounterThatWentBackGivesNoRateForThatStep) {
    SetFlags("eth0", kUp);
    SetFlags("eth1", kUp);
    // eth0's 32-bit counter wraps on a 32-bit board; eth1's sent counter is reset.
    SetFile("/proc/net/dev", kDevHeader + DevLine("eth0", 4294967000ULL, 1000) + DevLine("eth1", 1000, 9000));
    NetworkCollector collector(factory, std::chrono::seconds(1));
    SetFile("/proc/net/dev", kDevHeader + DevLine("eth0", 200, 1100) + DevLine("eth1", 2000, 100));
    Sample();
    EXPECT_TRUE(Traffic(collector).empty()) << "no interface may show a wrapped difference";

    SetFile("/proc/net/dev", kDevHeader + DevLine("eth0", 700, 1200) + DevLine("eth1", 2500, 300));
    Sample();  // counted from the values after the wrap
    EXPECT_EQ(Traffic(collector), (std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>{{"eth0", {500, 100}}, {"eth1", {500, 200}}}));
}

TEST_F(NetworkCollectorTest, UnreadableCountersClearBothSteps) {
    SetFlags("eth0", kUp);
    SetFile("/proc/net/dev", kDevHeader + DevLine("eth0", 0, 0));
    NetworkCollector collector(factory, std::chrono::seconds(1));
    RemoveFile("/proc/net/dev");
    Sample();
    EXPECT_EQ(collector.GetInterfacesTraffic(), std::nullopt);
    SetFile("/proc/net/dev", kDevHeader + DevLine("eth0", 100, 100));
    Sample();
    EXPECT_EQ(collector.GetInterfacesTraffic(), std::nullopt);  // first readable step after the gap
    SetFile("/proc/net/dev", kDevHeader + "eth0:123 1 0 0 0 0 0 0 200 1 0 0 0 0 0 0\n" + DevLine("eth0", 300, 400));
    Sample();  // a line whose colon touches the counter is passed over; the later line counts
    EXPECT_EQ(Traffic(collector), (std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>{{"eth0", {200, 300}}}));
}

TEST_F(NetworkCollectorTest, IntervalBelowOneSecondIsRefused) {
    EXPECT_THROW(NetworkCollector(factory, std::chrono::seconds(0)), std::invalid_argument);
}

TEST_F(NetworkCollectorTest, HardwareAddressesAndFlagsBySocketRequest) {
    kernel->hardwareAddresses["eth0"] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    kernel->hardwareAddresses["tun0"] = {0, 0, 0, 0, 0, 0};
    SetFlags("eth0", kUp);
    {
        NetworkCollector collector(factory, std::chrono::seconds(10));
        EXPECT_EQ(collector.GetMacAddress("eth0"), "00:1a:2b:3c:4d:5e");
        EXPECT_EQ(collector.GetMacAddress("tun0"), "00:00:00:00:00:00");
        EXPECT_EQ(collector.GetMacAddress("eth9"), std::nullopt);
        EXPECT_EQ(collector.GetAdapterFlags("eth0"), kUp);
        EXPECT_EQ(collector.GetAdapterFlags("eth9"), -1);

        // 15 characters fit the request; a 16th would cut the name to another interface's.
        SetFlags("abcdefghijklmno", kUp);
        SetFlags("abcdefghijklmnop", kUp);
        EXPECT_EQ(collector.GetAdapterFlags("abcdefghijklmno"), kUp);
        const int requests = kernel->requests;
        EXPECT_EQ(collector.GetAdapterFlags("abcdefghijklmnop"), -1);
        EXPECT_EQ(collector.GetMacAddress("abcdefghijklmnop"), std::nullopt);
        EXPECT_EQ(kernel->requests, requests);
        EXPECT_EQ(kernel->openSockets, 1);  // one socket kept for every request
    }
    EXPECT_EQ(kernel->openSockets, 0);

    kernel->socketFails = true;
    NetworkCollector collector(factory, std::chrono::seconds(10));
    EXPECT_EQ(collector.GetAdapterFlags("eth0"), -1);
    EXPECT_EQ(collector.GetMacAddress("eth0"), std::nullopt);
    EXPECT_EQ(kernel->openSockets, 0);
    kernel->socketFails = false;  // opened at the next request
    EXPECT_EQ(collector.GetAdapterFlags("eth0"), kUp);
}

TEST(NetworkCollectorStatic, AdapterInclusionByFlags) {
    EXPECT_TRUE(NetworkCollector::IsAdapterIncluded(kUp));
    EXPECT_TRUE(NetworkCollector::IsAdapterIncluded(IFF_BROADCAST));  // down still counts here
    EXPECT_FALSE(NetworkCollector::IsAdapterIncluded(-1));
    EXPECT_FALSE(NetworkCollector::IsAdapterIncluded(IFF_UP | IFF_LOOPBACK));
    EXPECT_FALSE(NetworkCollector::IsAdapterIncluded(IFF_UP | IFF_POINTOPOINT));
}

class AdapterListTest : public NetworkCollectorTest {
protected:
    std::vector<NetworkInterfaceData> List() {
        NetworkCollector collector(factory, std::chrono::seconds(10));
        auto list = collector.GetAdapterList();
        EXPECT_TRUE(list.has_value());
        return list.value_or(std::vector<NetworkInterfaceData>{});
    }
    // The type of a single up interface with the given type file (none when empty).
    std::string TypeOf(const std::string& name, const std::string& typeFile) {
        SetFlags(name, kUp);
        if (!typeFile.empty()) SetFile("/sys/class/net/" + name + "/type", typeFile);
        kernel->addresses = {};
        kernel->addresses.Add(name, "10.1.1.1", "255.0.0.0");
        const auto list = List();
        return list.size() == 1 ? list[0].type : "<not listed>";
    }
};

TEST_F(AdapterListTest, AdaptersWithTheirAddressesInNameOrder) {
    for (const char* name : {"eth0", "Br-lan", "wlan0"}) SetFlags(name, kUp);
    SetFlags("wlan0", IFF_BROADCAST);  // down, but it has an address
    SetFlags("lo", IFF_UP | IFF_LOOPBACK);
    SetFlags("ppp0", IFF_UP | IFF_POINTOPOINT);
    SetFlags("eth5", kUp);
    auto& list = kernel->addresses;
    list.Add("lo", "127.0.0.1", "255.0.0.0");
    list.Add("wlan0", "192.168.2.3", "255.255.255.0", "192.168.2.255");
    list.Add("eth0", "192.168.1.10", "255.255.255.0");
    list.Add("ppp0", "10.64.0.1", "255.255.255.255");
    list.Add("eth0", "10.0.0.5", "255.0.0.0", "10.255.255.255");
    list.Add("eth0", "fe80::1:2ff:fe03:405", "ffff:ffff:ffff:ffff::");
    list.Add("Br-lan", "172.16.0.1", "255.255.0.0", "172.16.255.255");
    list.AddOther("eth5", true);   // a link-layer entry only
    list.AddOther("eth6", false);  // no address at all
    list.Add("eth7", "10.7.7.7", "255.0.0.0");  // its flags cannot be had
    SetFile("/sys/class/net/eth0/type", "1\n");
    SetFile("/etc/resolv.conf", "# written by hand\nnameserver 10.0.0.53\nsearch example.org\nnameserver fd00::53\nnameserver 10.0.1.53\n");
    SetFile("/proc/net/route",
            "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
            "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
            "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
            "eth0\t0000000A\t0201A8C0\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n"
            "Br-lan\t00000000\t010010AC\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");

    const auto adapters = List();
    ASSERT_EQ(adapters.size(), 3u);
    EXPECT_EQ(adapters[0].name, "Br-lan");  // byte order: capitals first
    EXPECT_EQ(adapters[0].gateway, "172.16.0.1");  // the routing table's name keeps its case
    EXPECT_EQ(adapters[1].name, "eth0");
    EXPECT_EQ(adapters[2].name, "wlan0");

    const auto& eth0 = adapters[1];
    EXPECT_EQ(eth0.type, "eth");
    ASSERT_EQ(eth0.addresses.size(), 3u);
    EXPECT_EQ(eth0.addresses[0].address, "192.168.1.10");
    EXPECT_EQ(eth0.addresses[0].netmask, "255.255.255.0");
    EXPECT_FALSE(eth0.addresses[0].isIpv6);
    EXPECT_EQ(eth0.addresses[1].address, "10.0.0.5");
    EXPECT_EQ(eth0.addresses[2].address, "fe80::1:2ff:fe03:405");
    EXPECT_TRUE(eth0.addresses[2].isIpv6);
    EXPECT_EQ(eth0.addresses[2].netmask, "");
    EXPECT_EQ(eth0.broadcast, "10.255.255.255");  // the first entry had none
    EXPECT_EQ(eth0.gateway, "192.168.1.2");        // the last route with a gateway
    EXPECT_TRUE(eth0.isUp);
    EXPECT_FALSE(eth0.dhcpEnabled);

    for (const auto& adapter : adapters) {  // three name servers: the first two IPv4 ones
        EXPECT_EQ(adapter.primaryDns, "10.0.0.53");
        EXPECT_EQ(adapter.secondaryDns, "10.0.1.53");
    }
    EXPECT_FALSE(adapters[2].isUp);
    EXPECT_EQ(adapters[2].gateway, "");
    EXPECT_EQ(adapters[2].type, "");  // no type file
    EXPECT_EQ(kernel->openSockets, 0);
}

TEST_F(AdapterListTest, NameServers) {
    SetFlags("eth0", kUp);
    kernel->addresses.Add("eth0", "10.1.1.1", "255.0.0.0");
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"nameserver 10.0.0.53\n", "10.0.0.53", ""},
        {"nameserver 10.0.0.53\nnameserver 10.0.0.54\n", "10.0.0.53", "10.0.0.54"},
        {"#nameserver 10.9.9.9\n  nameserver\t10.0.0.53  \n", "10.0.0.53", ""},
        {"nameserver ::1\n", "", ""},
        {"", "", ""},
    };
    for (const auto& [text, primary, secondary] : cases) {
        SetFile("/etc/resolv.conf", text);
        const auto list = List();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].primaryDns, primary) << text;
        EXPECT_EQ(list[0].secondaryDns, secondary) << text;
    }
}

TEST_F(AdapterListTest, AdapterTypes) {
    EXPECT_EQ(TypeOf("eth0", "1\n"), "eth");
    EXPECT_EQ(TypeOf("ppp1", "512"), "ppp");
    EXPECT_EQ(TypeOf("ipip0", "768"), "ipip");
    EXPECT_EQ(TypeOf("gre0", "778"), "gre");
    EXPECT_EQ(TypeOf("tun1", "65534"), "tun");
    EXPECT_EQ(TypeOf("can0", "3"), "other");
    EXPECT_EQ(TypeOf("odd0", "ether\n"), "");
    EXPECT_EQ(TypeOf("none0", ""), "");

    SetDirectory("/sys/class/net/wlan0/wireless");
    SetDirectory("/sys/class/net/wlan0/phy80211");
    EXPECT_EQ(TypeOf("wlan0", "1"), "wlan");
    SetDirectory("/sys/class/net/wlan1/wireless");  // no phy80211
    EXPECT_EQ(TypeOf("wlan1", "1"), "eth");
    SetDirectory("/sys/class/net/br0/bridge");
    EXPECT_EQ(TypeOf("br0", "1"), "bridge");
    SetDirectory("/sys/class/net/bond0/bonding");
    EXPECT_EQ(TypeOf("bond0", "1"), "bonding");
    SetDirectory("/sys/class/net/tap0/tap");
    EXPECT_EQ(TypeOf("tap0", "1"), "tap");
    SetFile("/proc/net/vlan/eth0.100", "eth0.100  VID: 100\n");
    EXPECT_EQ(TypeOf("eth0.100", "1"), "vlan");
}

TEST_F(AdapterListTest, DhcpLeaseMustNameTheInterfaceExactly) {
    const std::string lease = "lease {\n  interface \"eth10\";\n  fixed-address 10.0.0.7;\n}\n";
    for (const char* name : {"eth1", "eth10"}) {
        SetFlags(name, kUp);
        kernel->addresses.Add(name, "10.1.1.1", "255.0.0.0");
    }
    auto dhcp = [&] {
        std::map<std::string, bool> result;
        for (const auto& adapter : List()) result[adapter.name] = adapter.dhcpEnabled;
        return result;
    };
    EXPECT_EQ(dhcp(), (std::map<std::string, bool>{{"eth1", false}, {"eth10", false}}));  // no lease folder

    SetDirectory("/var/lib/dhcp");  // exists, but its file cannot be read: the next folder is asked
    SetDirectory("/var/lib/dhclient");
    SetFile("/var/lib/dhclient/dhclient.leases", lease);
    EXPECT_EQ(dhcp(), (std::map<std::string, bool>{{"eth1", false}, {"eth10", true}}));

    // The first readable file decides, even when a later one names the interface.
    SetFile("/var/lib/dhcp/dhclient.leases", "lease {\n  interface \"eth1\";\n}\n");
    SetDirectory("/var/state/dhcp");
    SetFile("/var/state/dhcp/dhclient.leases", lease);
    EXPECT_EQ(dhcp(), (std::map<std::string, bool>{{"eth1", true}, {"eth10", false}}));
}

TEST_F(AdapterListTest, NoAddressListGivesNothing) {
    kernel->addressListFails = true;
    NetworkCollector collector(factory, std::chrono::seconds(10));
    EXPECT_EQ(collector.GetAdapterList(), std::nullopt);
    kernel->addressListFails = false;
    SetFlags("lo", IFF_UP | IFF_LOOPBACK);
    kernel->addresses.Add("lo", "127.0.0.1", "255.0.0.0");
    const auto list = collector.GetAdapterList();  // an empty list, not nothing
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
}

// The real machine: the address list, hardware addresses and default gateway as ip(8) shows them.
TEST(NetworkCollectorReal, AdapterListMatchesIp) {
    const auto links = CollectorTest::Shell("ip -o link show");
    const auto addresses = CollectorTest::Shell("ip -o addr show");
    if (!links || !addresses) GTEST_SKIP() << "ip(8) does not run here";

    std::set<std::string> excluded;  // loopback and point-to-point
    for (const auto& line : Util::Split(*links, '\n')) {
        std::istringstream words(line);
        std::string index, name, flags;
        words >> index >> name >> flags;
        name = name.substr(0, name.find_first_of(":@"));
        if (flags.find("LOOPBACK") != std::string::npos || flags.find("POINTOPOINT") != std::string::npos) excluded.insert(name);
    }
    std::map<std::string, std::set<std::string>> expected;  // name -> "address/netmask" or IPv6 address
    for (const auto& line : Util::Split(*addresses, '\n')) {
        std::istringstream words(line);
        std::string index, name, family, address;
        words >> index >> name >> family >> address;
        if (excluded.count(name) || (family != "inet" && family != "inet6")) continue;
        const auto slash = address.find('/');
        const std::string host = address.substr(0, slash);
        if (family == "inet6") {
            expected[name].insert(host);
            continue;
        }
        const int prefix = std::stoi(address.substr(slash + 1));
        in_addr mask{htonl(prefix == 0 ? 0 : ~0u << (32 - prefix))};
        // IPv4 addresses with a label other than the interface's name are listed under the label.
        std::string label = line.substr(0, line.find('\\'));
        label = label.substr(label.find_last_of(' ') + 1);
        expected[label.empty() ? name : label].insert(host + "/" + inet_ntoa(mask));
    }

    Util::UtilFactory real;
    NetworkCollector collector(real, std::chrono::seconds(3600));
    const auto list = collector.GetAdapterList();
    ASSERT_TRUE(list.has_value());
    std::map<std::string, std::set<std::string>> found;
    for (const auto& adapter : *list)
        for (const auto& address : adapter.addresses) found[adapter.name].insert(address.isIpv6 ? address.address : address.address + "/" + address.netmask);
    EXPECT_EQ(found, expected);

    for (const auto& adapter : *list) {
        std::ifstream file("/sys/class/net/" + adapter.name + "/address");
        std::string mac;
        if (file >> mac && mac.size() == 17) {
            EXPECT_EQ(collector.GetMacAddress(adapter.name), mac) << adapter.name;
        }
    }

    const auto route = CollectorTest::Shell("ip -4 route show default");
    if (route && !route->empty()) {
        std::istringstream words(Util::Split(*route, '\n')[0]);
        std::string word, gateway, device;
        while (words >> word) {
            if (word == "via") words >> gateway;
            if (word == "dev") words >> device;
        }
        bool seen = false;
        for (const auto& adapter : *list)
            if (adapter.name == device) {
                EXPECT_EQ(adapter.gateway, gateway);
                seen = true;
            }
        EXPECT_TRUE(seen || excluded.count(device)) << "default route over " << device;
    }
}

}  // namespace
