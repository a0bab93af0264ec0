# The host's updater.
list(APPEND OVISK_HOST_SOURCES
  src/updater/minisign.cpp
  src/updater/release_feed.cpp
  src/updater/update_client.cpp
  src/updater/pending_update.cpp
  src/updater/update_commands.cpp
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

# Until the helper program is part of the build, a placeholder of its name stands in for it.
function(_ovisk_updater_helper_placeholder)
  if(NOT TARGET ovisk-desktop-updater)
    add_executable(ovisk-desktop-updater WIN32 ${PROJECT_SOURCE_DIR}/desktop/testing/updater_placeholder.cpp)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _ovisk_updater_helper_placeholder)
