# The host's updater.
list(APPEND OVISK_HOST_SOURCES
  src/updater/minisign.cpp
  src/updater/release_feed.cpp
  src/updater/update_client.cpp
  src/updater/staging.cpp)
list(APPEND OVISK_HOST_LIBS ovisk::sodium ovisk_windows_update)

# The helper that ships with the host: linked, hashed, and placed with its manifest in the host's
# resource folder ("bin" beside the program); the host's expected digest comes from the same hash.
set(_ovisk_helper_identity_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/helper_identity.cpp)
add_custom_command(
  OUTPUT ${_ovisk_helper_identity_cpp}
  COMMAND ${CMAKE_COMMAND} -DHELPER=$<TARGET_FILE:ovisk-desktop-updater>
          -DBIN_DIR=${CMAKE_CURRENT_BINARY_DIR}/bin
          -DFILE_NAME=ovisk-desktop-updater${CMAKE_EXECUTABLE_SUFFIX}
          -DOUT_CPP=${_ovisk_helper_identity_cpp}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/src/updater/helper_identity.cmake
  DEPENDS ovisk-desktop-updater $<TARGET_FILE:ovisk-desktop-updater> ${CMAKE_CURRENT_SOURCE_DIR}/src/updater/helper_identity.cmake
  COMMENT "Hashing the update helper into the host's build identity"
  VERBATIM)
list(APPEND OVISK_HOST_SOURCES ${_ovisk_helper_identity_cpp})


# Start-up update recovery, on the Windows update library that the helper shares.
list(APPEND OVISK_HOST_SOURCES src/updater/startup_recovery.cpp)
list(APPEND OVISK_HOST_TEST_SOURCES tests/updater/startup_recovery_test.cpp)
