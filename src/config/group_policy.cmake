# Group policies: the conversion of the policy message into settings and the loader, which
# reaches the service through the calls the daemon gives it.
target_sources(vexholm_config PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/group_policy_conversion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/group_policy_loader.cpp)
target_link_libraries(vexholm_config PRIVATE vexholm_protobuf)

# Kept for those who link it by that name: the loader is part of vexholm_config now.
add_library(vexholm_group_policy INTERFACE)
target_link_libraries(vexholm_group_policy INTERFACE vexholm_config)
