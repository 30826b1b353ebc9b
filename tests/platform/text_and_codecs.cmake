# String, number and date helpers; codecs, digests and string encryption.
# The tests use coreutils, gzip, openssl, python3 and uuidparse as oracles.
vexholm_test(NAME platform_strings_test LABEL platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/strings_test.cpp
  LIBS vexholm_platform)
vexholm_test(NAME platform_codecs_test LABEL platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codecs_test.cpp
  LIBS vexholm_platform)
