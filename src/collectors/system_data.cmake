# Network, process and service lists, the cached collectors, the data source and the data factory.
target_sources(vexholm_collectors PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/network_collector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_adapters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cached_collector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_factory.cpp
)
