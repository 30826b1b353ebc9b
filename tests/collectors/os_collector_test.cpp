#include "collectors/os_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utmpx.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/collector_fakes.h"
#include "support/fakes.h"
#include "support/files.h"

namespace {

using Data::OsCollector;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using Clock = std::chrono::system_clock;

long long Seconds(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

long long Today() { return Seconds(Clock::now()) / 86400; }

class OsCollectorTest : public ::testing::Test {
protected:
    OsCollectorTest() {
        factory.makeSystemApi = [this]() -> std::unique_ptr<Util::ISystemApiWrapper> { return std::move(api); };
    }
    void SetFile(const std::string& path, const std::string& text) {
        std::lock_guard lock(factory.files->mutex);
        factory.files->files[path] = text;
    }

    Fake::UtilFactory factory;
    Fake::ProcessFactory processes{factory.processes};
    std::unique_ptr<NiceMock<Fake::SystemApiWrapper>> api = std::make_unique<NiceMock<Fake::SystemApiWrapper>>();
    NiceMock<Fake::SystemApiWrapper>& systemApi = *api;
};

TEST_F(OsCollectorTest, ReleaseFilesOfSeveralDistributions) {
    struct Case {
        std::map<std::string, std::string> files;
        std::string name;
        std::string version;
    };
    const Case cases[] = {
        {{{"/etc/os-release", "NAME=\"Example Linux\"\nPRETTY_NAME=\"Example Linux 1.0 (one)\"\nVERSION=\"1.0 (one)\"\n"}},
         "Example Linux 1.0 (one)",
         "1.0 (one)"},
        // Raspberry Pi OS, 32-bit.
        {{{"/etc/os-release", "PRETTY_NAME=\"Raspbian GNU/Linux 11 (bullseye)\"\nNAME=\"Raspbian GNU/Linux\"\n"
                              "VERSION_ID=\"11\"\nVERSION=\"11 (bullseye)\"\nID=raspbian\n"}},
         "Raspbian GNU/Linux 11 (bullseye)",
         "11 (bullseye)"},
        // Alpine has no VERSION line.
        {{{"/etc/os-release", "NAME=\"Alpine Linux\"\nID=alpine\nVERSION_ID=3.19.1\nPRETTY_NAME=\"Alpine Linux v3.19\"\n"}},
         "Alpine Linux v3.19",
         ""},
        // Unquoted values are not taken, and the other files are not consulted.
        {{{"/etc/os-release", "PRETTY_NAME=Plain\nVERSION=1\n"}, {"/etc/system-release", "Other 7\n"}}, "", ""},
        {{{"/etc/system-release", "CentOS Linux release 7.9.2009 (Core)\n"}}, "CentOS Linux release 7.9.2009 (Core)", ""},
        {{{"/etc/platform", "OpenWrt\n"}, {"/etc/version", " 23.05 \n"}}, "OpenWrt 23.05", "23.05"},
        {{{"/etc/platform", "Appliance\n"}}, "Appliance", ""},
        {{}, "", ""},
    };
    for (const auto& c : cases) {
        Fake::UtilFactory files;
        files.files->files = c.files;
        files.files->writeTimes["/"] = Clock::time_point(std::chrono::seconds(1600000000));
        OsCollector collector(files);
        const auto data = collector.GetOsData();
        ASSERT_TRUE(data);
        EXPECT_EQ(data->name, c.name);
        EXPECT_EQ(data->version, c.version);
        ASSERT_TRUE(data->installDate);
        EXPECT_EQ(Seconds(*data->installDate), 1600000000);
    }
}

TEST_F(OsCollectorTest, BootTimeIsSixtyFourBit) {
    struct Case {
        const char* stat;
        std::optional<long long> seconds;
    };
    const Case cases[] = {
        {"cpu  1 2 3 4\nbtime 1700000000\nprocesses 10\n", 1700000000LL},
        {"cpu  1 2 3 4\nbtime 4102444800\n", 4102444800LL},  // 2100-01-01: past 2038
        {"cpu  1 2 3 4\nbtime 99999999999999999999\n", std::nullopt},
        {"cpu  1 2 3 4\nbtime  1700000000\nbtime x\n", std::nullopt},
        {"cpu  1 2 3 4\n", std::nullopt},
    };
    OsCollector collector(factory);
    EXPECT_EQ(collector.GetBootTime(), std::nullopt);
    for (const auto& c : cases) {
        SetFile("/proc/stat", c.stat);
        const auto boot = collector.GetBootTime();
        ASSERT_EQ(boot.has_value(), c.seconds.has_value()) << c.stat;
        if (boot) {
            EXPECT_EQ(Seconds(*boot), *c.seconds);
        }
    }
}

TEST_F(OsCollectorTest, SystemDiskFromDf) {
    processes.Expect("df /", 0,
                     "Filesystem     1K-blocks    Used Available Use% Mounted on\n"
                     "/dev/mmcblk0p2  30398420 4297324  24843376  15% /\n");
    processes.Expect("df /", 1, "df: /: No such file\n");
    OsCollector collector(factory);
    EXPECT_EQ(collector.GetSystemDisk(), "/dev/mmcblk0p2");
    EXPECT_EQ(collector.GetSystemDisk(), std::nullopt);
}

TEST_F(OsCollectorTest, OrdinaryAccountsWithTheirShadowState) {
    SetFile("/etc/passwd",
            "root:x:0:0:root:/root:/bin/bash\n"
            "svc:x:999:999::/var/lib/svc:/usr/sbin/nologin\n"
            "pi:x:1000:1000:Pi User,,,:/home/pi:/bin/bash\n"
            "empty::1001:1001:No password field:/home/empty:/bin/sh\n"
            "locked:x:1002:1002::/home/locked:/bin/bash\n"
            "nopass:x:1003:1003::/home/nopass\n"
            "expired:x:1004:1004::/home/expired:/bin/bash\n"
            "gone:x:1005:1005::/home/gone:/bin/bash\n"
            "noshadow:x:1006:1006::/home/noshadow:/bin/bash\n"
            "edge:x:60000:60000::/home/edge:/bin/bash\n"
            "high:x:60001:60001::/home/high:/bin/bash\n"
            "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
            "broken:x:abc:1000::/home/broken:/bin/bash\n");
    const std::string later = std::to_string(Today() + 100);
    SetFile("/etc/shadow",
            "root:*:19000:0:99999:7:::\n"
            "pi:$6$salt$hash:19000:0:99999:7:::\n"
            "locked:!$6$salt$hash:19000:0:99999:7:::\n"
            "nopass::19000:0:99999:7:::\n"
            "expired:$6$salt$hash:19000:0:30:7:::\n"
            "gone:$6$salt$hash:19000:::::19001:\n"
            "edge:$6$salt$hash::::::" + later + ":\n");
    OsCollector collector(factory);
    const auto users = collector.GetUsers();
    ASSERT_TRUE(users);
    std::vector<std::string> names;
    for (const auto& user : *users) names.push_back(user.name);
    EXPECT_EQ(names, (std::vector<std::string>{"pi", "locked", "nopass", "expired", "gone", "noshadow", "edge"}));

    const auto& pi = users->at(0);
    EXPECT_EQ(pi.fullName, "Pi User,,,");
    EXPECT_EQ(pi.homeDirectory, "/home/pi");
    EXPECT_FALSE(pi.lockedOut);
    EXPECT_TRUE(pi.passwordRequired);
    EXPECT_FALSE(pi.passwordExpired);
    EXPECT_FALSE(pi.disabled);
    ASSERT_TRUE(pi.passwordLastSet);
    EXPECT_EQ(Seconds(*pi.passwordLastSet), 19000LL * 86400);

    EXPECT_TRUE(users->at(1).lockedOut);
    EXPECT_TRUE(users->at(1).passwordRequired);
    EXPECT_FALSE(users->at(2).passwordRequired);
    EXPECT_TRUE(users->at(3).passwordExpired);  // 19000 + 30 days lies in the past
    EXPECT_TRUE(users->at(4).disabled);
    EXPECT_FALSE(users->at(4).passwordExpired);  // no maximum age
    const auto& noshadow = users->at(5);
    EXPECT_TRUE(!noshadow.lockedOut && !noshadow.disabled && !noshadow.passwordExpired && noshadow.passwordRequired);
    EXPECT_EQ(noshadow.passwordLastSet, std::nullopt);
    EXPECT_FALSE(users->at(6).disabled);
    EXPECT_EQ(users->at(6).passwordLastSet, std::nullopt);
}

TEST_F(OsCollectorTest, AccountsWithoutShadowAccessKeepDefaults) {
    SetFile("/etc/passwd", "pi:x:1000:1000:Pi:/home/pi:/bin/bash\n");
    OsCollector collector(factory);
    const auto users = collector.GetUsers();
    ASSERT_TRUE(users);
    ASSERT_EQ(users->size(), 1u);
    EXPECT_TRUE(users->at(0).passwordRequired);
    EXPECT_FALSE(users->at(0).lockedOut);

    {
        std::lock_guard lock(factory.files->mutex);
        factory.files->files.erase("/etc/passwd");
    }
    EXPECT_EQ(OsCollector(factory).GetUsers(), std::nullopt);
}

TEST_F(OsCollectorTest, GroupsWithMembers) {
    SetFile("/etc/group",
            "root:x:0:\nadm:x:4:\nsudo:x:27:pi\nvideo:x:44:pi,kiosk\nnopw::45:pi\nodd:x:46:a:b\nbad:x:x1:pi\n");
    OsCollector collector(factory);
    const auto groups = collector.GetGroups();
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 3u);
    EXPECT_EQ(groups->at(0).name, "sudo");
    EXPECT_EQ(groups->at(0).groupId, "27");
    EXPECT_EQ(groups->at(0).members, "pi");
    EXPECT_EQ(groups->at(1).members, "pi,kiosk");
    EXPECT_EQ(groups->at(2).members, "a:b");
}

// Release files, account and group files may hold any bytes: the records keep their valid UTF-8.
// The shadow entry is still found under the account's own bytes.
TEST_F(OsCollectorTest, NamesFromTheSystemFilesAreValidUtf8) {
    SetFile("/etc/os-release", "PRETTY_NAME=\"Syst\xE8me 1\"\nVERSION=\"1 (\xFF)\"\n");
    SetFile("/etc/passwd", "j\xF6rg:x:1000:1000:J\xF6rg M\xFCller:/home/j\xF6rg:/bin/bash\n");
    SetFile("/etc/shadow", "j\xF6rg:!$6$salt$hash:19000:0:99999:7:::\n");
    SetFile("/etc/group", "caf\xE9:x:1000:j\xF6rg,ann\n");
    OsCollector collector(factory);
    const auto os = collector.GetOsData();
    ASSERT_TRUE(os);
    EXPECT_EQ(os->name, "Systme 1");
    EXPECT_EQ(os->version, "1 ()");
    const auto users = collector.GetUsers();
    ASSERT_TRUE(users);
    ASSERT_EQ(users->size(), 1u);
    EXPECT_EQ(users->at(0).name, "jrg");
    EXPECT_EQ(users->at(0).fullName, "Jrg Mller");
    EXPECT_EQ(users->at(0).homeDirectory, "/home/jrg");
    EXPECT_TRUE(users->at(0).lockedOut);
    const auto groups = collector.GetGroups();
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 1u);
    EXPECT_EQ(groups->at(0).name, "caf");
    EXPECT_EQ(groups->at(0).members, "jrg,ann");
}

TEST_F(OsCollectorTest, LastLoginSkipsRebootsAndTheLogHeader) {
    struct Case {
        std::string output;
        std::optional<std::string> user;
    };
    const Case cases[] = {
        {"pi       pts/0        10.0.0.5         Mon Mar  4 10:00   still logged in\n\nwtmp begins Mon Mar  4 09:00:00 2024\n",
         "pi"},
        {"reboot   system boot  6.1.21-v7+       Mon Mar  4 09:59   still running\n"
         "admin    tty1                          Mon Mar  4 09:00 - down   (00:58)\n",
         "admin"},
        {"reboot   system boot  6.1.21-v7+       Mon Mar  4 09:59   still running\n\nwtmp begins Mon Mar  4 09:00:00 2024\n",
         std::nullopt},
        {"\nwtmp begins Tue May 20 00:00:00 2025\n", std::nullopt},
    };
    for (const auto& c : cases) {
        Fake::UtilFactory own;
        Fake::ProcessFactory(own.processes).Expect("last -n 20", 0, c.output);
        EXPECT_EQ(OsCollector(own).GetLastLogin(), c.user) << c.output;
    }
    processes.Expect("last -n 20", 1, "last: cannot open /var/log/wtmp\n");
    EXPECT_EQ(OsCollector(factory).GetLastLogin(), std::nullopt);
}

utmpx Record(short type, const char* user, const char* line, const char* host, pid_t pid, int seconds) {
    utmpx record{};
    record.ut_type = type;
    strncpy(record.ut_user, user, sizeof record.ut_user);
    strncpy(record.ut_line, line, sizeof record.ut_line);
    strncpy(record.ut_host, host, sizeof record.ut_host);
    record.ut_pid = pid;
    record.ut_tv.tv_sec = seconds;
    return record;
}

TEST_F(OsCollectorTest, SessionsFromTheLoginRecords) {
    std::vector<utmpx> records = {
        Record(BOOT_TIME, "reboot", "~", "6.1.21", 0, 1700000000),
        Record(USER_PROCESS, "pi", ":0", ":0", 800, 1700000100),
        Record(USER_PROCESS, "pi", "pts/1", "10.0.0.5", 900, 1700000200),
        Record(USER_PROCESS, "admin", "tty1", "", 901, 0),
        Record(USER_PROCESS, "kiosk", "tty2", "tty2", 902, 1700000300),
        Record(LOGIN_PROCESS, "LOGIN", "tty3", "", 903, 1700000400),
        Record(USER_PROCESS, "", "tty4", "", 904, 1700000500),
        Record(USER_PROCESS, "ghost", "~", "", 905, 1700000600),
    };
    // A user name that fills its field without a NUL.
    records.push_back(Record(USER_PROCESS, "", "pts/2", "", 906, 1700000700));
    memset(records.back().ut_user, 'u', sizeof records.back().ut_user);
    std::size_t next = 0;
    EXPECT_CALL(systemApi, setutxent()).WillOnce(Invoke([&] { next = 0; }));
    EXPECT_CALL(systemApi, getutxent()).WillRepeatedly(Invoke([&]() -> utmpx* {
        return next < records.size() ? &records[next++] : nullptr;
    }));
    EXPECT_CALL(systemApi, endutxent()).Times(1);
    factory.files->writeTimes["/dev/pts/1"] = Clock::time_point(std::chrono::seconds(1700000250));

    OsCollector collector(factory);
    const auto sessions = collector.GetLoggedInUsers();
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 5u);

    const auto& local = sessions->at(0);
    EXPECT_EQ(local.sessionId, 800);
    EXPECT_EQ(local.userName, "pi");
    EXPECT_EQ(local.displayName, "pi - Current Display");
    EXPECT_EQ(local.clientName, "Local");
    EXPECT_EQ(local.sessionName, ":0");
    EXPECT_EQ(local.state, "Active");
    EXPECT_EQ(Seconds(*local.logonTime), 1700000100);

    const auto& remote = sessions->at(1);
    EXPECT_EQ(remote.displayName, "pi - pts/1");
    EXPECT_EQ(remote.clientName, "10.0.0.5");
    EXPECT_EQ(remote.sessionName, "pts/1");
    ASSERT_TRUE(remote.lastInputTime);
    EXPECT_EQ(Seconds(*remote.lastInputTime), 1700000250);

    const auto& console = sessions->at(2);
    EXPECT_EQ(console.displayName, "admin - tty1");
    EXPECT_EQ(console.clientName, "Local");
    EXPECT_EQ(console.logonTime, std::nullopt);
    EXPECT_EQ(console.lastInputTime, std::nullopt);

    EXPECT_EQ(sessions->at(3).displayName, "kiosk - Current Display");
    EXPECT_EQ(sessions->at(4).userName, std::string(sizeof records.back().ut_user, 'u'));
}

TEST_F(OsCollectorTest, ScanIsEndedAfterAFailure) {
    EXPECT_CALL(systemApi, getutxent()).WillOnce(Invoke([]() -> utmpx* { throw std::runtime_error("broken"); }));
    EXPECT_CALL(systemApi, endutxent()).Times(1);
    OsCollector collector(factory);
    EXPECT_EQ(collector.GetLoggedInUsers(), std::nullopt);
}

TEST(OsCollectorSessions, ConcurrentScansDoNotOverlap) {
    std::atomic<int> open{0};
    std::atomic<int> overlaps{0};
    auto makeApi = [&]() -> std::unique_ptr<Util::ISystemApiWrapper> {
        auto api = std::make_unique<NiceMock<Fake::SystemApiWrapper>>();
        auto record = std::make_shared<utmpx>(Record(USER_PROCESS, "pi", "pts/0", "10.0.0.5", 1, 1700000000));
        auto position = std::make_shared<int>(0);
        ON_CALL(*api, setutxent()).WillByDefault(Invoke([&, position] {
            if (open.fetch_add(1) != 0) ++overlaps;
            *position = 0;
        }));
        ON_CALL(*api, getutxent()).WillByDefault(Invoke([record, position]() -> utmpx* {
            std::this_thread::yield();
            return (*position)++ < 3 ? record.get() : nullptr;
        }));
        ON_CALL(*api, endutxent()).WillByDefault(Invoke([&] { --open; }));
        return api;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            Fake::UtilFactory factory;
            factory.makeSystemApi = makeApi;
            OsCollector collector(factory);
            for (int i = 0; i < 200; ++i) {
                const auto sessions = collector.GetLoggedInUsers();
                if (!sessions || sessions->size() != 3) ++overlaps;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps, 0);
}

// The real machine.
TEST(OsCollectorReal, AgreesWithTheSystemTools) {
    CollectorTest::RealFactory factory;
    OsCollector collector(factory);

    const auto os = collector.GetOsData();
    ASSERT_TRUE(os);
    if (const auto pretty = CollectorTest::Shell(". /etc/os-release && printf '%s' \"$PRETTY_NAME\"")) {
        EXPECT_EQ(os->name, *pretty);
    }

    const auto boot = collector.GetBootTime();
    const auto booted = CollectorTest::Shell("date -d \"$(uptime -s)\" +%s");
    ASSERT_TRUE(boot);
    ASSERT_TRUE(booted);
    EXPECT_LE(std::llabs(Seconds(*boot) - std::stoll(*booted)), 1);

    EXPECT_EQ(collector.GetSystemDisk(), CollectorTest::Shell("df / | awk 'NR == 2 {print $1}'"));

    // The login records, where this machine keeps them.
    const auto sessions = collector.GetLoggedInUsers();
    ASSERT_TRUE(sessions);
    const auto who = CollectorTest::Shell("who | wc -l");
    ASSERT_TRUE(who);
    EXPECT_EQ(sessions->size(), std::stoul(*who));
}

// Accounts made with the shadow tools in a private root, compared with what the tools report.
TEST(OsCollectorReal, AccountsMatchPasswdAndChage) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for chage --root";
    if (!CollectorTest::Shell("command -v useradd && command -v chage && command -v passwd"))
        GTEST_SKIP() << "shadow tools missing";
    const Support::TempFolder folder;
    const std::filesystem::path root = folder.Path();
    const std::string r = root.string();
    std::filesystem::create_directories(root / "etc");
    ASSERT_TRUE(CollectorTest::Shell(
        "cd " + r + " && printf 'root:x:0:0:root:/root:/bin/bash\\n' > etc/passwd"
        " && printf 'root:*:19000:0:99999:7:::\\n' > etc/shadow && printf 'root:x:0:\\nusers:x:100:\\n' > etc/group"
        " && printf 'root:*::\\nusers:*::\\n' > etc/gshadow && chmod 600 etc/shadow etc/gshadow && echo ok"));
    const std::string add = "useradd -P " + r + " -M -N -g users ";
    ASSERT_TRUE(CollectorTest::Shell(add + "-c 'Locked Person' -d /home/locked -p '$6$s$h' locked && usermod -P " + r +
                                     " -L locked && chage -R " + r + " -d 2020-01-01 -M 30 locked && echo ok"));
    ASSERT_TRUE(CollectorTest::Shell(add + "-d /home/open -p '$6$s$h' open && chage -R " + r +
                                     " -d 2021-06-01 -M 99999 -E 2000-01-01 open && echo ok"));
    ASSERT_TRUE(CollectorTest::Shell(add + "-d /home/nopass nopass && usermod -P " + r + " -p '' nopass && echo ok"));

    CollectorTest::RealFactory factory;
    factory.fileRoot = root;
    const auto users = OsCollector(factory).GetUsers();
    ASSERT_TRUE(users);
    ASSERT_EQ(users->size(), 3u);
    const long long today = Today();
    for (const auto& user : *users) {
        SCOPED_TRACE(user.name);
        // "name status last-change minimum maximum warning inactivity"
        const auto status = CollectorTest::Shell("LC_ALL=C passwd -R " + r + " -S " + user.name);
        ASSERT_TRUE(status);
        std::istringstream fields(*status);
        std::string name, state, changed;
        long long minimum = 0, maximum = 0;
        fields >> name >> state >> changed >> minimum >> maximum;
        EXPECT_EQ(user.lockedOut, state == "L");
        EXPECT_EQ(user.passwordRequired, state != "NP");
        ASSERT_TRUE(user.passwordLastSet);
        EXPECT_EQ(Util::FormatTime(*user.passwordLastSet, "%Y-%m-%d"), changed);

        const auto expires = CollectorTest::Shell("LC_ALL=C chage -R " + r + " -l " + user.name +
                                                  " | sed -n 's/^Password expires[^:]*: //p'");
        const auto accountExpires = CollectorTest::Shell("LC_ALL=C chage -R " + r + " -l " + user.name +
                                                         " | sed -n 's/^Account expires[^:]*: //p'");
        ASSERT_TRUE(expires && accountExpires);
        auto day = [](const std::string& date) {
            return std::stoll(CollectorTest::Shell("date -u -d '" + date + "' +%s").value_or("0")) / 86400;
        };
        EXPECT_EQ(user.passwordExpired, *expires != "never" && day(*expires) < today) << *expires;
        EXPECT_EQ(user.disabled, *accountExpires != "never" && day(*accountExpires) < today) << *accountExpires;
    }
    EXPECT_EQ(users->at(0).fullName, "Locked Person");
    EXPECT_EQ(users->at(0).homeDirectory, "/home/locked");
    EXPECT_TRUE(users->at(0).passwordExpired);
    EXPECT_TRUE(users->at(1).disabled);
    EXPECT_FALSE(users->at(2).passwordRequired);
}

}  // namespace
