// The records of the hard-drive and network-status senders and the adapters of the system fields
// against the host's tools, in private namespaces: a loop-mounted ext4 image against `stat -f`,
// a dummy (or veth) interface against `ip -j addr`. Root only; each case runs in a child process.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "collectors/data_factory.h"
#include "collectors/system_fields.h"
#include "daemon/record_converters.h"
#include "platform/codecs.h"
#include "platform/util_factory.h"
#include "support/data_fakes.h"
#include "support/files.h"
#include "support/sandbox.h"

namespace {

// Runs the body in a child with namespaces of its own; its failures fail the test.
void InNamespaces(int flags, const std::function<void()>& body)
{
    const Support::ChildResult result = Support::RunInChild(
        [flags] {
            const std::string error = (flags & CLONE_NEWNET) ? Support::PrivateNetwork() : std::string();
            return error.empty() ? Support::PrivateMounts() : error;
        },
        [&] {
            body();
            std::fflush(nullptr);
            return ::testing::Test::HasFailure() ? std::string("see the child's failures above") : std::string();
        });
    EXPECT_EQ(Support::ChildResult::Done, result.status) << result.text;
    EXPECT_EQ("", result.text);
}

class DataInNamespaces : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root for namespaces";
    }
};

TEST_F(DataInNamespaces, LoopMountedExt4AgreesWithStatF)
{
    if (Support::ShellOutput("command -v mkfs.ext4").empty())
        GTEST_SKIP() << "no e2fsprogs";
    Support::TempFolder folder;
    const std::string image = folder / "disk.img";
    const std::string mountPoint = folder / "mnt";
    std::filesystem::create_directory(mountPoint);
    ASSERT_EQ(0, std::system(("truncate -s 64M " + image + " && mkfs.ext4 -q -F " + image + " >/dev/null 2>&1").c_str()));

    InNamespaces(CLONE_NEWNS, [&] {
        ASSERT_EQ(0, std::system(("mount -o loop " + image + " " + mountPoint).c_str()));
        ASSERT_EQ(0, std::system(("dd if=/dev/zero of=" + mountPoint + "/fill bs=1M count=5 status=none").c_str()));
        Util::UtilFactory factory;
        const std::unique_ptr<Data::IDriveCollector> collector = Data::DataFactory().CreateDriveCollector(factory);
        ASSERT_TRUE(collector);
        const std::optional<std::vector<Data::DriveData>> drives = collector->GetDrivesList();
        ASSERT_TRUE(drives);
        const std::vector<Core::HardDriveRecord> records = drive_records(*drives);
        const Core::HardDriveRecord* drive = nullptr;
        for (const Core::HardDriveRecord& record : records) {
            if (record.name == mountPoint)
                drive = &record;
        }
        ASSERT_NE(nullptr, drive);

        unsigned long long blocks = 0, free = 0, size = 0;
        ASSERT_EQ(3, std::sscanf(Support::ShellOutput("stat -f -c '%b %f %S' " + mountPoint).c_str(), "%llu %llu %llu", &blocks,
                                 &free, &size));
        EXPECT_EQ(Util::FormatByteSize(blocks * size, 1), drive->totalSize);
        EXPECT_EQ(Util::FormatByteSize(free * size, 1), drive->freeSize);
        EXPECT_EQ(static_cast<int>(free * 100.0 / blocks), drive->freePercentage);
        EXPECT_EQ(static_cast<int>(std::llround(free * size / 1000000.0)), drive->freeSizeMb);
        EXPECT_EQ(0u, drive->description.rfind("/dev/loop", 0)) << drive->description;
        EXPECT_EQ(", ext4", drive->description.substr(drive->description.size() - 6));
    });
}

TEST_F(DataInNamespaces, DummyInterfaceAgreesWithIpAddr)
{
    InNamespaces(CLONE_NEWNS | CLONE_NEWNET, [&] {
        // A dummy interface, or one end of a veth pair (the other end stays down) where this kernel
        // has no dummy driver.
        ASSERT_EQ(0, std::system("{ ip link add dum0 type dummy 2>/dev/null || ip link add dum0 type veth peer name dum1; } && "
                                 "ip addr add 10.9.8.7/24 dev dum0 && "
                                 "ip addr add fd00::7/64 dev dum0 nodad && ip link set dum0 up && ip link set lo up"));
        json_error_t error;
        json_t* links = json_loads(Support::ShellOutput("ip -j addr show dev dum0").c_str(), 0, &error);
        ASSERT_TRUE(links && json_array_size(links) == 1);
        const std::string mac = json_string_value(json_object_get(json_array_get(links, 0), "address"));
        json_decref(links);

        // The host's network collector itself (the data source's cached one fills later).
        Util::UtilFactory factory;
        const auto source = std::make_unique<Fake::DataSource>();
        source->Put(Data::DataFactory().CreateNetworkCollector(factory, std::chrono::seconds(10)));
        ASSERT_TRUE(source->GetNetworkCollector());
        const std::optional<std::vector<Data::NetworkInterfaceData>> adapters =
            source->GetNetworkCollector()->GetAdapterList();
        ASSERT_TRUE(adapters);
        ASSERT_EQ(1u, adapters->size()) << "loopback is left out";

        const std::vector<Core::NetworkStatusRecord> statuses = network_status_records(*adapters, {{"dum0", 3000, 7}});
        ASSERT_EQ(1u, statuses.size());
        EXPECT_EQ("dum0", statuses[0].name);
        EXPECT_EQ("Up", statuses[0].status);
        EXPECT_EQ("10.9.8.7", statuses[0].ipAddresses);

        Core::SystemFields fields(factory, *source, std::chrono::seconds(10));
        std::string adapter;
        for (const Core::SystemField& field : fields.GetFields()) {
            if (field.section == 3)
                adapter = field.json;
        }
        EXPECT_NE(std::string::npos, adapter.find(R"("Name": "dum0", "PhysicalAddress": ")" + mac + "\"")) << adapter;
        EXPECT_NE(std::string::npos,
                  adapter.find(R"({"Address": "10.9.8.7", "SubnetMask": "255.255.255.0", "Ip6": false})"))
            << adapter;
        EXPECT_NE(std::string::npos, adapter.find(R"("Address": "fd00::7")")) << adapter;
        EXPECT_NE(std::string::npos, adapter.find(R"("Gateways": [])")) << adapter;
    });
}

}  // namespace
