# The surface every computer exposes to the service: the attribute pre-check on reply bytes and
# the reply side of the registration exchange, with the production limits.
vexholm_fuzzer(service_reply_guard ${CMAKE_CURRENT_LIST_DIR}/service_reply_guard.cpp vexholm_service)
vexholm_fuzzer(service_registration_reply ${CMAKE_CURRENT_LIST_DIR}/service_registration_reply.cpp vexholm_service)
