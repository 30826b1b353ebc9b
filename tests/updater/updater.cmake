# The updater library in temporary folders, and the program's argument checks.
vexholm_test(NAME updater_test LABEL updater
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/config/log_capture.cpp
  LIBS vexholm_updater)
if(TARGET updater_test)
  add_dependencies(updater_test vexholm-update)
  target_include_directories(updater_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/config)
  target_compile_definitions(updater_test PRIVATE VEXHOLM_UPDATER_PROGRAM="$<TARGET_FILE:vexholm-update>")
  # A cross-built updater runs under the same emulator as the tests.
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    target_compile_definitions(updater_test PRIVATE VEXHOLM_UPDATER_EMULATOR="${emulator}")
  endif()
endif()
