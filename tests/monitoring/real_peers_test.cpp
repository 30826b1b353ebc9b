// The passes against the real system: the host's interfaces as `ip` and /sys show them, a veth
// pair in a private network namespace, and a filled ext4 image in a private mount namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "collectors/drive_collector.h"
#include "collectors/network_collector.h"
#include "monitoring/data_collection.h"
#include "monitoring/resource_alerts.h"
#include "support/collector_fakes.h"
#include "support/data_fakes.h"
#include "support/fakes.h"
#include "support/sandbox.h"

namespace {

using Support::ChildResult;

using Fake::HandTimerFactory;

std::string Text(const InterfacePairs& pairs)
{
    std::string text;
    for (const auto& [mac, ipv4] : pairs)
        text += mac + "=" + ipv4 + " ";
    return text;
}

// One collection pass per call; what it registered, one line per registration.
struct RealCollection {
    HandTimerFactory factory;
    Fake::DataSource source;  // a real network collector and nothing else
    Monitoring::UsageFigures figures;
    std::vector<InterfacePairs> registered;
    std::unique_ptr<DataCollector> collector;

    RealCollection()
    {
        source.Use<Data::NetworkCollector>(factory, std::chrono::seconds(10));
        CollectionEnvironment env;
        env.dataSource = [this] { return &source; };
        env.registerInterfaces = [this](const InterfacePairs& pairs) {
            registered.push_back(pairs);
            return true;
        };
        env.startThread = [](std::function<void()>) { return true; };
        env.now = [] { return std::chrono::steady_clock::now(); };
        collector = std::make_unique<DataCollector>(env, figures);
    }
};

// The (MAC, first IPv4) pairs by interface name as `ip -o -4 addr` and /sys/class/net show them.
InterfacePairs ExpectedPairs()
{
    const std::optional<std::string> listing = CollectorTest::Shell("ip -o -4 addr show");
    std::map<std::string, std::string> first;
    std::istringstream lines(listing.value_or(""));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string index, name, family, address;
        words >> index >> name >> family >> address;
        if (name == "lo" || family != "inet" || first.count(name))
            continue;
        std::ifstream flags("/sys/class/net/" + name + "/flags");
        unsigned long value = 0;
        flags >> std::hex >> value;
        if (value & 0x10)  // point-to-point
            continue;
        first[name] = address.substr(0, address.find('/'));
    }
    InterfacePairs pairs;
    for (const auto& [name, ipv4] : first) {
        std::ifstream file("/sys/class/net/" + name + "/address");
        std::string mac;
        file >> mac;
        if (!mac.empty())
            pairs.emplace_back(mac, ipv4);
    }
    return pairs;
}

TEST(RealPeers, HostInterfacesAreRegisteredAsIpShowsThem)
{
    RealCollection run;
    run.collector->Collect();
    const InterfacePairs expected = ExpectedPairs();
    if (expected.empty()) {
        EXPECT_TRUE(run.registered.empty());
        return;
    }
    ASSERT_EQ(run.registered.size(), 1u);
    EXPECT_EQ(Text(run.registered[0]), Text(expected));
    std::string key;
    for (const auto& [mac, ipv4] : expected)
        key += (key.empty() ? "" : "-") + mac + "-" + ipv4;
    EXPECT_EQ(run.figures.RegisteredInterfacesKey(), key);
    run.collector->Collect();
    EXPECT_EQ(run.registered.size(), 1u);
}

TEST(RealPeers, VethAddressRemovedRegistersTheEmptyList)
{
    const ChildResult result = Support::RunInChild([] { return Support::EnterNetworkNamespace(""); }, [] {
        std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1\n";
        for (const char* command : {"ip link add vxm0 type veth peer name vxm1", "ip addr add 10.204.0.1/24 dev vxm0",
                                    "ip link set vxm0 up", "ip link set vxm1 up"}) {
            if (!CollectorTest::Shell(std::string(command) + " 2>&1"))
                return std::string("failed: ") + command;
        }
        std::string mac;
        std::ifstream("/sys/class/net/vxm0/address") >> mac;
        RealCollection run;
        run.collector->Collect();
        std::string text = "expected " + mac + "=10.204.0.1 \n";
        CollectorTest::Shell("ip addr del 10.204.0.1/24 dev vxm0 2>&1");
        run.collector->Collect();
        run.collector->Collect();
        for (const InterfacePairs& pairs : run.registered)
            text += "registered [" + Text(pairs) + "]\n";
        text += "key [" + run.figures.RegisteredInterfacesKey() + "]\n";
        return text;
    });
    if (result.status == ChildResult::Unsupported)
        GTEST_SKIP() << "namespaces not permitted here: " << result.text;
    ASSERT_EQ(result.status, ChildResult::Done) << result.text;
    std::istringstream lines(result.text);
    std::string expected;
    std::getline(lines, expected);
    const std::string pair = expected.substr(std::string("expected ").size());
    EXPECT_EQ(result.text, expected + "\nregistered [" + pair + "]\nregistered []\nkey []\n");
}

TEST(RealPeers, FilledExt4ImageRaisesTheDiskAlert)
{
    const std::string folder =
        (std::filesystem::path(::testing::TempDir()) / ("vexholm-disk-" + std::to_string(::getpid()))).lexically_normal();
    const ChildResult result = Support::RunInChild([] { return Support::PrivateMounts(); }, [&folder] {
        const std::string image = folder + ".img";
        for (const std::string& command :
             {"mkdir -p " + folder, "truncate -s 32M " + image, "mkfs.ext4 -q -F " + image,
              "mount -o loop " + image + " " + folder, "fallocate -l 24M " + folder + "/fill"}) {
            if (!CollectorTest::Shell(command + " 2>&1"))
                return "failed: " + command;
        }
        HandTimerFactory factory;
        Data::DriveCollector drives(factory);
        std::vector<Notification> fired;
        AlertEnvironment env;
        std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
        env.now = [&now] { return now; };
        env.computerName = [] { return "pc"; };
        env.groupName = [] { return "g"; };
        env.computerIdentifier = [] { return "id"; };
        env.resourceSettings = [] { return std::vector<ResourceNotificationSettings>{}; };
        env.storageSettings = [] { return std::vector<StorageNotificationSettings>{}; };
        env.localDiskSettings = [&folder] {
            return std::vector<LowHddSpaceNotification>{{folder, 50, NotificationPriority::Critical}};
        };
        env.cpuUsage = [] { return 0; };
        env.memory = [] { return MemoryFigures{}; };
        env.drives = [&drives] { return drives.GetDrivesList(); };
        env.processes = [] { return std::vector<Types::ProcessInfo>{}; };
        env.fire = [&fired](const Notification& notification) { fired.push_back(notification); };
        AlertChecker checker(env);
        checker.Check();
        now += std::chrono::seconds(30);
        checker.Check();
        const std::string df = CollectorTest::Shell("df -B1 --output=size,used " + folder + " | tail -1").value_or("");
        CollectorTest::Shell("umount " + folder + " 2>&1");
        CollectorTest::Shell("rm -rf " + folder + " " + image);
        std::string text = "df " + df;
        for (const Notification& notification : fired)
            text += notification.identifier + "|" + notification.parameters + "\n";
        return text;
    });
    if (result.status == ChildResult::Unsupported)
        GTEST_SKIP() << "namespaces not permitted here: " << result.text;
    ASSERT_EQ(result.status, ChildResult::Done) << result.text;
    std::istringstream text(result.text);
    std::string dfWord;
    unsigned long long size = 0, used = 0;
    text >> dfWord >> size >> used;
    ASSERT_GT(size, 0u) << result.text;
    const auto mb = [](unsigned long long bytes) { return std::to_string(std::llround(bytes / 1e6)); };
    const unsigned long long free = size - used;
    const std::string expected = "LOW_HDD_FREE_SPACE_0_" + folder + "_50|{\"partitionId\" : \"" + folder +
                                 "\",\"partitionName\" : \"" + folder + "\",\"totalSize\" : \"" + mb(size) +
                                 "\",\"freeSizeInPercentage\" : \"" + std::to_string(free * 100 / size) +
                                 "\",\"freeSizeInMB\" : \"" + mb(free) + "\"}\n";
    EXPECT_NE(result.text.find(expected), std::string::npos) << result.text << "\nexpected: " << expected;
}

}  // namespace
