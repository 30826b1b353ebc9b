# ps prints command lines that any local user chooses: the line parser takes any bytes.
vexholm_fuzzer(process_list ${CMAKE_CURRENT_LIST_DIR}/process_list_fuzzer.cpp vexholm_collectors)
