# Platform parsers of outside input: service-sent argument lists, bearer-token and policy
# payloads, stored passwords, and script and terminal output.
foreach(name platform_length_prefixed_list platform_base64_gzip platform_decrypt platform_utf8)
  vexholm_fuzzer(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp vexholm_platform)
endforeach()
