vexholm_test(NAME package_manager_test LABEL platform
  SOURCES package_manager_detection_test.cpp package_manager_backends_test.cpp package_manager_host_test.cpp
  LIBS vexholm_platform vexholm_testsupport)
# dnf, zypper and pacman for real in throw-away roots (suite PackageToolRoot).
vexholm_test(NAME package_manager_tools_test LABEL platform
  SOURCES package_manager_tools_test.cpp
  LIBS vexholm_platform)
