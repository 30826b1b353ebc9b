# The watchers, their alert checks and the ping monitor over injected probes, a settable clock
# and recorded ping output.
vexholm_test(NAME monitoring_watchers_test LABEL monitoring
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/watchers_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/config/log_capture.cpp
  LIBS vexholm_monitoring vexholm_testsupport)
if(TARGET monitoring_watchers_test)
  target_include_directories(monitoring_watchers_test PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/config)
  find_package(OpenSSL REQUIRED)
  target_link_libraries(monitoring_watchers_test PRIVATE OpenSSL::Crypto)
endif()

# The service monitor over recorded init-system answers.
vexholm_test(NAME monitoring_services_test LABEL monitoring
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/config/log_capture.cpp
  LIBS vexholm_monitoring vexholm_testsupport)
if(TARGET monitoring_services_test)
  target_include_directories(monitoring_services_test PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/config)
endif()

# The probes and the service monitor against real peers on loopback and in private namespaces
# (socat, openssl, nginx-light, iputils-ping, init-system-helpers; root).
vexholm_test(NAME monitoring_watcher_peers_test LABEL monitoring NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/watcher_peers_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/config/log_capture.cpp
  LIBS vexholm_monitoring vexholm_testsupport)
if(TARGET monitoring_watcher_peers_test)
  target_include_directories(monitoring_watcher_peers_test PRIVATE ${CMAKE_SOURCE_DIR}/tests
    ${CMAKE_SOURCE_DIR}/tests/config ${CMAKE_SOURCE_DIR}/tests/collectors)
  target_link_libraries(monitoring_watcher_peers_test PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()
