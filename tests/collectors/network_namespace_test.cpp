// The network collector against real interfaces that the test makes in network namespaces of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "collectors/network_collector.h"
#include "support/collector_fakes.h"
#include "support/fakes.h"
#include "support/sandbox.h"

namespace {

using Support::ChildResult;

// The child stays single-threaded: its timers are fired by hand.
using Fake::HandTimerFactory;

// Runs the commands in order; the text names those that failed.
std::string RunCommands(const std::vector<std::string>& commands) {
    std::string failed;
    for (const auto& command : commands)
        if (!CollectorTest::Shell(command + " 2>&1")) failed += "failed: " + command + "\n";
    return failed;
}

// Received and sent bytes of an interface as ip -s link counts them.
std::pair<unsigned long long, unsigned long long> IpByteCounters(const std::string& name) {
    const auto json = CollectorTest::Shell("ip -s -j link show dev " + name);
    auto field = [&](const std::string& direction) {
        const std::string key = "\"" + direction + "\":{\"bytes\":";
        const auto at = json ? json->find(key) : std::string::npos;
        return at == std::string::npos ? 0ULL : std::stoull(json->substr(at + key.size()));
    };
    return {field("rx"), field("tx")};
}

void Check(const ChildResult& result) {
    if (result.status == ChildResult::Unsupported) GTEST_SKIP() << "namespaces not permitted here: " << result.text;
    ASSERT_EQ(result.status, ChildResult::Done) << result.text;
}

// The kernel takes any bytes in an interface name; the adapter list holds the name's valid UTF-8.
TEST(NetworkNamespace, InterfaceNameOfInvalidBytesIsListedAsValidUtf8) {
    const auto result = Support::RunInChild([] { return Support::EnterNetworkNamespace(""); }, [] {
        const std::string name = R"x("$(printf 'vx\377\303\251')")x";
        const std::string errors = RunCommands({"ip link add " + name + " type bridge",
                                                "ip addr add 10.202.0.1/24 dev " + name, "ip link set " + name + " up"});
        if (!errors.empty()) return errors;
        HandTimerFactory factory;
        Data::NetworkCollector collector(factory, std::chrono::seconds(10));
        const auto list = collector.GetAdapterList();
        if (!list) return std::string("no adapter list");
        std::string names;
        for (const auto& adapter : *list) names += adapter.name + "\n";
        return names;
    });
    Check(result);
    EXPECT_EQ(result.text, "vx\xC3\xA9\n");
}

TEST(NetworkNamespace, BridgeIsListedWithItsType) {
    const auto result = Support::RunInChild([] { return Support::EnterNetworkNamespace(""); }, [] {
        // No IPv6 link-local addresses, whose appearance depends on timing.
        std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1\n";
        const std::string errors = RunCommands({"ip link add vxbr0 type bridge", "ip addr add 10.201.0.1/24 dev vxbr0",
                                                "ip link add vxbr1 type bridge", "ip link set vxbr0 up", "ip link set lo up"});
        if (!errors.empty()) return errors;
        HandTimerFactory factory;
        Data::NetworkCollector collector(factory, std::chrono::seconds(10));
        const auto list = collector.GetAdapterList();
        if (!list) return std::string("no adapter list");
        std::ostringstream text;
        for (const auto& adapter : *list) {
            text << adapter.name << " " << adapter.type << " " << adapter.isUp;
            for (const auto& address : adapter.addresses) text << " " << address.address << "/" << address.netmask;
            std::ifstream mac("/sys/class/net/" + adapter.name + "/address");
            std::string expected;
            mac >> expected;
            text << " " << (collector.GetMacAddress(adapter.name) == expected ? "mac-ok" : "mac-wrong") << "\n";
        }
        return text.str();
    });
    Check(result);
    // Loopback is left out, and so is the second bridge, which has no address.
    EXPECT_EQ(result.text, "vxbr0 bridge 1 10.201.0.1/255.255.255.0 mac-ok\n");
}

TEST(NetworkNamespace, TrafficRateAcrossAVethPairMatchesIp) {
    const std::string prefix = "vxh" + std::to_string(getpid());
    const std::string left = prefix + "a";
    const std::string right = prefix + "b";
    ASSERT_TRUE(CollectorTest::Shell("command -v ping")) << "ping (iputils-ping) is needed";
    Support::NamedNamespaces namespaces({left, right});
    if (!namespaces.ready) GTEST_SKIP() << "ip netns is not permitted here";
    const std::string setup = RunCommands({"ip -n " + left + " link add vxa type veth peer name vxb netns " + right,
                                           "ip -n " + left + " addr add 10.202.0.1/24 dev vxa",
                                           "ip -n " + right + " addr add 10.202.0.2/24 dev vxb",
                                           "ip -n " + left + " link set vxa up", "ip -n " + right + " link set vxb up"});
    ASSERT_EQ(setup, "");

    const auto result = Support::RunInChild([&] { return Support::EnterNetworkNamespace(left); }, [] {
        HandTimerFactory factory;
        Data::NetworkCollector collector(factory, std::chrono::seconds(1));  // reads the counters now
        const auto before = IpByteCounters("vxa");
        // Bounded in count and time; stops by itself.
        CollectorTest::Shell("ping -q -c 50 -s 1400 -i 0.01 -W 1 -w 30 10.202.0.2 >/dev/null 2>&1");
        const auto after = IpByteCounters("vxa");
        Fake::Timer(factory.timer).Fire();  // one sampling step over exactly this traffic, as 1 s
        std::ostringstream text;
        text << after.first - before.first << " " << after.second - before.second;
        for (const auto& entry : collector.GetInterfacesTraffic().value_or(std::vector<Data::InterfaceTrafficData>{}))
            if (entry.name == "vxa") text << " " << entry.receivedBytesPerSecond << " " << entry.sentBytesPerSecond;
        return text.str();
    });
    Check(result);
    std::istringstream numbers(result.text);
    unsigned long long ipReceived = 0, ipSent = 0, received = 0, sent = 0;
    ASSERT_TRUE(numbers >> ipReceived >> ipSent >> received >> sent) << result.text;
    EXPECT_GE(ipReceived, 40ULL * 1400);
    EXPECT_GE(ipSent, 40ULL * 1400);
    EXPECT_NEAR(static_cast<double>(received), static_cast<double>(ipReceived), ipReceived * 0.1);
    EXPECT_NEAR(static_cast<double>(sent), static_cast<double>(ipSent), ipSent * 0.1);
}

}  // namespace
