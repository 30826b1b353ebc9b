# Detaching into the background, shared by the daemon and the updater.
target_sources(vexholm_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/daemonize.cpp)
