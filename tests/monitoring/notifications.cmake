# Notifications: records and templates, the manager over a fake send and clock, the remote
# syslog sender against a loopback socket and a real rsyslogd.
vexholm_test(NAME monitoring_notifications_test LABEL monitoring
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notification_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/notification_manager_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/syslog_sender_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/config/log_capture.cpp
  LIBS vexholm_monitoring)
if(TARGET monitoring_notifications_test)
  target_include_directories(monitoring_notifications_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/config)
endif()

# The collection and alert passes over fake collectors, seeded state and a settable clock.
vexholm_test(NAME monitoring_passes_test LABEL monitoring
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_collection_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/resource_alerts_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/config/log_capture.cpp
  LIBS vexholm_monitoring)
if(TARGET monitoring_passes_test)
  target_include_directories(monitoring_passes_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/config)
endif()

# The passes against the host's interfaces, a veth pair in a private network namespace and a
# filled ext4 image in a private mount namespace (iproute2, e2fsprogs; root).
vexholm_test(NAME monitoring_real_peers_test LABEL monitoring NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/real_peers_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/config/log_capture.cpp
  LIBS vexholm_monitoring vexholm_testsupport)
if(TARGET monitoring_real_peers_test)
  target_include_directories(monitoring_real_peers_test PRIVATE ${CMAKE_SOURCE_DIR}/tests
    ${CMAKE_SOURCE_DIR}/tests/config ${CMAKE_SOURCE_DIR}/tests/collectors)
endif()
