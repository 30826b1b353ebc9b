// The group-policy loader's service calls, made through Connection (one per call).
#pragma once

#include "config/group_policy_loader.h"

GroupPolicyFetches ServiceGroupPolicyFetches();
