# Tests of the service client, and the fake management service that end-to-end tests share.

# The fake service: tests/fake_service/fake_service.py and the helpers that start it, make
# its certificates and give a test its own view of /etc and /var.
find_program(VEXHOLM_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VEXHOLM_PYTHON3 NAMES python3 REQUIRED)
add_library(vexholm_fake_service STATIC
  ${CMAKE_SOURCE_DIR}/tests/fake_service/fake_service.cpp
  ${CMAKE_SOURCE_DIR}/tests/fake_service/isolated_host.cpp
  ${CMAKE_SOURCE_DIR}/tests/fake_service/tiny_proxy.cpp)
target_include_directories(vexholm_fake_service PUBLIC ${CMAKE_SOURCE_DIR}/tests
  PRIVATE $<TARGET_PROPERTY:vexholm_soap,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(vexholm_fake_service PRIVATE
  VEXHOLM_PYTHON3="${VEXHOLM_PYTHON3}"
  VEXHOLM_FAKE_SERVICE_SCRIPT="${CMAKE_SOURCE_DIR}/tests/fake_service/fake_service.py"
  VEXHOLM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VEXHOLM_BINARY_DIR="${CMAKE_BINARY_DIR}")
target_link_libraries(vexholm_fake_service PUBLIC vexholm_platform)

# Endpoint choice, traffic-log masking and the endpoint listener: no network, no root.
vexholm_test(NAME service_unit_test LABEL service
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/endpoint_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/traffic_log_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/reply_guard_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/listener_test.cpp
  LIBS vexholm_service vexholm_testsupport vexholm_config_testsupport)

# The HTTPS download against openssl s_server on 127.0.0.1, the CA search and service URL.
vexholm_test(NAME service_download_test LABEL service
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_test.cpp
  LIBS vexholm_platform vexholm_fake_service vexholm_config_testsupport)

# Every call against the fake service, TLS checks, the proxy and the traffic logs. Runs in
# a mount namespace of its own (root), where the test host names resolve to 127.0.0.1.
vexholm_test(NAME service_exchange_test LABEL service NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/exchange_support.cpp
          ${CMAKE_CURRENT_LIST_DIR}/transport_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/kept_connection_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/registration_calls_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/policy_calls_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/inventory_calls_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/monitoring_calls_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/remote_action_calls_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/discovery_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/fake_service_test.cpp
  LIBS vexholm_service vexholm_collectors vexholm_fake_service vexholm_testsupport vexholm_config_testsupport)

# The configuration tests' helpers: temporary folders and the syslog capture.
foreach(test service_unit_test service_download_test service_exchange_test)
  if(TARGET ${test})
    target_include_directories(${test} PRIVATE ${CMAKE_SOURCE_DIR}/tests/config)
  endif()
endforeach()
