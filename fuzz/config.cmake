# config.xml may be edited by hand: its reader, repairs and rewrite take any bytes.
vexholm_fuzzer(config ${CMAKE_CURRENT_LIST_DIR}/config_fuzzer.cpp vexholm_config)
