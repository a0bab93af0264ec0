# Test builds of the host for the update tests (Linux, where the real window runs): the same
# program whose fixed context names a feed on localhost, a test key and a test CA, made in the
# build tree when the build is configured and never committed. The release target carries none
# of them (tests/updater/update_gui_test.cpp checks).
#
# ovisk_add_update_test_host(NAME VERSION version)
#   The host variant NAME (the program target ovisk-desktop-NAME).
set(OVISK_UPDATE_IDENTITY_DIR ${PROJECT_BINARY_DIR}/test-output/update-identity)
# A fixed feed port per build tree, so that two trees on one machine do not meet.
string(MD5 _ovisk_tree_hash "${PROJECT_BINARY_DIR}")
string(SUBSTRING "${_ovisk_tree_hash}" 0 4 _ovisk_tree_hex)
math(EXPR OVISK_UPDATE_TEST_FEED_PORT "41000 + (0x${_ovisk_tree_hex} % 8000)")

function(ovisk_add_update_test_host name)
  cmake_parse_arguments(ARG "" "VERSION" "" ${ARGN})
  if(NOT OVISK_PYTHON OR NOT OVISK_MINISIGN OR NOT OVISK_OPENSSL_TOOL)
    return()
  endif()
  execute_process(COMMAND ${OVISK_PYTHON} ${OVISK_UPDATE_FEED_SCRIPT} identity ${OVISK_UPDATE_IDENTITY_DIR}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot make the update test identity in ${OVISK_UPDATE_IDENTITY_DIR}")
  endif()
  # The configured key is the Base64 of the public-key file.
  execute_process(COMMAND ${OVISK_PYTHON} -c
                  "import base64,sys;print(base64.b64encode(open(sys.argv[1],'rb').read()).decode(),end='')"
                  ${OVISK_UPDATE_IDENTITY_DIR}/keys/update.pub
                  OUTPUT_VARIABLE pubkey)

  # The tests' own identity (see the variant `test`): not the application's ports and folders.
  ovisk_add_host_variant(${name} PROGRAM
    IDENTIFIER ${OVISK_TEST_IDENTIFIER}
    VERSION ${ARG_VERSION}
    UPDATER_ENDPOINTS https://localhost:${OVISK_UPDATE_TEST_FEED_PORT}/feeds/newer.json
    UPDATER_PUBKEY ${pubkey}
    UPDATER_TEST_CA ${OVISK_UPDATE_IDENTITY_DIR}/tls/test-ca.pem)
endfunction()
