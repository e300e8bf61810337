# Verification key of update signatures, compiled into the daemon.
#
# APPCLASS_UPDATE_KEY names the DER RSAPublicKey file of the update server's
# key pair (a product build sets it).  Left empty, the build makes a throwaway
# 1024-bit pair in the build dir so that tests can sign archives the daemon
# accepts; its private half never leaves the build dir.
set(APPCLASS_UPDATE_KEY "" CACHE FILEPATH
  "DER RSAPublicKey file update signatures are verified with (empty: throwaway test key)")

if(APPCLASS_UPDATE_KEY)
  set(_update_key_der ${APPCLASS_UPDATE_KEY})
  set(APPCLASS_UPDATE_TEST_PRIVATE_KEY "" CACHE INTERNAL "Private half of the test key")
else()
  set(_key_dir ${CMAKE_BINARY_DIR}/update-test-key)
  set(_update_key_der ${_key_dir}/public.der)
  if(NOT EXISTS ${_update_key_der})
    find_program(APPCLASS_OPENSSL_PROGRAM openssl REQUIRED)
    file(MAKE_DIRECTORY ${_key_dir})
    execute_process(
      COMMAND ${APPCLASS_OPENSSL_PROGRAM} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024
              -out ${_key_dir}/private.pem
      RESULT_VARIABLE _rc_gen OUTPUT_QUIET ERROR_QUIET)
    execute_process(
      COMMAND ${APPCLASS_OPENSSL_PROGRAM} rsa -in ${_key_dir}/private.pem -RSAPublicKey_out
              -outform DER -out ${_update_key_der}
      RESULT_VARIABLE _rc_pub OUTPUT_QUIET ERROR_QUIET)
    if(NOT _rc_gen EQUAL 0 OR NOT _rc_pub EQUAL 0)
      file(REMOVE ${_update_key_der})
      message(FATAL_ERROR "could not make the throwaway update test key with ${APPCLASS_OPENSSL_PROGRAM}")
    endif()
    file(CHMOD ${_key_dir}/private.pem PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  message(STATUS "Update signatures: throwaway test key in ${_key_dir} (set APPCLASS_UPDATE_KEY for a product build)")
  set(APPCLASS_UPDATE_TEST_PRIVATE_KEY ${_key_dir}/private.pem CACHE INTERNAL "Private half of the test key")
endif()

file(READ ${_update_key_der} _update_key_hex HEX)
if(_update_key_hex STREQUAL "")
  message(FATAL_ERROR "update verification key ${_update_key_der} is empty")
endif()
string(REGEX REPLACE "(..)" "0x\\1," APPCLASS_UPDATE_KEY_BYTES "${_update_key_hex}")
set(APPCLASS_UPDATE_KEY_SOURCE ${_update_key_der})
configure_file(${CMAKE_CURRENT_LIST_DIR}/update_key.cc.in ${CMAKE_CURRENT_BINARY_DIR}/update_key.cc @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_update_key_der})
