# Group policies: the conversion of the policy message into settings (part of vexholm_config)
# and the loader that fetches a policy from the service (vexholm_group_policy: it needs the
# service client, which itself builds on vexholm_config).
target_sources(vexholm_config PRIVATE ${CMAKE_CURRENT_LIST_DIR}/group_policy_conversion.cpp)
target_link_libraries(vexholm_config PRIVATE vexholm_protobuf)

# The loader calls the service through Connection (vexholm_service, which links vexholm_config).
# The daemon links vexholm_group_policy.
if(EXISTS ${CMAKE_SOURCE_DIR}/src/service/CMakeLists.txt)
  add_library(vexholm_group_policy STATIC ${CMAKE_CURRENT_LIST_DIR}/group_policy_loader.cpp)
  target_link_libraries(vexholm_group_policy PUBLIC vexholm_config vexholm_service PRIVATE vexholm_protobuf)
endif()
