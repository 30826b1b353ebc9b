#include "collectors/drive_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mntent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system_allowance.h"
#include "platform/mount_gates.h"
#include "support/busy_reads.h"
#include "support/collector_fakes.h"
#include "support/fakes.h"
#include "support/files.h"
#include "support/fuse_files.h"
#include "support/gate.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace {

using Data::DriveCollector;
using ::testing::_;
using ::testing::AnyNumber;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrEq;

// Hands the collector a view of a mock that the test keeps: a worker thread that outlives the
// collector then never destroys the mock.
class ForwardingApi : public Util::ISystemApiWrapper {
public:
    explicit ForwardingApi(Util::ISystemApiWrapper& target) : target(target) {}
    FILE* setmntent(const char* f, const char* m) override { return target.setmntent(f, m); }
    mntent* getmntent_r(FILE* s, mntent* e, char* b, int n) override { return target.getmntent_r(s, e, b, n); }
    int endmntent(FILE* s) override { return target.endmntent(s); }
    int statvfs(const char* p, struct statvfs* r) override { return target.statvfs(p, r); }
    int unsupported_call_of_two(void* a, void* b) override { return target.unsupported_call_of_two(a, b); }
    int socket(int d, int t, int p) override { return target.socket(d, t, p); }
    int close(int fd) override { return target.close(fd); }
    int ioctl(int fd, unsigned long r, void* a) override { return target.ioctl(fd, r, a); }
    ifaddrs* getifaddrs() override { return target.getifaddrs(); }
    void freeifaddrs(ifaddrs* l) override { target.freeifaddrs(l); }
    int sysctl(int* n, int l, void* o, size_t* ol, void* nv, size_t nl) override { return target.sysctl(n, l, o, ol, nv, nl); }
    int unsupported_call_of_three(void* a, void* b, void* c) override { return target.unsupported_call_of_three(a, b, c); }
    void setutxent() override { target.setutxent(); }
    utmpx* getutxent() override { return target.getutxent(); }
    void endutxent() override { target.endutxent(); }

private:
    Util::ISystemApiWrapper& target;
};

struct MountLine {
    std::string device;
    std::string directory;
    std::string type;
    Util::MountId id = 0;  // 0: one of the directory's own
    Util::DeviceId fileSystem = 0;  // the file system's device; 0: one of the directory's own
    std::string options = "rw";
    Util::MountId parent = 0;  // the mount it stands on; 0: not known
};

// An identity per directory, far from the kernel's small numbers: gates keyed by it in one test
// program stay apart from another test's mounts and from the real ones.
Util::MountId IdOf(const std::string& directory)
{
    return (std::hash<std::string>()(directory) | (1ull << 62)) & ~(1ull << 63);
}

struct Stats {
    unsigned long long blocks = 1000;
    unsigned long long freeBlocks = 250;
    unsigned long blockSize = 4096;
    unsigned long fragmentSize = 4096;
    unsigned long flags = 0;
};

class DriveCollectorTest : public ::testing::Test {
protected:
    DriveCollectorTest() {
        factory.makeSystemApi = [this]() -> std::unique_ptr<Util::ISystemApiWrapper> {
            return std::make_unique<ForwardingApi>(api);
        };
        ON_CALL(api, setmntent(StrEq("/etc/mtab"), StrEq("r"))).WillByDefault(Return(stream));
        ON_CALL(api, getmntent_r(stream, _, _, 16384)).WillByDefault(Invoke([this](FILE*, mntent* entry, char*, int) {
            if (next >= table.size()) return static_cast<mntent*>(nullptr);
            const MountLine& line = table[next++];
            *entry = mntent{};
            entry->mnt_fsname = const_cast<char*>(line.device.c_str());
            entry->mnt_dir = const_cast<char*>(line.directory.c_str());
            entry->mnt_type = const_cast<char*>(line.type.c_str());
            entry->mnt_opts = const_cast<char*>(line.options.c_str());
            return entry;
        }));
        measure = [this](const char* path, struct statvfs* result) {
            auto it = stats.find(path);
            if (it == stats.end())
                return -1;
            *result = {};
            result->f_blocks = it->second.blocks;
            result->f_bfree = it->second.freeBlocks;
            result->f_bavail = 0;
            result->f_bsize = it->second.blockSize;
            result->f_frsize = it->second.fragmentSize;
            result->f_flag = it->second.flags;
            result->f_fsid = 0x1234;
            return 0;
        };
        ON_CALL(api, statvfs(_, _)).WillByDefault(Invoke([this](const char* path, struct statvfs* result) {
            return measure(path, result);
        }));
        EXPECT_CALL(api, statvfs(_, _)).Times(AnyNumber());  // before the mounts held by a test
    }
    // The threads left with a call end before what they use goes, also when a test failed.
    ~DriveCollectorTest() override
    {
        for (const auto& gate : gates)
            gate->Open();
        EXPECT_TRUE(Support::WaitUntil([] { return DriveCollector::StatThreads() == 0; }));
    }

    // A mount whose statvfs waits at a gate until the test opens it, as one that does not answer.
    struct Stuck {
        std::shared_ptr<Support::Gate> gate = std::make_shared<Support::Gate>();
        std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    };
    Stuck Hold(const std::string& mountPoint)
    {
        Stuck stuck;
        gates.push_back(stuck.gate);
        EXPECT_CALL(api, statvfs(StrEq(mountPoint), _))
            .WillRepeatedly(Invoke([this, stuck](const char* path, struct statvfs* result) {
                ++*stuck.calls;
                stuck.gate->Pass();
                return measure(path, result);
            }));
        return stuck;
    }
    // The mount table with the identities of the fake table's lines.
    std::function<Util::MountTable()> Mounts()
    {
        return [this] {
            std::vector<Util::MountTable::Entry> entries;
            for (const MountLine& line : table)
                entries.push_back({line.id != 0 ? line.id : IdOf(line.directory), line.directory, line.type,
                                   line.fileSystem != 0 ? line.fileSystem : IdOf(line.directory), line.parent});
            return Util::MountTable(entries);
        };
    }
    std::optional<std::vector<Data::DriveData>> List(const DriveCollector& collector) {
        next = 0;
        return collector.GetDrivesList();
    }
    std::vector<std::string> MountPoints(const std::optional<std::vector<Data::DriveData>>& drives) {
        std::vector<std::string> points;
        for (const auto& drive : drives.value()) points.push_back(drive.mountPoint);
        return points;
    }

    FILE* stream = reinterpret_cast<FILE*>(0x1000);  // never dereferenced
    std::vector<MountLine> table;
    std::size_t next = 0;
    std::map<std::string, Stats> stats;
    std::function<int(const char*, struct statvfs*)> measure;  // what statvfs answers, from the table
    std::vector<std::shared_ptr<Support::Gate>> gates;
    Fake::UtilFactory factory;
    NiceMock<Fake::SystemApiWrapper> api;
};

TEST_F(DriveCollectorTest, PseudoFileSystemsAreLeftOut) {
    table = {{"proc", "/proc", "proc"},      {"sysfs", "/sys", "sysfs"},          {"tmpfs", "/run", "tmpfs"},
             {"devpts", "/dev/pts", "devpts"}, {"cgroup2", "/sys/fs/cgroup", "cgroup2"}, {"/dev/sda2", "/", "ext4"},
             {"none", "/mnt/shm", "TMPFS"},  {"overlay", "/var/lib/docker/x", "overlay"}};
    for (const auto& line : table) stats[line.directory] = Stats{};
    EXPECT_CALL(api, endmntent(stream)).Times(1);
    DriveCollector collector(factory, DriveCollector::kStatTimeout, Mounts());
    const auto drives = List(collector);
    ASSERT_TRUE(drives);
    ASSERT_EQ(drives->size(), 1u);
    const auto& root = drives->at(0);
    EXPECT_EQ(root.device, "/dev/sda2");
    EXPECT_EQ(root.mountPoint, "/");
    EXPECT_EQ(root.fileSystemType, "ext4");
    EXPECT_TRUE(root.isSystem);
    EXPECT_FALSE(root.isReadOnly);
    EXPECT_EQ(root.fileSystemId, 0x1234u);
    EXPECT_EQ(root.totalBytes, 4096000u);
    EXPECT_EQ(root.freeBytes, 1024000u);  // free for the superuser, not f_bavail
}

TEST_F(DriveCollectorTest, PropertiesOfEachMount) {
    table = {{"/dev/mmcblk0p2", "/", "ext4"},     {"/dev/mmcblk0p1", "/boot/firmware", "vfat"},
             {"/dev/sdb1", "/media/usb", "vfat"}, {"/dev/mapper/home", "/home", "ext4-crypto"},
             {"/dev/sdc1", "/bootstrap", "ext4"}, {"/dev/sdd1", "/data", "ext4", 0, 0, "ro,relatime"}};
    for (const auto& line : table)
        stats[line.directory] = Stats{};
    factory.files->files["/sys/block/sdb/removable"] = "1\n";
    factory.files->files["/sys/block/sdd/removable"] = "0\n";
    DriveCollector collector(factory, DriveCollector::kStatTimeout, Mounts());
    const auto drives = List(collector);
    ASSERT_TRUE(drives);
    ASSERT_EQ(drives->size(), 6u);
    const bool system[] = {true, true, false, false, true, false};
    const bool removable[] = {false, false, true, false, false, false};
    const bool encrypted[] = {false, false, false, true, false, false};
    const bool readOnly[] = {false, false, false, false, false, true};
    for (std::size_t i = 0; i < drives->size(); ++i) {
        SCOPED_TRACE(drives->at(i).mountPoint);
        EXPECT_EQ(drives->at(i).isSystem, system[i]);
        EXPECT_EQ(drives->at(i).isRemovable, removable[i]);
        EXPECT_EQ(drives->at(i).isEncrypted, encrypted[i]);
        EXPECT_EQ(drives->at(i).isReadOnly, readOnly[i]);
        EXPECT_FALSE(drives->at(i).isRemote);
    }
}

TEST_F(DriveCollectorTest, MountPointsAndDevicesAreValidUtf8) {
    table = {{"/dev/sd\xFF" "1", "/media/caf\xE9 \xC3\xA9", "ext4"}};
    stats[table[0].directory] = Stats{};
    DriveCollector collector(factory, DriveCollector::kStatTimeout, Mounts());
    const auto drives = List(collector);
    ASSERT_TRUE(drives);
    ASSERT_EQ(drives->size(), 1u);
    EXPECT_EQ(drives->at(0).mountPoint, "/media/caf \xC3\xA9");
    EXPECT_EQ(drives->at(0).device, "/dev/sd1");
}

TEST_F(DriveCollectorTest, Predicates) {
    EXPECT_FALSE(DriveCollector::IsSupportedFileSystem("TmpFs"));
    EXPECT_TRUE(DriveCollector::IsSupportedFileSystem("nfs4"));
    EXPECT_TRUE(DriveCollector::IsRemoteFileSystem("nfs"));
    EXPECT_FALSE(DriveCollector::IsRemoteFileSystem("nfs4"));
    EXPECT_FALSE(DriveCollector::IsRemoteFileSystem("cifs"));

    factory.files->files["/sys/block/mmc/removable"] = "1";  // only the first three letters count
    DriveCollector collector(factory, DriveCollector::kStatTimeout, Mounts());
    EXPECT_TRUE(collector.IsRemovableDevice("/dev/mmcblk0p1"));
    EXPECT_FALSE(collector.IsRemovableDevice("server:/dev/mmcblk0"));
    EXPECT_FALSE(collector.IsRemovableDevice("/dev/sdx1"));
}

TEST_F(DriveCollectorTest, SizesUseTheFragmentSizeInSixtyFourBits) {
    table = {{"/dev/sda1", "/a", "ext4"}, {"/dev/sda2", "/b", "ext4"}, {"/dev/sda3", "/c", "ext4"}};
    // 3 000 000 000 blocks: far beyond 4 GiB and beyond 32-bit block counts times the size.
    stats["/a"] = {3000000000ULL, 2500000000ULL, 4096, 4096, 0};
    stats["/b"] = {1000, 250, 4096, 1024, 0};  // POSIX counts blocks in f_frsize
    stats["/c"] = {1000, 250, 4096, 0, 0};     // no fragment size: the block size
    DriveCollector collector(factory, DriveCollector::kStatTimeout, Mounts());
    const auto drives = List(collector);
    ASSERT_TRUE(drives);
    ASSERT_EQ(drives->size(), 3u);
    EXPECT_EQ(drives->at(0).totalBytes, 12288000000000ULL);
    EXPECT_EQ(drives->at(0).freeBytes, 10240000000000ULL);
    EXPECT_EQ(drives->at(1).totalBytes, 1024000u);
    EXPECT_EQ(drives->at(1).freeBytes, 256000u);
    EXPECT_EQ(drives->at(2).totalBytes, 4096000u);
}

TEST_F(DriveCollectorTest, FailuresLeaveOutOrGiveNothing) {
    table = {{"/dev/sda1", "/", "ext4"}, {"/dev/sdb1", "/gone", "ext4"}, {"/dev/sdc1", "/data", "xfs"}};
    stats["/"] = Stats{};
    stats["/data"] = Stats{};
    DriveCollector collector(factory, DriveCollector::kStatTimeout, Mounts());
    EXPECT_EQ(MountPoints(List(collector)), (std::vector<std::string>{"/", "/data"}));

    EXPECT_CALL(api, setmntent(_, _)).WillOnce(Return(nullptr));
    EXPECT_CALL(api, endmntent(_)).Times(0);
    EXPECT_EQ(List(collector), std::nullopt);
}

// One file system at three directories (bind mounts, one of them read-only) is asked once and
// listed at each, with its figures and each mount's own read-only flag.
TEST_F(DriveCollectorTest, OneFileSystemAtThreeDirectoriesIsAskedOnceAndListedAtEach)
{
    table = {{"/dev/sda1", "/", "ext4", 0, 7},
             {"/dev/sda1", "/srv/bind", "ext4", 0, 7},
             {"/dev/sdb1", "/data", "xfs"},
             {"/dev/sda1", "/srv/ro", "ext4", 0, 7, "ro,bind"}};
    stats["/"] = Stats{};
    stats["/data"] = Stats{};
    EXPECT_CALL(api, statvfs(StrEq("/"), _)).Times(1);
    DriveCollector collector(factory, DriveCollector::kStatTimeout, Mounts());
    const auto drives = List(collector);
    EXPECT_EQ(MountPoints(drives), (std::vector<std::string>{"/", "/srv/bind", "/data", "/srv/ro"}));
    for (const Data::DriveData& drive : drives.value()) {
        SCOPED_TRACE(drive.mountPoint);
        EXPECT_EQ(drive.totalBytes, 4096000u);
        EXPECT_EQ(drive.isReadOnly, drive.mountPoint == "/srv/ro");
    }
}

// A mount whose point a later mount covers (a bind of the root at /run/netns under a /run of its
// own) is reached through nothing: it is left out, never listed with the figures of the file
// system it shares with another mount, and not asked.
TEST_F(DriveCollectorTest, AMountCoveredByALaterOneIsLeftOut)
{
    const Util::MountId root = IdOf("/");
    table = {{"/dev/sda1", "/", "ext4", 0, 7, "rw", 1},
             {"/dev/sda1", "/run/netns", "ext4", 0, 7, "rw", root},
             {"/dev/sdb1", "/run", "ext4", 0, 0, "rw", root},
             {"/dev/sdc1", "/run/data", "ext4", 0, 0, "rw", IdOf("/run")}};
    for (const auto& line : table)
        stats[line.directory] = Stats{};
    EXPECT_CALL(api, statvfs(StrEq("/run/netns"), _)).Times(0);
    DriveCollector collector(factory, DriveCollector::kStatTimeout, Mounts());
    EXPECT_EQ(MountPoints(List(collector)), (std::vector<std::string>{"/", "/run", "/run/data"}));
}

// Of two mounts stacked on one point (a disk image mounted there, another mounted over it), only
// the one on top is reached: it is listed once, with its own device and figures, and the one under
// it is left out, never listed with the figures of the one over it.
TEST_F(DriveCollectorTest, AMountStackedUnderAnotherOnItsPointIsLeftOut)
{
    const Util::MountId root = IdOf("/");
    table = {{"/dev/sda1", "/", "ext4", 0, 0, "rw", 1},
             {"/dev/loop0", "/mnt/disk", "ext2", 101, 11, "rw", root},
             {"tmpfs", "/mnt/disk", "tmpfs", 102, 12, "rw", 101},
             {"/dev/loop1", "/mnt/disk", "ext4", 103, 13, "rw", 102}};
    stats["/"] = Stats{};
    stats["/mnt/disk"] = Stats{2000, 100};
    DriveCollector collector(factory, DriveCollector::kStatTimeout, Mounts());
    const auto drives = List(collector);
    ASSERT_EQ(MountPoints(drives), (std::vector<std::string>{"/", "/mnt/disk"}));
    EXPECT_EQ(drives->at(1).device, "/dev/loop1");
    EXPECT_EQ(drives->at(1).fileSystemType, "ext4");
    EXPECT_EQ(drives->at(1).totalBytes, 2000u * 4096);
}

// Whatever their type, mounts that do not answer are left out within the bound and asked no
// more until their calls have returned; then they are listed again.
TEST_F(DriveCollectorTest, MountsThatDoNotAnswerAreLeftOutWithOneCallPendingEach)
{
    table = {{"/dev/sda1", "/", "ext4"},
             {"/dev/sdc1", "/data", "xfs"},
             {"server:/export", "/mnt/nfs", "nfs"},
             {"/dev/sdb1", "/mnt/disk", "ext4"},
             {"bucket", "/mnt/objects", "fuse.objects"},
             {"/dev/mapper/x", "/mnt/crypt", "ext4-crypto"}};
    std::vector<std::string> all;
    std::vector<Stuck> stuck;
    for (const auto& line : table) {
        stats[line.directory] = Stats{};
        all.push_back(line.directory);
        if (line.directory.rfind("/mnt/", 0) == 0)
            stuck.push_back(Hold(line.directory));
    }
    DriveCollector collector(factory, DriveCollector::kStatTimeout, Mounts());

    for (int pass = 0; pass < 2; ++pass)
        EXPECT_EQ(MountPoints(List(collector)), (std::vector<std::string>{"/", "/data"}));
    for (const Stuck& mount : stuck)
        EXPECT_LE(*mount.calls, 1) << "none asked twice";

    for (const Stuck& mount : stuck)
        mount.gate->Open();
    std::vector<std::string> listed;
    EXPECT_TRUE(Support::WaitUntil([&] { return (listed = MountPoints(List(collector))) == all; }))
        << testing::PrintToString(listed);
}

// The mounts are measured on one long-lived thread while nothing hangs. A call that runs too
// long keeps its thread, counted until it returns, and the calls behind it go to a new one, so
// that the same list still has them.
TEST_F(DriveCollectorTest, MountsShareOneWorkerThatAStuckCallHandsOver)
{
    table = {{"/dev/sda1", "/", "ext4"},
             {"/dev/sdb1", "/mnt/stuck", "ext4"},
             {"//server/b", "/mnt/b", "cifs"},
             {"/dev/sdc1", "/data", "xfs"}};
    for (const auto& line : table) stats[line.directory] = Stats{};
    std::mutex threadsMutex;
    std::map<std::string, std::set<std::thread::id>> threads;
    measure = [&, fromTable = measure](const char* path, struct statvfs* result) {
        {
            std::lock_guard lock(threadsMutex);
            threads[path].insert(std::this_thread::get_id());
        }
        return fromTable(path, result);
    };
    {
        DriveCollector collector(factory, DriveCollector::kStatTimeout, Mounts());
        for (int pass = 0; pass < 5; ++pass)
            EXPECT_EQ(MountPoints(List(collector)), (std::vector<std::string>{"/", "/mnt/stuck", "/mnt/b", "/data"}));
        EXPECT_EQ(DriveCollector::StatThreads(), 1u);
    }
    {
        std::lock_guard lock(threadsMutex);
        std::set<std::thread::id> ids;
        for (const auto& [path, used] : threads)
            ids.insert(used.begin(), used.end());
        EXPECT_EQ(ids.size(), 1u) << "one thread for every call";
        threads.clear();
    }
    ASSERT_TRUE(Support::WaitUntil([] { return DriveCollector::StatThreads() == 0; }))
        << "the stopped collector's worker ends";

    Stuck stuck = Hold("/mnt/stuck");
    {
        DriveCollector collector(factory, DriveCollector::kStatTimeout, Mounts());
        for (int pass = 0; pass < 3; ++pass)
            EXPECT_EQ(MountPoints(List(collector)), (std::vector<std::string>{"/", "/mnt/b", "/data"}));
        EXPECT_EQ(*stuck.calls, 1) << "one call pending for the stuck mount";
        EXPECT_TRUE(Support::WaitUntil([] { return DriveCollector::StatThreads() == 2; }))
            << "the stuck call's thread and the new worker";
        stuck.gate->Open();
        EXPECT_TRUE(Support::WaitUntil([] { return DriveCollector::StatThreads() == 1; }))
            << "the stuck call's thread ends";
        {
            std::lock_guard lock(threadsMutex);
            ASSERT_EQ(threads["/mnt/stuck"].size(), 1u);
            EXPECT_EQ(threads["/mnt/b"].count(*threads["/mnt/stuck"].begin()), 0u) << "the calls behind went elsewhere";
        }
        EXPECT_EQ(MountPoints(List(collector)), (std::vector<std::string>{"/", "/mnt/stuck", "/mnt/b", "/data"}));
    }
    EXPECT_TRUE(Support::WaitUntil([] { return DriveCollector::StatThreads() == 0; }));
}

// However many mounts stop answering at once (a file server going down takes all of its mounts
// with it), every list holds the others, those listed after them too: the calls behind a stuck
// one each get a thread of their own, and each dead mount keeps one thread.
TEST_F(DriveCollectorTest, ManyMountsThatStopAnsweringHoldUpNoOther)
{
    for (const std::size_t dead : {8, 40, 100, 200}) {
        SCOPED_TRACE(dead);
        table.clear();
        std::vector<Stuck> stuck;
        for (std::size_t i = 0; i < dead; ++i) {
            const std::string path = "/mnt/dead" + std::to_string(dead) + "-" + std::to_string(i);
            table.push_back({"server:/" + std::to_string(i), path, "nfs"});
            stats[path] = Stats{};
            stuck.push_back(Hold(path));
        }
        table.push_back({"/dev/sda1", "/", "ext4"});
        table.push_back({"/dev/sdb1", "/data", "xfs"});
        stats["/"] = Stats{};
        stats["/data"] = Stats{};
        DriveCollector collector(factory, DriveCollector::kStatTimeout, Mounts());
        for (int pass = 0; pass < 3; ++pass)
            EXPECT_EQ(MountPoints(List(collector)), (std::vector<std::string>{"/", "/data"}));
        for (const Stuck& mount : stuck)
            EXPECT_LE(*mount.calls, 1) << "none asked twice";
        EXPECT_LE(DriveCollector::StatThreads(), DriveCollector::kMaxStatThreads);
    }
}

// One dead share bind-mounted at 260 paths (a container host's) is one file system: asked once,
// it keeps one thread, and every list holds the mounts before and after it with their figures.
TEST_F(DriveCollectorTest, OneDeadShareAtManyPathsKeepsOneThreadAndHidesNoOther)
{
    table = {{"/dev/sda1", "/", "ext4"}, {"/dev/sdb1", "/data", "xfs"}};
    std::vector<std::string> binds;
    for (int i = 0; i < 260; ++i) {
        binds.push_back("/srv/containers/" + std::to_string(i) + "/share");
        table.push_back({"server:/share", binds.back(), "nfs", 0, 1ull << 60});
    }
    table.push_back({"/dev/sdc1", "/home", "ext4"});
    table.push_back({"tank/backup", "/backup", "zfs"});
    for (const auto& line : table)
        stats[line.directory] = Stats{};
    std::atomic<int> sharesAsked{0};
    measure = [&, fromTable = measure](const char* path, struct statvfs* result) {
        sharesAsked += std::string(path).rfind("/srv/containers/", 0) == 0;
        return fromTable(path, result);
    };
    Stuck stuck = Hold(binds[0]);
    DriveCollector collector(factory, DriveCollector::kStatTimeout, Mounts());
    for (int pass = 0; pass < 3; ++pass)
        EXPECT_EQ(MountPoints(List(collector)), (std::vector<std::string>{"/", "/data", "/home", "/backup"}));
    EXPECT_EQ(*stuck.calls, 1);
    EXPECT_EQ(sharesAsked, 0) << "no other mount of the share asked";
    EXPECT_TRUE(Support::WaitUntil([] { return DriveCollector::StatThreads() <= 2; }))
        << "the stuck query's thread and the worker: " << DriveCollector::StatThreads();

    stuck.gate->Open();
    std::vector<std::string> listed;
    EXPECT_TRUE(Support::WaitUntil([&] { return (listed = MountPoints(List(collector))).size() == table.size(); }))
        << listed.size();
}

// A mount where a call of another kind (a file view) has stalled is left out at once, its size not
// asked, until that call returns.
TEST_F(DriveCollectorTest, AMountWhereAnotherCallStalledIsNotAsked)
{
    table = {{"/dev/sda1", "/", "ext4"}, {"bucket", "/mnt/viewed", "fuse.objects"}};
    for (const auto& line : table)
        stats[line.directory] = Stats{};
    std::atomic<int> asked{0};
    measure = [&, fromTable = measure](const char* path, struct statvfs* result) {
        asked += std::string(path) == "/mnt/viewed";
        return fromTable(path, result);
    };
    Support::Gate release;
    const Util::Mount viewed{IdOf("/mnt/viewed"), "/mnt/viewed", IdOf("/mnt/viewed")};
    std::thread view([&release, viewed] {
        Util::MountCalls calls(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        calls.Make(viewed, [&] { release.Pass(); });
    });
    ASSERT_TRUE(Support::WaitUntil([&] { return Util::MountStalled(viewed); }));
    DriveCollector collector(factory, DriveCollector::kStatTimeout, Mounts());
    EXPECT_EQ(MountPoints(List(collector)), std::vector<std::string>{"/"});
    EXPECT_EQ(asked, 0);
    release.Open();
    view.join();
    EXPECT_EQ(MountPoints(List(collector)), (std::vector<std::string>{"/", "/mnt/viewed"}));
    EXPECT_EQ(asked, 1);
}

// A dead mount lazily unmounted and another mounted at the same path: the new one is asked at once
// and listed with its figures, while the old one's call stays pending.
TEST_F(DriveCollectorTest, AMountThatReplacesADeadOneAtItsPathIsAskedAtOnce)
{
    table = {{"/dev/sda1", "/", "ext4"}, {"server:/old", "/mnt/share", "nfs", 1ull << 61, 1ull << 61}};
    for (const auto& line : table)
        stats[line.directory] = Stats{};
    Stuck stuck;
    gates.push_back(stuck.gate);
    EXPECT_CALL(api, statvfs(StrEq("/mnt/share"), _))
        .WillRepeatedly(Invoke([this, stuck](const char* path, struct statvfs* result) {
            // The first call is the old server's, which never answers.
            if (++*stuck.calls == 1)
                stuck.gate->Pass();
            return measure(path, result);
        }));
    DriveCollector collector(factory, DriveCollector::kStatTimeout, Mounts());
    EXPECT_EQ(MountPoints(List(collector)), std::vector<std::string>{"/"});

    table[1] = {"server:/new", "/mnt/share", "nfs", (1ull << 61) + 1, (1ull << 61) + 1};
    const auto drives = List(collector);
    EXPECT_EQ(MountPoints(drives), (std::vector<std::string>{"/", "/mnt/share"}));
    EXPECT_EQ(drives->at(1).device, "server:/new");
    EXPECT_EQ(drives->at(1).totalBytes, 4096000u);
    EXPECT_EQ(*stuck.calls, 2);
}

// More file systems stuck than the drive list bears: once kSharedAllowance.strandedCalls of them
// hold a thread, the others not known to answer are refused without a call and "/", which answered
// before, is listed by every list; the threads stay within the limit and no stuck one is asked
// twice. Once the calls return, all are listed.
TEST_F(DriveCollectorTest, StuckCallsTakeNoMoreThreadsThanTheLimit)
{
    table = {{"/dev/sda1", "/", "ext4"}};
    stats["/"] = Stats{};
    DriveCollector collector(factory, DriveCollector::kStatTimeout, Mounts());
    ASSERT_TRUE(Support::WaitUntil([&] { return MountPoints(List(collector)) == std::vector<std::string>{"/"}; }));
    std::vector<std::string> all;
    std::vector<Stuck> stuck;
    for (std::size_t i = 0; i < DriveCollector::kMaxStatThreads + 2; ++i) {
        const std::string path = "/mnt/stuck" + std::to_string(i);
        table.insert(table.end() - 1, {"bucket" + std::to_string(i), path, "fuse.objects"});
        stats[path] = Stats{};
        stuck.push_back(Hold(path));
        all.push_back(path);
    }
    all.push_back("/");
    const auto asked = [&] {
        int count = 0;
        for (const Stuck& mount : stuck)
            count += *mount.calls;
        return count;
    };
    EXPECT_TRUE(Support::WaitUntil([&] {
        EXPECT_EQ(MountPoints(List(collector)), std::vector<std::string>{"/"});
        return asked() == static_cast<int>(Util::kSharedAllowance.strandedCalls);
    }));
    for (int pass = 0; pass < 3; ++pass)
        EXPECT_EQ(MountPoints(List(collector)), std::vector<std::string>{"/"});
    EXPECT_LE(DriveCollector::StatThreads(), DriveCollector::kMaxStatThreads);
    EXPECT_EQ(asked(), static_cast<int>(Util::kSharedAllowance.strandedCalls))
        << "one call per thread, none asked twice";

    for (const Stuck& mount : stuck)
        mount.gate->Open();
    EXPECT_TRUE(Support::WaitUntil([] { return DriveCollector::StatThreads() <= 1; }));
    std::vector<std::string> listed;
    EXPECT_TRUE(Support::WaitUntil([&] { return (listed = MountPoints(List(collector))) == all; }))
        << testing::PrintToString(listed);
}

// A stop ends a list's wait at once, whatever the bound: the list cut short gives nothing, and
// so does every list after it, which asks no mount.
TEST_F(DriveCollectorTest, AStopEndsEveryWaitAtOnce)
{
    table = {{"/dev/sda1", "/", "ext4"}, {"/dev/sdb1", "/mnt/stuck", "ext4"}};
    for (const auto& line : table)
        stats[line.directory] = Stats{};
    Stuck stuck = Hold("/mnt/stuck");
    EXPECT_CALL(api, statvfs(StrEq("/"), _)).Times(1);
    DriveCollector collector(factory, std::chrono::hours(24), Mounts());
    auto list = std::async(std::launch::async, [&] { return List(collector); });
    ASSERT_TRUE(stuck.gate->WaitForWaiting(1));
    collector.Stop();
    ASSERT_EQ(list.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(list.get(), std::nullopt);
    EXPECT_EQ(List(collector), std::nullopt);

    stuck.gate->Open();
    EXPECT_TRUE(Support::WaitUntil([] { return DriveCollector::StatThreads() == 0; }));
    EXPECT_EQ(*stuck.calls, 1);
}

// The real mount table and statvfs of this machine. Other work may write to the root file system
// while the test runs: the collector's free space must lie between `stat -f`'s reads just before
// and just after it, with slack.
TEST(DriveCollectorReal, RootMatchesStatF) {
    struct StatF {
        unsigned long long size = 0, blocks = 0, freeBlocks = 0;
    };
    // Fundamental block size, total and free blocks.
    const auto statF = []() -> std::optional<StatF> {
        const auto text = CollectorTest::Shell("stat -f -c '%S %b %f' /");
        if (!text)
            return std::nullopt;
        std::istringstream fields(*text);
        StatF read;
        if (!(fields >> read.size >> read.blocks >> read.freeBlocks))
            return std::nullopt;
        return read;
    };
    Util::UtilFactory factory;
    DriveCollector collector(factory);
    const auto rootDrive = [&collector]() -> std::optional<Data::DriveData> {
        const auto drives = collector.GetDrivesList();
        if (drives)
            for (const auto& drive : *drives)
                if (drive.mountPoint == "/")
                    return drive;
        return std::nullopt;
    };
    const auto root = rootDrive();
    if (!root) GTEST_SKIP() << "the root file system is of an excluded type here";
    EXPECT_TRUE(root->isSystem);
    const auto statRoot = statF();
    ASSERT_TRUE(statRoot);
    EXPECT_EQ(root->totalBytes, statRoot->size * statRoot->blocks);

    // A writer that frees space and fills it again between the reads can leave the collector's
    // read outside them: the three are read again until it lies between them.
    constexpr unsigned long long kSlack = 64ULL << 20;
    std::string reads;
    const bool between = Support::WaitUntil([&] {
        const auto before = statF();
        const auto drive = rootDrive();
        const auto after = statF();
        if (!before || !drive || !after) {
            reads = "a read failed";
            return false;
        }
        const unsigned long long first = before->size * before->freeBlocks;
        const unsigned long long last = after->size * after->freeBlocks;
        reads = std::to_string(first) + " before, " + std::to_string(drive->freeBytes) + " collected, " +
            std::to_string(last) + " after";
        return drive->freeBytes + kSlack >= std::min(first, last) && drive->freeBytes <= std::max(first, last) + kSlack;
    });
    EXPECT_TRUE(between) << reads;
}

// A read-only loop-mounted image in a private mount namespace, so the host's mounts stay untouched.
TEST(DriveCollectorReal, ReadOnlyLoopMount) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!CollectorTest::Shell("command -v mkfs.ext4 && test -e /dev/loop-control"))
        GTEST_SKIP() << "no mkfs.ext4 or loop devices";
    const Support::TempFolder dir;
    const std::string image = dir / "image";
    const std::string mountPoint = dir / "mnt";
    std::filesystem::create_directory(mountPoint);
    ASSERT_TRUE(CollectorTest::Shell("truncate -s 8M " + image + " && mkfs.ext4 -q " + image + " && echo ok"));

    const auto readOnlyMount = [&]() -> std::string {
        if (system(("mount -o loop,ro " + image + " " + mountPoint + " 2>/dev/null").c_str()) != 0) return "no mount";
        Util::UtilFactory factory;
        const auto drives = DriveCollector(factory).GetDrivesList();
        if (!drives) return "no list";
        for (const auto& drive : *drives) {
            if (drive.mountPoint != mountPoint) continue;
            return std::string(drive.isReadOnly ? "ro" : "rw") + " " + drive.fileSystemType + " " +
                   std::to_string(drive.totalBytes > 0);
        }
        return "not listed";
    };
    const auto privateMounts = [] { return Support::PrivateMounts().empty() ? std::string() : "no namespace"; };
    const std::string result = Support::RunInChild(privateMounts, readOnlyMount).text;
    if (result == "no namespace" || result == "no mount") GTEST_SKIP() << result;
    EXPECT_EQ(result, "ro ext4 1");
}

// Two FUSE file systems of the test in a private mount namespace, the first one's size query
// held: it is left out with its query still pending, the one after it is listed, and once the
// query is answered the first one is listed with its size.
TEST(DriveCollectorReal, AFuseMountWhoseSizeQueryHangs)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const Support::TempFolder dir;
    const auto lists = [&]() -> std::string {
        Support::FuseFiles stuck(dir / "stuck"), answering(dir / "answering");
        if (std::string error = stuck.Mount(); !error.empty())
            return "no fuse: " + error;
        if (std::string error = answering.Mount(); !error.empty())
            return "no fuse: " + error;
        answering.Release();
        Util::UtilFactory factory;
        DriveCollector collector(factory);
        // The test's mounts as "<name> <type> <total bytes>".
        const auto listed = [&] {
            std::string text;
            for (const auto& drive : collector.GetDrivesList().value_or(std::vector<Data::DriveData>{})) {
                if (drive.mountPoint.rfind(dir.Path() + "/", 0) != 0)
                    continue;
                text += drive.mountPoint.substr(dir.Path().size() + 1) + " " + drive.fileSystemType + " " +
                    std::to_string(drive.totalBytes) + "; ";
            }
            return text;
        };
        std::string result = listed();
        result += listed() + "held " + std::to_string(stuck.HeldSizeQueries()) + "; ";
        stuck.Release();
        std::string after;
        Support::WaitUntil([&] { return (after = listed()).find("stuck") != std::string::npos; });
        return result + after;
    };
    const auto privateMounts = [] { return Support::PrivateMounts().empty() ? std::string() : "no namespace"; };
    const std::string result = Support::RunInChild(privateMounts, lists).text;
    if (result == "no namespace" || result.rfind("no fuse", 0) == 0)
        GTEST_SKIP() << result;
    const std::string size = std::to_string(Support::FuseFiles::kSizeBlocks * Support::FuseFiles::kSizeBlockSize);
    EXPECT_EQ(result,
              "answering fuse.vexholm-test " + size + "; answering fuse.vexholm-test " + size +
                  "; held 1; stuck fuse.vexholm-test " + size + "; answering fuse.vexholm-test " + size + "; ");
}

// A FUSE file system of the test that answers each call 1.5 s after it came, many at once, as a
// share far away, kept busy by two readers whose calls pass its gate as a view's do: each list names
// it with its figures, its size query waiting for no call but its own.
TEST(DriveCollectorReal, ASlowShareBusyWithViewsIsListed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const Support::TempFolder dir;
    const auto lists = [&]() -> std::string {
        Support::FuseFiles share(dir / "share");
        if (std::string error = share.Mount(); !error.empty())
            return "no fuse: " + error;
        share.Release();
        Support::BusyReads readers(share.Path("plain"), 2);
        if (!readers.Started())
            return "the readers could not open their file";
        share.SetRequestLatency(std::chrono::milliseconds(1500));
        // Both readers are in slow reads from then on.
        const std::size_t before = readers.Reads();
        if (!Support::WaitUntil([&] { return readers.Reads() >= before + 4; }, std::chrono::seconds(120)))
            return "the readers made no slow reads";
        Util::UtilFactory factory;
        DriveCollector collector(factory);
        std::string text;
        for (int list = 0; list < 2; ++list) {
            for (const auto& drive : collector.GetDrivesList().value_or(std::vector<Data::DriveData>{})) {
                if (drive.mountPoint == dir / "share")
                    text += drive.fileSystemType + " " + std::to_string(drive.totalBytes) + " " +
                        std::to_string(drive.freeBytes) + "; ";
            }
        }
        return text + "refused " + std::to_string(readers.Refused());
    };
    const auto privateMounts = [] { return Support::PrivateMounts().empty() ? std::string() : "no namespace"; };
    const std::string result = Support::RunInChild(privateMounts, lists).text;
    if (result == "no namespace" || result.rfind("no fuse", 0) == 0)
        GTEST_SKIP() << result;
    const std::string figures = "fuse.vexholm-test " +
        std::to_string(Support::FuseFiles::kSizeBlocks * Support::FuseFiles::kSizeBlockSize) + " " +
        std::to_string(Support::FuseFiles::kSizeFreeBlocks * Support::FuseFiles::kSizeBlockSize) + "; ";
    EXPECT_EQ(result, figures + figures + "refused 0");
}

}  // namespace
