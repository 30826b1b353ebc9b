// The supported-features table: 113 flags that tell the management service what it may offer
// for this agent, built from fixed defaults, the settings in force and the configured lists,
// and sent as a text of '0'/'1' characters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/agent_settings.h"

// Fixed when the daemon is built; flag 96 is set only when the brand is the product word.
inline constexpr char kBuildBrand[] = "drel";
inline constexpr char kProductWord[] = "vexholm";

inline constexpr std::size_t kServerFeatureCount = 113;
// One flag per index: 1 supported, 0 not.
using ServerFeatures = std::array<std::uint8_t, kServerFeatureCount>;

// Which of the configuration's lists that drive a flag are not empty.
struct ConfiguredLists {
    bool NetworkInterfaces = false;
    bool MonitoredPorts = false;
    bool WebSites = false;
    bool Certificates = false;
    bool PingResponses = false;
};

// The table from the given display and general settings in force, ping records in force and
// configured lists.
ServerFeatures BuildServerFeatures(const DisplaySettings& display, const GeneralSettings& general,
                                   const std::vector<PingSettings>& ping, const ConfiguredLists& lists);
// The same over Core::EffectiveSettings and Core::Configuration.
ServerFeatures BuildServerFeatures();

// Whether this computer can suspend and hibernate.
struct PowerProbes {
    std::function<bool()> SuspendAvailable;
    std::function<bool()> HibernateAvailable;
};
// Clears flags 12 (suspend) and 13 (hibernate) whose probe fails; a probe runs only for a set flag.
ServerFeatures ApplyPowerProbes(ServerFeatures features, const PowerProbes& probes);

// The '0'/'1' text, one character per flag in index order, except that positions 54 and 55
// hold flags 55 and 54.
std::string FormatServerFeatures(const ServerFeatures& features);

// The table in force, replaced whole and read as a copy.
class ServerFeaturesTable {
public:
    explicit ServerFeaturesTable(const ServerFeatures& features) : features_(features) {}
    ServerFeaturesTable(const ServerFeaturesTable&) = delete;
    ServerFeaturesTable& operator=(const ServerFeaturesTable&) = delete;

    ServerFeatures Get() const
    {
        std::lock_guard lock(mutex_);
        return features_;
    }
    void Replace(const ServerFeatures& features)
    {
        std::lock_guard lock(mutex_);
        features_ = features;
    }

private:
    mutable std::mutex mutex_;
    ServerFeatures features_;
};

// Built during static initialisation from the defaults, as before the configuration is read.
extern ServerFeaturesTable server_features;

// Rebuilds server_features from the settings in force, with the suspend and hibernate probes.
void refresh_server_features();
// The same with the given probes.
void refresh_server_features(const PowerProbes& probes);
