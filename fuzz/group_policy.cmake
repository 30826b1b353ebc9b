# Group policies: the policy message bytes, and the gzip-compressed profiles as the loader
# receives them.
vexholm_fuzzer(group_policy_bytes ${CMAKE_CURRENT_LIST_DIR}/group_policy_bytes.cpp vexholm_config vexholm_protobuf)
vexholm_fuzzer(group_policy_profiles ${CMAKE_CURRENT_LIST_DIR}/group_policy_profiles.cpp vexholm_config)
