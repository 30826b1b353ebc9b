# Tests of the daemon core: the main loop, registration, the dispatcher and the signal handling.
# Files live in temporary folders; syslog lines are captured in memory; power actions and
# thread starts of the dispatcher are recorded, never run.
vexholm_test(NAME daemon_core_test LABEL daemon
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_loop_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/registration_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/dispatcher_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/command_arguments_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/signals_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/notifications_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/config/log_capture.cpp
  LIBS vexholm_daemon)
if(TARGET daemon_core_test)
  target_include_directories(daemon_core_test PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/config
    ${CMAKE_CURRENT_LIST_DIR})
endif()

# The self-update against the fake service, which serves the package too. Runs in a mount
# namespace of its own (root), where the test host names resolve to 127.0.0.1.
vexholm_test(NAME daemon_self_update_test LABEL daemon NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/self_update_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/service/exchange_support.cpp
  LIBS vexholm_daemon vexholm_fake_service vexholm_config_testsupport)
if(TARGET daemon_self_update_test)
  target_include_directories(daemon_self_update_test PRIVATE ${CMAKE_SOURCE_DIR}/tests
    ${CMAKE_SOURCE_DIR}/tests/config ${CMAKE_SOURCE_DIR}/tests/service)
endif()

# Report statistics against the fake service: a mount namespace of its own (root), as the
# service client's exchange tests.
vexholm_test(NAME daemon_report_statistics_test LABEL daemon NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_statistics_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/service/exchange_support.cpp
  LIBS vexholm_daemon vexholm_fake_service vexholm_testsupport vexholm_config_testsupport)
if(TARGET daemon_report_statistics_test)
  target_include_directories(daemon_report_statistics_test PRIVATE ${CMAKE_SOURCE_DIR}/tests
    ${CMAKE_SOURCE_DIR}/tests/config ${CMAKE_SOURCE_DIR}/tests/service)
endif()

# The user commands against real wall, write and login records in a private mount namespace
# (util-linux, bsdutils, bsdextrautils; root).
vexholm_test(NAME daemon_user_commands_test LABEL daemon NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/user_commands_test.cpp
  LIBS vexholm_daemon)
if(TARGET daemon_user_commands_test)
  target_include_directories(daemon_user_commands_test PRIVATE ${CMAKE_SOURCE_DIR}/tests
    ${CMAKE_SOURCE_DIR}/tests/collectors)
endif()
