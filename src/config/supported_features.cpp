#include "config/supported_features.h"

#include <cstring>
#include <optional>

#include "config/configuration.h"
#include "config/effective_settings.h"
#include "platform/power_probes.h"

namespace {

enum Flag : std::size_t {
    Ping = 0,
    Restart = 9,
    ShutDown = 10,
    PowerOff = 11,
    Suspend = 12,
    Hibernate = 13,
    Network = 15,
    Ports = 16,
    PingResponses = 41,
    Certificates = 44,
    WebSites = 45,
    ProductBuild = 96,
};

// The flags that are 1 unless something clears them.
constexpr std::size_t kDefaultOn[] = {0,  9,  10, 11, 15, 16, 17, 18, 19, 22, 24, 26, 27, 28, 29, 30, 31, 34,
                                      39, 41, 44, 45, 52, 58, 60, 61, 62, 72, 77, 78, 83, 89, 93, 107, 112};

struct DisplayFlag {
    std::optional<bool> DisplaySettings::*field;
    std::size_t index;
};

// A display setting that is set replaces its flag.
constexpr DisplayFlag kDisplayFlags[] = {
    {&DisplaySettings::DisplayCPU, 28},
    {&DisplaySettings::DisplayMemory, 29},
    {&DisplaySettings::DisplayIPAddress, 30},
    {&DisplaySettings::DisplayLocalIPAddresses, 107},
    {&DisplaySettings::DisplayPing, Ping},
    {&DisplaySettings::DisplayPingResponses, PingResponses},
    {&DisplaySettings::DisplayNotes, 39},
    {&DisplaySettings::DisplayNetwork, Network},
    {&DisplaySettings::DisplayPorts, Ports},
    {&DisplaySettings::DisplayServices, 18},
    {&DisplaySettings::DisplayWebSites, WebSites},
    {&DisplaySettings::DisplayCertificates, Certificates},
    {&DisplaySettings::DisplayHardDisks, 17},
    {&DisplaySettings::DisplayProcesses, 19},
    {&DisplaySettings::DisplayUsers, 22},
    {&DisplaySettings::DisplayTerminal, 24},
    {&DisplaySettings::DisplayScripts, 62},
    {&DisplaySettings::DisplayAssets, 52},
    {&DisplaySettings::DisplayRestart, Restart},
    {&DisplaySettings::DisplayShutDown, ShutDown},
    {&DisplaySettings::DisplayPowerOff, PowerOff},
    {&DisplaySettings::DisplaySuspend, Suspend},
    {&DisplaySettings::DisplayHibernate, Hibernate},
    {&DisplaySettings::DisplayWakeUp, 31},
    {&DisplaySettings::DisplayMaintenanceMode, 34},
    {&DisplaySettings::DisplayTolvaneVersion, 27},
    {&DisplaySettings::DisplayInstalledApplications, 26},
};

// A flag stays 1 only while the condition holds; a condition never sets a flag.
void KeepOnlyIf(ServerFeatures& features, std::size_t index, bool condition)
{
    if (!condition)
        features[index] = 0;
}

}  // namespace

ServerFeaturesTable server_features(BuildServerFeatures(DisplaySettings(), GeneralSettings(), {}, ConfiguredLists()));

ServerFeatures BuildServerFeatures(const DisplaySettings& display, const GeneralSettings& general,
                                   const std::vector<PingSettings>& ping, const ConfiguredLists& lists)
{
    ServerFeatures features{};
    for (std::size_t index : kDefaultOn)
        features[index] = 1;
    if (std::strcmp(kBuildBrand, kProductWord) == 0)
        features[ProductBuild] = 1;

    for (const DisplayFlag& flag : kDisplayFlags) {
        if (const std::optional<bool>& value = display.*flag.field)
            features[flag.index] = *value ? 1 : 0;
    }

    KeepOnlyIf(features, Restart, general.AllowRestart.value_or(true));
    KeepOnlyIf(features, PowerOff, general.AllowPowerOff.value_or(true));
    KeepOnlyIf(features, ShutDown, general.AllowShutDown.value_or(true));
    KeepOnlyIf(features, Suspend, general.AllowSuspend.value_or(true));
    KeepOnlyIf(features, Hibernate, general.AllowHibernate.value_or(true));

    KeepOnlyIf(features, Network, lists.NetworkInterfaces);
    KeepOnlyIf(features, Ports, lists.MonitoredPorts);
    KeepOnlyIf(features, WebSites, lists.WebSites);
    KeepOnlyIf(features, Certificates, lists.Certificates);
    KeepOnlyIf(features, PingResponses, lists.PingResponses);

    bool monitorsPing = false;
    for (const PingSettings& record : ping)
        monitorsPing = monitorsPing || record.MonitorPing.value_or(false);
    KeepOnlyIf(features, Ping, monitorsPing);
    return features;
}

ServerFeatures BuildServerFeatures()
{
    const Core::EffectiveSettings& settings = Core::EffectiveSettings::Instance();
    const Core::Configuration& configuration = ::configuration();
    ConfiguredLists lists;
    lists.NetworkInterfaces = !configuration.GetNetworkInterfaces().empty();
    lists.MonitoredPorts = !configuration.GetMonitoredPorts().empty();
    lists.WebSites = !configuration.GetWebSites().empty();
    lists.Certificates = !configuration.GetCertificates().empty();
    lists.PingResponses = !configuration.GetPingResponses().empty();
    return BuildServerFeatures(settings.GetDisplaySettings(), settings.GetGeneralSettings(), settings.GetPingSettings(),
                               lists);
}

ServerFeatures ApplyPowerProbes(ServerFeatures features, const PowerProbes& probes)
{
    if (features[Suspend] && !probes.SuspendAvailable())
        features[Suspend] = 0;
    if (features[Hibernate] && !probes.HibernateAvailable())
        features[Hibernate] = 0;
    return features;
}

std::string FormatServerFeatures(const ServerFeatures& features)
{
    std::string text(features.size(), '0');
    for (std::size_t i = 0; i < features.size(); ++i)
        text[i] = features[i] ? '1' : '0';
    std::swap(text[54], text[55]);
    return text;
}

void refresh_server_features(const PowerProbes& probes)
{
    server_features.Replace(ApplyPowerProbes(BuildServerFeatures(), probes));
}

void refresh_server_features()
{
    refresh_server_features(PowerProbes{is_suspend_available, is_hibernate_available});
}
