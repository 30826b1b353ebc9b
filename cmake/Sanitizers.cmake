# VEXHOLM_SANITIZE=address builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# VEXHOLM_SANITIZE=thread with ThreadSanitizer.
# Reports need file and line only: line tables, not full debug information.
if(VEXHOLM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g1)
  add_link_options(-fsanitize=address,undefined)
elseif(VEXHOLM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=thread)
elseif(NOT VEXHOLM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VEXHOLM_SANITIZE must be empty, address or thread")
endif()

# Fuzzing builds instrument every library for coverage; the targets link the fuzzer driver.
if(VEXHOLM_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
