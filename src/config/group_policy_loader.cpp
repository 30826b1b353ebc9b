#include "config/group_policy_loader.h"

#include <syslog.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "config/configuration.h"
#include "config/effective_settings.h"
#include "config/group_policy_conversion.h"
#include "config/supported_features.h"
#include "platform/background_threads.h"
#include "platform/codecs.h"
#include "platform/log.h"
#include "platform/single_flight.h"

namespace {

constexpr int kAttempts = 3;
// Index of the server-supported feature that announces policy profiles.
constexpr std::size_t kProfilesFeature = 7;

// One load at a time, so that an older policy never replaces a newer one.
std::mutex loadMutex;

// The profile keys the settings are read from; items under other keys are never inflated.
constexpr PolicySettingsType kReadProfiles[] = {
    PolicySettingsType::General,       PolicySettingsType::Display,
    PolicySettingsType::Syslog,        PolicySettingsType::Ping,
    PolicySettingsType::ResourceNotifications, PolicySettingsType::ServiceNotifications,
    PolicySettingsType::EventNotifications,    PolicySettingsType::StorageNotifications,
};

bool IsReadProfile(int key)
{
    for (PolicySettingsType type : kReadProfiles) {
        if (static_cast<int>(type) == key)
            return true;
    }
    return false;
}

GroupPolicyFetches& Fetches()
{
    static GroupPolicyFetches fetches;
    return fetches;
}

// The loader thread: one load at a time, the latest request taken after it.
Util::SingleFlight& Loads()
{
    // Detached threads may outlive statics.
    static Util::SingleFlight* loads = new Util::SingleFlight([](std::function<void()> body) {
        return Util::BackgroundThreads::Instance().Start(std::move(body), "policy-load");
    });
    return *loads;
}

// A forced clean also records the empty serial, so that the policy sent before the clean is
// applied again when the service sends it again.
void CleanForced()
{
    ClearGroupPolicy();
    SetGroupPolicyLoaded("");
}

// What one attempt ended with: done with this result, or try again.
struct Outcome {
    bool done = false;
    bool result = false;
};

Outcome TryProfiles(const std::string& computerIdentifier, int attempt)
{
    const bool debug = Log::Debugging();
    Log::Debug("Loading group policy profiles...");

    std::string lastError;
    std::optional<GroupPolicyReply> reply;
    try {
        if (Fetches().profiles)
            reply = Fetches().profiles(computerIdentifier, Core::EffectiveSettings::Instance().GetGroupPolicySerial(),
                                       lastError);
    } catch (const std::exception& error) {
        reply.reset();
        if (debug)
            syslog(LOG_WARNING, "Failure while getting group policy profiles %s", error.what());
    }

    if (!lastError.empty()) {
        if (debug)
            syslog(LOG_DEBUG, "Error getting group policy profiles %s", lastError.c_str());
        else if (attempt == kAttempts)
            syslog(LOG_WARNING, "Last error getting group policy profiles %s", lastError.c_str());
        return {};
    }
    if (!reply) {
        if (debug)
            syslog(LOG_WARNING, "No group policy profiles found.");
        return {};
    }
    if (reply->forcePolicyClean) {
        CleanForced();
        return {true, false};
    }
    const std::string serial = CheckGroupPolicySerial(reply->serialNumber ? &*reply->serialNumber : nullptr);
    if (serial.empty())
        return {true, false};
    if (reply->profiles.empty())
        return {};

    // A later item with the same key replaces the earlier text; items that do not
    // decompress are skipped. Only the keys read are inflated, within one bound for all.
    std::map<int, std::string> profiles;
    std::size_t inflated = 0;
    for (const auto& [key, value] : reply->profiles) {
        if (!IsReadProfile(key) || value.empty())
            continue;
        std::string text;
        const Util::GzipResult result = Util::GzipDecompress(text, value, kMaxPolicyProfilesBytes - inflated);
        if (result == Util::GzipResult::TooLarge) {
            syslog(LOG_ERR, "Group policy %s refused: its profiles exceed %zu bytes", serial.c_str(),
                   kMaxPolicyProfilesBytes);
            return {true, false};
        }
        if (result == Util::GzipResult::Inflated) {
            inflated += text.size();
            profiles[key] = std::move(text);
        }
    }
    if (profiles.empty())
        return {};

    try {
        Core::EffectiveSettings::Instance().ApplyGroupPolicyProfiles(
            ::configuration().GetAgentSettings(), profiles);
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Exception while parsing group policy profiles %s", error.what());
    }
    return {true, SetGroupPolicyLoaded(serial)};
}

Outcome TryBytes(const std::string& computerIdentifier, int attempt)
{
    const bool debug = Log::Debugging();
    syslog(LOG_DEBUG, "Loading group policy bytes...");

    const Core::Configuration& configuration = ::configuration();
    const std::string serialInForce = Core::EffectiveSettings::Instance().GetGroupPolicySerial();
    const GroupPolicyFetches& fetches = Fetches();

    std::string lastError;
    std::optional<GroupPolicyReply> reply;
    if (fetches.bytesByIdentifier && !configuration.GetToken().empty()) {
        try {
            reply = fetches.bytesByIdentifier(computerIdentifier, serialInForce, lastError);
        } catch (const std::exception& error) {
            reply.reset();
            if (debug)
                syslog(LOG_WARNING, "Failure while getting group policy by id %s", error.what());
        }
    }
    if (fetches.bytesByGroupName && !reply) {
        if (debug)
            syslog(LOG_WARNING, "Fallback to using group name to retreive the group policy...");
        // Only the fault text of this call counts.
        lastError.clear();
        try {
            reply = fetches.bytesByGroupName(configuration.GetGroupName(), serialInForce, lastError);
        } catch (const std::exception& error) {
            reply.reset();
            if (debug)
                syslog(LOG_WARNING, "Failure while getting group policy by group name %s", error.what());
        }
    }

    if (!lastError.empty()) {
        if (debug)
            syslog(LOG_DEBUG, "Error getting group policy bytes %s", lastError.c_str());
        else if (attempt == kAttempts)
            syslog(LOG_WARNING, "Last error getting group policy bytes %s", lastError.c_str());
        return {};
    }
    if (!reply) {
        syslog(LOG_WARNING, "No group policy bytes found.");
        return {};
    }
    if (reply->forcePolicyClean) {
        CleanForced();
        return {true, false};
    }
    const std::string serial = CheckGroupPolicySerial(reply->serialNumber ? &*reply->serialNumber : nullptr);
    if (serial.empty())
        return {true, false};
    const std::string& bytes = reply->policyBytes;
    if (bytes.empty())
        return {};

    try {
        const AgentSettings configured = configuration.GetAgentSettings();
        const AgentSettings policy = ApplyGroupPolicySettings(bytes);
        Core::EffectiveSettings::Instance().ApplyGroupPolicy(configured, policy);
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Exception while parsing group policy bytes %s", error.what());
    }
    return {true, SetGroupPolicyLoaded(serial)};
}

bool LoadBytes(const std::string& computerIdentifier)
{
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const Outcome outcome = TryBytes(computerIdentifier, attempt);
        if (outcome.done)
            return outcome.result;
    }
    return false;
}

}  // namespace

bool LoadGroupPolicy(const std::string& computerIdentifier)
{
    std::lock_guard lock(loadMutex);
    if (!IsGroupPolicyProfilesSupported(computerIdentifier))
        return LoadBytes(computerIdentifier);
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const Outcome outcome = TryProfiles(computerIdentifier, attempt);
        if (outcome.done)
            return outcome.result;
    }
    return LoadBytes(computerIdentifier);
}

bool LoadGroupPolicyBytes(const std::string& computerIdentifier)
{
    std::lock_guard lock(loadMutex);
    return LoadBytes(computerIdentifier);
}

void UseGroupPolicyFetches(GroupPolicyFetches fetches)
{
    Fetches() = std::move(fetches);
}

bool IsGroupPolicyProfilesSupported(const std::string& computerIdentifier)
{
    if (!Fetches().serverFeatures)
        return false;
    try {
        return QueryServerSupportedFeatures(Fetches().serverFeatures, computerIdentifier)[kProfilesFeature];
    } catch (const std::exception&) {
        return false;
    }
}

std::string CheckGroupPolicySerial(const std::string* serial)
{
    const std::string text = serial ? *serial : std::string("null");
    if (text == Core::EffectiveSettings::Instance().GetGroupPolicySerial()) {
        Log::Debug("Group policy with serial number %s is already loaded.", text.c_str());
        return {};
    }
    return text;
}

void ClearGroupPolicy()
{
    try {
        Core::EffectiveSettings::Instance().ResetToConfiguration(::configuration().GetAgentSettings());
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Exception while cleaning group policy %s", error.what());
        return;
    }
    Log::Debug("Policy cleaned successfully");
}

bool SetGroupPolicyLoaded(const std::string& serial)
{
    if (serial.empty())
        Log::Debug("Group policy has been cleared out.");
    else
        Log::Debug("Group policy with serial number %s has been loaded.", serial.c_str());
    Core::EffectiveSettings::Instance().SetGroupPolicySerial(serial);
    return true;
}

AgentSettings ApplyGroupPolicySettings(const std::string& bytes)
{
    AgentSettings policy;
    if (!ParseGroupPolicyData(policy, bytes))
        throw std::runtime_error("Failed to load settings from policy");
    syslog(LOG_INFO, "Settings loaded from policy successfully");
    return policy;
}

void load_group_policies_thread(const std::string& computerIdentifier)
{
    // A detached thread must not let an exception end the daemon.
    try {
        if (LoadGroupPolicy(computerIdentifier))
            refresh_server_features();
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Exception while loading group policy %s", error.what());
    }
}

void request_group_policy_load(std::function<std::string()> identifier)
{
    const bool started = Loads().Request([identifier = std::move(identifier)] {
        load_group_policies_thread(identifier ? identifier() : std::string());
    });
    if (!started)
        syslog(LOG_ERR, "Could not start the group policy load");
}
