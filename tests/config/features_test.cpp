// The two feature tables: what the service supports, and what the agent tells it it supports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "config/effective_settings.h"
#include "config/server_features.h"
#include "config/supported_features.h"
#include "platform/power_probes.h"

namespace {

// ----- What the service supports -----

TEST(ServerSupportedFeaturesTest, CharacterIIsFlagIWhenItIsOne)
{
    struct Case {
        const char* text;
        const char* expected;  // flags 0 to 7
    } cases[] = {
        {"00000001", "00000001"}, {"1", "10000000"},        {"0000100011111", "00001000"},
        {"2x1y", "00100000"},     {"", "00000000"},         {"111111110", "11111111"},
    };
    for (const Case& c : cases) {
        const ServerSupportedFeatures features = ParseServerSupportedFeatures(c.text);
        std::string flags;
        for (bool flag : features)
            flags += flag ? '1' : '0';
        EXPECT_EQ(flags, c.expected) << c.text;
    }
}

TEST(ServerSupportedFeaturesTest, QueryFailsWithoutAText)
{
    std::string askedFor;
    const ServerSupportedFeatures features = QueryServerSupportedFeatures(
        [&](const std::string& id) -> std::optional<std::string> {
            askedFor = id;
            return "00000001";
        },
        "ID-1");
    EXPECT_EQ(askedFor, "ID-1");
    EXPECT_TRUE(features[7]);
    EXPECT_FALSE(features[4]);

    for (const std::optional<std::string>& reply : {std::optional<std::string>(), std::optional<std::string>("")}) {
        try {
            QueryServerSupportedFeatures([&](const std::string&) { return reply; }, "ID-1");
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Couldn't connect to the server");
        }
    }
    // A transport failure of the request passes through unchanged.
    try {
        QueryServerSupportedFeatures(
            [](const std::string&) -> std::optional<std::string> {
                throw std::runtime_error("Connection error: ERROR_CODE:28, ERROR_MESSAGE: timeout");
            },
            "ID-1");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Connection error: ERROR_CODE:28, ERROR_MESSAGE: timeout");
    }
}

// ----- What the agent supports -----

ConfiguredLists AllLists()
{
    ConfiguredLists lists;
    lists.NetworkInterfaces = lists.MonitoredPorts = lists.WebSites = lists.Certificates = lists.PingResponses = true;
    return lists;
}

std::vector<PingSettings> Pinging()
{
    PingSettings ping;
    ping.MonitorPing = true;
    return {PingSettings(), ping};
}

const PowerProbes kProbesSucceed{[] { return true; }, [] { return true; }};

TEST(SupportedFeaturesTest, DefaultTableFormatsAsTheGoldenText)
{
    const ServerFeatures features =
        ApplyPowerProbes(BuildServerFeatures(DisplaySettings(), GeneralSettings(), Pinging(), AllLists()), kProbesSucceed);
    const std::string golden =
        "10000000011100011111"  // 0
        "00101011111100100001"  // 20
        "01001100000010000010"  // 40
        "11100000000010000110"  // 60
        "00010000010001000000"  // 80
        "0000000100001";        // 100
    EXPECT_EQ(FormatServerFeatures(features), golden);
}

TEST(SupportedFeaturesTest, TextSwapsFlags54And55)
{
    ServerFeatures features{};
    features[54] = 1;
    features[112] = 1;
    const std::string text = FormatServerFeatures(features);
    ASSERT_EQ(text.size(), 113u);
    EXPECT_EQ(text[54], '0');
    EXPECT_EQ(text[55], '1');
    EXPECT_EQ(text[112], '1');
    EXPECT_EQ(std::count(text.begin(), text.end(), '1'), 2);
}

TEST(SupportedFeaturesTest, SettingsAndListsDriveTheirFlags)
{
    struct Case {
        const char* name;
        void (*change)(DisplaySettings&, GeneralSettings&, std::vector<PingSettings>&, ConfiguredLists&);
        std::size_t index;
        int expected;
    } cases[] = {
        {"restart forbidden", [](auto&, auto& g, auto&, auto&) { g.AllowRestart = false; }, 9, 0},
        {"restart hidden though allowed",
         [](auto& d, auto& g, auto&, auto&) { d.DisplayRestart = false; g.AllowRestart = true; }, 9, 0},
        {"shutdown forbidden", [](auto&, auto& g, auto&, auto&) { g.AllowShutDown = false; }, 10, 0},
        {"power-off forbidden", [](auto&, auto& g, auto&, auto&) { g.AllowPowerOff = false; }, 11, 0},
        {"suspend shown", [](auto& d, auto&, auto&, auto&) { d.DisplaySuspend = true; }, 12, 1},
        {"suspend shown but forbidden",
         [](auto& d, auto& g, auto&, auto&) { d.DisplaySuspend = true; g.AllowSuspend = false; }, 12, 0},
        {"hibernate shown", [](auto& d, auto&, auto&, auto&) { d.DisplayHibernate = true; }, 13, 1},
        {"hibernate allowed but not shown", [](auto&, auto& g, auto&, auto&) { g.AllowHibernate = true; }, 13, 0},
        {"ping shown, nothing pinged",
         [](auto& d, auto&, auto& p, auto&) { d.DisplayPing = true; p = {PingSettings()}; }, 0, 0},
        {"ping shown, no ping record", [](auto& d, auto&, auto& p, auto&) { d.DisplayPing = true; p.clear(); }, 0, 0},
        {"ping hidden", [](auto& d, auto&, auto&, auto&) { d.DisplayPing = false; }, 0, 0},
        {"web sites shown, none configured",
         [](auto& d, auto&, auto&, auto& l) { d.DisplayWebSites = true; l.WebSites = false; }, 45, 0},
        {"no interfaces", [](auto&, auto&, auto&, auto& l) { l.NetworkInterfaces = false; }, 15, 0},
        {"no ports", [](auto&, auto&, auto&, auto& l) { l.MonitoredPorts = false; }, 16, 0},
        {"no certificates", [](auto&, auto&, auto&, auto& l) { l.Certificates = false; }, 44, 0},
        {"no ping responses", [](auto&, auto&, auto&, auto& l) { l.PingResponses = false; }, 41, 0},
        {"CPU hidden", [](auto& d, auto&, auto&, auto&) { d.DisplayCPU = false; }, 28, 0},
        {"local addresses hidden", [](auto& d, auto&, auto&, auto&) { d.DisplayLocalIPAddresses = false; }, 107, 0},
        {"installed applications hidden",
         [](auto& d, auto&, auto&, auto&) { d.DisplayInstalledApplications = false; }, 26, 0},
        {"flag without a setting", [](auto& d, auto&, auto&, auto&) { d.DisplayPrinters = false; }, 58, 1},
    };
    for (const Case& c : cases) {
        DisplaySettings display;
        GeneralSettings general;
        std::vector<PingSettings> ping = Pinging();
        ConfiguredLists lists = AllLists();
        c.change(display, general, ping, lists);
        const ServerFeatures features = BuildServerFeatures(display, general, ping, lists);
        EXPECT_EQ(features[c.index], c.expected) << c.name;
    }
    // The product build flag stays clear in this build.
    EXPECT_EQ(BuildServerFeatures(DisplaySettings(), GeneralSettings(), Pinging(), AllLists())[96], 0);
}

TEST(SupportedFeaturesTest, ProbesClearOnlyFlagsThatAreSet)
{
    DisplaySettings display;
    display.DisplaySuspend = true;
    const ServerFeatures built = BuildServerFeatures(display, GeneralSettings(), Pinging(), AllLists());
    int hibernateProbes = 0;
    const PowerProbes suspendFails{[] { return false; }, [&] { return ++hibernateProbes, true; }};
    EXPECT_EQ(ApplyPowerProbes(built, kProbesSucceed)[12], 1);
    const ServerFeatures probed = ApplyPowerProbes(built, suspendFails);
    EXPECT_EQ(probed[12], 0);
    EXPECT_EQ(probed[13], 0);
    EXPECT_EQ(hibernateProbes, 0);  // flag 13 was clear, so its probe never ran
}

TEST(SupportedFeaturesTest, TableInForceStartsFromTheDefaultsAndIsRebuiltFromTheSettingsInForce)
{
    // Before the configuration is read: default settings, empty lists, no ping record.
    EXPECT_EQ(server_features.Get(), BuildServerFeatures(DisplaySettings(), GeneralSettings(), {}, ConfiguredLists()));
    EXPECT_EQ(server_features.Get()[17], 1);
    EXPECT_EQ(server_features.Get()[0], 0);

    AgentSettings configuration;
    configuration.DisplaySettings.DisplaySuspend = true;
    configuration.GeneralSettings.AllowRestart = false;
    Core::EffectiveSettings::Instance().ResetToConfiguration(configuration);
    refresh_server_features(PowerProbes{[] { return false; }, [] { return true; }});
    EXPECT_EQ(server_features.Get()[12], 0);
    EXPECT_EQ(server_features.Get()[9], 0);
    refresh_server_features(kProbesSucceed);
    EXPECT_EQ(server_features.Get()[12], 1);

    // The real probes look for pm-suspend.
    refresh_server_features();
    EXPECT_EQ(server_features.Get()[12], ::access("/usr/sbin/pm-suspend", X_OK) == 0 ? 1 : 0);
}

TEST(PowerProbesTest, AnswerWhetherThePowerToolsAreInstalled)
{
    EXPECT_EQ(is_suspend_available(), ::access("/usr/sbin/pm-suspend", X_OK) == 0);
    EXPECT_EQ(is_hibernate_available(), ::access("/usr/sbin/pm-hibernate", X_OK) == 0);
}

}  // namespace
