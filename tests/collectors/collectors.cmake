# Collector tests: fakes for ARM boards, other distributions and faults; the real machine where it runs here.
set(collector_test_libs vexholm_collectors vexholm_testsupport)

vexholm_test(NAME reporting_module_type_test LABEL collectors
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reporting_module_type_test.cpp LIBS ${collector_test_libs})
vexholm_test(NAME dmi_decode_test LABEL collectors
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dmi_decode_test.cpp LIBS ${collector_test_libs})
vexholm_test(NAME hardware_collector_test LABEL collectors
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hardware_collector_test.cpp LIBS ${collector_test_libs})
vexholm_test(NAME system_collector_test LABEL collectors
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_collector_test.cpp LIBS ${collector_test_libs})
vexholm_test(NAME os_collector_test LABEL collectors
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/os_collector_test.cpp LIBS ${collector_test_libs})
vexholm_test(NAME drive_collector_test LABEL collectors
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/drive_collector_test.cpp LIBS ${collector_test_libs})
vexholm_test(NAME proc_text_test LABEL collectors
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proc_text_test.cpp LIBS ${collector_test_libs})
