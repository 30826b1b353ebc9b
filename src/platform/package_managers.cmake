target_sources(vexholm_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/package_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/apt_package_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dnf_package_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zypper_package_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pacman_package_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slackpkg_package_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pkg_package_manager.cpp)
