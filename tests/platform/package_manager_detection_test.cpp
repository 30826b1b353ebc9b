// Detection of the host's package tool and the facade without one.
#include <gtest/gtest.h>

#include "platform/package_manager.h"
#include "support/fakes.h"

namespace {

struct DetectionCase {
    const char* label;
    std::map<std::string, std::string> executables;
    std::map<std::string, std::pair<int, std::string>> replies;  // e.g. the pkg --version probe
    const char* installCommand;                                 // empty: no back-end
};

class PackageManagerDetection : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(PackageManagerDetection, PicksTheToolAndItsPath) {
    const DetectionCase& c = GetParam();
    Fake::UtilFactory factory;
    Fake::ProcessFactory processes(factory.processes);
    for (const auto& [name, path] : c.executables) processes.AddExecutable(name, path);
    for (const auto& [command, reply] : c.replies) processes.Expect(command, reply.first, reply.second);

    Util::PackageManager manager(factory);
    const std::size_t probes = processes.Commands().size();
    processes.Expect(c.installCommand, 0, "");
    const bool installed = manager.Install("dmidecode");

    const std::vector<std::string> commands = processes.Commands();
    if (std::string(c.installCommand).empty()) {
        EXPECT_FALSE(installed);
        EXPECT_EQ(commands.size(), probes);
    } else {
        EXPECT_TRUE(installed);
        ASSERT_EQ(commands.size(), probes + 1);
        EXPECT_EQ(commands.back(), c.installCommand);
    }
    // Every run of a package tool, probes and installs alike, is bounded in time.
    std::lock_guard lock(processes.state().mutex);
    for (const Util::RunOptions& options : processes.state().options)
        EXPECT_GT(options.timeLimit.count(), 0);
}

const std::map<std::string, std::string> kAll = {
    {"apt", "/usr/bin/apt"},           {"dpkg", "/usr/bin/dpkg"},       {"dnf", "/usr/bin/dnf"},
    {"yum", "/usr/bin/yum"},           {"zypper", "/usr/bin/zypper"},   {"pacman", "/usr/bin/pacman"},
    {"slackpkg", "/usr/sbin/slackpkg"}, {"pkg", "/usr/sbin/pkg"},       {"pkg-static", "/usr/sbin/pkg-static"},
};

std::map<std::string, std::string> Without(std::initializer_list<const char*> names) {
    std::map<std::string, std::string> rest = kAll;
    for (const char* name : names) rest.erase(name);
    return rest;
}

INSTANTIATE_TEST_SUITE_P(
    Order, PackageManagerDetection,
    ::testing::Values(
        DetectionCase{"AptWithDpkgFirst", kAll, {}, "/usr/bin/apt install -y dmidecode"},
        DetectionCase{"AptWithoutDpkgFallsThrough", Without({"dpkg"}), {}, "/usr/bin/dnf -y install dmidecode"},
        DetectionCase{"DnfBeforeYum", Without({"apt"}), {}, "/usr/bin/dnf -y install dmidecode"},
        DetectionCase{"Yum", Without({"apt", "dnf"}), {}, "/usr/bin/yum -y install dmidecode"},
        DetectionCase{"Zypper", Without({"apt", "dnf", "yum"}), {}, "/usr/bin/zypper -n install dmidecode"},
        DetectionCase{"Pacman", Without({"apt", "dnf", "yum", "zypper"}), {}, "/usr/bin/pacman -S --noconfirm dmidecode"},
        DetectionCase{"Slackpkg", Without({"apt", "dnf", "yum", "zypper", "pacman"}), {},
                      "/bin/sh -c yes | /usr/sbin/slackpkg install dmidecode"},
        DetectionCase{"PkgThatAnswers",
                      {{"pkg", "/usr/sbin/pkg"}, {"pkg-static", "/usr/sbin/pkg-static"}},
                      {{"/usr/sbin/pkg --version", {0, "1.20.9\n"}}},
                      "/bin/sh -c ASSUME_ALWAYS_YES=YES /usr/sbin/pkg add dmidecode"},
        DetectionCase{"PkgThatFailsUsesPkgStatic",
                      {{"pkg", "/usr/sbin/pkg"}, {"pkg-static", "/usr/sbin/pkg-static"}},
                      {{"/usr/sbin/pkg --version", {1, "Shared object \"libpkg.so.4\" not found\n"}}},
                      "/bin/sh -c ASSUME_ALWAYS_YES=YES /usr/sbin/pkg-static add dmidecode"},
        DetectionCase{"PkgSilentUsesPkgStatic",
                      {{"pkg", "/usr/sbin/pkg"}, {"pkg-static", "/usr/sbin/pkg-static"}},
                      {{"/usr/sbin/pkg --version", {0, ""}}},
                      "/bin/sh -c ASSUME_ALWAYS_YES=YES /usr/sbin/pkg-static add dmidecode"},
        DetectionCase{"PkgThatFailsAlone", {{"pkg", "/usr/sbin/pkg"}}, {{"/usr/sbin/pkg --version", {1, ""}}}, ""},
        DetectionCase{"PkgStaticAloneIsNotProbed", {{"pkg-static", "/usr/sbin/pkg-static"}}, {}, ""},
        DetectionCase{"NoTool", {}, {}, ""}),
    [](const ::testing::TestParamInfo<DetectionCase>& info) { return std::string(info.param.label); });

TEST(PackageManagerFacade, WithoutAToolAnswersNothingAndThrowsNothing) {
    Fake::UtilFactory factory;
    Util::PackageManager manager(factory);
    EXPECT_FALSE(manager.Install("dmidecode"));
    EXPECT_FALSE(manager.GetInstalledPackages().has_value());
    EXPECT_FALSE(manager.GetAvailableUpdates().has_value());
    EXPECT_FALSE(manager.IsRebootRequired().has_value());
}

TEST(PackageManagerFacade, NoProcessFactoryMeansNoBackend) {
    Fake::UtilFactory factory;
    factory.processes = nullptr;
    EXPECT_EQ(Util::PackageManager::DetectPackageManager(factory), nullptr);
}

TEST(PackageManagerFacade, DetectionRunsOnceAtConstruction) {
    Fake::UtilFactory factory;
    Fake::ProcessFactory processes(factory.processes);
    processes.AddExecutable("pkg", "/usr/sbin/pkg");
    processes.Expect("/usr/sbin/pkg --version", 0, "1.20.9\n");
    processes.Expect("/usr/sbin/pkg info", 0, "curl-8.4.0    Command line tool\n");
    Util::PackageManager manager(factory);
    manager.GetInstalledPackages();
    manager.GetInstalledPackages();
    EXPECT_EQ(processes.Commands(),
              (std::vector<std::string>{"/usr/sbin/pkg --version", "/usr/sbin/pkg info", "/usr/sbin/pkg info"}));
}

TEST(PackageManagerFacade, TheRealFactoryHandsOutAFacade) {
    Util::UtilFactory factory;
    EXPECT_NE(factory.CreatePackageManager(), nullptr);
}

}  // namespace
