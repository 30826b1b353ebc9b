# The reporting modules and the scheduler: fakes for figures no host gives at will.
vexholm_test(NAME reporting_test LABEL collectors
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reporting_modules_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/reporting_scheduler_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/config/log_capture.cpp
  LIBS vexholm_collectors vexholm_testsupport)
if(TARGET reporting_test)
  target_include_directories(reporting_test PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/config
    ${CMAKE_CURRENT_LIST_DIR})
endif()
