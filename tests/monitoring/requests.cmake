# Logged-in users, the status report and the monitoring requests' records: pure builders over
# fake sessions and settings, a loopback UDP socket, this computer's memory and root disk.
vexholm_test(NAME monitoring_requests_test LABEL monitoring
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/user_sessions_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/status_report_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/monitoring_records_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/config/log_capture.cpp
  LIBS vexholm_monitoring vexholm_testsupport)
if(TARGET monitoring_requests_test)
  target_include_directories(monitoring_requests_test PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/config)
endif()
