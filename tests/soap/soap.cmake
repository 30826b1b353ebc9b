# The SOAP layer: golden requests and replies, and the schema check of the generated code.
vexholm_test(NAME soap_test LABEL soap
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake_transport.cpp
          ${CMAKE_CURRENT_LIST_DIR}/request_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/reply_test.cpp
  LIBS vexholm_soap)

# The generated code against the facts of the service schema; must end with "0 failed".
set(soap_schema_checker ${CMAKE_SOURCE_DIR}/../shared/tools/schema-check/check-soap-schema)
get_target_property(soap_binary_dir vexholm_soap BINARY_DIR)
if(EXISTS ${soap_schema_checker})
  find_program(PYTHON3 python3 REQUIRED)
  add_test(NAME soap_schema_check COMMAND ${PYTHON3} ${soap_schema_checker} ${soap_binary_dir}/generated)
  set_tests_properties(soap_schema_check PROPERTIES LABELS "soap;schema" PASS_REGULAR_EXPRESSION "passed, 0 failed")
else()
  # A checkout without the shared tools beside it: reported as skipped, never as passed.
  add_test(NAME soap_schema_check COMMAND sh -c "echo 'schema checker not found at ${soap_schema_checker}: skipped'; exit 77")
  set_tests_properties(soap_schema_check PROPERTIES LABELS "soap;schema" SKIP_RETURN_CODE 77)
endif()
