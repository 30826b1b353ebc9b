// The group-policy loader: fetches the policy that the management service assigns to this
// computer, as gzip-compressed JSON profiles or as one policy message, and hands it to
// Core::EffectiveSettings. Every policy carries a serial; one whose serial is in force
// already is not applied again.
//
// Loads run one at a time: a load that starts while another runs waits for it and then sees
// the serial that it left in force. Policy contents are never logged (they carry the
// credentials of third-party services).
#pragma once

#include <string>

#include "config/agent_settings.h"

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
// Runs load_group_policies_thread on a detached thread.
void start_group_policy_load(const std::string& computerIdentifier);
