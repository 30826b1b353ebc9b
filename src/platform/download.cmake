# The HTTPS file download, the CA search and the service address.
target_sources(vexholm_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/download.cpp)
target_link_libraries(vexholm_platform PRIVATE PkgConfig::CURL)
