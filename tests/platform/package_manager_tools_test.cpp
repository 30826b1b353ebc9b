// dnf, zypper and pacman for real, each working in a throw-away root with a repository built
// here, reached through a wrapper script that points the tool at that root. They install,
// list and offer updates of small empty packages. Needs root and the tools
// (scripts/install-deps); skipped otherwise. Run alone with: ctest -R PackageToolRoot
#include <gtest/gtest.h>

#include <tuple>

#include "package_manager_real_tools.h"
#include "support/child_process.h"
#include "support/files.h"
#include "platform/strings.h"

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

constexpr int kLow = 1, kImportant = 3;

bool Have(std::initializer_list<const char*> programs) {
    for (const char* program : programs)
        if (Support::RunShell(std::string("command -v ") + program).exitCode != 0) return false;
    return true;
}

// Runs a setup script with `set -e` in the directory; fails the test with its output.
::testing::AssertionResult Prepare(const std::filesystem::path& dir, const std::string& script) {
    const Support::ToolRun run = Support::RunShell("exec 2>&1; set -e; cd '" + dir.string() + "'\n" + script);
    if (run.exitCode == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit " << run.exitCode << ":\n" << run.output;
}

// Empty noarch packages: vexfoo 1.0 and 1.1, vexbar 2.0 which needs vexdep 1.0; an advisory
// rates vexfoo 1.1 Important. Repositories "old" and "new"; "repo" is what the tool sees.
const char* kRpmRepositories = R"sh(
mkspec() { # name version requires
  printf 'Name: %s\nVersion: %s\nRelease: 1\nSummary: test\nLicense: MIT\nBuildArch: noarch\n%s\n%%description\ntest\n%%files\n' "$1" "$2" "$3" > "$1-$2.spec"
  rpmbuild --quiet --define "_topdir $PWD/rpmbuild" --define '_build_id_links none' -bb "$1-$2.spec" >/dev/null 2>&1
}
mkspec vexfoo 1.0 ''
mkspec vexfoo 1.1 ''
mkspec vexdep 1.0 ''
mkspec vexbar 2.0 'Requires: vexdep'
mkdir old new
cp rpmbuild/RPMS/noarch/vexfoo-1.0-1.noarch.rpm rpmbuild/RPMS/noarch/vexdep-1.0-1.noarch.rpm rpmbuild/RPMS/noarch/vexbar-2.0-1.noarch.rpm old/
cp rpmbuild/RPMS/noarch/vexfoo-1.1-1.noarch.rpm rpmbuild/RPMS/noarch/vexdep-1.0-1.noarch.rpm rpmbuild/RPMS/noarch/vexbar-2.0-1.noarch.rpm new/
createrepo_c -q old
createrepo_c -q new
cat > updateinfo.xml <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<updates>
  <update from="test" status="stable" type="security" version="1">
    <id>VEX-2024-1</id>
    <title>vexfoo security update</title>
    <severity>Important</severity>
    <issued date="2024-04-18 00:00:00"/>
    <description>fix</description>
    <pkglist><collection short="test"><name>test</name>
      <package name="vexfoo" version="1.1" release="1" epoch="0" arch="noarch"><filename>vexfoo-1.1-1.noarch.rpm</filename></package>
    </collection></pkglist>
  </update>
</updates>
EOF
modifyrepo_c --mdtype=updateinfo updateinfo.xml new/repodata >/dev/null
cp -r old repo
)sh";

const char* kUseNewRepository = "rm -rf repo && cp -r new repo";

class PackageToolRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "installing into a root needs root";
        ASSERT_FALSE(dir.Path().empty());
    }
    std::unique_ptr<Util::IPackageManager> Manager(const std::string& tool, const std::string& wrapperBody) {
        RealTools::UtilFactory factory(RealTools::Programs{{tool, RealTools::WriteScript(dir / tool, wrapperBody)}});
        return factory.CreatePackageManager();
    }
    std::string Path(const std::string& name) const { return dir / name; }
    Support::TempFolder dir;
};

TEST_F(PackageToolRoot, Dnf) {
    if (!Have({"dnf", "rpmbuild", "createrepo_c", "modifyrepo_c"})) GTEST_SKIP() << "dnf, rpm or createrepo-c missing";
    ASSERT_TRUE(Prepare(dir.Path(), kRpmRepositories));
    ASSERT_TRUE(Prepare(dir.Path(), "mkdir -p root/etc/yum.repos.d\n"
                                  "printf '[main]\\ngpgcheck=0\\nplugins=0\\nreposdir=%s\\ncachedir=%s\\nlogdir=%s\\n"
                                  "persistdir=%s\\n' \"$PWD/root/etc/yum.repos.d\" \"$PWD/root/var/cache/dnf\" "
                                  "\"$PWD/root/var/log\" \"$PWD/root/var/lib/dnf\" > dnf.conf\n"
                                  "printf '[vextest]\\nname=vextest\\nbaseurl=file://%s/repo\\ngpgcheck=0\\n"
                                  "metadata_expire=0\\n' \"$PWD\" > root/etc/yum.repos.d/vextest.repo"));
    const std::string command =
        "dnf --installroot='" + Path("root") + "' --config='" + Path("dnf.conf") + "' --releasever=1";
    std::unique_ptr<Util::IPackageManager> dnf = Manager("dnf", "exec " + command + " \"$@\"");
    ASSERT_NE(dnf, nullptr);

    EXPECT_TRUE(dnf->Install("vexfoo"));
    EXPECT_TRUE(dnf->Install("vexbar"));
    EXPECT_FALSE(dnf->Install("vexnosuch"));
    EXPECT_EQ(Rows(dnf->GetInstalledPackages()),
              (std::vector<Row>{{"vexbar", "2.0-1", 0}, {"vexdep", "1.0-1", 0}, {"vexfoo", "1.0-1", 0}}));
    EXPECT_EQ(Rows(dnf->GetAvailableUpdates()), std::vector<Row>{});  // check-update exits 0

    // Metadata younger than a second counts as fresh, so it is expired by hand.
    ASSERT_TRUE(Prepare(dir.Path(), kUseNewRepository + std::string("\n") + command + " clean expire-cache >/dev/null"));
    // check-update exits 100; the advisory names vexfoo-1.1-1.noarch.
    EXPECT_EQ(Rows(dnf->GetAvailableUpdates()), (std::vector<Row>{{"vexfoo", "1.1-1", kImportant}}));
    // Debian's dnf has no needs-restarting plugin: it exits 1 with "No such command".
    EXPECT_EQ(dnf->IsRebootRequired(), std::optional<bool>(false));
}

TEST_F(PackageToolRoot, Zypper) {
    if (!Have({"zypper", "rpmbuild", "createrepo_c", "modifyrepo_c"})) GTEST_SKIP() << "zypper, rpm or createrepo-c missing";
    ASSERT_TRUE(Prepare(dir.Path(), kRpmRepositories));
    const std::string zypper = "zypper --root '" + Path("root") + "' --non-interactive --no-gpg-checks";
    ASSERT_TRUE(Prepare(dir.Path(), "mkdir root\n" + zypper + " addrepo -G \"file://$PWD/repo\" vextest >/dev/null\n" +
                                      zypper + " refresh >/dev/null"));
    std::unique_ptr<Util::IPackageManager> manager = Manager("zypper", "exec " + zypper + " \"$@\"");
    ASSERT_NE(manager, nullptr);

    EXPECT_TRUE(manager->Install("vexfoo"));
    EXPECT_TRUE(manager->Install("vexbar"));
    EXPECT_FALSE(manager->Install("vexnosuch"));
    // vexdep came in as a dependency ("i"), the others on request ("i+").
    EXPECT_EQ(Rows(manager->GetInstalledPackages()),
              (std::vector<Row>{{"vexbar", "2.0-1", 0}, {"vexdep", "1.0-1", 0}, {"vexfoo", "1.0-1", 0}}));
    EXPECT_EQ(Rows(manager->GetAvailableUpdates()), std::vector<Row>{});

    ASSERT_TRUE(Prepare(dir.Path(), kUseNewRepository + std::string("\n") + zypper + " refresh -f >/dev/null"));
    EXPECT_EQ(Rows(manager->GetAvailableUpdates()),
              (std::vector<Row>{{"VEX-2024-1", "", kImportant}, {"vexfoo", "1.1-1", kLow}}));
}

// Pacman packages and the sync database are plain tar archives with a description of each package.
const char* kPacmanRepository = R"sh(
mkpkg() { # name version
  d=$(mktemp -d)
  printf 'pkgname = %s\npkgver = %s\narch = any\nsize = 0\n' "$1" "$2" > "$d/.PKGINFO"
  tar -czf "repo/$1-$2-any.pkg.tar.gz" -C "$d" .PKGINFO
  rm -rf "$d"
}
mkdb() { # package files
  d=$(mktemp -d)
  for f in "$@"; do
    b=${f%-any.pkg.tar.gz}; name=${b%-*-*}; version=${b#"$name"-}
    mkdir "$d/$b"
    printf '%%FILENAME%%\n%s\n\n%%NAME%%\n%s\n\n%%VERSION%%\n%s\n\n%%CSIZE%%\n%s\n\n%%SHA256SUM%%\n%s\n\n%%ARCH%%\nany\n\n' \
      "$f" "$name" "$version" "$(stat -c %s "repo/$f")" "$(sha256sum "repo/$f" | cut -d' ' -f1)" > "$d/$b/desc"
  done
  tar -czf repo/vextest.db -C "$d" $(ls "$d")
  rm -rf "$d"
}
mkdir -p repo root/var/lib/pacman root/var/cache/pacman
cat > pacman.conf <<EOF
[options]
RootDir = $PWD/root
DBPath = $PWD/root/var/lib/pacman
CacheDir = $PWD/root/var/cache/pacman
LogFile = $PWD/root/pacman.log
GPGDir = $PWD/root/gnupg
HookDir = $PWD/root/hooks
Architecture = auto
SigLevel = Never
[vextest]
Server = file://$PWD/repo
EOF
)sh";

TEST_F(PackageToolRoot, Pacman) {
    if (!Have({"pacman", "tar", "sha256sum"})) GTEST_SKIP() << "pacman-package-manager missing";
    // A "linux" package whose version is the running kernel's release as Arch writes it:
    // 6.8.7-arch1-1 is packaged as 6.8.7.arch1-1.
    const std::string release = Util::Trim(Support::RunShell("uname -r").output);
    const std::size_t lastDash = release.rfind('-');
    std::string kernel = release;
    if (lastDash != std::string::npos)
        for (std::size_t i = 0; i < lastDash; ++i)
            if (kernel[i] == '-') kernel[i] = '.';
    const bool kernelPackagable = lastDash != std::string::npos && lastDash > 0 && lastDash + 1 < release.size() &&
                                  release.find_first_of(" :/") == std::string::npos;
    if (!kernelPackagable) kernel = "6.8.7.arch1-1";

    ASSERT_TRUE(Prepare(dir.Path(), std::string(kPacmanRepository) +
                                      "mkpkg vexfoo 1.0-1\nmkpkg vexfoo 1.1-1\nmkpkg linux '" + kernel +
                                      "'\nmkdb vexfoo-1.0-1-any.pkg.tar.gz 'linux-" + kernel +
                                      "-any.pkg.tar.gz'\npacman --config pacman.conf -Syy >/dev/null"));
    std::unique_ptr<Util::IPackageManager> pacman =
        Manager("pacman", "exec pacman --config '" + Path("pacman.conf") + "' \"$@\"");
    ASSERT_NE(pacman, nullptr);

    EXPECT_FALSE(pacman->IsRebootRequired().has_value());  // no "linux" package yet
    EXPECT_TRUE(pacman->Install("vexfoo"));
    EXPECT_TRUE(pacman->Install("linux"));
    EXPECT_FALSE(pacman->Install("vexnosuch"));
    EXPECT_EQ(Rows(pacman->GetInstalledPackages()), (std::vector<Row>{{"linux", kernel, 0}, {"vexfoo", "1.0-1", 0}}));
    EXPECT_EQ(Rows(pacman->GetAvailableUpdates()), std::vector<Row>{});  // -Qu exits 1 with no output
    if (kernelPackagable) {
        EXPECT_EQ(pacman->IsRebootRequired(), std::optional<bool>(false));
    }

    ASSERT_TRUE(Prepare(dir.Path(), std::string(kPacmanRepository) +
                                      "mkdb vexfoo-1.1-1-any.pkg.tar.gz 'linux-" + kernel +
                                      "-any.pkg.tar.gz'\npacman --config pacman.conf -Syy >/dev/null"));
    EXPECT_EQ(Rows(pacman->GetAvailableUpdates()), (std::vector<Row>{{"vexfoo", "1.1-1", 0}}));
}

}  // namespace
