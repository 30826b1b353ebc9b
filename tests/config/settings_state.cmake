# Settings in force, policy profiles, feature tables, device identity and the agent database.
# Files live in temporary folders only; the lock and the database are checked with the real
# flock and sqlite3 tools.
vexholm_test(NAME config_settings_test LABEL config
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/policy_profiles_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/effective_settings_test.cpp
  LIBS vexholm_config)

vexholm_test(NAME config_features_test LABEL config
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/features_test.cpp
  LIBS vexholm_config)

vexholm_test(NAME config_state_files_test LABEL config
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_identity_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/persistent_storage_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/log_capture.cpp
  LIBS vexholm_config vexholm_testsupport)
