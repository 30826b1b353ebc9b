# Utility factory, file system, system calls, process runner and timer.
vexholm_test(NAME platform_util_factory_test LABEL platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/util_factory_test.cpp
  LIBS vexholm_platform)
vexholm_test(NAME platform_file_system_test LABEL platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_system_test.cpp
  LIBS vexholm_platform)
vexholm_test(NAME platform_process_test LABEL platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  LIBS vexholm_platform vexholm_testsupport)
vexholm_test(NAME platform_timer_test LABEL platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/timer_test.cpp
  LIBS vexholm_platform)
vexholm_test(NAME platform_background_threads_test LABEL platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/background_threads_test.cpp
  LIBS vexholm_platform)
vexholm_test(NAME platform_unique_fd_test LABEL platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/unique_fd_test.cpp
  LIBS vexholm_platform)
