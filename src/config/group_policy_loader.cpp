#include "config/group_policy_loader.h"

#include <syslog.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "config/configuration.h"
#include "config/effective_settings.h"
#include "config/group_policy_conversion.h"
#include "config/supported_features.h"
#include "platform/codecs.h"
#include "service/connection.h"
#include "service/server_features_query.h"

namespace {

constexpr int kAttempts = 3;
// Index of the server-supported feature that announces policy profiles.
constexpr std::size_t kProfilesFeature = 7;

// One load at a time, so that an older policy never replaces a newer one.
std::mutex loadMutex;

bool Debug()
{
    return Core::Configuration::Instance().GetDebug();
}

std::string Bytes(const xsd__base64Binary* binary)
{
    if (!binary || !binary->__ptr || binary->__size <= 0)
        return {};
    return std::string(reinterpret_cast<const char*>(binary->__ptr), static_cast<std::size_t>(binary->__size));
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
    const bool debug = Debug();
    if (debug)
        syslog(LOG_DEBUG, "Loading group policy profiles...");

    std::unique_ptr<Connection> connection;
    ns1__GroupPolicyProfilesAdaptedValue* reply = nullptr;
    try {
        connection = std::make_unique<Connection>();
        reply = connection->getGroupPolicyProfilesAdaptedForComputer(
            computerIdentifier, Core::EffectiveSettings::Instance().GetGroupPolicySerial());
    } catch (const std::exception& error) {
        reply = nullptr;
        if (debug)
            syslog(LOG_WARNING, "Failure while getting group policy profiles %s", error.what());
    }

    const std::string lastError = connection ? connection->lastError : std::string();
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
    if (reply->ForcePolicyClean) {
        CleanForced();
        return {true, false};
    }
    const std::string serial = CheckGroupPolicySerial(reply->SerialNumber);
    if (serial.empty())
        return {true, false};
    if (!reply->ProfilesData || reply->ProfilesData->ProfilesDataItem.empty())
        return {};

    // A later item with the same key replaces the earlier text; items that do not
    // decompress are skipped.
    std::map<int, std::string> profiles;
    for (const ns1__ProfilesDataItem* item : reply->ProfilesData->ProfilesDataItem) {
        if (!item || !item->Value)
            continue;
        std::string text;
        if (Util::GzipDecompress(text, Bytes(item->Value)))
            profiles[item->Key] = std::move(text);
    }
    if (profiles.empty())
        return {};

    try {
        Core::EffectiveSettings::Instance().ApplyGroupPolicyProfiles(
            Core::Configuration::Instance().GetAgentSettings(), profiles);
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Exception while parsing group policy profiles %s", error.what());
    }
    return {true, SetGroupPolicyLoaded(serial)};
}

Outcome TryBytes(const std::string& computerIdentifier, int attempt)
{
    const bool debug = Debug();
    syslog(LOG_DEBUG, "Loading group policy bytes...");

    const Core::Configuration& configuration = Core::Configuration::Instance();
    const std::string serialInForce = Core::EffectiveSettings::Instance().GetGroupPolicySerial();
    std::unique_ptr<Connection> connection;
    try {
        connection = std::make_unique<Connection>();
    } catch (const std::exception&) {
        // Nothing was asked; the attempt ends as one without a reply.
    }

    ns1__GroupPolicyAgentResponse* reply = nullptr;
    if (connection && !configuration.GetToken().empty()) {
        try {
            reply = connection->getGroupPolicyBytesByIdentifier(computerIdentifier, serialInForce);
        } catch (const std::exception& error) {
            reply = nullptr;
            if (debug)
                syslog(LOG_WARNING, "Failure while getting group policy by id %s", error.what());
        }
    }
    if (connection && !reply) {
        if (debug)
            syslog(LOG_WARNING, "Fallback to using group name to retreive the group policy...");
        try {
            // Clears the fault text of the by-identifier call: only this call's counts.
            reply = connection->getGroupPolicyBytesByGroupName(configuration.GetGroupName(), serialInForce);
        } catch (const std::exception& error) {
            reply = nullptr;
            if (debug)
                syslog(LOG_WARNING, "Failure while getting group policy by group name %s", error.what());
        }
    }

    const std::string lastError = connection ? connection->lastError : std::string();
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
    if (reply->ForcePolicyClean) {
        CleanForced();
        return {true, false};
    }
    const std::string serial = CheckGroupPolicySerial(reply->SerialNumber);
    if (serial.empty())
        return {true, false};
    const std::string bytes = Bytes(reply->PolicyProtoBytes);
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

bool IsGroupPolicyProfilesSupported(const std::string& computerIdentifier)
{
    try {
        const std::unique_ptr<Connection> connection = std::make_unique<Connection>();
        return QueryServerSupportedFeatures(connection, computerIdentifier)[kProfilesFeature];
    } catch (const std::exception&) {
        return false;
    }
}

std::string CheckGroupPolicySerial(const std::string* serial)
{
    const std::string text = serial ? *serial : std::string("null");
    if (text == Core::EffectiveSettings::Instance().GetGroupPolicySerial()) {
        if (Debug())
            syslog(LOG_DEBUG, "Group policy with serial number %s is already loaded.", text.c_str());
        return {};
    }
    return text;
}

void ClearGroupPolicy()
{
    try {
        Core::EffectiveSettings::Instance().ResetToConfiguration(Core::Configuration::Instance().GetAgentSettings());
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Exception while cleaning group policy %s", error.what());
        return;
    }
    if (Debug())
        syslog(LOG_DEBUG, "Policy cleaned successfully");
}

bool SetGroupPolicyLoaded(const std::string& serial)
{
    if (Debug()) {
        if (serial.empty())
            syslog(LOG_DEBUG, "Group policy has been cleared out.");
        else
            syslog(LOG_DEBUG, "Group policy with serial number %s has been loaded.", serial.c_str());
    }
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

void start_group_policy_load(const std::string& computerIdentifier)
{
    try {
        std::thread(load_group_policies_thread, computerIdentifier).detach();
    } catch (const std::system_error& error) {
        syslog(LOG_ERR, "Could not start the group policy load: %s", error.what());
    }
}
