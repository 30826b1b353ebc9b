# Group-policy profile JSON: every section's parser and the merges into the settings in force.
vexholm_fuzzer(config_profiles ${CMAKE_CURRENT_LIST_DIR}/config_profiles.cpp vexholm_config)
