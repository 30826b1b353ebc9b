# dmidecode prints firmware strings: its output parsers take any bytes.
vexholm_fuzzer(dmi ${CMAKE_CURRENT_LIST_DIR}/dmi_fuzzer.cpp vexholm_collectors)
