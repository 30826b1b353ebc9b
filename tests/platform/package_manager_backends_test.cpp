// The six back-ends against recorded tool output, through the facade and a replaying process factory.
// The recordings are in the shape the real tools print (apt, dpkg, dnf, zypper and pacman were
// captured on Debian; yum, slackpkg and pkg follow their documented output).
#include <gtest/gtest.h>

#include <tuple>

#include "platform/package_manager.h"
#include "support/fakes.h"

namespace {

using Row = std::tuple<std::string, std::string, int>;

std::vector<Row> Rows(const std::optional<std::vector<Util::Package>>& packages) {
    std::vector<Row> rows;
    for (const auto& p : packages.value()) rows.emplace_back(p.name, p.version, 0);
    return rows;
}

std::vector<Row> Rows(const std::optional<std::vector<Util::PackageUpdate>>& updates) {
    std::vector<Row> rows;
    for (const auto& u : updates.value()) rows.emplace_back(u.name, u.version, static_cast<int>(u.severity));
    return rows;
}

constexpr int kUnspecified = 0, kLow = 1, kModerate = 2, kImportant = 3, kCritical = 4;

// One host with the given tools; the facade is built after the test has set up the fakes.
class Host {
public:
    explicit Host(const std::map<std::string, std::string>& executables) {
        for (const auto& [name, path] : executables) processes.AddExecutable(name, path);
    }
    Host(const char* name, const char* path) { processes.AddExecutable(name, path); }
    Util::PackageManager& Manager() {
        if (!manager_) manager_ = std::make_unique<Util::PackageManager>(factory);
        return *manager_;
    }

    Fake::UtilFactory factory;
    Fake::ProcessFactory processes{factory.processes};
    Fake::FileSystem files{factory.files};

private:
    std::unique_ptr<Util::PackageManager> manager_;
};

// ---------------------------------------------------------------- apt and dpkg

const char* kAptWarning = "\nWARNING: apt does not have a stable CLI interface. Use with caution in scripts.\n\n";

const std::string kAptUpgradable = std::string(kAptWarning) + R"(Listing...
dpkg/oldstable 1.21.23 amd64 [upgradable from: 1.21.22]
apt-transport-https/oldstable-security,oldstable-security 2.6.2 all [upgradable from: 2.6.1]
apt/oldstable-security 2.6.2 amd64 [upgradable from: 2.6.1]
bash/oldstable 5.2.15-2+b13 amd64 [upgradable from: 5.2.15-2+b8]
bash/oldstable-security 5.2.15-2+b99 amd64 [upgradable from: 5.2.15-2+b8]
N: There is 1 additional version. Please use the '-a' switch to see it
)";

const std::string kDpkgList = R"(Desired=Unknown/Install/Remove/Purge/Hold
| Status=Not/Inst/Conf-files/Unpacked/halF-conf/Half-inst/trig-aWait/Trig-pend
|/ Err?=(none)/Reinst-required (Status,Err: uppercase=bad)
||/ Name                 Version         Architecture Description
+++-====================-===============-============-=================================
ii  adduser              3.134           all          add and remove users and groups
rc  libold1:amd64        1.0-1           amd64        removed, configuration kept
iU  halfway              2.0-1           amd64        unpacked, not configured
ii  libexample           2.0~RC1-1       amd64        an upper-case version
ii  zlib1g:amd64         1:1.2.13.dfsg-1 amd64        compression library - runtime
)";

const std::string kAptDryRun = std::string(kAptWarning) + R"(Reading package lists...
Building dependency tree...
Reading state information...
Calculating upgrade...
The following packages will be upgraded:
  base-files libgcrypt20 libnew
Inst base-files [12.4+deb12u11] (12.4+deb12u15 Debian:12.15/oldstable [amd64])
Conf base-files (12.4+deb12u15 Debian:12.15/oldstable [amd64])
Inst libgcrypt20 [1.10.1-3] (1.10.1-3+deb12u1 Debian:12.15/oldstable, Debian-Security:12/oldstable-security [amd64])
Inst libnew (3.0-1 Debian:12.15/oldstable [amd64])
)";

Host AptHost() { return Host({{"apt", "/usr/bin/apt"}, {"dpkg", "/usr/bin/dpkg"}}); }

TEST(AptBackend, UpdatesFromAptListWithSecurityOriginsImportant) {
    Host host = AptHost();
    host.processes.Expect("/usr/bin/apt list --upgradable", 0, kAptUpgradable);
    EXPECT_EQ(Rows(host.Manager().GetAvailableUpdates()),
              (std::vector<Row>{{"apt", "2.6.2", kImportant},
                                {"apt-transport-https", "2.6.2", kImportant},
                                {"bash", "5.2.15-2+b13", kLow},
                                {"dpkg", "1.21.23", kLow}}));
}

TEST(AptBackend, InstalledFromAptListKeepsCaseAndNeedsNoDpkg) {
    Host host = AptHost();
    host.processes.Expect("/usr/bin/apt list --installed", 0,
                          std::string(kAptWarning) +
                              "Listing...\nadduser/oldstable,now 3.134 all [installed,automatic]\n"
                              "libExample/now 2.0~RC1-1 amd64 [installed,local]\n");
    EXPECT_EQ(Rows(host.Manager().GetInstalledPackages()),
              (std::vector<Row>{{"adduser", "3.134", 0}, {"libExample", "2.0~RC1-1", 0}}));
    EXPECT_EQ(host.processes.Commands(), (std::vector<std::string>{"/usr/bin/apt list --installed"}));
}

TEST(AptBackend, AptListWithNothingMatchingIsAnEmptyListWithoutFallback) {
    Host host = AptHost();
    host.processes.Expect("/usr/bin/apt list --upgradable", 0, std::string(kAptWarning) + "Listing...\n");
    EXPECT_TRUE(host.Manager().GetAvailableUpdates().value().empty());
    EXPECT_EQ(host.processes.Commands().size(), 1u);
}

TEST(AptBackend, InstalledFallsBackToDpkgOnlyForIiRows) {
    for (bool startFails : {false, true}) {
        Host host = AptHost();
        if (startFails) host.processes.ExpectStartFailure("/usr/bin/apt list --installed");
        else host.processes.Expect("/usr/bin/apt list --installed", 100, "E: Could not open lock file\n");
        host.processes.Expect("/usr/bin/dpkg --list", 0, kDpkgList);
        EXPECT_EQ(Rows(host.Manager().GetInstalledPackages()),
                  (std::vector<Row>{{"adduser", "3.134", 0},
                                    {"libexample", "2.0~rc1-1", 0},
                                    {"zlib1g:amd64", "1:1.2.13.dfsg-1", 0}}));
    }
}

TEST(AptBackend, UpdatesFallBackToTheDryRun) {
    Host host = AptHost();
    host.processes.Expect("/usr/bin/apt list --upgradable", 1, "");
    host.processes.Expect("/usr/bin/apt --simulate upgrade", 0, kAptDryRun);
    EXPECT_EQ(Rows(host.Manager().GetAvailableUpdates()),
              (std::vector<Row>{{"base-files", "12.4+deb12u15", kLow}, {"libgcrypt20", "1.10.1-3+deb12u1", kImportant}}));
}

TEST(AptBackend, FailedFallbacksTellNothing) {
    Host host = AptHost();
    host.processes.Expect("/usr/bin/apt list --installed", 1, "");
    host.processes.Expect("/usr/bin/apt list --upgradable", 1, "");
    host.processes.Expect("/usr/bin/dpkg --list", 2, "");
    host.processes.ExpectStartFailure("/usr/bin/apt --simulate upgrade");
    EXPECT_FALSE(host.Manager().GetInstalledPackages().has_value());
    EXPECT_FALSE(host.Manager().GetAvailableUpdates().has_value());
}

TEST(AptBackend, InstallRunsAptNonInteractively) {
    Host host = AptHost();
    host.processes.Expect("/usr/bin/apt install -y dmidecode", 0, "");
    host.processes.Expect("/usr/bin/apt install -y nosuch", 100, "E: Unable to locate package nosuch\n");
    EXPECT_TRUE(host.Manager().Install("dmidecode"));
    EXPECT_FALSE(host.Manager().Install("nosuch"));
}

TEST(AptBackend, RebootFlagFileAnswersEvenWhenEmpty) {
    Host host = AptHost();
    EXPECT_EQ(host.Manager().IsRebootRequired(), std::optional<bool>(false));
    host.files.WriteFile("/var/run/reboot-required", "");
    EXPECT_EQ(host.Manager().IsRebootRequired(), std::optional<bool>(true));
    EXPECT_TRUE(host.processes.Commands().empty());
}

// Names that could become an option or shell syntax never reach a command, with any back-end.
TEST(PackageInstall, OnlyPlainNamesReachTheTool) {
    const std::vector<std::map<std::string, std::string>> tools = {
        {{"apt", "/usr/bin/apt"}, {"dpkg", "/usr/bin/dpkg"}}, {{"dnf", "/usr/bin/dnf"}},
        {{"zypper", "/usr/bin/zypper"}},                      {{"pacman", "/usr/bin/pacman"}},
        {{"slackpkg", "/usr/sbin/slackpkg"}},                  {{"pkg", "/usr/sbin/pkg"}},
    };
    const std::vector<std::string> hostile = {
        "", "-oAPT::Update::Pre-Invoke::=touch /tmp/x", "--root=/tmp", "a b", "x;reboot", "$(id)", "`id`",
        "x|sh", "x&", "x>y", "dmidecode\n", "../x", "/tmp/x.rpm", "x\\y", "'x'", "*"};
    for (const auto& executables : tools) {
        Host host(executables);
        host.processes.Expect("/usr/sbin/pkg --version", 0, "1.20.9\n");
        host.Manager();
        const std::size_t probes = host.processes.Commands().size();
        for (const std::string& name : hostile) EXPECT_FALSE(host.Manager().Install(name)) << name;
        EXPECT_EQ(host.processes.Commands().size(), probes);
        for (const std::string name : {"dmidecode", "libstdc++6", "python3.11", "zlib1g:amd64", "R-core", "gtk+3.0"})
            host.Manager().Install(name);
        EXPECT_EQ(host.processes.Commands().size(), probes + 6);
    }
}

// ---------------------------------------------------------------- dnf and yum

const char* kDnfInstalled = R"(Installed Packages
bash.x86_64                             5.2.15-3.fc38                   @anaconda
glibc.i686                              2.37-4.fc38                     @updates
glibc.x86_64                            2.37-4.fc38                     @updates
kernel-core.x86_64                      6.2.9-300.fc38                  @anaconda
noversiondot.noarch                     7-1                             @anaconda
)";

const char* kDnfCheckUpdate = R"(Last metadata expiration check: 0:00:01 ago on Thu 18 Apr 2024 14:23:37 CEST.

bash.x86_64                             5.2.15-5.fc38                   updates
openssl-libs.x86_64                     1:3.0.9-2.fc38                  updates
vim-data.noarch                         2:9.0.1592-1.fc38               updates
zsh.x86_64                              5.9-5.fc38                      updates
Obsoleting Packages
kernel-core.x86_64                      6.8.7-100.fc38                  updates
    kernel-core.x86_64                  6.2.9-300.fc38                  @anaconda
)";

const char* kDnfUpdateInfo = R"(Last metadata expiration check: 0:00:01 ago on Thu 18 Apr 2024 14:23:37 CEST.
FEDORA-2024-1a2b3c4d5e bugfix         bash-5.2.15-5.fc38.x86_64
FEDORA-2024-0f0f0f0f0f Important/Sec. bash-5.2.15-5.fc38.x86_64
FEDORA-2024-aaaaaaaaaa Critical/Sec.  openssl-libs-1:3.0.9-2.fc38.x86_64
FEDORA-2024-bbbbbbbbbb enhancement    vim-data-2:9.0.1592-1.fc38.noarch
FEDORA-2024-cccccccccc newpackage     kernel-core-6.8.7-100.fc38.x86_64
FEDORA-2024-dddddddddd Low/Sec.       zsh-5.9-4.fc38.x86_64
)";

TEST(DnfBackend, InstalledWithoutArchitectureFirstLineWins) {
    Host host("dnf", "/usr/bin/dnf");
    host.processes.Expect("/usr/bin/dnf list installed", 0, kDnfInstalled);
    EXPECT_EQ(Rows(host.Manager().GetInstalledPackages()),
              (std::vector<Row>{{"bash", "5.2.15-3.fc38", 0}, {"glibc", "2.37-4.fc38", 0}, {"kernel-core", "6.2.9-300.fc38", 0}}));
}

TEST(DnfBackend, UpdatesTakeTheSeverityOfAdvisoriesThatNameTheArchitecture) {
    Host host("dnf", "/usr/bin/dnf");
    host.processes.Expect("/usr/bin/dnf check-update", 100, kDnfCheckUpdate);
    host.processes.Expect("/usr/bin/dnf updateinfo list", 0, kDnfUpdateInfo);
    EXPECT_EQ(Rows(host.Manager().GetAvailableUpdates()),
              (std::vector<Row>{{"bash", "5.2.15-5.fc38", kImportant},  // the last advisory line wins
                                {"kernel-core", "6.8.7-100.fc38", kUnspecified},
                                {"openssl-libs", "1:3.0.9-2.fc38", kCritical},
                                {"vim-data", "2:9.0.1592-1.fc38", kLow},
                                {"zsh", "5.9-5.fc38", kUnspecified}}));  // advisory for another version
    EXPECT_EQ(host.processes.Commands(),
              (std::vector<std::string>{"/usr/bin/dnf check-update", "/usr/bin/dnf updateinfo list"}));
}

TEST(DnfBackend, AdvisoriesWithoutArchitectureStillJoin) {
    Host host("yum", "/usr/bin/yum");
    host.processes.Expect("/usr/bin/yum check-update", 100, "bash.x86_64   5.2.15-5.el9   baseos\n");
    host.processes.Expect("/usr/bin/yum updateinfo list", 0, "RHSA-2024:1 moderate/sec. bash-5.2.15-5.el9\n");
    EXPECT_EQ(Rows(host.Manager().GetAvailableUpdates()), (std::vector<Row>{{"bash", "5.2.15-5.el9", kModerate}}));
}

TEST(DnfBackend, CheckUpdateExitCodes) {
    Host host("dnf", "/usr/bin/dnf");
    host.processes.Expect("/usr/bin/dnf check-update", 0, "Last metadata expiration check: 0:00:01 ago.\n");
    host.processes.Expect("/usr/bin/dnf check-update", 1, "Error: Failed to download metadata for repo 'fedora'\n");
    host.processes.Expect("/usr/bin/dnf updateinfo list", 0, "");
    EXPECT_TRUE(host.Manager().GetAvailableUpdates().value().empty());
    EXPECT_FALSE(host.Manager().GetAvailableUpdates().has_value());
}

TEST(DnfBackend, FailedAdvisoryListLeavesUpdatesUnspecified) {
    Host host("dnf", "/usr/bin/dnf");
    host.processes.Expect("/usr/bin/dnf check-update", 100, kDnfCheckUpdate);
    host.processes.Expect("/usr/bin/dnf updateinfo list", 1, "Error: something\n");
    for (const Row& row : Rows(host.Manager().GetAvailableUpdates())) EXPECT_EQ(std::get<2>(row), kUnspecified);
}

TEST(DnfBackend, RebootOnlyWhenTheToolSaysSo) {
    struct Case {
        int exitCode;
        const char* output;
        bool reboot;
    };
    const Case cases[] = {
        {1,
         "Core libraries or services have been updated since boot-up:\n  * kernel\n\n"
         "Reboot is required to fully utilize these updates.\nMore information: https://access.redhat.com/solutions/27943\n",
         true},
        {0, "No core libraries or services have been updated since boot-up.\nReboot should not be necessary.\n", false},
        // Recorded from Debian's dnf, which lacks the plugin.
        {1,
         "No such command: needs-restarting. Please use /usr/bin/dnf --help\n"
         "It could be a DNF plugin command, try: \"dnf install 'dnf-command(needs-restarting)'\"\n",
         false},
    };
    for (const Case& c : cases) {
        Host host({{"dnf", "/usr/bin/dnf"}, {"yum", "/usr/bin/yum"}});
        host.processes.Expect("/bin/sh -c /usr/bin/dnf needs-restarting -r", c.exitCode, c.output);
        EXPECT_EQ(host.Manager().IsRebootRequired(), std::optional<bool>(c.reboot)) << c.output;
    }
    Host host("dnf", "/usr/bin/dnf");
    host.processes.ExpectStartFailure("/bin/sh -c /usr/bin/dnf needs-restarting -r");
    EXPECT_FALSE(host.Manager().IsRebootRequired().has_value());
}

TEST(DnfBackend, AdvisoryTypesMapByTheTable) {
    const std::pair<const char*, int> types[] = {
        {"enhancement", kLow},          {"bugfix", kModerate},          {"Low/Sec.", kLow},
        {"Moderate/Sec.", kModerate},   {"IMPORTANT/SEC.", kImportant}, {"critical/sec.", kCritical},
        {"security", kUnspecified},     {"newpackage", kUnspecified},
    };
    for (const auto& [type, severity] : types) {
        Host host("dnf", "/usr/bin/dnf");
        host.processes.Expect("/usr/bin/dnf check-update", 100, "bash.x86_64  5.2.15-5.fc38  updates\n");
        host.processes.Expect("/usr/bin/dnf updateinfo list", 0,
                              std::string("FEDORA-1 ") + type + " bash-5.2.15-5.fc38.x86_64\n");
        EXPECT_EQ(Rows(host.Manager().GetAvailableUpdates()), (std::vector<Row>{{"bash", "5.2.15-5.fc38", severity}}))
            << type;
    }
}

// ---------------------------------------------------------------- zypper

const char* kZypperInstalled = R"(Loading repository data...
Reading installed packages...
S  | Repository | Name             | Version        | Arch
---+------------+------------------+----------------+-------
i+ | vextest    | vexbar           | 2.0-1          | noarch
i  | @System    | vexdep           | 1.5-3.1        | x86_64
i  | repo-oss   | vexdep           | 1.4-1.1        | x86_64
v  | repo-oss   | vexfoo           | 1.1-1          | x86_64
i+ | vextest    | vexfoo           | 1.0-1          | x86_64
ix | vextest    | vexodd           | 1.0-1          | x86_64
)";

const char* kZypperPatches = R"(Loading repository data...
Reading installed packages...

Repository | Name                     | Category    | Severity    | Interactive | Status | Summary
-----------+--------------------------+-------------+-------------+-------------+--------+-----------------------
repo-upd   | openSUSE-2024-101        | security    | important   | ---         | needed | Security update for vexfoo
repo-upd   | openSUSE-2024-102        | recommended | moderate    | ---         | needed | Recommended update
repo-upd   | openSUSE-2024-103        | security    | Critical    | ---         | needed | Kernel
repo-upd   | openSUSE-2024-104        | optional    | unspecified | ---         | needed | Optional
repo-upd   | vexbar                   | recommended | low         | ---         | needed | No inner hyphen
repo-upd   | vex-clash                | recommended | low         | ---         | needed | Same name as a package

Found 5 applicable patches:
)";

const char* kZypperUpdates = R"(Loading repository data...
Reading installed packages...
S | Repository | Name      | Current Version | Available Version | Arch
--+------------+-----------+-----------------+-------------------+-------
v | vextest    | vexfoo    | 1.0-1           | 1.1-1             | x86_64
v | vextest    | vex-clash | 1.0-1           | 1.1-1             | x86_64
v | vextest    | nodots    | 1-1             | 1.1-1             | x86_64
v | vextest    | nodots2   | 1.0-1           | 2-1               | x86_64
)";

TEST(ZypperBackend, InstalledRowsIncludeThoseInstalledOnRequest) {
    Host host("zypper", "/usr/bin/zypper");
    host.processes.Expect("/usr/bin/zypper packages --installed-only", 0, kZypperInstalled);
    EXPECT_EQ(Rows(host.Manager().GetInstalledPackages()),
              (std::vector<Row>{{"vexbar", "2.0-1", 0}, {"vexdep", "1.5-3.1", 0}, {"vexfoo", "1.0-1", 0}}));
}

TEST(ZypperBackend, UpdatesArePatchesFirstThenPackagesAsLow) {
    Host host("zypper", "/usr/bin/zypper");
    host.processes.Expect("/usr/bin/zypper list-patches", 0, kZypperPatches);
    host.processes.Expect("/usr/bin/zypper list-updates", 0, kZypperUpdates);
    EXPECT_EQ(Rows(host.Manager().GetAvailableUpdates()),
              (std::vector<Row>{{"openSUSE-2024-101", "", kImportant},
                                {"openSUSE-2024-102", "", kModerate},
                                {"openSUSE-2024-103", "", kCritical},
                                {"openSUSE-2024-104", "", kUnspecified},
                                {"vex-clash", "", kLow},
                                {"vexfoo", "1.1-1", kLow}}));
}

TEST(ZypperBackend, EitherFailedListingTellsNothing) {
    for (int failing : {0, 1}) {
        Host host("zypper", "/usr/bin/zypper");
        host.processes.Expect("/usr/bin/zypper list-patches", failing == 0 ? 6 : 0, kZypperPatches);
        host.processes.Expect("/usr/bin/zypper list-updates", failing == 1 ? 6 : 0, kZypperUpdates);
        EXPECT_FALSE(host.Manager().GetAvailableUpdates().has_value());
    }
}

TEST(ZypperBackend, InstallAndRebootMarker) {
    Host host("zypper", "/usr/bin/zypper");
    host.processes.Expect("/usr/bin/zypper -n install dmidecode", 0, "");
    EXPECT_TRUE(host.Manager().Install("dmidecode"));
    EXPECT_EQ(host.Manager().IsRebootRequired(), std::optional<bool>(false));
    host.files.WriteFile("/boot/do_purge_kernels", "");
    EXPECT_EQ(host.Manager().IsRebootRequired(), std::optional<bool>(true));
}

// ---------------------------------------------------------------- pacman

TEST(PacmanBackend, InstalledSortedByteWiseFirstLineWins) {
    Host host("pacman", "/usr/bin/pacman");
    host.processes.Expect("/usr/bin/pacman -Q", 0,
                          "vexfoo 1.0-1\nlinux 6.8.7.arch1-1\nPython-Xlib 0.33-1\nvexfoo 9.9-9\nnodash 1.0\n");
    EXPECT_EQ(Rows(host.Manager().GetInstalledPackages()),
              (std::vector<Row>{{"Python-Xlib", "0.33-1", 0}, {"linux", "6.8.7.arch1-1", 0}, {"vexfoo", "1.0-1", 0}}));
}

TEST(PacmanBackend, UpdatesAndNothingOutOfDate) {
    Host host("pacman", "/usr/bin/pacman");
    host.processes.Expect("/usr/bin/pacman -Qu", 0, "vexfoo 1.0-1 -> 1.1-1\nlinux 6.8.7.arch1-1 -> 6.8.8.arch1-1\n");
    host.processes.Expect("/usr/bin/pacman -Qu", 1, "");  // as pacman prints when all is current
    host.processes.Expect("/usr/bin/pacman -Qu", 1, "error: could not open file /var/lib/pacman/local/ALPM_DB_VERSION\n");
    EXPECT_EQ(Rows(host.Manager().GetAvailableUpdates()),
              (std::vector<Row>{{"linux", "6.8.8.arch1-1", kUnspecified}, {"vexfoo", "1.1-1", kUnspecified}}));
    EXPECT_TRUE(host.Manager().GetAvailableUpdates().value().empty());
    EXPECT_FALSE(host.Manager().GetAvailableUpdates().has_value());
}

TEST(PacmanBackend, RebootComparesKernelAndPackageAlikeInDotsAndDashes) {
    struct Case {
        const char* uname;
        std::optional<bool> reboot;
    };
    const Case cases[] = {
        {"6.8.7-arch1-1\n", false},
        {"6.8.7-ARCH1-1 \n", false},
        {"6.8.7-arch1-1-custom\n", false},
        {"6.8.6-arch1-1\n", true},
        {"6.8.7-arch2-1\n", true},
    };
    for (const Case& c : cases) {
        Host host("pacman", "/usr/bin/pacman");
        host.processes.Expect("/usr/bin/pacman -Q linux", 0, "linux 6.8.7.arch1-1\n");
        host.processes.Expect("/bin/sh -c uname -r", 0, c.uname);
        EXPECT_EQ(host.Manager().IsRebootRequired(), c.reboot) << c.uname;
    }
}

TEST(PacmanBackend, RebootUnknownWithoutTheLinuxPackage) {
    Host host("pacman", "/usr/bin/pacman");
    host.processes.Expect("/usr/bin/pacman -Q linux", 1, "error: package 'linux' was not found\n");
    EXPECT_FALSE(host.Manager().IsRebootRequired().has_value());
    EXPECT_EQ(host.processes.Commands(), (std::vector<std::string>{"/usr/bin/pacman -Q linux"}));
}

TEST(PacmanBackend, RebootUnknownWithoutUname) {
    Host host("pacman", "/usr/bin/pacman");
    host.processes.Expect("/usr/bin/pacman -Q linux", 0, "linux 6.8.7.arch1-1\n");
    host.processes.Expect("/bin/sh -c uname -r", 0, "");
    EXPECT_FALSE(host.Manager().IsRebootRequired().has_value());
}

// ---------------------------------------------------------------- slackpkg

TEST(SlackpkgBackend, InstalledFromThePackageLogDirectory) {
    Host host("slackpkg", "/usr/sbin/slackpkg");
    host.files.CreateDirectory("/var/log/packages");
    for (const char* name : {"bash-5.2.015-x86_64-1", "xorg-server-xvfb-21.1.8-x86_64-1_slack15.1",
                             "short-1.0-x86_64", "blank name-1.0-x86_64-1", "aaa_base-15.1-x86_64-2"})
        host.files.WriteFile(std::string("/var/log/packages/") + name, "PACKAGE NAME: ...\n");
    EXPECT_EQ(Rows(host.Manager().GetInstalledPackages()),
              (std::vector<Row>{{"aaa_base", "15.1-x86_64-2", 0},
                                {"bash", "5.2.015-x86_64-1", 0},
                                {"xorg-server-xvfb", "21.1.8-x86_64-1_slack15.1", 0}}));
    EXPECT_FALSE(host.Manager().GetAvailableUpdates().has_value());
    EXPECT_FALSE(host.Manager().IsRebootRequired().has_value());
    EXPECT_TRUE(host.processes.Commands().empty());
}

TEST(SlackpkgBackend, EmptyOrMissingDirectoryTellsNothing) {
    Host host("slackpkg", "/usr/sbin/slackpkg");
    EXPECT_FALSE(host.Manager().GetInstalledPackages().has_value());
    host.files.CreateDirectory("/var/log/packages");
    EXPECT_FALSE(host.Manager().GetInstalledPackages().has_value());
}

// ---------------------------------------------------------------- pkg

Host PkgHost() {
    Host host("pkg", "/usr/sbin/pkg");
    host.processes.Expect("/usr/sbin/pkg --version", 0, "1.20.9\n");
    return host;
}

TEST(PkgBackend, InstalledSplitsAtTheLastDash) {
    Host host = PkgHost();
    host.processes.Expect("/usr/sbin/pkg info", 0,
                          "curl-8.4.0                     Command line tool and library for transferring data\n"
                          "py39-setuptools-63.1.0_1       Python packages installer\n"
                          "nodash                         No version at all\n"
                          "trailing-                      Empty version\n"
                          "lonely-1.0\n");
    EXPECT_EQ(Rows(host.Manager().GetInstalledPackages()),
              (std::vector<Row>{{"curl", "8.4.0", 0}, {"py39-setuptools", "63.1.0_1", 0}, {"trailing", "", 0}}));
}

TEST(PkgBackend, UpdatesTakeTheRemoteVersion) {
    Host host = PkgHost();
    host.processes.Expect("/usr/sbin/pkg version -Rvl<", 0,
                          "Updating FreeBSD repository catalogue...\n"
                          "curl-8.4.0                         <   needs updating (remote has 8.5.0)\n"
                          "py39-setuptools-63.1.0_1           <   needs updating (remote has 63.1.0_2)\n"
                          "sudo-1.9.14p3                      <   needs updating (remote has 1.9.15p2\n");
    EXPECT_EQ(Rows(host.Manager().GetAvailableUpdates()),
              (std::vector<Row>{{"curl", "8.5.0", kUnspecified}, {"py39-setuptools", "63.1.0_2", kUnspecified}}));
}

TEST(PkgBackend, RebootComparesInstalledAndRunningKernel) {
    struct Case {
        const char* installed;
        const char* running;
        bool reboot;
    };
    const Case cases[] = {{"14.0-RELEASE-p4\n", "14.0-release-p4 \n", false}, {"14.0-RELEASE-p5\n", "14.0-RELEASE-p4\n", true}};
    for (const Case& c : cases) {
        Host host = PkgHost();
        host.processes.Expect("/bin/sh -c freebsd-version -k", 0, c.installed);
        host.processes.Expect("/bin/sh -c uname -r", 0, c.running);
        EXPECT_EQ(host.Manager().IsRebootRequired(), std::optional<bool>(c.reboot));
    }
    Host host = PkgHost();
    host.processes.Expect("/bin/sh -c freebsd-version -k", 127, "sh: freebsd-version: not found\n");
    EXPECT_FALSE(host.Manager().IsRebootRequired().has_value());
}

// ---------------------------------------------------------------- the shared listing procedure

TEST(PackageListing, HostileLinesAreSkippedNotFatal) {
    Host host("pacman", "/usr/bin/pacman");
    const std::string longWord(1 << 20, 'a');
    host.processes.Expect("/usr/bin/pacman -Q", 0,
                          longWord + " 1.0-1\nfoo " + longWord + "-1\n" + std::string(1 << 16, ' ') + "\nvexfoo 1.0-1\n");
    EXPECT_EQ(Rows(host.Manager().GetInstalledPackages()), (std::vector<Row>{{"vexfoo", "1.0-1", 0}}));
}

}  // namespace
