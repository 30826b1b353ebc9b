# The reporting modules and the scheduler: fakes for figures no host gives at will.
vexholm_test(NAME reporting_test LABEL collectors
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reporting_modules_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/reporting_scheduler_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/config/log_capture.cpp
  LIBS vexholm_collectors vexholm_testsupport)
if(TARGET reporting_test)
  target_include_directories(reporting_test PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/config
    ${CMAKE_CURRENT_LIST_DIR})
endif()

# The modules on this host against its own tools (protoc, stat, ip, apt, getent), and the stats
# file on a full tmpfs in a private mount namespace (root).
vexholm_test(NAME reporting_host_test LABEL collectors NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reporting_host_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/config/log_capture.cpp
  LIBS vexholm_collectors vexholm_testsupport)
if(TARGET reporting_host_test)
  target_include_directories(reporting_host_test PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/config
    ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(reporting_host_test PRIVATE
    VEXHOLM_PROTOC="${PROTOC}" VEXHOLM_PROTO_ROOT="${CMAKE_SOURCE_DIR}/src")
endif()
