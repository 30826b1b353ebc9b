# vexholm_test(NAME <name> LABEL <folder> SOURCES ... [LIBS ...] [INCLUDES ...] [DEFINITIONS ...]
#              [DEPENDS <targets>...] [NATIVE_ONLY] [TIMEOUT <seconds>] [LOCK <resource>]
#              [COST <seconds>])
# Builds one GoogleTest binary and registers its tests with CTest under the folder's label.
# NATIVE_ONLY tests (namespaces, the real daemon) are skipped when cross-compiling. Tests with
# the same LOCK never run at the same time (a host-wide resource such as a process name).
# DEPENDS names programs the test runs, built before it. COST, about how long each of its tests
# takes, makes a parallel run start them before cheaper ones, so that the longest do not come last
# (ctest orders by COST until a run of the tree has recorded the tests' own times).
function(vexholm_test)
  cmake_parse_arguments(T "NATIVE_ONLY" "NAME;LABEL;TIMEOUT;LOCK;COST" "SOURCES;LIBS;INCLUDES;DEFINITIONS;DEPENDS" ${ARGN})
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
  set(cost)
  if(T_COST)
    set(cost COST ${T_COST})
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${T_INCLUDES})
  target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINITIONS})
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${lock} ${cost}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 120
    DISCOVERY_MODE PRE_TEST)
endfunction()
