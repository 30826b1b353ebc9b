# Settings in force, policy profiles, feature tables, device identity and the agent database.
find_package(SQLiteCpp REQUIRED)

target_sources(vexholm_config PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/policy_profiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/effective_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_features.cpp
  ${CMAKE_CURRENT_LIST_DIR}/supported_features.cpp
  ${CMAKE_CURRENT_LIST_DIR}/persistent_storage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_identity.cpp
)
target_link_libraries(vexholm_config PRIVATE SQLiteCpp)
