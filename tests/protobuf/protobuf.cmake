# Report and policy messages: the schemas against the reference facts, and the
# generated classes on the wire.
if(NOT TARGET vexholm_protobuf)
  return()
endif()

# Descriptor set of every .proto under src (protoc's own registration names),
# compared with the facts by the shared checker; it must end "0 failed".
cmake_path(SET vexholm_root NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../..")
file(GLOB_RECURSE proto_files RELATIVE ${vexholm_root}/src
  CONFIGURE_DEPENDS ${vexholm_root}/src/protobuf/*.proto)
list(SORT proto_files)
set(proto_schema_checker ${CMAKE_SOURCE_DIR}/../shared/tools/schema-check/check-proto-schema)
if(EXISTS ${proto_schema_checker})
  add_test(NAME protobuf_schema_check
    COMMAND sh -c [[set -e
protoc=$1 src=$2 desc=$3 checker=$4
shift 4
cd "$src"
"$protoc" --include_imports --descriptor_set_out="$desc" "$@"
exec python3 "$checker" "$desc"]]
      sh ${PROTOC} ${vexholm_root}/src ${CMAKE_CURRENT_BINARY_DIR}/protobuf.desc
      ${proto_schema_checker} ${proto_files})
  set_tests_properties(protobuf_schema_check PROPERTIES
    LABELS "protobuf;schema" TIMEOUT 120 PASS_REGULAR_EXPRESSION "passed, 0 failed")
else()
  # A checkout without the shared tools beside it: reported as skipped, never as passed.
  add_test(NAME protobuf_schema_check
    COMMAND sh -c "echo 'schema checker not found at ${proto_schema_checker}: skipped'; exit 77")
  set_tests_properties(protobuf_schema_check PROPERTIES LABELS "protobuf;schema" SKIP_RETURN_CODE 77)
endif()

vexholm_test(NAME protobuf_messages_test LABEL protobuf
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/messages_test.cpp
  LIBS vexholm_protobuf)
# The test runs the host's protoc on the schemas to read our encodings back.
target_compile_definitions(protobuf_messages_test PRIVATE
  VEXHOLM_PROTOC="${PROTOC}" VEXHOLM_PROTO_ROOT="${vexholm_root}/src")
