# Network, process and service lists, cached collectors, data source and data factory.
set(system_data_test_libs vexholm_collectors vexholm_testsupport)

vexholm_test(NAME network_collector_test LABEL collectors
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/network_collector_test.cpp LIBS ${system_data_test_libs})
vexholm_test(NAME network_namespace_test LABEL collectors NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/network_namespace_test.cpp LIBS ${system_data_test_libs})
vexholm_test(NAME process_list_test LABEL collectors
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_list_test.cpp LIBS ${system_data_test_libs})
vexholm_test(NAME service_list_test LABEL collectors
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_list_test.cpp LIBS ${system_data_test_libs})
vexholm_test(NAME service_namespace_test LABEL collectors NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_namespace_test.cpp LIBS ${system_data_test_libs})
vexholm_test(NAME data_source_test LABEL collectors
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_source_test.cpp LIBS ${system_data_test_libs})
