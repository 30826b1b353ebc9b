# Tests of the data commands: the record converters, the system fields, the records of the data
# senders against the host's own tools, and the setting commands over temporary folders.
vexholm_test(NAME daemon_data_test LABEL daemon
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_fields_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/record_converters_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/data_senders_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/setting_commands_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/config/log_capture.cpp
  LIBS vexholm_daemon vexholm_testsupport)
if(TARGET daemon_data_test)
  target_include_directories(daemon_data_test PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/config
    ${CMAKE_CURRENT_LIST_DIR})
endif()
vexholm_test(NAME daemon_data_namespace_test LABEL daemon NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_namespaces_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/config/log_capture.cpp
  LIBS vexholm_daemon vexholm_testsupport)
if(TARGET daemon_data_namespace_test)
  target_include_directories(daemon_data_namespace_test PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/config
    ${CMAKE_CURRENT_LIST_DIR})
endif()
