# File and folder views: reading, path cleaning and the type probe with the real `file`.
vexholm_test(NAME actions_file_views_test LABEL actions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_views_test.cpp
  LIBS vexholm_actions vexholm_config_testsupport)
if(TARGET actions_file_views_test)
  target_include_directories(actions_file_views_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/config)
endif()

# The views, the terminal and the asset command against the fake management service, in a
# mount namespace of their own (root).
vexholm_test(NAME actions_remote_service_test LABEL actions NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_service_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/service/exchange_support.cpp
  LIBS vexholm_actions vexholm_fake_service vexholm_testsupport vexholm_config_testsupport)
if(TARGET actions_remote_service_test)
  target_include_directories(actions_remote_service_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/config
                                                                 ${CMAKE_SOURCE_DIR}/tests/service)
endif()

# The terminal's title filter, burst by burst.
vexholm_test(NAME actions_terminal_filter_test LABEL actions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/terminal_filter_test.cpp
  LIBS vexholm_actions)

# Wake-on-LAN: the address forms, and real datagrams in a private network namespace (root).
vexholm_test(NAME actions_wake_on_lan_test LABEL actions NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wake_on_lan_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/config/log_capture.cpp
  LIBS vexholm_actions)
if(TARGET actions_wake_on_lan_test)
  target_include_directories(actions_wake_on_lan_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/config)
endif()

# The backup-agent installation: a stand-in installer over https, a stand-in agent database and
# daemon, the real persistent storage and the fake management service, in a mount namespace of
# its own (root). The agent daemon is found by its name on the whole host: each run names its own.
vexholm_test(NAME actions_install_backup_agent_test LABEL actions NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_backup_agent_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/service/exchange_support.cpp
  LIBS vexholm_actions vexholm_fake_service vexholm_testsupport vexholm_config_testsupport SQLiteCpp)
if(TARGET actions_install_backup_agent_test)
  target_include_directories(actions_install_backup_agent_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/config
                                                                       ${CMAKE_SOURCE_DIR}/tests/service)
endif()
