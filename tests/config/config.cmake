# Tests of the configuration file and its records. They work on temporary folders only.
add_library(vexholm_config_testsupport OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/log_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_test_support.cpp)
target_compile_definitions(vexholm_config_testsupport PUBLIC
  VEXHOLM_CONFIG_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
target_link_libraries(vexholm_config_testsupport PUBLIC vexholm_config)

vexholm_test(NAME config_records_test LABEL config
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
  LIBS vexholm_config)

vexholm_test(NAME config_file_test LABEL config
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_file_test.cpp
  LIBS vexholm_config vexholm_config_testsupport)

vexholm_test(NAME config_store_test LABEL config
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/configuration_test.cpp
  LIBS vexholm_config vexholm_config_testsupport)

# A full file system needs a private mount namespace (a small tmpfs).
vexholm_test(NAME config_full_disk_test LABEL config NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/full_disk_test.cpp
  LIBS vexholm_config vexholm_config_testsupport)
