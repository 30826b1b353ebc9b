# Group policies. Policy fixtures are protobuf text encoded by the real protoc, and profiles
# are JSON compressed by the real gzip, both at test time.
add_library(vexholm_group_policy_testsupport OBJECT ${CMAKE_CURRENT_LIST_DIR}/group_policy_encoding.cpp)
target_compile_definitions(vexholm_group_policy_testsupport PUBLIC
  VEXHOLM_PROTOC="${PROTOC}" VEXHOLM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(vexholm_group_policy_testsupport PUBLIC vexholm_config_testsupport)

vexholm_test(NAME config_group_policy_conversion_test LABEL config
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/group_policy_conversion_test.cpp
  LIBS vexholm_config vexholm_protobuf vexholm_group_policy_testsupport vexholm_config_testsupport)

# The loader against the fake management service, in a private view of the host (root and
# namespaces), with the service tests' fixture.
if(TARGET vexholm_group_policy)
  vexholm_test(NAME config_group_policy_loader_test LABEL config NATIVE_ONLY
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/group_policy_loader_test.cpp
            ${CMAKE_SOURCE_DIR}/tests/service/exchange_support.cpp
    LIBS vexholm_group_policy vexholm_service vexholm_fake_service vexholm_testsupport vexholm_config_testsupport
         vexholm_group_policy_testsupport)
  if(TARGET config_group_policy_loader_test)
    target_include_directories(config_group_policy_loader_test PRIVATE
      ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/tests/service)
  endif()
endif()
