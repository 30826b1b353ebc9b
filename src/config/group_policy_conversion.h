// The policy message (GroupPolicyData) turned into an AgentSettings record: a fixed
// field-by-field copy. Message fields the agent has no use for are ignored.
//
// The message also carries credentials of third-party services; nothing here logs it.
#pragma once

#include <string>

#include "config/agent_settings.h"

namespace Zarn::Monitor::Types::GroupPolicies {
class GroupPolicyData;
class GroupPolicyService;
}  // namespace Zarn::Monitor::Types::GroupPolicies

// Parses the serialized message and converts it into target. False for bytes that are not a
// GroupPolicyData message; target is then untouched.
bool ParseGroupPolicyData(AgentSettings& target, const std::string& bytes);

// Writes every target field that has a counterpart in the message; the others keep their
// values. Priorities outside 0-3, ports outside 1-65535 and actions outside 0-1 never reach
// the target.
void ConvertGroupPolicyData(AgentSettings& target, const Zarn::Monitor::Types::GroupPolicies::GroupPolicyData& message);

void ConvertPolicyService(PolicyService& target, const Zarn::Monitor::Types::GroupPolicies::GroupPolicyService& source);
