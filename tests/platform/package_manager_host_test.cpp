// The apt back-end against this Debian host's real apt and dpkg. Read-only: nothing is installed.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "platform/strings.h"
#include "package_manager_real_tools.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

using NameVersion = std::pair<std::string, std::string>;

// What dpkg itself says is installed: status "ii".
std::set<NameVersion> DpkgInstalled() {
    const Support::ToolRun run = Support::RunShell("dpkg-query -W -f '${db:Status-Abbrev} ${Package} ${Version}\\n'");
    std::set<NameVersion> installed;
    for (const std::string& line : Util::Split(run.output, '\n')) {
        const std::vector<std::string> fields = Util::Split(line, ' ');
        if (fields.size() == 4 && fields[0] == "ii") installed.emplace(fields[2], fields[3]);
    }
    return installed;
}

std::set<std::string> Names(const std::set<NameVersion>& packages) {
    std::set<std::string> names;
    for (const auto& package : packages) names.insert(package.first);
    return names;
}

class AptOnThisHost : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/apt") || !std::filesystem::exists("/usr/bin/dpkg"))
            GTEST_SKIP() << "not a Debian host";
    }
    // The host's apt, or a wrapper that fails its "list" command so that the fallbacks run.
    std::unique_ptr<Util::IPackageManager> Manager(bool aptListFails) {
        std::string apt = "/usr/bin/apt";
        if (aptListFails)
            apt = RealTools::WriteScript(dir / "apt", "[ \"$1\" = list ] && exit 100\nexec /usr/bin/apt \"$@\"");
        RealTools::UtilFactory factory({{"apt", apt}, {"dpkg", "/usr/bin/dpkg"}});
        return factory.CreatePackageManager();
    }
    Support::TempFolder dir;
};

TEST_F(AptOnThisHost, TheRealFactoryDetectsApt) {
    Util::UtilFactory factory;
    std::unique_ptr<Util::IPackageManager> manager = factory.CreatePackageManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->IsRebootRequired(), std::optional<bool>(std::filesystem::exists("/var/run/reboot-required")));
}

TEST_F(AptOnThisHost, InstalledPackagesAreWhatDpkgCallsInstalled) {
    const std::set<NameVersion> expected = DpkgInstalled();
    ASSERT_FALSE(expected.empty());
    std::optional<std::vector<Util::Package>> installed = Manager(false)->GetInstalledPackages();
    ASSERT_TRUE(installed.has_value());
    std::set<std::string> names;
    for (const Util::Package& package : *installed) {
        names.insert(package.name);
        EXPECT_TRUE(expected.count({package.name, package.version})) << package.name << " " << package.version;
    }
    EXPECT_EQ(names, Names(expected));
}

TEST_F(AptOnThisHost, DpkgFallbackFindsTheSamePackages) {
    std::set<NameVersion> expected;  // the fallback lower-cases what dpkg prints
    for (const auto& [name, version] : DpkgInstalled()) expected.emplace(name, Util::ToLower(version));
    std::optional<std::vector<Util::Package>> installed = Manager(true)->GetInstalledPackages();
    ASSERT_TRUE(installed.has_value());
    std::set<std::string> names;
    for (const Util::Package& package : *installed) {
        // dpkg --list qualifies packages of more than one architecture: "libc6:amd64".
        const std::string name = package.name.substr(0, package.name.find(':'));
        names.insert(name);
        EXPECT_TRUE(expected.count({name, package.version})) << package.name << " " << package.version;
    }
    EXPECT_EQ(names, Names(expected));
}

TEST_F(AptOnThisHost, UpdatesAreInstalledPackagesAndTheDryRunAgrees) {
    const std::set<std::string> installed = Names(DpkgInstalled());
    std::optional<std::vector<Util::PackageUpdate>> listed = Manager(false)->GetAvailableUpdates();
    ASSERT_TRUE(listed.has_value());
    std::map<std::string, std::string> candidates;
    for (const Util::PackageUpdate& update : *listed) {
        EXPECT_TRUE(installed.count(update.name)) << update.name;
        EXPECT_TRUE(update.severity == Util::UpdateSeverity::Low || update.severity == Util::UpdateSeverity::Important);
        candidates[update.name] = update.version;
    }
    // The dry run installs the candidates of what can upgrade without new packages or removals.
    std::optional<std::vector<Util::PackageUpdate>> simulated = Manager(true)->GetAvailableUpdates();
    ASSERT_TRUE(simulated.has_value());
    for (const Util::PackageUpdate& update : *simulated) {
        ASSERT_TRUE(candidates.count(update.name)) << update.name;
        EXPECT_EQ(update.version, Util::ToLower(candidates[update.name])) << update.name;
    }
}

}  // namespace
