// The group-policy loader: fetches the policy that the management service assigns to this
// computer, as gzip-compressed JSON profiles or as one policy message, and hands it to
// Core::EffectiveSettings. Every policy carries a serial; one whose serial is in force
// already is not applied again.
//
// Loads run one at a time: a load that starts while another runs waits for it and then sees
// the serial that it left in force. Policy contents are never logged (they carry the
// credentials of third-party services).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/agent_settings.h"
#include "config/server_features.h"

// Decompressed profile text that one policy may hold in all; past it the policy is refused.
inline constexpr std::size_t kMaxPolicyProfilesBytes = 16u << 20;

// A policy as the service sent it.
struct GroupPolicyReply {
    bool forcePolicyClean = false;
    // None when the reply carried no serial.
    std::optional<std::string> serialNumber;
    // Profiles: (key, gzip-compressed JSON) per item, in reply order.
    std::vector<std::pair<int, std::string>> profiles;
    // The policy message.
    std::string policyBytes;
};

// The service calls the loader makes; the daemon passes them (the service client). Each
// returns the reply, or none with `error` set to the fault text (none and an empty error: the
// service answered without a policy); each may throw on a transport failure.
struct GroupPolicyFetches {
    ServerFeaturesRequest serverFeatures;
    std::function<std::optional<GroupPolicyReply>(const std::string& computerIdentifier, const std::string& serial,
                                                  std::string& error)>
        profiles;
    std::function<std::optional<GroupPolicyReply>(const std::string& computerIdentifier, const std::string& serial,
                                                  std::string& error)>
        bytesByIdentifier;
    std::function<std::optional<GroupPolicyReply>(const std::string& groupName, const std::string& serial,
                                                  std::string& error)>
        bytesByGroupName;
};

// Sets the calls every later load uses; before any load starts.
void UseGroupPolicyFetches(GroupPolicyFetches fetches);

// The profiles when the service offers them (three attempts), else the policy message (three
// attempts). True exactly when a policy with a new serial was received and handed on, also
// when applying it failed; false for a forced clean, an unchanged serial and when every
// attempt failed.
bool LoadGroupPolicy(const std::string& computerIdentifier);
// The policy message alone, by computer identifier (with a token) and by group name.
bool LoadGroupPolicyBytes(const std::string& computerIdentifier);

// Whether the service serves policy profiles; false also when it cannot be asked.
bool IsGroupPolicyProfilesSupported(const std::string& computerIdentifier);
// The serial to apply, or an empty text when there is nothing to do. A missing serial
// (null) stands for the text "null".
std::string CheckGroupPolicySerial(const std::string* serial);
// Puts the configuration's settings back in force. Throws nothing.
void ClearGroupPolicy();
// Records the serial in force; returns true.
bool SetGroupPolicyLoaded(const std::string& serial);
// The settings of a serialized policy message. Throws std::runtime_error
// "Failed to load settings from policy" when the bytes are not one.
AgentSettings ApplyGroupPolicySettings(const std::string& bytes);

// Loads the policy and, when a new one was applied, rebuilds the supported-features table.
void load_group_policies_thread(const std::string& computerIdentifier);
// Asks for a load with the identifier that `identifier` gives when the load starts. Requests
// coalesce: while the loader thread (a counted background thread) runs, any number of them
// leave one more load pending, which the same thread serves when it is done.
void request_group_policy_load(std::function<std::string()> identifier);
