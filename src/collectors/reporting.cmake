# The reporting scheduler and its modules; reports are protobuf messages.
target_sources(vexholm_collectors PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/reporting_module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/periodic_reporting_modules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snapshot_reporting_modules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/assets_reporting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reporting.cpp
)
target_link_libraries(vexholm_collectors PUBLIC vexholm_protobuf)
