# vexholm_test(NAME <name> LABEL <folder> SOURCES ... [LIBS ...] [INCLUDES ...] [DEFINITIONS ...]
#              [DEPENDS <targets>...] [NATIVE_ONLY] [TIMEOUT <seconds>] [LOCK <resource>])
# Builds one GoogleTest binary and registers its tests with CTest under the folder's label.
# NATIVE_ONLY tests (namespaces, the real daemon) are skipped when cross-compiling. Tests with
# the same LOCK never run at the same time (a host-wide resource such as a process name).
# DEPENDS names programs the test runs, built before it.
function(vexholm_test)
  cmake_parse_arguments(T "NATIVE_ONLY" "NAME;LABEL;TIMEOUT;LOCK" "SOURCES;LIBS;INCLUDES;DEFINITIONS;DEPENDS" ${ARGN})
  if(T_NATIVE_ONLY AND CMAKE_CROSSCOMPILING)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(lock)
  if(T_LOCK)
    set(lock RESOURCE_LOCK ${T_LOCK})
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${T_INCLUDES})
  target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINITIONS})
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${lock}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 120
    DISCOVERY_MODE PRE_TEST)
endfunction()
