#include "platform/util_factory.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <ifaddrs.h>
#include <mntent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <cstring>
#include <string>

namespace {

TEST(UtilFactoryTest, HandsOutTheRealServices) {
    Util::UtilFactory factory;
    const auto files = factory.CreateFileSystem();
    const auto processes = factory.CreateProcessFactory();
    const auto system = factory.CreateSystemApiWrapper();
    const auto timer = factory.CreateTimer();
    const auto packages = factory.CreatePackageManager();
    EXPECT_NE(dynamic_cast<Util::FileSystem*>(files.get()), nullptr);
    EXPECT_NE(dynamic_cast<Util::ProcessFactory*>(processes.get()), nullptr);
    EXPECT_NE(dynamic_cast<Util::SystemApiWrapper*>(system.get()), nullptr);
    EXPECT_NE(dynamic_cast<Util::Timer*>(timer.get()), nullptr);
    EXPECT_NE(dynamic_cast<Util::PackageManager*>(packages.get()), nullptr);

    // Each call makes a new object that outlives the factory.
    auto other = Util::UtilFactory().CreateFileSystem();
    EXPECT_NE(other.get(), files.get());
    EXPECT_TRUE(other->Exists("/"));
    timer->Stop();  // a new timer is stopped
}

class SystemApiTest : public ::testing::Test {
protected:
    Util::SystemApiWrapper api;
};

TEST_F(SystemApiTest, UnsupportedCallsFail) {
    int value = 0;
    EXPECT_EQ(api.unsupported_call_of_two(nullptr, nullptr), -1);
    EXPECT_EQ(api.unsupported_call_of_three(&value, &value, &value), -1);
    EXPECT_EQ(value, 0);

    int name[2] = {1, 1};
    size_t length = sizeof value;
    errno = 0;
    EXPECT_EQ(api.sysctl(name, 2, &value, &length, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOSYS);
}

TEST_F(SystemApiTest, MountTableAndFileSystemSizes) {
    FILE* table = api.setmntent("/proc/self/mounts", "r");
    ASSERT_NE(table, nullptr);
    struct mntent entry {};
    char buffer[4096];
    bool sawRoot = false;
    while (api.getmntent_r(table, &entry, buffer, sizeof buffer)) sawRoot |= std::strcmp(entry.mnt_dir, "/") == 0;
    EXPECT_EQ(api.endmntent(table), 1);
    EXPECT_TRUE(sawRoot);

    struct statvfs sizes {};
    EXPECT_EQ(api.statvfs("/", &sizes), 0);
    EXPECT_GT(sizes.f_blocks, 0u);
    errno = 0;
    EXPECT_EQ(api.statvfs("/nonexistent/path", &sizes), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SystemApiTest, InterfacesThroughListAndIoctl) {
    struct ifaddrs* list = api.getifaddrs();
    ASSERT_NE(list, nullptr);
    bool sawLoopback = false;
    for (auto* item = list; item; item = item->ifa_next) sawLoopback |= std::strcmp(item->ifa_name, "lo") == 0;
    api.freeifaddrs(list);
    EXPECT_TRUE(sawLoopback);

    const int fd = api.socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    struct ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    EXPECT_EQ(api.ioctl(fd, SIOCGIFFLAGS, &request), 0);
    EXPECT_TRUE(request.ifr_flags & IFF_LOOPBACK);
    EXPECT_EQ(api.close(fd), 0);
    EXPECT_EQ(api.close(fd), -1);
}

}  // namespace
