# Deployment settings: values fixed per deployment, overridable at configure time.
#
# String encryption of stored passwords. Changing any of these makes every password
# already stored in a config.xml unreadable: the agent then needs the password again.
set(VEXHOLM_CRYPT_IV "QuorkPelvTimbaXo" CACHE STRING "AES-CBC initialisation vector (16 ASCII letters or digits)")
# The marker and the key are digests of texts built from the passphrase; each derivation takes
# four numbers: first rotation, second rotation, first amount, second amount.
set(VEXHOLM_CRYPT_MARKER_DERIVATION "3,11,4711,271" CACHE STRING "Encryption marker derivation: rotation,rotation,amount,amount")
set(VEXHOLM_CRYPT_KEY_DERIVATION "5,7,1913,577" CACHE STRING "Encryption key derivation: rotation,rotation,amount,amount")
string(LENGTH "${VEXHOLM_CRYPT_IV}" vexholm_iv_length)
if(NOT vexholm_iv_length EQUAL 16 OR NOT VEXHOLM_CRYPT_IV MATCHES "^[A-Za-z0-9]+$")
  message(FATAL_ERROR "VEXHOLM_CRYPT_IV must be 16 ASCII letters or digits")
endif()
foreach(derivation VEXHOLM_CRYPT_MARKER_DERIVATION VEXHOLM_CRYPT_KEY_DERIVATION)
  if(NOT ${derivation} MATCHES "^[0-9]+,[0-9]+,[0-9]+,[0-9]+$")
    message(FATAL_ERROR "${derivation} must be four numbers separated by commas")
  endif()
endforeach()

# The management service: default host, the sharded hosts' prefix and the domain.
set(VEXHOLM_SERVICE_DOMAIN "halvern.example.net" CACHE STRING "Service domain")
set(VEXHOLM_SERVICE_DEFAULT_HOST "services.halvern.example.net" CACHE STRING "Default service host")
set(VEXHOLM_SERVICE_SHARD_PREFIX "services" CACHE STRING "Prefix of the sharded service hosts")

configure_file(${CMAKE_CURRENT_LIST_DIR}/deployment.h.in ${CMAKE_BINARY_DIR}/generated/deployment.h @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)
