# Ad-hoc scripts and automation tasks: real /bin/bash through the real runner, results kept
# in queues that the tests read (no service).
vexholm_test(NAME actions_automation_test LABEL actions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/automation_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/config/log_capture.cpp
  LIBS vexholm_actions vexholm_testsupport)
if(TARGET actions_automation_test)
  target_include_directories(actions_automation_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/config)
endif()

# Delivery against the fake management service, in a mount namespace of its own (root).
vexholm_test(NAME actions_delivery_test LABEL actions NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/delivery_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/service/exchange_support.cpp
  LIBS vexholm_actions vexholm_fake_service vexholm_testsupport vexholm_config_testsupport)
if(TARGET actions_delivery_test)
  target_include_directories(actions_delivery_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/config
                                                           ${CMAKE_SOURCE_DIR}/tests/service)
endif()
