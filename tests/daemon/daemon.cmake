# Tests of the daemon core: the main loop, registration, the dispatcher and the signal handling.
# Files live in temporary folders; syslog lines are captured in memory; power actions and
# thread starts of the dispatcher are recorded, never run.
vexholm_test(NAME daemon_core_test LABEL daemon
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_loop_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/registration_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/dispatcher_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/signals_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/config/log_capture.cpp
  LIBS vexholm_daemon)
if(TARGET daemon_core_test)
  target_include_directories(daemon_core_test PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/config
    ${CMAKE_CURRENT_LIST_DIR})
endif()
